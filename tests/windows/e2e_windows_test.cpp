// The Windows build run over real directories: the per-file outcomes through
// the seam, arguments as typed, names outside ASCII, attributes, the exit
// statuses, the lock between two runs, what a run that died left, and runs
// of thousands of files killed at points.
#include "per_file_rows.h"
#include "populations.h"
#include "restore_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sddl.h>

namespace kcfgup::test {
namespace {

TEST(WindowsRun, EveryOutcomeLeavesItsNamesOnDisk)
{
    for (const Row& row : rows)
        expect_row_outcome(row, *row.faults ? with_faults(row.faults) : RunOptions{});
}

// The scratch file's replacing move takes only the file's own conversion
// off the temporary name.
TEST(WindowsRun, WhatStandsUnderTheTemporaryNameStaysUnlessItIsTheConversion)
{
    std::string not_here;
    for (const TemporaryRow& row : temporary_rows)
        if (!expect_temporary_outcome(row, RunOptions{}))
            not_here += std::string(not_here.empty() ? "" : ", ") + row.what;
    if (!not_here.empty())
        GTEST_SKIP() << "Wine cannot hold these under the temporary name, so their rows did not run: " << not_here;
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

// A Windows name is UTF-16: the C1 control U+009B and the right-to-left
// override U+202E reach the lines in UTF-8 and show as '?', in a run, a dry
// run and a restore sent to files; the letter beside them stays.
TEST(WindowsRun, CommandsOfATerminalMaskedInRunPlanAndRestore)
{
    Scratch s;
    const std::string name = "c\xC3\x87\xC2\x9B\xE2\x80\xAE" "d.kvf";
    const std::string shown = "C\xC3\x87??D.KV";
    const std::string typed = "c\xC3\x87??d.kv";
    const Bytes old = old_voice("\xC2\x9B" "1A");
    write_file(s.path / from_utf8(name), old);

    const RunResult plan = run_kcfgup(s.path, {"--dry-run"});
    EXPECT_EQ(plan.output, shown + "F: revision \"?1A\": would be set aside as " + shown +
                               "1\n\n0 files would be converted, 1 set aside, 0 left alone, 0 would fail with a Code.\n");

    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + shown + "F   renamed: Prior to 2.2 format file.\n" + closing());
    EXPECT_EQ(run.errors.substr(0, run.errors.find('\n') + 1),
              "kcfgup: " + typed + "f: revision \"\\xC2\\x9B1A\" is not one kcfgup knows; set aside as " + typed +
                  "1, where KOMU no longer finds it; kcfgup --restore \"" + typed + "f\" puts it back\n");
    EXPECT_EQ(read_file(s.path / from_utf8("c\xC3\x87\xC2\x9B\xE2\x80\xAE" "d.kv1")), old);

    const RunResult restore = run_kcfgup(s.path, {"--restore"});
    EXPECT_EQ(restore.output, shown + "F: restored from " + shown + "1\n\n1 file restored, 0 left alone.\n");
    EXPECT_EQ(read_file(s.path / from_utf8(name)), old);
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

// The dry run changes nothing and foresees the run; a restore then gives
// back every name and byte, and the read-only attribute with them.
TEST(WindowsRun, DryRunThenRunThenRestoreGivesBackTheFolder)
{
    Scratch s;
    write_file(s.path / "a.kvf", old_voice("2.20", 478, 1));
    write_file(s.path / "B.KEF", old_kef("1.00", 600, 2));
    write_file(s.path / "c.kvf", old_voice("2.10", 478, 3));
    write_file(s.path / "D.KEF", old_kef("2.20", 400, 4));
    write_file(s.path / "K_X.EXE", "x");
    const fs::path read_only = s.path / "B.KEF";
    ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
    const Listing before = listing(s.path);

    const RunResult dry = run_kcfgup(s.path, {"--dry-run", ".", "/i"});
    EXPECT_EQ(dry.output, ".\\A.KVF: revision 2.20: would be converted; the original would become .\\A.KV1\n"
                          ".\\B.KEF: revision 1.00: would be converted; the original would become .\\B.KE1\n"
                          ".\\C.KVF: revision \"2.10\": would be set aside as .\\C.KV1\n"
                          ".\\D.KEF: revision 2.20: would fail with Code 7: a KEF file has 510 to 32,767 bytes, this "
                          "one has 400\n"
                          ".\\K_X.EXE: would be set aside as .\\K_X.EXK\n"
                          "\n2 files would be converted, 2 set aside, 0 left alone, 1 would fail with a Code.\n");
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(listing(s.path), before);

    const RunResult run = run_kcfgup(s.path, {".", "/i"});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(listing(s.path), before);
    const RunResult restore = run_kcfgup(s.path, {"--restore", ".", "/i"});
    EXPECT_EQ(restore.output, ".\\A.KVF: restored from .\\A.KV1\n"
                              ".\\B.KEF: restored from .\\B.KE1\n"
                              ".\\C.KVF: restored from .\\C.KV1\n"
                              ".\\K_X.EXE: restored from .\\K_X.EXK\n"
                              "\n4 files restored, 0 left alone.\n");
    EXPECT_EQ(restore.errors, "");
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(listing(s.path), before);
    EXPECT_TRUE(::GetFileAttributesW(read_only.c_str()) & FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL); // for the scratch's removal
}

TEST(WindowsRun, RestoreRowsAsOnLinux)
{
    for (const RestoreRow& row : restore_rows) {
        if (!*row.link) {
            EXPECT_TRUE(expect_restore_row(row));
        }
    }
}

TEST(WindowsRun, RestoreRowsWithALinkToTheFileBeside)
{
    std::string rows;
    for (const RestoreRow& row : restore_rows)
        if (*row.link)
            rows += std::string(rows.empty() ? "" : ", ") + row.what;
    GTEST_SKIP() << "Wine makes no symbolic links, and the Windows build reads a link backup through: " << rows;
}

TEST(WindowsRun, RestoreOfANameThatMatchesNothingEndsAsTheRunsSearch)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "A.KVF", old_voice("2.20"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"komuu"}, {"komuu", "/i"}, {"nothere\\"}, {"nothere\\a.kvf"},
          {"komu\\voice22.kvf"}, {"komu\\*.kef"}})
        expect_restore_ends_as_the_run(s.path, args);
    const RunResult restore = run_kcfgup(s.path, {"--restore", "komu\\a.kvf"});
    EXPECT_EQ(restore.output, "No backup found: nothing to restore.\n");
    EXPECT_EQ(restore.status, 0);
}

// The step's own right, asked by a handle with only that right: a file or
// earlier backup that another program holds open without sharing its
// deletion cannot be moved, and the plan says so with the run's code.
TEST(WindowsRun, DryRunForeseesANameHeldOpenWithoutSharingItsDeletion)
{
    struct Case {
        const char* what;
        const char* held;
        const char* code;
    };
    for (const Case& c : {Case{"the original", "a.kvf", "5"}, Case{"the earlier backup", "a.kv1", "6"}}) {
        SCOPED_TRACE(c.what);
        Scratch s;
        write_file(s.path / "a.kvf", old_voice("2.20", 478, 1));
        write_file(s.path / "a.kv1", "earlier backup");
        const HANDLE held = ::CreateFileW((s.path / c.held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const RunResult dry = run_kcfgup(s.path, {"--dry-run"});
        const RunResult run = run_kcfgup(s.path, {});
        ::CloseHandle(held);
        EXPECT_NE(dry.output.find(std::string("A.KVF: revision 2.20: would fail with Code ") + c.code),
                  std::string::npos)
            << dry.output;
        EXPECT_NE(run.output.find(std::string("not converted.  Code: ") + c.code), std::string::npos)
            << run.output << run.errors;
        EXPECT_EQ(dry.status, 1);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(fs::exists(s.path / "a.kv9"));
    }
}

// Access entries that deny the step's own right: Wine keeps no such entry
// as set, so there the rows are declared skipped.
TEST(WindowsRun, DryRunForeseesAnAccessEntryThatDeniesTheDeletion)
{
    Scratch s;
    const fs::path original = s.path / "a.kvf";
    write_file(original, old_voice("2.20", 478, 1));
    const std::wstring deny_delete = L"D:(D;;SD;;;WD)(A;;FA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(deny_delete.c_str(), SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    const bool set = ::SetFileSecurityW(original.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
    ASSERT_TRUE(set);
    const HANDLE probe = ::CreateFileW(original.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(probe);
        GTEST_SKIP() << "this system grants DELETE that an access entry denies (Wine keeps no access entry as "
                        "set, and the folder's right to delete its children grants it anyway), so no refusal "
                        "can be shown";
    }
    const RunResult dry = run_kcfgup(s.path, {"--dry-run"});
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_NE(dry.output.find("A.KVF: revision 2.20: would fail with Code 5"), std::string::npos) << dry.output;
    EXPECT_NE(run.output.find("not converted.  Code: 5"), std::string::npos) << run.output;
    EXPECT_EQ(dry.status, run.status);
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

void write_hidden(const fs::path& path, std::string_view text)
{
    write_file(path, text);
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

// Only a run that holds the directory's lock may judge what another left:
// this computer's scratch files go, parked earlier backups are put back or
// removed by whether their set-aside was complete; another computer's are
// named and left.
TEST(WindowsRun, LeftoversOfARunThatDiedAreFinishedUnderTheLock)
{
    Scratch s;
    const std::string host = machine_name();
    const Bytes old = old_voice("2.20");
    const std::string scratch = ".X.KV9.kcfgup-" + host + "-4242-0";
    const std::string foreign_scratch = ".Y.KV9.kcfgup-OTHER-PC-4242-0";
    const std::string parked_alone = ".A.KV1.kcfgup-park-" + host;
    const std::string parked_replaced = ".B.KV1.kcfgup-park-" + host;
    const std::string foreign_parked = ".C.KV1.kcfgup-park-OTHER-PC";
    write_file(s.path / "x.kvf", old);
    write_hidden(s.path / scratch, "partial");
    write_hidden(s.path / foreign_scratch, "theirs");
    write_hidden(s.path / parked_alone, "earlier a");
    write_hidden(s.path / parked_replaced, "earlier b");
    write_file(s.path / "B.KV1", "original b");
    write_hidden(s.path / foreign_parked, "earlier c");
    Listing left = listing(s.path);
    left.erase("x.kvf");

    RunOptions unlocked;
    unlocked.seam = true;
    unlocked.environment = {{"KCFGUP_FAULTS", "lock=*"}};
    const RunResult without_lock = run_kcfgup(s.path, {}, unlocked);
    EXPECT_EQ(without_lock.errors,
              "kcfgup: .: cannot lock the directory against other kcfgup runs, going on without: No locks available\n");
    Listing after = listing(s.path);
    after.erase("x.kvf");
    after.erase("x.kv1");
    EXPECT_EQ(after, left);

    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + "X.KVF        not converted: Already 2.3 format file.\n" + closing());
    std::vector<std::string> told = {
        "kcfgup: " + scratch + ": removed a scratch file left by an earlier run that did not finish",
        "kcfgup: " + foreign_scratch + ": left a scratch file of a kcfgup run on another computer",
        "kcfgup: A.KV1: put back an earlier backup parked by a run that did not finish",
        "kcfgup: " + parked_replaced + ": removed an earlier backup parked by a run that did not finish",
        "kcfgup: " + foreign_parked + ": left an earlier backup parked by a kcfgup run on another computer"};
    std::vector<std::string> said = lines_of(run.errors);
    std::sort(told.begin(), told.end());
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, told); // in the order of the listing, which Windows does not fix
    EXPECT_EQ(listing(s.path), (Listing{{foreign_scratch, "theirs"},
                                        {foreign_parked, "earlier c"},
                                        {"A.KV1", "earlier a"},
                                        {"B.KV1", "original b"},
                                        {"x.kv1", as_string(old)},
                                        {"x.kvf", as_string(expected_voice_230(old))}}));
    EXPECT_FALSE(::GetFileAttributesW((s.path / "A.KV1").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// A process that holds a file open as a run of this host would, under the
// scratch name that its id makes, until it is ended from outside.
struct HoldingRun {
    PROCESS_INFORMATION process{};
    std::string scratch_name;

    HoldingRun(const fs::path& dir, const std::string& target, std::string_view bytes)
    {
        const fs::path program = KCFGUP_BIN;
        std::wstring line = L"kcfgup";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                              nullptr, &startup, &process))
            throw std::runtime_error("cannot start a process to hold a file");
        scratch_name = "." + target + ".kcfgup-" + machine_name() + "-" + std::to_string(process.dwProcessId) + "-0";
        const HANDLE file = ::CreateFileW((dir / scratch_name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_HIDDEN, nullptr);
        DWORD written = 0;
        HANDLE held = nullptr;
        if (file == INVALID_HANDLE_VALUE ||
            !::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            !::DuplicateHandle(::GetCurrentProcess(), file, process.hProcess, &held, 0, FALSE,
                               DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
            throw std::runtime_error("cannot hand " + scratch_name + " to the holding process");
    }
    HoldingRun(const HoldingRun&) = delete;
    HoldingRun& operator=(const HoldingRun&) = delete;
    ~HoldingRun()
    {
        end();
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    void end()
    {
        ::TerminateProcess(process.hProcess, killed_status);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
};

// A run ended from outside holds its files for a moment after its lock has
// gone, as Windows closes a process's handles after its threads have ended:
// the next run, started in that moment, waits for it to end before it
// judges what it left, and says so. One that holds its files longer than
// the run waits keeps them, and the run goes on as it would without the
// wait.
TEST(WindowsRun, RunStartedWhileAKilledRunStillEndsWaitsForIt)
{
    Scratch s;
    const Bytes old = old_voice("2.20");
    write_file(s.path / "A.KVF", old);
    HoldingRun ending(s.path, "A.KV9", "partial");
    // Long enough that the run, slow to start under a loaded Wine, still
    // finds the holder running; well within the run's ten seconds.
    std::thread ender([&ending] {
        ::Sleep(4000);
        ending.end();
    });
    const RunResult run = run_kcfgup(s.path, {});
    ender.join();
    const std::string id = std::to_string(ending.process.dwProcessId);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "kcfgup: .: waited for kcfgup process " + id + ", which left files here, to end\n"
                          "kcfgup: " + ending.scratch_name +
                              ": removed a scratch file left by an earlier run that did not finish\n");
    EXPECT_EQ(listing(s.path), (Listing{{"A.KV1", as_string(old)}, {"A.KVF", as_string(expected_voice_230(old))}}));

    const fs::path still = s.path / "still";
    fs::create_directory(still);
    write_file(still / "A.KVF", old);
    const HoldingRun holding(still, "A.KV9", "partial");
    const RunResult late = run_kcfgup(still, {});
    EXPECT_EQ(late.status, 0) << late.errors;
    EXPECT_EQ(late.errors, "kcfgup: .: kcfgup process " + std::to_string(holding.process.dwProcessId) +
                               ", which left files here, still runs after 10 seconds; what it holds stays\n"
                               "kcfgup: " + holding.scratch_name +
                               ": cannot remove what an earlier run left: Permission denied\n");
}

// A few thousand voice files, so that kills land in each phase of a run:
// while the new files are written, between their flush and the last
// set-aside, and in the sweep.
constexpr PopulationSpec thousands_of_voice_files{.count = 2000, .kinds = Kinds::voice, .earlier_backup = {1, 10}};

Listing visible(const Listing& files)
{
    Listing shown;
    for (const auto& [name, bytes] : files)
        if (name.front() != '.')
            shown.emplace(name, bytes);
    return shown;
}

enum class Phase { data, names, sweep, done };

// Where the kill caught the run, told by what it left: no name changed yet,
// originals still to set aside, only temporaries still to name, or the end.
Phase phase_of(const Listing& start, const Listing& finished, const Listing& killed)
{
    const Listing shown = visible(killed);
    if (shown == start)
        return Phase::data;
    if (shown == finished)
        return Phase::done;
    for (const auto& [name, bytes] : start)
        if (holds(killed, name, bytes) && !holds(finished, name, bytes) && name.back() != '1')
            return Phase::names;
    return Phase::sweep;
}

// A child inherits every inheritable handle open here, as the C runtime
// opens the files it reads: a file another worker is reading would stay
// open in that child, and refuse its renames. So a start waits until no
// worker has files open, and workers read only between starts.
// Win32's own lock, not std::shared_mutex: MinGW's sits on a winpthreads
// rwlock made on its first use, and two threads that first take it at once
// may both get it (under Wine, 82 of 200 such first uses let two writers
// in), as this test's first two starts do.
class StartLock {
public:
    void lock() { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
    void lock_shared() { ::AcquireSRWLockShared(&lock_); }
    void unlock_shared() { ::ReleaseSRWLockShared(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
StartLock starting;

RunResult run_beside_others(const fs::path& cwd, const std::string& dir, const RunOptions& options)
{
    StartedRun run;
    {
        const std::unique_lock<StartLock> alone(starting);
        run = start_kcfgup(cwd, {dir}, options);
    }
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(run.pid)), INFINITE);
    const std::shared_lock<StartLock> reading(starting);
    return finish_kcfgup(run);
}

std::size_t number_or(const char* name, std::size_t otherwise)
{
    const char* text = std::getenv(name);
    const unsigned long long value = text == nullptr ? 0 : std::strtoull(text, nullptr, 10);
    return value == 0 ? otherwise : static_cast<std::size_t>(value);
}

// Under Wine every program of the prefix opens its files through one server,
// which holds a descriptor of its own for each, within its open-file limit:
// past it, the runs' opens and the tests' own reads fail alike. A run of
// the population here holds at most about one descriptor a file of its
// folder (two runs side by side held 2,499 at their peak), so the points
// run as many at once as the cores and half that limit take (the other
// half is the suite's other tests'), and at least two. A run waits on the
// server about as long as it computes: two a core.
std::size_t runs_at_once(std::size_t points, std::size_t files_a_run)
{
    const std::size_t cores = number_or("KCFGUP_CORES", std::max(2u, std::thread::hardware_concurrency()));
    const std::size_t files = number_or("KCFGUP_WINE_FILES", static_cast<std::size_t>(-1));
    const std::size_t by_files = files / 2 / (files_a_run + 64);
    return std::min(points, std::max<std::size_t>(2, std::min(2 * cores, by_files)));
}

struct KillPoint {
    unsigned long at = 0;
    bool scratch_and_park = false;
    int status = -1;
    Phase caught = Phase::done;
    std::string unsafe_after_kill;
    std::string unsafe_after_rerun;
    std::string rerun_differs;
    std::string killed_said;  // where it was not killed
    std::string rerun_errors; // where it differs
    std::vector<std::string> left; // scratch files the kill left
    std::string unreported;        // those the rerun did not say it removed
};

std::string tail_of(const std::string& text)
{
    constexpr std::size_t shown = 600;
    return text.size() <= shown ? text : "..." + text.substr(text.size() - shown);
}

bool is_scratch(const std::string& name)
{
    return name.front() == '.' && name.find(".kcfgup-") != std::string::npos &&
           name.find(".kcfgup-park-") == std::string::npos;
}

// Killed before calls spread over the whole run, every other one writing
// under scratch names that survive the kill and parking earlier backups as
// on FAT: after each kill nothing is lost or torn, and one more run leaves
// exactly what a run that was never killed leaves, with nothing left over:
// each scratch file the kill left is removed and named on standard error.
// Most calls of a run read and write; the calls that name files, from the
// flush on, get more of the points. Wine looks up a name that is not there
// by reading the whole directory, so a run here grows with the square of
// its files: the points run side by side.
TEST(WindowsRun, KilledRunsOfThousandsOfFilesAreFinishedByOneMoreRun)
{
    Scratch s;
    const fs::path start_dir = s.path / "start";
    const Population population = make_population(start_dir, thousands_of_voice_files);
    const Listing start = listing(start_dir);

    const auto calls_of_a_run = [&](const std::string& name, const std::string& faults) {
        {
            const std::shared_lock<StartLock> reading(starting);
            fs::copy(start_dir, s.path / name, fs::copy_options::recursive);
        }
        const fs::path calls = s.path / (name + ".calls");
        run_beside_others(s.path, name, unsynced({{"KCFGUP_CALLS_OUT", calls.string()}, {"KCFGUP_FAULTS", faults}}));
        const std::shared_lock<StartLock> reading(starting);
        return std::stoul(text_of(calls));
    };
    unsigned long total = 0;
    std::thread full([&] { total = calls_of_a_run("finished", ""); });
    // After a flush that fails only the older files are set aside: the
    // calls of such a run end a little past the flush.
    const unsigned long flush = calls_of_a_run("unflushed", "durable=*");
    full.join();
    ASSERT_LT(flush, total);
    const Listing finished = listing(s.path / "finished");
    ASSERT_EQ(unsafe_names(population, finished), "");
    ASSERT_EQ(unfinished(population, finished), "");
    ASSERT_EQ(visible(finished), finished);

    std::vector<KillPoint> kills;
    const auto kill_at = [&kills](unsigned long call) {
        KillPoint point;
        point.at = call;
        point.scratch_and_park = kills.size() % 2 == 1;
        kills.push_back(point);
    };
    constexpr unsigned long writing = 5;
    constexpr unsigned long naming = 11;
    for (unsigned long i = 0; i < writing; ++i)
        kill_at(1 + (flush - 1) * (2 * i + 1) / (2 * writing));
    for (unsigned long i = 0; i < naming; ++i)
        kill_at(flush - flush / 40 + (total - flush + flush / 40) * i / naming);

    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < kills.size(); i = next++) {
            KillPoint& point = kills[i];
            const std::string name = "run" + std::to_string(i);
            const fs::path dir = s.path / name;
            {
                const std::shared_lock<StartLock> reading(starting);
                fs::copy(start_dir, dir, fs::copy_options::recursive);
            }
            std::vector<std::pair<std::string, std::string>> killer = {{"KCFGUP_KILL_AT", std::to_string(point.at)}};
            if (point.scratch_and_park)
                killer.emplace_back("KCFGUP_FAULTS", "tmpfile=*,replace=*");
            const RunResult killed_run = run_beside_others(s.path, name, unsynced(killer));
            point.status = killed_run.status;
            if (point.status != killed_status)
                point.killed_said = tail_of(killed_run.output) + tail_of(killed_run.errors);
            {
                const std::shared_lock<StartLock> reading(starting);
                const Listing killed = listing(dir);
                point.unsafe_after_kill = unsafe_names(population, killed);
                point.caught = phase_of(start, finished, killed);
                for (const auto& [left, bytes] : killed)
                    if (is_scratch(left))
                        point.left.push_back(left);
            }
            const RunResult again = run_beside_others(s.path, name, unsynced());
            const std::shared_lock<StartLock> reading(starting);
            const Listing rerun = listing(dir);
            point.unsafe_after_rerun = unsafe_names(population, rerun);
            point.rerun_differs = differences(rerun, finished);
            if (!point.rerun_differs.empty())
                point.rerun_errors = "exit status " + std::to_string(again.status) + "; standard output ending\n" +
                                     tail_of(again.output) + "standard error\n" + again.errors;
            for (const std::string& left : point.left)
                if (again.errors.find(left + ": removed a scratch file left by an earlier run that did not finish") ==
                    std::string::npos)
                    point.unreported += left + " ";
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    };
    std::vector<std::thread> workers;
    const std::size_t at_once = runs_at_once(kills.size(), population.originals.size());
    for (std::size_t worker = 0; worker < at_once; ++worker)
        workers.emplace_back(work);
    for (std::thread& worker : workers)
        worker.join();

    std::map<Phase, int> caught;
    std::size_t left = 0;      // by runs whose scratch files go with their handles
    std::size_t kept_left = 0; // by runs whose scratch files the seam keeps
    for (const KillPoint& point : kills) {
        SCOPED_TRACE("killed before call " + std::to_string(point.at) + " of " + std::to_string(total) +
                     (point.scratch_and_park ? ", scratch files kept and earlier backups parked" : ""));
        EXPECT_EQ(point.status, killed_status) << point.killed_said;
        EXPECT_EQ(point.unsafe_after_kill, "") << "after the kill";
        EXPECT_EQ(point.unsafe_after_rerun, "") << "after the rerun";
        EXPECT_EQ(point.rerun_differs, "") << "the rerun left another state than a run never killed, and said\n"
                                           << point.rerun_errors;
        EXPECT_EQ(point.unreported, "") << "scratch files the rerun removed without a word";
        ++caught[point.caught];
        (point.scratch_and_park ? kept_left : left) += point.left.size();
    }
    std::printf("%zu runs killed, %zu at once, over %lu service calls, the flush a little before call %lu: %d while "
                "writing, %d while naming, %d in the sweep; they left %zu scratch files, and %zu that the seam kept, "
                "each removed by the rerun and named\n",
                kills.size(), at_once, total, flush, caught[Phase::data], caught[Phase::names], caught[Phase::sweep], left,
                kept_left);
    EXPECT_GT(caught[Phase::data], 0);
    EXPECT_GT(caught[Phase::names], 0);
    EXPECT_GT(caught[Phase::sweep], 0);
}

} // namespace
} // namespace kcfgup::test
