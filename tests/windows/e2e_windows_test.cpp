// The Windows build run over real directories: the per-file outcomes through
// the seam, arguments as typed, names outside ASCII, attributes, the exit
// statuses and the lock between two runs.
#include "e2e_support.h"
#include "per_file_rows.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kcfgup::test {
namespace {

using Listing = std::map<std::string, std::string>;

TEST(WindowsRun, EveryOutcomeLeavesItsNamesOnDisk)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        const Bytes old = old_voice(row.revision, row.length);
        const std::string earlier = "earlier backup";
        write_file(s.path / "X.KVF", old);
        if (row.earlier_backup)
            write_file(s.path / "X.KV1", earlier);
        RunOptions options;
        if (*row.faults) {
            options.seam = true;
            options.environment = {{"KCFGUP_FAULTS", row.faults}};
        }
        const RunResult run = run_kcfgup(s.path, {"x.kvf"}, options);
        EXPECT_EQ(run.output, banner() + "X.KVF        " + row.line + "\n" + closing());
        EXPECT_EQ(run.status, std::string_view(row.line).find("Code") == std::string_view::npos ? 0 : 1);
        EXPECT_EQ(run.errors, *row.reason ? "kcfgup: " + std::string(row.reason) + "\n" : "");

        Listing expected;
        if (row.found == Found::original)
            expected["X.KVF"] = as_string(old);
        if (row.found == Found::converted)
            expected["X.KVF"] = as_string(expected_voice_230(old));
        if (row.backup == Backup::old_file)
            expected["X.KV1"] = as_string(old);
        if (row.backup == Backup::as_before && row.earlier_backup)
            expected["X.KV1"] = earlier;
        EXPECT_EQ(listing(s.path), expected); // no temporary or scratch file left
    }
}

// The C runtime would expand "x*.kvf" into the names it matches; the
// program gets the pattern and matches it by its own rules.
TEST(WindowsRun, WildcardsReachTheProgramAsTyped)
{
    Scratch s;
    const Bytes old = old_voice("2.20");
    write_file(s.path / "xa.kvf", old);
    write_file(s.path / "xb.kvf", old);
    const RunResult run = run_kcfgup(s.path, {"x*.kvf"});
    EXPECT_EQ(run.output, banner() + "XA.KVF       converted to 2.3 format.\n" +
                              "XB.KVF       converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.status, 0);
}

TEST(WindowsRun, NamesOutsideAsciiKeepTheirSpelling)
{
    Scratch s;
    const Bytes old = old_kef("2.21");
    const std::string name = "m\xC3\xBC" "ll.kef"; // "müll.kef" in UTF-8: its field is filled by bytes
    write_file(s.path / from_utf8(name), old);
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + "M\xC3\xBC" "LL.KEF    converted to 2.3 format.\n" + closing());
    EXPECT_EQ(read_file(s.path / from_utf8(name)), expected_kef_230(old));
    EXPECT_EQ(read_file(s.path / from_utf8("m\xC3\xBC" "ll.ke1")), old);
}

TEST(WindowsRun, ConvertedFileKeepsReadOnlyAndArchive)
{
    Scratch s;
    const fs::path original = s.path / "x.kvf";
    write_file(original, old_voice("2.20"));
    ASSERT_TRUE(::SetFileAttributesW(original.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.status, 0) << run.errors;
    const DWORD converted = ::GetFileAttributesW(original.c_str());
    EXPECT_EQ(converted & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(::GetFileAttributesW((s.path / "x.kv1").c_str()) & FILE_ATTRIBUTE_READONLY);
    for (const fs::path& path : {original, s.path / "x.kv1"})
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); // for the scratch's removal
}

TEST(WindowsRun, ExitStatusesAsOnLinux)
{
    Scratch s;
    EXPECT_EQ(run_kcfgup(s.path, {}).status, 2); // nothing found
    write_file(s.path / "a.kvf", old_voice("2.20", 300));
    EXPECT_EQ(run_kcfgup(s.path, {}).status, 1); // a file not converted
    fs::remove(s.path / "a.kvf");
    write_file(s.path / "b.kvf", old_voice("2.20"));
    EXPECT_EQ(run_kcfgup(s.path, {}).status, 0);
}

// A second run waits for the first, says so, and then finds the work done.
TEST(WindowsRun, SecondRunWaitsForTheFirst)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "x.kvf", old_voice("2.20"));
    const fs::path held = s.path / "held";
    const fs::path go = s.path / "go";
    RunOptions holding;
    holding.seam = true;
    holding.environment = {
        {"KCFGUP_RUN_AT", "3"}, {"KCFGUP_RUN", command_holding_until(held, go)}, {"KCFGUP_SKIP_SYNC", "1"}};
    StartedRun first = start_kcfgup(s.path, {"komu"}, holding);
    ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 60));
    StartedRun second = start_kcfgup(s.path, {"komu"});
    const bool waited = wait_until([&] { return errors_so_far(second).find("waiting") != std::string::npos; }, 60);
    write_file(go, "");
    EXPECT_TRUE(waited);
    const RunResult one = finish_kcfgup(first);
    const RunResult two = finish_kcfgup(second);
    EXPECT_EQ(one.output, banner() + "KOMU\\X.KVF   converted to 2.3 format.\n" + closing());
    EXPECT_EQ(two.errors, "kcfgup: komu: waiting for another kcfgup run to finish\n");
    EXPECT_EQ(two.output, banner() + "KOMU\\X.KVF   not converted: Already 2.3 format file.\n" + closing());
}

TEST(WindowsRun, DirectoryThatCannotBeLockedIsSaidOnceAndWorkGoesOn)
{
    Scratch s;
    write_file(s.path / "x.kvf", old_voice("2.20"));
    RunOptions options;
    options.seam = true;
    options.environment = {{"KCFGUP_FAULTS", "lock=*"}};
    const RunResult run = run_kcfgup(s.path, {}, options);
    EXPECT_EQ(run.errors,
              "kcfgup: .: cannot lock the directory against other kcfgup runs, going on without: No locks available\n");
    EXPECT_EQ(run.status, 0);
}

} // namespace
} // namespace kcfgup::test
