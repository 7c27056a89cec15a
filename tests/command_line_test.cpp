#include "run_control.h"

#include <gtest/gtest.h>

#include <set>

namespace kcfgup {
namespace {

// The directory test as the program makes it, over upper-cased paths.
// C:\KOMU\README is a plain file, so it is not among them.
const std::set<std::string_view> directories = {"C:\\KOMU", "KOMU\\", "C:", ".", "..", "KOMU.OLD",
                                                "KOMU-2.2", "KOMU"};

bool directory_here(std::string_view path) { return directories.count(path) != 0; }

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
    {{"c:\\komu\\*"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F"}},
    {{"c:\\komu\\readme"}, "", "C:\\KOMU\\", {"C:\\KOMU\\README.K?F"}}, // a plain file is a name
    {{"c:komu.kvf"}, "", "C:", {"C:KOMU.KVF"}},
    {{"c:\\komu\\*", "/e"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF"}},
    {{"c:\\komu\\komu", "-v"}, "", "C:\\KOMU\\", {"C:\\KOMU\\KOMU.KVF"}},
    {{"c:\\nodir", "/e"}, "", "C:\\", {"C:\\NODIR.KEF"}},
    {{"c:\\komu", "/i"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu", "-I"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\nodir", "/i"}, "", "C:\\NODIR\\", {"C:\\NODIR\\*.K?F", "C:\\NODIR\\K_*.EXE"}},
    // An existing directory is that directory, whatever dots it holds.
    {{"."}, "", ".\\", {".\\*.K?F"}},
    {{".."}, "", "..\\", {"..\\*.K?F"}},
    {{"komu.old"}, "", "KOMU.OLD\\", {"KOMU.OLD\\*.K?F"}},
    {{"komu-2.2", "/I"}, "", "KOMU-2.2\\", {"KOMU-2.2\\*.K?F", "KOMU-2.2\\K_*.EXE"}},
    {{"komu", "/e"}, "", "KOMU\\", {"KOMU\\*.KEF"}},
    {{"c:\\komu", "-V"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KVF"}},
    {{"komu.old", "/x"}, "Invalid input switch.", "", {}},
    {{"komu.old", "/e", "x"}, "Too many command line arguments.", "", {}},
    // After a name with an extension the second argument is still a switch:
    // /E and /V change nothing, /I in either case adds the executables.
    {{"c:\\komu\\*.kef", "/I"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu\\*.kef", "-i"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF", "C:\\KOMU\\K_*.EXE"}},
    {{"c:\\komu\\*.kef", "/v"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.KEF"}},
    {{"c:\\komu\\*.*", "-E"}, "", "C:\\KOMU\\", {"C:\\KOMU\\*.K?F"}},
    {{"c:\\komu\\*.kef", "XI"}, "Invalid input switch.", "", {}},
    {{"c:\\komu\\*.kef", "/IX"}, "Invalid input switch.", "", {}},
    {{"c:\\komu\\*.kef", "/x"}, "Invalid input switch.", "", {}},
    {{"AB.KEF", "KIT.KEF"}, "Invalid input switch.", "", {}}, // a wildcard the shell expanded
    {{"c:\\komu", "/ei"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/e1"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "e"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "+e"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/x"}, "Invalid input switch.", "", {}},
    {{"c:\\komu", "/e", "x"}, "Too many command line arguments.", "", {}},
    {{"c:\\komu\\komu.kvf", "/e", "x"}, "Too many command line arguments.", "", {}},
    {{"c:\\komu\\komu.txt", "/e", "x"}, "Extension of input is invalid.", "", {}}, // extension first
    {{"c:\\komu\\komu.txt", "/q"}, "Extension of input is invalid.", "", {}},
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
        const CommandPlan plan = plan_command_line(c.args, directory_here);
        EXPECT_EQ(plan.message, c.message);
        EXPECT_EQ(plan.reason.empty(), c.message.empty());
        if (c.message.empty()) {
            EXPECT_EQ(plan.dir_prefix, c.dir_prefix);
            EXPECT_EQ(plan.patterns, c.patterns);
        }
    }
}

TEST(TakeLongOptions, AnywhereBeforeTheEndOfOptionsOnceEach)
{
    struct Case {
        std::vector<std::string> args;
        bool dry_run;
        bool restore;
        Request request;
        std::vector<std::string> rest;
    };
    constexpr Request run = Request::run;
    constexpr Request help = Request::help;
    const Case cases[] = {
        {{}, false, false, run, {}},
        {{"komu", "/e"}, false, false, run, {"komu", "/e"}},
        {{"--dry-run"}, true, false, run, {}},
        {{"--dry-run", "komu", "/i"}, true, false, run, {"komu", "/i"}},
        {{"--restore", "--dry-run", "k.kvf"}, true, true, run, {"k.kvf"}},
        {{"--dry-run", "--restore"}, true, true, run, {}},
        // A second one is a name.
        {{"--dry-run", "--dry-run"}, true, false, run, {"--dry-run"}},
        {{"komu", "--dry-run"}, true, false, run, {"komu"}},
        {{"komu", "--restore", "/e"}, false, true, run, {"komu", "/e"}},
        {{"--DRY-RUN"}, false, false, run, {"--DRY-RUN"}},
        {{"--restore", "--restore", "--dry-run"}, true, true, run, {"--restore"}},
        // After "--" every word is a name, and the "--" goes.
        {{"--", "--dry-run"}, false, false, run, {"--dry-run"}},
        {{"komu", "--", "--restore"}, false, false, run, {"komu", "--restore"}},
        {{"--restore", "--", "-h"}, false, true, run, {"-h"}},
        {{"--", "--"}, false, false, run, {"--"}},
        // Help and version wherever they stand; -h and /? only alone.
        {{"--help"}, false, false, help, {}},
        {{"-h"}, false, false, help, {}},
        {{"/?"}, false, false, help, {}},
        {{"--version"}, false, false, Request::version, {}},
        {{"komu", "--help"}, false, false, help, {"komu"}},
        {{"--dry-run", "--version", "komu"}, true, false, Request::version, {"komu"}},
        {{"--version", "--help"}, false, false, Request::version, {"--help"}},
        {{"--dry-run", "-h"}, true, false, help, {}},
        {{"-h", "/e"}, false, false, run, {"-h", "/e"}},
        {{"--HELP"}, false, false, run, {"--HELP"}},
        {{"--", "--help"}, false, false, run, {"--help"}},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& arg : c.args)
            trace += "[" + arg + "]";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = c.args;
        const LongOptions options = take_long_options(args);
        EXPECT_EQ(options.dry_run, c.dry_run);
        EXPECT_EQ(options.restore, c.restore);
        EXPECT_EQ(options.request, c.request);
        EXPECT_EQ(args, c.rest);
    }
}

// A first word beginning with '-' names a file like any other, and is
// searched for; where nothing matches, what it was meant as is said instead.
TEST(PlanCommandLine, AWordLikeAnOptionIsANameWithAHint)
{
    EXPECT_EQ(plan_command_line({"-h", "/e"}, directory_here).patterns, (std::vector<std::string>{"-H.KEF"}));
    EXPECT_EQ(plan_command_line({"--HELP"}, directory_here).patterns, (std::vector<std::string>{"--HELP.K?F"}));
    struct Case {
        std::vector<std::string> args;
        LongOptions options;
        std::string instead;
    };
    const std::string options = ": not an option; the options are --dry-run, --restore, --help and --version";
    const std::string switches = ": not an option; the switches /E, /V and /I (or -e, -v, -i) follow a name";
    const Case cases[] = {
        {{"--bogus"}, {}, "--bogus" + options},
        {{"--Help"}, {}, "--Help" + options},
        {{"--dry"}, {}, "--dry" + options},
        {{"-x"}, {}, "-x" + switches},
        {{"-e"}, {}, "-e" + switches},
        {{"-h", "/e"}, {}, "-h" + switches},
        {{"--restore"}, {.restore = true}, "--restore: given twice; each option is taken once"},
        {{"--restore"}, {}, "--restore" + options},
        {{"-x"}, {.names_only = true}, ""},
        {{"komu"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(plan_command_line(c.args, directory_here, c.options).not_found_hint.instead, c.instead);
    }
}

// The line that takes a stopped run up again reads as the same command.
TEST(CommandAgain, KeepsANameThatReadsAsAnOptionAName)
{
    EXPECT_EQ(command_again("", plan_command_line({"komu", "/e"}, directory_here)), "kcfgup komu /e");
    EXPECT_EQ(command_again(" --restore", plan_command_line({"--restore"}, directory_here)),
              "kcfgup --restore -- --restore");
    EXPECT_EQ(command_again("", plan_command_line({"-x"}, directory_here)), "kcfgup -- -x");
}

} // namespace
} // namespace kcfgup
