// Runs of the shipped program started together over one directory: they
// take turns, so nothing is lost and each file is converted once. And the
// closing sync, whose failure is never silent.
#include "build_kind.h"
#include "populations.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcfgup::test {
namespace {

// Most files have an earlier backup beside them: the name that a run working
// from a stale listing deletes. The others, and leftover temporary files,
// change the directory's names, which a stale listing would not show.
constexpr PopulationSpec most_with_backups{.earlier_backup = {3, 4}, .stale_alone = 10};

// The outputs of the runs, with the directory spelled one way.
std::multiset<std::string> normalized(std::multiset<std::string> outputs)
{
    std::multiset<std::string> result;
    for (std::string output : outputs) {
        for (auto at = output.find("KOMU/"); at != std::string::npos; at = output.find("KOMU/", at))
            output[at + 4] = '\\';
        result.insert(output);
    }
    return result;
}

// The spellings of one directory that the runs are given: the second one
// lists the directory for its existence test before it takes the lock.
const std::vector<std::vector<std::string>> command_lines = {{"komu"}, {"komu\\*"}, {"komu/*.*"}};

// Rounds of `runs` runs started at one instant, until `rounds` are done or
// the time is up; returns the rounds run.
int race(int runs, int rounds, double seconds)
{
    Scratch template_scratch;
    const fs::path template_dir = template_scratch.path / "komu";
    const Population population = make_population(template_dir, most_with_backups);
    Scratch alone;
    fs::copy(template_dir, alone.path / "komu", fs::copy_options::recursive);
    const RunResult single = run_kcfgup(alone.path, {"komu"});
    const Listing expected = listing(alone.path / "komu");
    const RunResult again = run_kcfgup(alone.path, {"komu"});
    // One run does the job; the others, each after it, find it done.
    std::multiset<std::string> expected_outputs{single.output};
    for (int i = 1; i < runs; ++i)
        expected_outputs.insert(again.output);

    const auto start = std::chrono::steady_clock::now();
    int round = 0;
    for (; round < rounds; ++round) {
        if (round >= 3 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
            break;
        SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(runs) + " runs");
        Scratch s;
        fs::copy(template_dir, s.path / "komu", fs::copy_options::recursive);
        int gate[2];
        if (::pipe(gate) != 0)
            throw std::runtime_error("pipe failed");
        RunOptions together;
        together.start_gate = {gate[0], gate[1]};
        std::vector<StartedRun> started;
        for (int i = 0; i < runs; ++i)
            started.push_back(start_kcfgup(s.path, command_lines[static_cast<std::size_t>(i) % command_lines.size()],
                                           together));
        ::close(gate[0]);
        ::close(gate[1]);
        std::multiset<std::string> outputs;
        for (StartedRun& run : started)
            outputs.insert(finish_kcfgup(run).output);

        const Listing files = listing(s.path / "komu");
        EXPECT_EQ(unsafe_names(population, files), "");
        EXPECT_EQ(unfinished(population, files), "");
        EXPECT_EQ(files, expected);
        EXPECT_EQ(normalized(outputs), expected_outputs);

        const RunResult further = run_kcfgup(s.path, {"komu"});
        EXPECT_EQ(further.output, again.output) << "a further run found something to do";
        EXPECT_EQ(listing(s.path / "komu"), expected) << "a further run changed something";
        if (::testing::Test::HasFailure())
            break;
    }
    return round;
}

TEST(Concurrent, TwoRunsAtOnceLoseNothing)
{
    const int rounds = race(2, 40, 15);
    std::printf("two runs at once: %d rounds\n", rounds);
}

TEST(Concurrent, ThreeRunsAtOnceLoseNothing)
{
    const int rounds = race(3, 30, 15);
    std::printf("three runs at once: %d rounds\n", rounds);
}

// A run that holds the directory stops at one of its calls until told to go.
struct HeldRun {
    fs::path held;
    fs::path go;
    StartedRun run;
};

HeldRun start_holding(const fs::path& cwd, const std::vector<std::string>& args, unsigned long at)
{
    HeldRun holder{cwd / "held", cwd / "go", {}};
    RunOptions options;
    options.seam = true;
    options.environment = {{"KCFGUP_RUN_AT", std::to_string(at)},
                           {"KCFGUP_RUN", command_holding_until(holder.held, holder.go)}};
    holder.run = start_kcfgup(cwd, args, options);
    return holder;
}

TEST(Concurrent, SecondRunSaysOnceThatItWaitsAndSeesTheFirstRunsResults)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "a.kvf", old_voice("2.20"));
    write_file(s.path / "komu" / "b.kef", old_kef("2.21"));
    // Call 2 opens a.kvf: the first run stops there, holding the lock.
    HeldRun first = start_holding(s.path, {"komu"}, 2);
    ASSERT_TRUE(wait_until([&] { return fs::exists(first.held); }, 30));

    StartedRun second = start_kcfgup(s.path, {"komu"});
    // Command-line errors end at once, however long the directory is held.
    for (const std::vector<std::string>& refused : {std::vector<std::string>{"komu", "/x"},
                                                   std::vector<std::string>{"komu/a.txt"},
                                                   std::vector<std::string>{"komu", "/e", "x"}}) {
        const RunResult ended = run_kcfgup(s.path, refused);
        EXPECT_EQ(ended.status, 2) << refused.back();
        EXPECT_EQ(ended.errors.find("waiting"), std::string::npos) << refused.back();
        EXPECT_EQ(ended.output.find("Press any key"), std::string::npos) << refused.back();
    }
    const bool waited = wait_until([&] { return errors_so_far(second).find("waiting") != std::string::npos; }, 30);
    ::usleep(1'500'000); // long enough for a repeated line to show
    write_file(first.go, "");
    EXPECT_TRUE(waited);

    const RunResult first_result = finish_kcfgup(first.run);
    const RunResult second_result = finish_kcfgup(second);
    EXPECT_EQ(first_result.output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" +
                                       "KOMU\\B.KEF   converted to 2.3 format.\n" + closing());
    EXPECT_EQ(first_result.errors, "");
    EXPECT_EQ(second_result.output, banner() + "KOMU\\A.KVF   not converted: Already 2.3 format file.\n" +
                                        "KOMU\\B.KEF   not converted: Already 2.3 format file.\n" + closing());
    EXPECT_EQ(second_result.errors, "kcfgup: komu: waiting for another kcfgup run to finish\n");
    EXPECT_EQ(second_result.status, 0);
}

// The first run waits at its prompt as one typed at a terminal does, its
// input and output on terminals; the second neither waits for it nor finds
// anything left to do.
TEST(Concurrent, NoRunWaitsForAnotherRunsKeyPrompt)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "a.kvf", old_voice("2.20"));
    int keyboard = -1;
    int keys = -1;
    ASSERT_EQ(::openpty(&keyboard, &keys, nullptr, nullptr, nullptr), 0);
    for (const int fd : {keyboard, keys})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    RunOptions at_prompt;
    at_prompt.input_fd = keys;
    at_prompt.output_on_terminal = true;
    StartedRun first = start_kcfgup(s.path, {"komu"}, at_prompt);
    ::close(keys);
    EXPECT_TRUE(wait_until([&] { return output_so_far(first).find("Press any key") != std::string::npos; }, 30));
    const RunResult second = run_kcfgup(s.path, {"komu"});
    EXPECT_EQ(second.output, banner() + "KOMU\\A.KVF   not converted: Already 2.3 format file.\n" + closing());
    EXPECT_EQ(second.errors, "");
    EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0) << "the first run ended without its key";
    EXPECT_EQ(::write(keyboard, "x", 1), 1);
    EXPECT_EQ(finish_kcfgup(first).output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" + closing());
    ::close(keyboard);
}

TEST(Concurrent, WhereTheFileSystemCannotLockTheRunGoesOnAndSaysSoOnce)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "a.kvf", old_voice("2.20"));
    write_file(s.path / "komu" / "k_main.exe", "MZ");
    const RunResult run = run_kcfgup(s.path, {"komu", "/i"}, unsynced({{"KCFGUP_FAULTS", "lock=*"}}));
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" + closing(true));
    EXPECT_EQ(run.errors,
              "kcfgup: komu: cannot lock the directory against other kcfgup runs, going on without: No locks available\n");
    EXPECT_EQ(run.status, 0);
}

TEST(Durable, AFailedSyncIsReportedAndGivesStatusOne)
{
    struct Case {
        const char* revision;
        const char* line;
        const char* errors;
        int status;
    };
    const Case cases[] = {
        {"2.20", "converted to 2.3 format.",
         "kcfgup: komu: cannot write the changes through to the disk: Input/output error\n", 1},
        // Nothing changed, so nothing is synced.
        {"2.30", "not converted: Already 2.3 format file.", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        Scratch s;
        fs::create_directory(s.path / "komu");
        const Bytes old = std::string_view(c.revision) == "2.30" ? expected_voice_230(old_voice("2.20"))
                                                                 : old_voice(c.revision);
        write_file(s.path / "komu" / "a.kvf", old);
        const RunResult run = run_kcfgup(s.path, {"komu"}, with_faults("sync=*"));
        EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   " + c.line + "\n" + closing());
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.status, c.status);
    }
}

// A real refusal: an ext4 image whose backing store, a small tmpfs, is full
// by the time the run's changes are to be written out.
// One syncfs puts a batch's data on the disk and one more the names, where
// the build has it; the portable build syncs each new file before any
// original leaves its name, and the folder once its names have changed.
TEST(Durable, EachBuildSyncsTheNewFilesAndTheirNames)
{
    if (!have_tool("strace"))
        GTEST_SKIP() << "no strace here (tools/install-deps check installs it)";
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directories(dir);
    constexpr int files = 4;
    for (int i = 0; i < files; ++i)
        write_file(dir / ("V" + std::to_string(i) + ".KVF"), old_voice("2.20", 478, static_cast<std::uint8_t>(i)));
    const fs::path trace = s.path / "trace";
    const Shell traced = shell("cd " + quoted(s.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o " +
                               quoted(trace) + " -e trace=fsync,fdatasync,syncfs,sync " + KCFGUP_BIN +
                               " komu </dev/null");
    ASSERT_EQ(traced.status, 0) << traced.output;
    int whole = 0;
    int each = 0;
    for (const std::string& line : lines_of(as_string(read_file(trace)))) {
        whole += line.rfind("syncfs(", 0) == 0 || line.rfind("sync(", 0) == 0;
        each += line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0;
    }
    EXPECT_EQ(whole, linux_calls ? 2 : 0);
    EXPECT_EQ(each, linux_calls ? 0 : files + 1);
    EXPECT_EQ(listing(dir).size(), 2u * files);
}

TEST(Durable, ADiskThatRefusesTheWritesIsReported)
{
    if (const std::string why = why_not(Namespace::mount); !why.empty())
        GTEST_SKIP() << why;
    if (!have_tool("mkfs.ext4") || shell("losetup -f").status != 0)
        GTEST_SKIP() << "no mkfs.ext4, losetup or free loop device here";
    Scratch s;
    fs::create_directory(s.path / "stage");
    for (int i = 0; i < 20; ++i)
        write_file(s.path / "stage" / ("k" + std::to_string(i) + ".kef"), old_kef("2.20", 30000, static_cast<std::uint8_t>(i)));
    const Script script(s.path);
    const Shell done = script.run("mkdir back disk\n"
                                  "mount -t tmpfs -o size=24m none back\n"
                                  "truncate -s 64m back/image\n"
                                  "mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 back/image\n"
                                  "mount -o loop back/image disk\n"
                                  "trap 'umount disk' EXIT\n"
                                  "cp stage/* disk/\n"
                                  "sync -f disk\n"
                                  "dd if=/dev/zero of=back/fill bs=64k 2>/dev/null || true\n" +
                                      script.kcfgup("run", "disk") +
                                      "mkdir after && cp -a disk/. after/ && rm -rf after/lost+found\n",
                                  Namespace::mount, 60);
    ASSERT_EQ(done.status, 0) << done.output;
    // The new files' data cannot reach the disk, so none of them takes a
    // name and every original stays under its own.
    const RunResult run = script.result("run");
    EXPECT_NE(run.output.find("DISK\\K0.KEF  not converted.  Code: 4\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Press any key to continue."), std::string::npos);
    EXPECT_EQ(run.status, 1);
    // One syncfs of the disk, or where each new file is synced by itself
    // (the portable build) the first of them.
    const std::string subject = linux_calls ? "disk" : "disk/k0.ke9";
    EXPECT_EQ(run.errors.rfind("kcfgup: " + subject + ": cannot write the new files through to the disk: ", 0), 0u)
        << run.errors;
    EXPECT_EQ(listing(s.path / "after"), listing(s.path / "stage"));
}

} // namespace
} // namespace kcfgup::test
