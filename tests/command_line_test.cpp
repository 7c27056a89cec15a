#include "run_control.h"

#include <gtest/gtest.h>

#include <set>

namespace kcfgup {
namespace {

// The existence test as the program makes it, over upper-cased paths.
const std::set<std::string_view> existing = {"C:\\KOMU", "C:\\KOMU\\README", "KOMU\\", "C:"};

bool exists_here(std::string_view path) { return existing.count(path) != 0; }

struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string dir_prefix;
    std::vector<std::string> patterns;
};

const Case cases[] = {
    {{}, "", "", {"*.K?F"}},
    {{"c:\\komu"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F"}},
    {{"c:\\komu\\komu.kvf"}, "", "C:\\KOMU\\", {"C:\\KOMU\\KOMU.KVF"}},
    {{"c:\\komu\\*.*"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F"}},
    {{"c:\\komu\\*.kef"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF"}},
    {{"c:\\komu\\*.k?f"}, "Extension of input is invalid.", "", {}},
    {{"c:\\komu\\komu.txt"}, "Extension of input is invalid.", "", {}},
    {{"."}, "Extension of input is invalid.", "", {}},
    {{".."}, "Extension of input is invalid.", "", {}},
    {{"c:\\komu\\*"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F"}},
    {{"c:\\komu\\readme"}, "", "C:\\KOMU\\README\\", {"C:\\KOMU\\README\\*.K?F"}},
    {{"c:komu.kvf"}, "", "C:", {"C:KOMU.KVF"}},
    {{"c:\\komu\\*", "/e"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF"}},
    {{"c:\\komu\\komu", "-v"}, "", "C:\\KOMU\\", {"C:\\KOMU\\KOMU.KVF"}},
    {{"c:\\komu", "/e"}, "", "C:\\", {"C:\\KOMU.KEF"}},
    {{"c:\\komu", "/i"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu", "-I"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu\\*.kef", "/I"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu\\*.kef", "XI"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu\\*.kef", "/IX"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu\\*.kef", "/i"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF"}},
    {{"c:\\komu\\*.kef", "/x"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF"}},
    {{"c:\\komu", "/ei"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/e1"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "e"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "+e"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/x"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/e", "x"}, "Too many command line arguments.", "", {}},
    {{"c:\\komu\\komu.kvf", "/e", "x"}, "Too many command line arguments.", "", {}},
    {{"c:\\komu\\komu.txt", "/e", "x"}, "Extension of input is invalid.", "", {}}, // extension first
    {{"c:\\komu", "/q", "x"}, "Too many command line arguments.", "", {}},           // no switch test
    {{"/e"}, "", "/", {"/E.K?F"}},
    {{"komu\\"}, "", "KOMU\\", {"KOMU\\*.K?F"}}, // no second separator
    {{"komu\\", "/i"}, "", "KOMU\\", {"KOMU\\*.K?F", "KOMU\\K_*.EXE"}},
    {{"c:"}, "", "C:", {"C:*.K?F"}},             // the drive's current directory
    {{"missing"}, "", "", {"MISSING.K?F"}},
};

TEST(PlanCommandLine, GivesPrefixPatternsOrMessage)
{
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& arg : c.args)
            trace += "[" + arg + "]";
        SCOPED_TRACE(trace);
        const CommandPlan plan = plan_command_line(c.args, exists_here);
        EXPECT_EQ(plan.message, c.message);
        if (c.message.empty()) {
            EXPECT_EQ(plan.dir_prefix, c.dir_prefix);
            EXPECT_EQ(plan.patterns, c.patterns);
        }
    }
}

} // namespace
} // namespace kcfgup
