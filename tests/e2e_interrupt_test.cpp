// Runs killed at many points over a few hundred mixed files: nothing is lost,
// nothing torn carries a final name, and one run after the kill ends in
// exactly the state of a run that nothing interrupted.
#include "populations.h"

#include <regex>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace kcfgup::test {
namespace {

// Every revision of both kinds, a third of the names in lower case, earlier
// backups, and stale temporaries beside files and alone.
constexpr PopulationSpec mixed_files{.stale_beside = {1, 11}, .stale_alone = 30};

void check_safe(const Population& population, const Listing& files, const std::string& when)
{
    EXPECT_EQ(unsafe_names(population, files), "") << when;
}

unsigned long calls_in_a_full_run(const fs::path& template_dir)
{
    Scratch s;
    fs::copy(template_dir, s.path / "komu", fs::copy_options::recursive);
    return calls_of_a_run(s.path, {"komu"}, unsynced());
}

// What a run that nothing interrupts leaves: the state that one run after
// any kill must reach.
Listing uninterrupted(const fs::path& template_dir, const RunOptions& options)
{
    Scratch s;
    fs::copy(template_dir, s.path / "komu", fs::copy_options::recursive);
    run_kcfgup(s.path, {"komu"}, options);
    return listing(s.path / "komu");
}

void run_killed_and_completed(const fs::path& template_dir, const Population& population, const Listing& expected,
                              const RunOptions& killer, const std::string& when, int& kills)
{
    SCOPED_TRACE(when);
    Scratch s;
    fs::copy(template_dir, s.path / "komu", fs::copy_options::recursive);
    const RunResult killed_run = run_kcfgup(s.path, {"komu"}, killer);
    if (killed_run.status == killed_status)
        ++kills;
    check_safe(population, listing(s.path / "komu"), "after the kill");

    run_kcfgup(s.path, {"komu"}, unsynced());
    const Listing done = listing(s.path / "komu");
    check_safe(population, done, "after the completing run");
    EXPECT_EQ(done, expected) << "one run after the kill did not finish the job";
}

// Kills the seam build before `points` calls spread over the whole run,
// before every kind of call; returns how many runs died that way.
int kill_at_points(int points, const std::string& faults)
{
    Scratch template_scratch;
    const fs::path template_dir = template_scratch.path / "komu";
    const Population population = make_population(template_dir, mixed_files);
    const unsigned long total = calls_in_a_full_run(template_dir);
    EXPECT_GT(total, 1000u);
    const Listing expected = uninterrupted(template_dir, unsynced({{"KCFGUP_FAULTS", faults}}));
    int kills = 0;
    for (int i = 0; i < points; ++i) {
        const unsigned long at = 1 + (total - 1) * static_cast<unsigned long>(i) / static_cast<unsigned long>(points) +
                                 static_cast<unsigned long>(i % 7);
        const RunOptions killer = unsynced({{"KCFGUP_KILL_AT", std::to_string(at)}, {"KCFGUP_FAULTS", faults}});
        run_killed_and_completed(template_dir, population, expected, killer, "killed before call " + std::to_string(at),
                                 kills);
    }
    std::printf("kill points: %d of %d runs killed, %lu service calls in a full run\n", kills, points, total);
    return kills;
}

TEST(Interrupt, KilledRunsLoseNothingAndFinishOnTheNextRun)
{
    EXPECT_GE(kill_at_points(120, ""), 100);
}

TEST(Interrupt, KilledWhileWritingUnderScratchNames)
{
    EXPECT_GE(kill_at_points(30, "tmpfile=*"), 25);
}

TEST(Interrupt, ShippedProgramKilledAfterRandomDelays)
{
    Scratch template_scratch;
    const fs::path template_dir = template_scratch.path / "komu";
    const Population population = make_population(template_dir, mixed_files);

    // Kills spread over the work before the closing sync.
    Scratch timing;
    fs::copy(template_dir, timing.path / "komu", fs::copy_options::recursive);
    const auto start = std::chrono::steady_clock::now();
    run_kcfgup(timing.path, {"komu"}, unsynced());
    const long full_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();

    const Listing expected = uninterrupted(template_dir, unsynced());
    std::mt19937 random(20261222);
    int kills = 0;
    for (int i = 0; i < 20; ++i) {
        RunOptions killer;
        killer.kill_after_us = std::uniform_int_distribution<long>(0, full_us)(random);
        run_killed_and_completed(template_dir, population, expected, killer,
                                 "killed after " + std::to_string(killer.kill_after_us) + " us", kills);
    }
    std::printf("random kills: %d of 20 runs killed before they ended (full run %ld us)\n", kills, full_us);
}

// What a restore after a killed run may say on standard error: the
// clean-up of what the run left.
bool says_a_clean_up(const std::string& line)
{
    for (const char* done : {": removed a scratch file left by an earlier run that did not finish",
                             ": put back an earlier backup parked by a run that did not finish",
                             ": removed an earlier backup parked by a run that did not finish"})
        if (line.ends_with(done))
            return true;
    return false;
}

// A run killed before each of its calls, then a restore: the restore of
// the run that nothing interrupted, on every road, for X.KVF alone and
// for Y.KVF beside an earlier backup. An earlier backup that the killed
// run had not yet replaced stays: beside an original that was never set
// aside with the line that says so and exit status 1, and where a cut
// link-then-unlink left the original under both names, put back under
// its name with the line "restored".
TEST(Interrupt, ARestoreAfterAKilledRunGivesBackWhatWasThere)
{
    const Bytes earlier = old_voice("1.00", 600, 7);
    const std::string not_converted =
        "KOMU\\Y.KVF: left alone: not a converted file (revision 2.20); KOMU\\Y.KV1 stays as it is";
    for (const char* faults : {"", "tmpfile=*", "noreplace=*", "noreplace=*,replace=*"}) {
        SCOPED_TRACE(*faults ? faults : "nameless new files");
        Scratch template_scratch;
        const fs::path template_dir = template_scratch.path / "komu";
        fs::create_directory(template_dir);
        write_file(template_dir / "X.KVF", old_voice("2.20", 478, 1));
        write_file(template_dir / "Y.KVF", old_voice("2.20", 478, 2));
        write_file(template_dir / "Y.KV1", earlier);
        const RunOptions road = unsynced({{"KCFGUP_FAULTS", faults}});

        Scratch reference;
        fs::copy(template_dir, reference.path / "komu", fs::copy_options::recursive);
        const unsigned long total = calls_of_a_run(reference.path, {"komu"}, road);
        const RunResult uninterrupted = run_kcfgup(reference.path, {"--restore", "komu"}, road);
        ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.output << uninterrupted.errors;
        const Listing restored = listing(reference.path / "komu");
        Listing with_earlier = restored;
        with_earlier["Y.KV1"] = as_string(earlier);
        const std::vector<std::string> said = lines_of(uninterrupted.output);

        int kept_earlier = 0;
        int put_back = 0; // beside two names of one file
        for (unsigned long at = 1; at <= total; at += point_step()) {
            SCOPED_TRACE("killed before call " + std::to_string(at));
            Scratch s;
            const fs::path dir = s.path / "komu";
            fs::copy(template_dir, dir, fs::copy_options::recursive);
            RunOptions killer = road;
            killer.environment.emplace_back("KCFGUP_KILL_AT", std::to_string(at));
            run_kcfgup(s.path, {"komu"}, killer);
            const RunResult restore = run_kcfgup(s.path, {"--restore", "komu"}, road);
            for (const std::string& line : lines_of(restore.errors))
                EXPECT_TRUE(says_a_clean_up(line)) << line;
            const std::vector<std::string> lines = lines_of(restore.output);
            const bool left = std::find(lines.begin(), lines.end(), not_converted) != lines.end();
            // Each file's line is the uninterrupted restore's, where the
            // killed run had taken the file in hand at all.
            for (const std::string& line : lines)
                EXPECT_TRUE(line.empty() || line.ends_with(" left alone.") || line == not_converted ||
                            line.ends_with(".KV9: discarded") ||
                            std::find(said.begin(), said.end(), line) != said.end())
                    << line;
            EXPECT_EQ(restore.status, left ? 1 : 0) << restore.output;
            const Listing done = listing(dir);
            kept_earlier += done == with_earlier;
            put_back += done == with_earlier && !left;
            if (left) {
                EXPECT_EQ(done, with_earlier) << restore.output;
            } else if (done != with_earlier) {
                EXPECT_EQ(done, restored) << restore.output << restore.errors;
            }
        }
        // A table with a step may pass over the few calls of a window.
        if (point_step() == 1) {
            EXPECT_GE(kept_earlier, 1) << "no kill fell before the earlier backup was replaced";
        }
        // Win32 renames in one call: no link, no two names.
        if (point_step() == 1 && !windows_host && std::string_view(faults) == "noreplace=*,replace=*") {
            EXPECT_GE(put_back, 1) << "no kill fell between the link and the unlink of the set-aside";
        }
    }
}

// A link to a file beside it is set aside as a link, before its file; a
// run killed after both were set aside, or while the link-then-unlink road
// gave the link two names, is finished by the next one.
TEST(Interrupt, ALinkSetAsideByAKilledRunIsFinishedByTheNextRun)
{
    if (windows_host)
        GTEST_SKIP() << "Wine makes no symbolic links";
    constexpr auto with_links = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    for (const char* faults : {"", "noreplace=*"}) {
        SCOPED_TRACE(*faults ? faults : "no-replace renames");
        Scratch template_scratch;
        const fs::path template_dir = template_scratch.path / "komu";
        fs::create_directory(template_dir);
        write_file(template_dir / "X.KVF", old_voice("2.20", 478, 1));
        fs::create_symlink("X.KVF", template_dir / "A0.KVF");
        const RunOptions road = unsynced({{"KCFGUP_FAULTS", faults}});
        Scratch reference;
        fs::copy(template_dir, reference.path / "komu", with_links);
        const unsigned long total = calls_of_a_run(reference.path, {"komu"}, road);
        const Listing expected = listing(reference.path / "komu");
        ASSERT_EQ(expected.at("A0.KV1"), "-> X.KVF");
        for (unsigned long at = 1; at <= total; at += point_step()) {
            SCOPED_TRACE("killed before call " + std::to_string(at));
            Scratch s;
            fs::copy(template_dir, s.path / "komu", with_links);
            RunOptions killer = road;
            killer.environment.emplace_back("KCFGUP_KILL_AT", std::to_string(at));
            run_kcfgup(s.path, {"komu"}, killer);
            const RunResult rerun = run_kcfgup(s.path, {"komu"}, road);
            EXPECT_EQ(listing(s.path / "komu"), expected) << rerun.output << rerun.errors;
        }
    }
}

// A killed run's scratch file is named by its process: two killed runs
// leave it under two names.
std::string without_pids(const std::string& errors)
{
    static const std::regex pid(R"(\.kcfgup-([^/ ]*)-[0-9]+-([0-9]+))");
    return std::regex_replace(errors, pid, ".kcfgup-$1-PID-$2");
}

// A run killed while a second run waits for its directory: the second one
// then finishes the job, exactly as a run started after the kill would.
TEST(Interrupt, RunKilledWhileAnotherWaitsIsFinishedByIt)
{
    Scratch template_scratch;
    const fs::path template_dir = template_scratch.path / "komu";
    const Population population = make_population(template_dir, mixed_files);
    const unsigned long total = calls_in_a_full_run(template_dir);
    for (const unsigned long at : {total / 5, total / 2, total - total / 5}) {
        SCOPED_TRACE("killed before call " + std::to_string(at + 1));
        Scratch after;
        fs::copy(template_dir, after.path / "komu", fs::copy_options::recursive);
        run_kcfgup(after.path, {"komu"}, unsynced({{"KCFGUP_KILL_AT", std::to_string(at + 1)}}));
        check_safe(population, listing(after.path / "komu"), "after the kill");
        const RunResult reference = run_kcfgup(after.path, {"komu"}, unsynced());
        const Listing expected = listing(after.path / "komu");

        // The first run stops at the same call, holding the lock, until the
        // second is seen waiting; then it is killed.
        Scratch s;
        fs::copy(template_dir, s.path / "komu", fs::copy_options::recursive);
        const fs::path held = s.path / "held";
        const fs::path go = s.path / "go";
        StartedRun first = start_kcfgup(
            s.path, {"komu"},
            unsynced({{"KCFGUP_RUN_AT", std::to_string(at)},
                      {"KCFGUP_RUN", command_holding_until(held, go)},
                      {"KCFGUP_KILL_AT", std::to_string(at + 1)}}));
        ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 30));
        StartedRun second = start_kcfgup(s.path, {"komu"});
        const bool waited =
            wait_until([&] { return errors_so_far(second).find("waiting") != std::string::npos; }, 30);
        write_file(go, "");
        EXPECT_TRUE(waited) << "the second run did not wait";
        EXPECT_EQ(finish_kcfgup(first).status, killed_status);
        const RunResult finished = finish_kcfgup(second);
        EXPECT_EQ(without_pids(finished.errors),
                  "kcfgup: komu: waiting for another kcfgup run to finish\n" + without_pids(reference.errors));
        EXPECT_EQ(finished.output, reference.output);
        const Listing done = listing(s.path / "komu");
        check_safe(population, done, "after the waiting run");
        EXPECT_EQ(done, expected);
        if (!waited)
            break;
    }
}

} // namespace
} // namespace kcfgup::test
