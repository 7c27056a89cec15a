// The plan of a run (--dry-run) against what the run then does, and the way
// back (--restore): what it gives back, what it leaves alone, and how a
// rerun finishes a restore that was killed.
#include "build_kind.h"
#include "per_file_rows.h"
#include "populations.h"
#include "restore_rows.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace kcfgup::test {
namespace {

using Outcomes = std::multiset<std::string>; // "NAME|outcome line"

// Names, bytes, modes, owners and the files' times, one line an entry.
std::string snapshot(const fs::path& dir, bool with_times)
{
    struct statfs mounted {};
    const bool served_by_fuse = ::statfs(dir.c_str(), &mounted) == 0 && mounted.f_type == 0x65735546;
    std::map<std::string, std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::ostringstream out;
        const std::string name = as_listed(entry.path().lexically_relative(dir).string());
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // Read without setting the access time that the snapshot compares.
        std::string bytes;
        if (S_ISREG(info.st_mode)) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOATIME);
            EXPECT_GE(fd, 0) << name;
            char block[4096];
            for (ssize_t got; fd >= 0 && (got = ::read(fd, block, sizeof block)) > 0;)
                bytes.append(block, static_cast<std::size_t>(got));
            ::close(fd);
        } else if (S_ISLNK(info.st_mode)) {
            bytes = fs::read_symlink(entry.path()).string();
        }
        out << name << " " << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":" << info.st_gid << " "
            << std::hash<std::string>{}(bytes);
        // A symbolic link's access time is the path walk's, as a
        // directory's is the listing's: any look at the file sets it. On
        // a FUSE mount the server keeps access times as it likes, and the
        // portable build reads as any program does (no O_NOATIME).
        if (with_times && S_ISREG(info.st_mode) && !served_by_fuse) {
            out << " m" << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " c" << info.st_ctim.tv_sec << "."
                << info.st_ctim.tv_nsec;
            if (linux_calls)
                out << " a" << info.st_atim.tv_sec << "." << info.st_atim.tv_nsec;
        }
        lines[name] = out.str();
    }
    std::string all;
    for (const auto& [name, line] : lines)
        all += line + "\n";
    return all;
}

// The outcome lines of a run's screen, by the name they report.
Outcomes reported(const std::string& output)
{
    Outcomes outcomes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        const std::size_t text = line.find_first_not_of(' ', space);
        if (space == std::string::npos || text == std::string::npos || line.find('.') > space)
            continue;
        const std::string outcome = line.substr(text);
        if (outcome.rfind("converted", 0) == 0 || outcome.rfind("not converted", 0) == 0 ||
            outcome.rfind("renamed", 0) == 0)
            outcomes.insert(line.substr(0, space) + "|" + outcome);
    }
    return outcomes;
}

// A dry run's plan: the outcome lines it foresees, as the run would print
// them, how many of its lines foresee a code, and its closing count.
struct Plan {
    Outcomes outcomes;
    int failing = 0;
    std::string count;
};

Plan foreseen(const std::string& output)
{
    Plan plan;
    std::vector<std::string> lines = lines_of(output);
    // The plan ends with a blank line and its count.
    if (lines.size() < 2 || !lines[lines.size() - 2].empty()) {
        ADD_FAILURE() << "a plan without its closing count:\n" << output;
    } else {
        plan.count = lines.back();
        lines.resize(lines.size() - 2);
    }
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            ADD_FAILURE() << "a plan line without a name: " << line;
            continue;
        }
        const std::string name = line.substr(0, colon);
        const std::string text = line.substr(colon + 2);
        const bool executable = name.size() > 4 && name.substr(name.size() - 4) == ".EXE";
        const auto code = text.find("would fail with Code ");
        if (code != std::string::npos) {
            ++plan.failing;
            const std::size_t digits = code + 21;
            const std::string number = text.substr(digits, text.find_first_of(" :", digits) - digits);
            if (text.find("Code 6 and Code 5") != std::string::npos) {
                // The run's first line for such an executable names it
                // without its directory.
                plan.outcomes.insert(name.substr(name.rfind('\\') + 1) + "|not converted.  Code: 6");
                plan.outcomes.insert(name + "|not converted.  Code: 5");
            } else {
                plan.outcomes.insert(name + "|not converted.  Code: " + number);
            }
        } else if (text.find("would be converted") != std::string::npos ||
                   text.find("would try to convert") != std::string::npos) {
            plan.outcomes.insert(name + "|converted to 2.3 format.");
        } else if (text.find("would be made again") != std::string::npos) {
            plan.outcomes.insert(with_last(name, 'F') + "|converted to 2.3 format.");
        } else if ((text.find("would be set aside as") != std::string::npos ||
                    text.find("would try to set it aside as") != std::string::npos) &&
                   !executable) {
            plan.outcomes.insert(name + "|renamed: Prior to 2.2 format file.");
        } else if (text.find("already converted, would be left alone") != std::string::npos) {
            plan.outcomes.insert(name + "|not converted: Already 2.3 format file.");
        } else {
            EXPECT_TRUE(text.find("would be renamed to") != std::string::npos ||
                        (executable && text.find("would be set aside as") != std::string::npos))
                << "a plan line of no known form: " << line;
        }
    }
    return plan;
}

// Old executables get no line of their own when they are set aside: the
// names that left the directory tell them.
int executables_set_aside(const Listing& before, const Listing& after)
{
    int count = 0;
    for (const auto& [name, what] : before) {
        std::string suffix = name.size() > 4 ? name.substr(name.size() - 4) : "";
        std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::toupper(c); });
        count += suffix == ".EXE" && what != "<dir>" && after.count(name) == 0;
    }
    return count;
}

// The plan foresees the run's outcome lines, and its count says what the
// run then did: `before` and `after` list the searched directory around the
// run.
void expect_plan_foreseen(const std::string& dry_output, const RunResult& run, const Listing& before,
                          const Listing& after)
{
    const Plan plan = foreseen(dry_output);
    EXPECT_EQ(plan.outcomes, reported(run.output)) << dry_output << "\n" << run.output << run.errors;
    const OutcomeCounts done = counts_of_lines(run.output);
    const std::string count = std::to_string(done.converted) + (done.converted == 1 ? " file" : " files") +
                              " would be converted, " +
                              std::to_string(done.set_aside + executables_set_aside(before, after)) + " set aside, " +
                              std::to_string(done.already) + " left alone, " + std::to_string(plan.failing) +
                              " would fail with a Code.";
    EXPECT_EQ(plan.count, count) << dry_output << "\n" << run.output;
}

// A dry run that changes nothing, then the run; each foreseen outcome is
// the run's, and so is the exit status.
// The lines of the run's clean-up of what dead runs left, as the plan gives
// them: in the conditional, in the run's order.
std::string clean_up_foreseen(const std::string& run_errors)
{
    static const std::pair<std::string_view, std::string_view> said[] = {
        {": removed a scratch file left by", ": would be removed: a scratch file left by"},
        {": removed an earlier backup parked by", ": would be removed: an earlier backup parked by"},
        {": put back an earlier backup parked by", ": would be put back: an earlier backup parked by"},
        {": left an earlier backup parked by a kcfgup run on another computer",
         ": would be left: an earlier backup parked by a kcfgup run on another computer"},
        {": left a scratch file of a kcfgup run on another computer",
         ": would be left: a scratch file of a kcfgup run on another computer"},
    };
    std::string foreseen;
    for (std::string line : lines_of(run_errors))
        for (const auto& [done, planned] : said)
            if (const std::size_t at = line.find(done); at != std::string::npos && line.rfind("kcfgup: ", 0) == 0) {
                foreseen += line.replace(at, done.size(), planned) + "\n";
                break;
            }
    return foreseen;
}

// The plan and the run, for what they say beside their outcomes.
struct PlanAndRun {
    RunResult dry;
    RunResult run;
};

PlanAndRun expect_plan_kept(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& watched,
                           const RunOptions& options = {})
{
    const std::string before = snapshot(watched, true);
    std::vector<std::string> dry_args = {"--dry-run"};
    dry_args.insert(dry_args.end(), args.begin(), args.end());
    const RunResult dry = run_kcfgup(cwd, dry_args, options);
    EXPECT_EQ(snapshot(watched, true), before) << "the dry run changed the directory";
    const Listing listed = listing(watched);
    const RunResult run = run_kcfgup(cwd, args, options);
    EXPECT_EQ(dry.errors, clean_up_foreseen(run.errors)) << run.errors;
    expect_plan_foreseen(dry.output, run, listed, listing(watched));
    EXPECT_EQ(dry.status, run.status);
    return {dry, run};
}

TEST(DryRun, ForeseesEveryOutcomeThatNeedsNoFault)
{
    for (const Row& row : rows) {
        if (*row.faults)
            continue;
        SCOPED_TRACE(row.what);
        Scratch s;
        stage_row(s.path, row);
        expect_plan_kept(s.path, {"x.kvf"}, s.path);
    }
}

// Each kept entry is foreseen with the run's reason; the sweep's line for it
// follows.
TEST(DryRun, ForeseesEveryTemporaryThatStays)
{
    std::string not_here;
    for (const TemporaryRow& row : temporary_rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        if (!stage_temporary_row(s.path, row)) {
            not_here += std::string(not_here.empty() ? "" : ", ") + row.what;
            continue;
        }
        const RunResult dry = run_kcfgup(s.path, {"--dry-run", "x.kvf"});
        const std::string first = lines_of(dry.output).empty() ? "" : lines_of(dry.output).front();
        if (*row.reason)
            EXPECT_EQ(as_listed(first), as_listed("X.KVF: revision 2.20: would fail with Code 3: " + std::string(row.reason)));
        else
            EXPECT_EQ(first.find("would fail"), std::string::npos) << first;
        expect_plan_kept(s.path, {"x.kvf"}, s.path);
    }
    if (!not_here.empty())
        GTEST_SKIP() << "this file system cannot hold these under the temporary name, so their rows did not run: "
                     << not_here;
}

// Every road of the run in one directory: both kinds, any letter case,
// case twins, backups that stand in the way, executables, and the
// temporaries that earlier runs left for the sweep.
void make_mixed(const fs::path& dir)
{
    fs::create_directories(dir);
    write_file(dir / "A.KVF", old_voice("2.20", 478, 1));
    write_file(dir / "b.kef", old_kef("1.00", 900, 2));
    write_file(dir / "C.KEF", old_kef("2.21", 600, 3));
    write_file(dir / "C.KE1", "earlier backup of C");
    write_file(dir / "D.KVF", expected_voice_230(old_voice("2.21", 478, 4)));
    write_file(dir / "E.KVF", old_voice("2.10", 478, 5));
    write_file(dir / "F.KVF", old_voice("1.50", 478, 6));
    write_file(dir / "F.KV1", "taken");
    write_file(dir / "G.KEF", old_kef("2.20", 400, 7));
    write_file(dir / "H.KVF", old_voice("2.20", 478, 8));
    write_file(dir / "h.kvf", old_voice("2.20", 478, 9));
    write_file(dir / "I.KVF", old_voice("2.20", 478, 10));
    fs::create_directory(dir / "I.KV1");
    write_file(dir / "J.KEF", old_kef("2.20", 600, 11));
    fs::create_symlink("J.KEF", dir / "J.KE1");
    fs::create_symlink("J.KEF", dir / "L.KEF");
    fs::create_symlink("L.KEF", dir / "Q.KEF");
    // Left by cut-off runs: beside its backup, true and false; in the way
    // of a name; alone; and one that this run's conversion replaces.
    const Bytes m = old_voice("2.20", 478, 12);
    write_file(dir / "M.KV1", m);
    write_file(dir / "M.KV9", expected_voice_230(m));
    const Bytes n = old_kef("2.21", 700, 13);
    write_file(dir / "N.KE1", n);
    write_file(dir / "N.KE9", "not its conversion");
    write_file(dir / "O.KE1", "earlier backup of O");
    write_file(dir / "O.KE9", "stale");
    write_file(dir / "P.KV9", "stale");
    write_file(dir / "A.KV9", expected_voice_230(old_voice("2.20", 478, 1)));
    // A sweep cut between its link and its unlink: the conversion under
    // both names. Where no hard links are made, the sweep found it done.
    const Bytes r = old_voice("2.21", 478, 14);
    write_file(dir / "R.KV1", r);
    write_file(dir / "R.KVF", expected_voice_230(r));
    std::error_code no_links;
    fs::create_hard_link(dir / "R.KVF", dir / "R.KV9", no_links);
    write_file(dir / "K_ONE.EXE", "one");
    write_file(dir / "K_TWO.EXE", "two");
    write_file(dir / "K_TWO.EXK", "earlier two");
    write_file(dir / "K_SIX.EXE", "six");
    fs::create_directory(dir / "K_SIX.EXK");
}

// L.KEF links to J.KEF and Q.KEF to L.KEF. Where each new file ends its
// batch under a scratch name (no nameless files: the portable build, ntfs-3g,
// a FUSE mount that refuses them), both are read after J.KEF was set aside
// and before its new file takes the name: the plan says so as the run does.
TEST(DryRun, ForeseesAMixedDirectoryAndItsSweep)
{
    for (const char* road : {"", "tmpfile=*"}) {
        SCOPED_TRACE(*road ? road : "nameless files where the build has them");
        const RunOptions options = with_faults(road);
        const bool scratch_names = *road || !linux_calls;
        for (const std::vector<std::string>& args : {std::vector<std::string>{"komu", "/i"}, {"komu"}, {"komu", "/v"},
                                                     {"komu/*.kef"}, {"komu/h.kvf"}, {"komu/Z*.KVF"}}) {
            SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
            Scratch s;
            make_mixed(s.path / "komu");
            const auto [dry, run] = expect_plan_kept(s.path, args, s.path / "komu", options);
            const bool links_searched = args.back() != "/v" && args.front().find(".KVF") == std::string::npos &&
                                        args.front().find(".kvf") == std::string::npos;
            if (!scratch_names || !links_searched)
                continue;
            for (const char* link : {"L", "Q"}) {
                const std::string name = std::string(link) + ".KEF";
                const std::string reason = "komu/" + name + ": cannot open: a symbolic link to komu/J.KEF, which this "
                                           "run set aside earlier; the link is left as it is";
                EXPECT_NE(dry.output.find(name + ": would fail with Code 3: " + reason + "\n"),
                          std::string::npos)
                    << dry.output;
                EXPECT_NE(run.errors.find("kcfgup: " + reason + "\n"), std::string::npos) << run.errors;
            }
        }
    }
}

TEST(DryRun, CommandLinesRefusedAsTheRunRefusesThem)
{
    Scratch s;
    make_mixed(s.path / "komu");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"komu/x.txt"}, {"komu", "/q"}, {"a", "/e", "b"}, {"nowhere"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> dry_args = {"--dry-run"};
        dry_args.insert(dry_args.end(), args.begin(), args.end());
        const RunResult dry = run_kcfgup(s.path, dry_args);
        const RunResult run = run_kcfgup(s.path, args);
        EXPECT_EQ(banner() + dry.output, run.output);
        EXPECT_EQ(dry.errors, run.errors);
        EXPECT_EQ(dry.status, 2);
        EXPECT_EQ(run.status, 2);
    }
}

// No wait for a lock, no clean-up of what a dead run left, no access time:
// another run holding the directory does not hold the dry run up, and what
// stands there is that run's to judge.
TEST(DryRun, WaitsForNoLockClearsNothingAndLeavesAccessTimes)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    make_mixed(dir);
    const std::string leftover = ".A.KV9.kcfgup-" + machine_name() + "-999999-1";
    write_file(dir / leftover, "scratch of a dead run");
    // Older than the change, so that a relatime read would update it.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string before = snapshot(dir, true);
    StartedRun started = start_kcfgup(s.path, {"--dry-run", "komu", "/i"});
    const bool ended = wait_until([&] { return output_so_far(started).find("P.KV9: would be renamed") != std::string::npos; }, 10);
    ::close(held);
    const RunResult dry = finish_kcfgup(started);
    EXPECT_TRUE(ended) << "the dry run waited for the lock";
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.errors,
              "kcfgup: komu: another kcfgup run holds the directory; the files it left here are left to it\n");
    EXPECT_EQ(snapshot(dir, true), before);
    const RunResult run = run_kcfgup(s.path, {"komu", "/i"});
    EXPECT_NE(run.errors.find(leftover + ": removed a scratch file"), std::string::npos) << run.errors;
}

// On a mount that keeps every access time (strictatime), no folder the
// plans list or pass through, nor any file they read, gets a new one: the
// path is absolute, so every folder above the searched one is on the way.
TEST(DryRun, PlansLeaveAccessTimesOnAStrictatimeMount)
{
    SKIP_WITHOUT_LINUX_CALLS("reads that leave access times alone (O_NOATIME)");
    if (const std::string why = why_not(Namespace::user_and_mount); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    make_mixed(s.path / "stage");
    const Script script(s.path);
    // Named one by one: a listing by the script would set the times itself.
    std::string names = "at at/a at/a/b at/a/b/komu";
    for (const auto& entry : fs::directory_iterator(s.path / "stage"))
        if (!entry.is_symlink())
            names += " at/a/b/komu/" + entry.path().filename().string();
    const std::string times = "stat -c '%n %x' " + names + " >";
    const Shell done = script.run("mkdir at\nmount -t tmpfs -o strictatime none at\nmkdir -p at/a/b\n"
                                  "cp -a stage at/a/b/komu\ntouch -a -d 2001-01-01 " + names + "\n" +
                                      times + " times.before\n" +
                                      script.kcfgup("dry", "--dry-run \"$PWD/at/a/b/komu\" /i") +
                                      script.kcfgup("plan", "--restore --dry-run \"$PWD/at/a/b/komu\" /i") + times +
                                      " times.after\n",
                                  Namespace::user_and_mount);
    ASSERT_EQ(done.status, 0) << done.output;
    EXPECT_EQ(script.result("dry").status, 1) << script.result("dry").output;
    EXPECT_NE(script.result("plan").output.find("would be restored"), std::string::npos);
    const std::string before = text_of(s.path / "times.before");
    EXPECT_NE(before.find("at/a/b/komu/A.KVF "), std::string::npos) << before;
    EXPECT_EQ(text_of(s.path / "times.after"), before);
}

// Where the earlier backup is parked first (FAT, exFAT; the seam forces
// that road anywhere), a kill leaves it parked: with the backup name free,
// the next run puts it back and replaces it; once the set-aside was done,
// it removes it. The plan says so, and gives the clean-up's lines.
TEST(DryRun, AnEarlierBackupParkedByAKilledRunIsStillReplaced)
{
    const auto stage = [](const fs::path& dir) {
        write_file(dir / "X.KVF", old_voice("1.00", 600));
        write_file(dir / "X.KV1", "earlier backup");
    };
    const RunOptions parking = unsynced({{"KCFGUP_FAULTS", "replace=*"}});
    Scratch counted;
    stage(counted.path);
    const unsigned long total = calls_of_a_run(counted.path, {}, parking);
    int put_back = 0;
    for (unsigned long kill_at = 1; kill_at <= total; kill_at += point_step()) {
        Scratch s;
        stage(s.path);
        RunOptions killed = parking;
        killed.environment.emplace_back("KCFGUP_KILL_AT", std::to_string(kill_at));
        run_kcfgup(s.path, {}, killed);
        const Listing left = listing(s.path);
        const bool parked = std::any_of(left.begin(), left.end(), [](const auto& entry) {
            std::string name = entry.first;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            return name.find(".kcfgup-park-") != std::string::npos;
        });
        if (!parked)
            continue;
        SCOPED_TRACE("killed before call " + std::to_string(kill_at));
        const bool backup_free = left.count(as_listed("X.KV1")) == 0;
        if (backup_free && left.count(as_listed("X.KVF")) != 0) {
            ++put_back;
            const RunResult plan = run_kcfgup(s.path, {"--dry-run"});
            EXPECT_NE(plan.output.find("the original would become X.KV1 (replacing the earlier X.KV1, which --restore "
                                       "cannot bring back)"),
                      std::string::npos)
                << plan.output;
        }
        const auto [dry, run] = expect_plan_kept(s.path, {}, s.path, parking);
        EXPECT_NE(dry.errors, "") << "the plan gave no line of the clean-up";
    }
    if (point_step() == 1) {
        EXPECT_GE(put_back, 1) << "no kill left the earlier backup parked with its name free";
    }
    // A kill between the set-aside's rename and the removal of the parked
    // file, which the seam's calls do not part: the original under the
    // backup name, its conversion under the temporary one.
    Scratch s;
    const Bytes old = old_voice("1.00", 600);
    write_file(s.path / "X.KV1", old);
    write_file(s.path / "X.KV9", expected_voice_230(old));
    write_file(s.path / (".X.KV1.kcfgup-park-" + machine_name()), "earlier backup");
    // Another computer's, which both only name.
    write_file(s.path / ".X.KV9.kcfgup-elsewhere-4242-0", "scratch of another computer's run");
    const auto [dry, run] = expect_plan_kept(s.path, {}, s.path, parking);
    EXPECT_NE(as_listed(dry.errors).find(as_listed("kcfgup: .X.KV1.kcfgup-park-" + machine_name() +
                                                   ": would be removed: an earlier backup parked by a run that did "
                                                   "not finish\n")),
              std::string::npos)
        << dry.errors;
    EXPECT_NE(as_listed(dry.errors).find(as_listed("kcfgup: .X.KV9.kcfgup-elsewhere-4242-0: would be left: a scratch "
                                                   "file of a kcfgup run on another computer\n")),
              std::string::npos)
        << dry.errors;
}

TEST(DryRun, ReadOnlyFileSystemForeseenForReal)
{
    if (const std::string why = why_not(Namespace::user_and_mount); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    make_mixed(s.path / "stage");
    const Script script(s.path);
    const Shell done = script.run(read_only_copy("stage", "ro") + script.kcfgup("dry", "--dry-run ro /i") +
                                      script.kcfgup("run", "ro /i") + "cp -a ro/. after/\n",
                                  Namespace::user_and_mount);
    ASSERT_EQ(done.status, 0) << done.output;
    const RunResult dry = script.result("dry");
    const RunResult run = script.result("run");
    EXPECT_NE(dry.output.find("Read-only file system"), std::string::npos) << dry.output;
    expect_plan_foreseen(dry.output, run, listing(s.path / "stage"), listing(s.path / "after"));
    EXPECT_EQ(dry.status, run.status);
}

// Permission bits tell another user what root would only learn by trying.
TEST(DryRun, PermissionBitsForeseenForAnotherUser)
{
    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    fs::permissions(s.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    make_mixed(s.path / "komu");
    const Listing before = listing(s.path / "komu");
    const Script script(s.path);
    const Shell done =
        script.run(script.kcfgup("dry", "--dry-run komu /i", as_nobody) + script.kcfgup("run", "komu /i", as_nobody));
    ASSERT_EQ(done.status, 0) << done.output;
    const RunResult dry = script.result("dry");
    const RunResult run = script.result("run");
    EXPECT_NE(dry.output.find("KOMU\\A.KVF: revision 2.20: would fail with Code 3: cannot create the new file: komu: "
                              "Permission denied"),
              std::string::npos)
        << dry.output;
    EXPECT_EQ(dry.errors, "");
    expect_plan_foreseen(dry.output, run, before, listing(s.path / "komu"));
    EXPECT_EQ(dry.status, run.status);
}

// A path typed as the disk spells it lists no folder above the searched
// one, for root and for a user who owns none of them and so cannot read
// them without setting their access times (O_NOATIME is the owner's); a
// name typed in another case than the disk's is looked up in its folder.
TEST(DryRun, FoldersAboveTheSearchedOneAreListedOnlyToSpellATypedName)
{
    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    fs::permissions(s.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    make_mixed(s.path / "a" / "b" / "komu");
    const Script script(s.path);
    const std::string at = (s.path / "a" / "b").string();
    // Older than a day, so that relatime sets them on any listing.
    const std::string times =
        "touch -a -d 2001-01-01 " + at + "/.. " + at + "\nstat -c '%x' " + at + "/.. " + at + " >";
    struct Case {
        const char* what;
        std::string args;
        const char* prefix;
        bool a_listed;
        bool b_listed;
    };
    const Case cases[] = {
        {"the plan as typed on disk, another user", "--dry-run " + at + "/komu /i", as_nobody, false, false},
        {"the run as typed on disk, another user", at + "/komu /i", as_nobody, false, false},
        {"the plan as typed on disk, root", "--dry-run " + at + "/komu /i", "", false, false},
        {"the plan with the searched folder in capitals, another user", "--dry-run " + at + "/KOMU /i", as_nobody,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Shell done = script.run(times + " times.before\n" + script.kcfgup("one", c.args, c.prefix) +
                                      "stat -c '%x' " + at + "/.. " + at + " > times.after\n");
        ASSERT_EQ(done.status, 0) << done.output;
        EXPECT_EQ(script.result("one").status, 1) << script.result("one").output;
        const std::vector<std::string> before = lines_of(text_of(s.path / "times.before"));
        const std::vector<std::string> after = lines_of(text_of(s.path / "times.after"));
        ASSERT_EQ(before.size(), 2U);
        ASSERT_EQ(after.size(), 2U);
        EXPECT_EQ(before[0] != after[0], c.a_listed) << "a: " << before[0] << " then " << after[0];
        EXPECT_EQ(before[1] != after[1], c.b_listed) << "a/b: " << before[1] << " then " << after[1];
    }
}

// Attributes that take a name out of the run's hands, set with chattr:
// empty where this file system keeps them for this user, else why not.
std::string why_no_attributes(const fs::path& dir)
{
    if (!linux_calls)
        return "the portable build reads no immutable or append-only attribute (statx)";
    const fs::path probe = dir / "probe";
    write_file(probe, "");
    const Shell set = shell("chattr +i " + quoted(probe));
    shell("chattr -i " + quoted(probe));
    fs::remove(probe);
    return set.status == 0 ? ""
                           : "chattr +i is refused here (it needs root and ext4, tmpfs or the like): " + set.output;
}

void set_attribute(const fs::path& path, const std::string& flag)
{
    const Shell set = shell("chattr " + flag + " " + quoted(path));
    ASSERT_EQ(set.status, 0) << set.output;
}

void clear_attributes(const fs::path& dir) { shell("chattr -R -ia " + quoted(dir)); }

// A backup beside its converted temporary, which a run cut off before its
// sweep left, and an old executable with an earlier backup.
void stage_held(const fs::path& dir)
{
    fs::create_directories(dir);
    write_file(dir / "A.KVF", old_voice("2.20", 478, 1));
    write_file(dir / "B.KVF", old_voice("2.10", 478, 2));
    write_file(dir / "C.KEF", old_kef("2.21", 600, 3));
    write_file(dir / "C.KE1", "earlier backup of C");
    const Bytes m = old_voice("2.21", 478, 4);
    write_file(dir / "M.KV1", m);
    write_file(dir / "M.KV9", expected_voice_230(m));
    write_file(dir / "K_X.EXE", "x");
    write_file(dir / "K_X.EXK", "earlier x");
}

struct HeldRow {
    const char* what;
    std::vector<std::pair<const char*, const char*>> attributes; // flag, name ("." the folder)
};

const HeldRow held_rows[] = {
    {"an immutable original", {{"+i", "A.KVF"}}},
    {"an append-only original", {{"+a", "A.KVF"}}},
    {"an immutable file older than 2.20", {{"+i", "B.KVF"}}},
    {"an immutable earlier backup", {{"+i", "C.KE1"}}},
    {"an append-only earlier backup", {{"+a", "C.KE1"}}},
    {"an immutable temporary beside its backup", {{"+i", "M.KV9"}}},
    {"an immutable earlier backup of an executable", {{"+i", "K_X.EXK"}}},
    {"an append-only folder", {{"+a", "."}}},
};

// What only the rename would have told: the plan asks the attributes, and
// the run asks them before its temporary takes a name, so it leaves none.
TEST(DryRun, ImmutableAndAppendOnlyForeseenForReal)
{
    Scratch probe;
    if (const std::string why = why_no_attributes(probe.path); !why.empty())
        GTEST_SKIP() << why;
    for (const HeldRow& row : held_rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        const fs::path dir = s.path / "komu";
        stage_held(dir);
        for (const auto& [flag, name] : row.attributes)
            set_attribute(dir / name, flag);
        expect_plan_kept(s.path, {"komu", "/i"}, dir);
        const Listing after = listing(dir);
        clear_attributes(dir);
        for (const char* temporary : {"A.KV9", "B.KV9", "C.KE9"})
            EXPECT_EQ(after.count(as_listed(temporary)), 0u) << temporary;
    }
}

// The check before the temporary takes its name is what keeps it nameless:
// a rename that refuses after it would leave the same outcome, but not
// before a kill, so the names the run gives are traced.
TEST(SetAsideCheck, ImmutableOriginalsTemporaryNeverTakesAName)
{
    Scratch probe;
    if (const std::string why = why_no_attributes(probe.path); !why.empty())
        GTEST_SKIP() << why;
    if (!have_tool("strace"))
        GTEST_SKIP() << "no strace here (tools/install-deps check installs it)";
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directories(dir);
    write_file(dir / "A.KVF", old_voice("2.20", 478, 7));
    write_file(dir / "B.KVF", old_voice("2.21", 478, 8));
    set_attribute(dir / "A.KVF", "+i");
    set_attribute(dir / "B.KVF", "+a");
    const fs::path trace = s.path / "trace";
    const Shell traced = shell("cd " + quoted(s.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " +
                               quoted(trace) + " -e trace=link,linkat,rename,renameat,renameat2 " + KCFGUP_BIN +
                               " komu </dev/null");
    clear_attributes(dir);
    EXPECT_NE(traced.status, 0) << traced.output;
    for (const std::string& line : lines_of(as_string(read_file(trace))))
        EXPECT_EQ(line.find(".KV9"), std::string::npos) << line;
    EXPECT_EQ(listing(dir).size(), 2u);
}

// The link's own name is what leaves the folder, and the immutable file it
// points to stays where it is: plan and run both convert it.
TEST(DryRun, LinkToAnImmutableFileIsSetAsideForReal)
{
    Scratch probe;
    if (const std::string why = why_no_attributes(probe.path); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directories(dir);
    const Bytes original = old_voice("2.20", 478, 5);
    write_file(s.path / "elsewhere.kvf", original);
    fs::create_symlink("../elsewhere.kvf", dir / "L.KVF");
    set_attribute(s.path / "elsewhere.kvf", "+i");
    expect_plan_kept(s.path, {"komu"}, dir);
    const Listing after = listing(dir);
    clear_attributes(s.path);
    EXPECT_EQ(after, as_listed(Listing{{"L.KVF", as_string(expected_voice_230(original))},
                                       {"L.KV1", "-> ../elsewhere.kvf"}}));
    EXPECT_EQ(read_file(s.path / "elsewhere.kvf"), original);
}

// The run judges the original's set-aside by what its read found; a file
// made immutable at any later step is refused by the rename itself, and
// then the original keeps its name and its bytes, and no temporary stays.
TEST(SetAsideCheck, FileMadeImmutableAtAnyStepLosesNothing)
{
    Scratch probe;
    if (const std::string why = why_no_attributes(probe.path); !why.empty())
        GTEST_SKIP() << why;
    const Bytes original = old_voice("2.20", 478, 6);
    const auto stage = [&](const fs::path& dir) {
        fs::create_directories(dir);
        write_file(dir / "A.KVF", original);
    };
    Scratch counted;
    stage(counted.path / "komu");
    const unsigned long calls = calls_of_a_run(counted.path, {"komu"}, unsynced());
    ASSERT_GT(calls, 2u);
    const std::string converted = banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" + closing();
    const Listing converted_files =
        as_listed(Listing{{"A.KVF", as_string(expected_voice_230(original))}, {"A.KV1", as_string(original)}});
    const Listing kept_files = as_listed(Listing{{"A.KVF", as_string(original)}});
    for (unsigned long at = 1; at <= calls; at += point_step()) {
        SCOPED_TRACE("made immutable before call " + std::to_string(at));
        Scratch s;
        const fs::path dir = s.path / "komu";
        stage(dir);
        const RunResult run = run_kcfgup(
            s.path, {"komu"}, unsynced({{"KCFGUP_RUN_AT", std::to_string(at)}, {"KCFGUP_RUN", "chattr +i komu/A.KVF 2>/dev/null || true"}}));
        const Listing after = listing(dir);
        clear_attributes(dir);
        if (run.output == converted) {
            EXPECT_EQ(after, converted_files);
            EXPECT_EQ(run.status, 0);
        } else {
            EXPECT_EQ(after, kept_files) << run.output << run.errors;
            EXPECT_NE(run.status, 0) << run.output;
            EXPECT_NE(run.errors.find("Operation not permitted"), std::string::npos) << run.errors;
        }
    }
}

struct StickyRow {
    const char* what;
    std::vector<const char*> roots; // names that stay root's; nobody owns the rest
};

const StickyRow sticky_rows[] = {
    {"someone else's original", {"A.KVF"}},
    {"someone else's file older than 2.20", {"B.KVF"}},
    {"someone else's earlier backup", {"C.KE1"}},
    {"someone else's temporary beside its backup", {"M.KV9"}},
    {"someone else's earlier backup of an executable", {"K_X.EXK"}},
};

// In a folder that everyone may write and only owners may take names
// from (/tmp's mode), for nobody.
TEST(DryRun, StickyFolderForeseenForAnotherUser)
{
    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    for (const StickyRow& row : sticky_rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        fs::permissions(s.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const fs::path dir = s.path / "komu";
        stage_held(dir);
        ::chmod(dir.c_str(), 01777);
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            const bool roots = std::any_of(row.roots.begin(), row.roots.end(),
                                           [&](const char* root_name) { return name == as_listed(root_name); });
            if (!roots) {
                ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        }
        const Script script(s.path);
        // Without times: nobody reads root's files, which only their owner
        // may read without setting the access time.
        const std::string before = snapshot(dir, false);
        ASSERT_EQ(script.run(script.kcfgup("dry", "--dry-run komu /i", as_nobody)).status, 0);
        EXPECT_EQ(snapshot(dir, false), before) << "the dry run changed the directory";
        const Listing listed = listing(dir);
        ASSERT_EQ(script.run(script.kcfgup("run", "komu /i", as_nobody)).status, 0);
        const RunResult dry = script.result("dry");
        const RunResult run = script.result("run");
        EXPECT_EQ(dry.errors, "");
        expect_plan_foreseen(dry.output, run, listed, listing(dir));
        EXPECT_EQ(dry.status, run.status);
        EXPECT_FALSE(fs::exists(dir / "A.KV9"));
    }
}

// What a run then a restore must give back: every name, byte, mode and
// owner as before, where no earlier backup or conversion stood.
void make_restorable(const fs::path& dir, bool with_links = false)
{
    // Every revision of both kinds, once.
    const Population population = make_population(dir, {.count = 10, .earlier_backup = {0, 1}});
    const passwd* nobody = ::getpwnam("nobody");
    for (std::size_t i = 1; i <= population.originals.size(); ++i) {
        const fs::path path = dir / population.originals[i - 1].name;
        ::chmod(path.c_str(), i % 3 == 0 ? 0444 : i % 3 == 1 ? 0640 : 0604);
        // Where the file system keeps owners at all (FAT and exFAT do not).
        if (nobody != nullptr && ::geteuid() == 0 && i % 2 == 0 &&
            ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            continue;
    }
    write_file(dir / "SHORT.KEF", old_kef("2.20", 400, 99));
    write_file(dir / "K_MAIN.EXE", "main");
    write_file(dir / "k_tool.exe", "tool");
    if (!with_links)
        return;
    // Links to files beside them that the run converts, one sorted before
    // its file and one after, where the file system makes links.
    for (const std::string_view link : {"A0.KVF", "ZZ.KEF"})
        for (const Original& original : population.originals)
            if (!original.converted.empty() && original.name != "VOICE2.KVF" &&
                (original.name[original.name.size() - 2] & ~0x20) == link[link.size() - 2]) {
                std::error_code no_links;
                fs::create_symlink(original.name, dir / std::string(link), no_links);
                break;
            }
}

TEST(Restore, GivesBackTheTreeThatWasThereBeforeTheRun)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    make_restorable(dir);
    const std::string before = snapshot(dir, false);
    const RunResult run = run_kcfgup(s.path, {"komu", "/i"});
    ASSERT_EQ(run.status, 1) << run.output; // SHORT.KEF's Code 7
    ASSERT_NE(snapshot(dir, false), before);

    const std::string converted = snapshot(dir, true);
    const RunResult plan = run_kcfgup(s.path, {"--restore", "--dry-run", "komu", "/i"});
    EXPECT_EQ(snapshot(dir, true), converted) << "the restore's dry run changed the directory";
    const RunResult restore = run_kcfgup(s.path, {"--restore", "komu", "/i"});
    EXPECT_EQ(restore.status, 0) << restore.output << restore.errors;
    EXPECT_EQ(restore.errors, "");
    EXPECT_EQ(snapshot(dir, false), before);
    std::string planned = plan.output; // the plan in the past tense is what the restore says
    for (std::size_t at = planned.find("would be "); at != std::string::npos; at = planned.find("would be ", at))
        planned.erase(at, 9);
    EXPECT_EQ(planned, restore.output);
    EXPECT_NE(restore.output.find("KOMU\\VOICE2.KVF: restored from KOMU\\VOICE2.KV1\n"), std::string::npos)
        << restore.output;
    EXPECT_NE(restore.output.find("KOMU\\K_TOOL.EXE: restored from KOMU\\K_TOOL.EXK\n"), std::string::npos);
    EXPECT_NE(restore.output.find("\n10 files restored, 0 left alone.\n"), std::string::npos) << restore.output;

    const RunResult again = run_kcfgup(s.path, {"--restore", "komu", "/i"});
    EXPECT_EQ(again.output, "No backup found: nothing to restore.\n");
    EXPECT_EQ(again.status, 0);
}

// Restore takes over a name only from the backup's own conversion: what
// anyone changed since is left alone, and an executable's name that is
// taken again stays as it is.
TEST(Restore, LeavesAloneWhatChangedSinceTheRun)
{
    Scratch s;
    const Bytes a = old_voice("2.20", 478, 1);
    const Bytes b = old_kef("2.21", 600, 2);
    const Bytes c = old_voice("2.21", 478, 3);
    write_file(s.path / "A.KVF", a);
    write_file(s.path / "B.KEF", b);
    write_file(s.path / "C.KVF", c);
    write_file(s.path / "K_X.EXE", "x");
    ASSERT_EQ(run_kcfgup(s.path, {".", "/i"}).status, 0);
    // Written anew: fusefat does not truncate a file that is rewritten.
    fs::remove(s.path / "B.KEF");
    write_file(s.path / "B.KEF", "edited since");
    write_file(s.path / "K_X.EXE", "a new x");
    // A run cut off between the set-aside and the sweep, and a file of
    // someone else's under a temporary name.
    fs::rename(s.path / "C.KVF", s.path / "C.KV9");
    const Bytes e = old_voice("2.20", 478, 5);
    write_file(s.path / "E.KV1", e);
    write_file(s.path / "E.KV9", "not a conversion");

    const RunResult restore = run_kcfgup(s.path, {"--restore", ".", "/i"});
    EXPECT_EQ(restore.output, ".\\A.KVF: restored from .\\A.KV1\n"
                              ".\\B.KEF: left alone: changed since it was converted\n"
                              ".\\C.KV9: discarded\n"
                              ".\\C.KVF: restored from .\\C.KV1\n"
                              ".\\E.KVF: restored from .\\E.KV1\n"
                              ".\\K_X.EXE: left alone: a file of that name is there; .\\K_X.EXK stays as it is\n"
                              "\n3 files restored, 2 left alone.\n");
    EXPECT_EQ(restore.errors, "kcfgup: .\\E.KV9: left as it is: not the conversion of .\\E.KV1\n");
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(listing(s.path), as_listed(Listing{{"A.KVF", as_string(a)},
                                        {"B.KE1", as_string(b)},
                                        {"B.KEF", "edited since"},
                                        {"C.KVF", as_string(c)},
                                        {"E.KV9", "not a conversion"},
                                        {"E.KVF", as_string(e)},
                                        {"K_X.EXE", "a new x"},
                                        {"K_X.EXK", "x"}}));
}

// An earlier backup that the run replaced is gone by design: restore
// gives back the file that the run converted, which the plan said.
TEST(Restore, RowsWithAnEarlierBackupComeBackAsTheRuleSays)
{
    Scratch s;
    const Bytes old = old_voice("1.00", 600);
    write_file(s.path / "X.KVF", old);
    write_file(s.path / "X.KV1", "earlier backup");
    const RunResult plan = run_kcfgup(s.path, {"--dry-run"});
    // On a FUSE mount the line says "would try to convert it" and why.
    EXPECT_TRUE(plan.output.starts_with("X.KVF: revision 1.00: would ")) << plan.output;
    EXPECT_NE(plan.output.find("the original would become X.KV1 (replacing the earlier X.KV1, which --restore cannot "
                               "bring back)"),
              std::string::npos)
        << plan.output;
    run_kcfgup(s.path, {});
    const RunResult restore = run_kcfgup(s.path, {"--restore"});
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(listing(s.path), as_listed(Listing{{"X.KVF", as_string(old)}}));

    // An older file whose backup name was taken stayed where it was; the
    // earlier backup does not convert, so nothing is its conversion.
    Scratch t;
    write_file(t.path / "Y.KVF", old_voice("2.10"));
    write_file(t.path / "Y.KV1", "earlier backup");
    run_kcfgup(t.path, {});
    const Listing kept = listing(t.path);
    const RunResult left = run_kcfgup(t.path, {"--restore"});
    EXPECT_EQ(left.output, "Y.KVF: left alone: Y.KV1 does not convert, so this file is not its conversion\n"
                           "\n0 files restored, 1 left alone.\n");
    EXPECT_EQ(left.status, 1);
    EXPECT_EQ(listing(t.path), kept);
}

TEST(Restore, RowsWithATemporaryBesideItsOriginalOrAFileThatCannotBeRead)
{
    for (const RestoreRow& row : restore_rows) {
        if (!*row.link) {
            EXPECT_TRUE(expect_restore_row(row));
        }
    }
}

TEST(Restore, RowsWithALinkToTheFileBeside)
{
    std::string not_here;
    for (const RestoreRow& row : restore_rows)
        if (*row.link && !expect_restore_row(row))
            not_here += std::string(not_here.empty() ? "" : ", ") + row.what;
    if (!not_here.empty())
        GTEST_SKIP() << "this file system makes no symbolic links, so these rows did not run: " << not_here;
}

// A chain of links, each to the next name beside it, that a run set aside
// link by link: each backup leads to a conversion, and the original that
// the run read through them all is in the last file's backup. The plan
// says what the restore does, and the restore gives back every link.
TEST(Restore, AChainOfLinksBesideItsFileComesBackWhole)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    write_file(dir / "C.KVF", old_voice("2.21", 478, 1));
    std::error_code refused;
    fs::create_symlink("B.KVF", dir / "A.KVF", refused);
    if (refused)
        GTEST_SKIP() << "this file system makes no symbolic links: " << refused.message();
    fs::create_symlink("C.KVF", dir / "B.KVF");
    const Listing before = listing(dir);
    const RunResult run = run_kcfgup(s.path, {"komu"});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    ASSERT_TRUE(fs::is_symlink(dir / "A.KV1"));

    const RunResult plan = run_kcfgup(s.path, {"--restore", "--dry-run", "komu"});
    const RunResult restore = run_kcfgup(s.path, {"--restore", "komu"});
    EXPECT_EQ(plan.output, "KOMU\\A.KVF: would be restored from KOMU\\A.KV1\n"
                           "KOMU\\B.KVF: would be restored from KOMU\\B.KV1\n"
                           "KOMU\\C.KVF: would be restored from KOMU\\C.KV1\n"
                           "\n3 files would be restored, 0 left alone.\n");
    EXPECT_EQ(plan.status, 0);
    EXPECT_EQ(restore.output, "KOMU\\A.KVF: restored from KOMU\\A.KV1\n"
                              "KOMU\\B.KVF: restored from KOMU\\B.KV1\n"
                              "KOMU\\C.KVF: restored from KOMU\\C.KV1\n"
                              "\n3 files restored, 0 left alone.\n");
    EXPECT_EQ(restore.errors, "");
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(listing(dir), before);
}

// A link-then-unlink rename cut between its link and its unlink leaves the
// original under both X.KVF and X.KV1: a run's set-aside beside the
// conversion under X.KV9 and the earlier backup it had parked, a
// restore's move beside the conversion it had parked. Restore ends where
// that run or restore would have begun.
struct TwoNamesRow {
    const char* what;
    bool temporary;                // the conversion under X.KV9
    const char* parked_earlier;    // under .X.KV1.kcfgup-park-HOST; null for none
    bool parked_conversion;        // under .X.KVF.kcfgup-park-HOST
    const char* screen;
    const char* errors;            // HOST for the machine's name
    const char* earlier_after;     // under X.KV1 after the restore; null for none
};

TEST(Restore, TwoNamesOfOneFileFinishWhereTheCutRenameBegan)
{
    const Bytes old = old_voice("2.20");
    const std::string host = machine_name();
    for (const TwoNamesRow& row : {
             TwoNamesRow{"a run's set-aside over a parked earlier backup", true, "earlier backup", false,
                         "X.KV9: discarded\nX.KVF: restored from X.KV1\n\n1 file restored, 0 left alone.\n", "",
                         "earlier backup"},
             TwoNamesRow{"a run's set-aside to a free backup name", true, nullptr, false,
                         "X.KV9: discarded\nX.KVF: restored from X.KV1\n\n1 file restored, 0 left alone.\n", "",
                         nullptr},
             TwoNamesRow{"a restore's move over the conversion it parked", false, nullptr, true,
                         "X.KVF: restored from X.KV1\n\n1 file restored, 0 left alone.\n",
                         "kcfgup: .X.KVF.kcfgup-park-HOST: removed a file parked by a restore that did not finish: the "
                         "conversion of X.KVF\n",
                         nullptr},
         }) {
        SCOPED_TRACE(row.what);
        Scratch s;
        write_file(s.path / "X.KVF", old);
        std::error_code linked;
        fs::create_hard_link(s.path / "X.KVF", s.path / "X.KV1", linked);
        if (linked)
            GTEST_SKIP() << "no hard links here: " << linked.message();
        if (row.temporary)
            write_file(s.path / "X.KV9", expected_voice_230(old));
        if (row.parked_earlier != nullptr)
            write_file(s.path / (".X.KV1.kcfgup-park-" + host), row.parked_earlier);
        if (row.parked_conversion)
            write_file(s.path / (".X.KVF.kcfgup-park-" + host), expected_voice_230(old));
        if (row.temporary) {
            const RunResult plan = run_kcfgup(s.path, {"--restore", "--dry-run"});
            std::string planned = row.screen;
            for (const char* verb : {"discarded", "restored from", "restored,"})
                planned.replace(planned.find(verb), 0, "would be ");
            EXPECT_EQ(plan.output, planned);
            EXPECT_EQ(plan.status, 0);
        }
        const RunResult restore = run_kcfgup(s.path, {"--restore"});
        EXPECT_EQ(restore.output, row.screen);
        std::string errors = row.errors;
        if (const std::size_t at = errors.find("HOST"); at != std::string::npos)
            errors.replace(at, 4, host);
        EXPECT_EQ(as_listed(restore.errors), as_listed(errors));
        EXPECT_EQ(restore.status, 0);
        Listing after{{"X.KVF", as_string(old)}};
        if (row.earlier_after != nullptr)
            after["X.KV1"] = row.earlier_after;
        EXPECT_EQ(listing(s.path), as_listed(after));
        EXPECT_EQ(fs::hard_link_count(s.path / "X.KVF"), 1u);
    }
}

// What a restore cut off had parked from X.KVF: put back where X.KVF is
// free, removed where it is what kcfgup makes of the file under X.KVF or
// X.KV1, and otherwise kept and named, by a restore and by a run alike.
struct ParkedByARestoreRow {
    const char* what;
    const char* kvf;    // "old" X's original, "new" its conversion, null for none
    const char* kv1;
    const char* parked; // under .X.KVF.kcfgup-park-HOST
    const char* screen;
    const char* errors; // HOST for the machine's name
    int status;
    bool parked_stays;
};

TEST(Restore, WhatACutRestoreParkedIsJudgedByItsBytes)
{
    const Bytes old = old_voice("2.20");
    const std::string host = machine_name();
    const std::string parked = ".X.KVF.kcfgup-park-" + host;
    const auto held = [&](const char* what) {
        return std::string(what) == "old" ? as_string(old)
               : std::string(what) == "new" ? as_string(expected_voice_230(old))
                                            : std::string(what);
    };
    for (const ParkedByARestoreRow& row : {
             ParkedByARestoreRow{"cut before the backup's move", nullptr, "old", "new",
                                 "X.KVF: restored from X.KV1\n\n1 file restored, 0 left alone.\n",
                                 "kcfgup: X.KVF: put back a file parked by a restore that did not finish\n", 0,
                                 false},
             ParkedByARestoreRow{"cut after the backup's move", "old", nullptr, "new",
                                 "No backup found: nothing to restore.\n",
                                 "kcfgup: .X.KVF.kcfgup-park-HOST: removed a file parked by a restore that did not "
                                 "finish: the conversion of X.KVF\n",
                                 0, false},
             ParkedByARestoreRow{"someone's file parked, its name taken again", "someone's", "old", "edited",
                                 "X.KVF: left alone: changed since it was converted\n\n0 files restored, 2 left "
                                 "alone.\n",
                                 "kcfgup: .X.KVF.kcfgup-park-HOST: left as it is: parked by a restore that did not "
                                 "finish, from X.KVF, which another file holds now\n",
                                 1, true},
         }) {
        SCOPED_TRACE(row.what);
        Scratch s;
        for (const auto& [name, what] : {std::pair{"X.KVF", row.kvf}, {"X.KV1", row.kv1}, {parked.c_str(), row.parked}})
            if (what != nullptr)
                write_file(s.path / name, held(what));
        const RunResult restore = run_kcfgup(s.path, {"--restore"});
        EXPECT_EQ(restore.output, row.screen);
        std::string errors = row.errors;
        if (const std::size_t at = errors.find("HOST"); at != std::string::npos)
            errors.replace(at, 4, host);
        EXPECT_EQ(as_listed(restore.errors), as_listed(errors));
        EXPECT_EQ(restore.status, row.status);
        EXPECT_EQ(fs::exists(s.path / parked), row.parked_stays);
        if (!row.parked_stays)
            continue;
        EXPECT_EQ(read_file(s.path / parked), as_bytes(row.parked));
        // A run cannot tell what the file is, and leaves it too.
        const RunResult run = run_kcfgup(s.path, {});
        const std::string left = parked + ": left as it is: parked by a restore that did not finish";
        EXPECT_NE(as_listed(run.errors).find(as_listed(left)), std::string::npos)
            << run.errors;
        EXPECT_EQ(read_file(s.path / parked), as_bytes(row.parked));
    }
}

// kcfgup never makes a link, so one under the temporary name is someone's,
// also where the file it leads to holds the conversion: beside the backup
// and beside the original alike, restore leaves it and says so.
TEST(Restore, LeavesALinkUnderTheTemporaryName)
{
    const Bytes old = old_voice("2.20");
    for (const bool beside_backup : {true, false}) {
        SCOPED_TRACE(beside_backup ? "beside the backup" : "beside the original");
        Scratch s;
        write_file(s.path / (beside_backup ? "X.KV1" : "X.KVF"), old);
        write_file(s.path / "LINKED", expected_voice_230(old));
        fs::create_symlink("LINKED", s.path / "X.KV9");
        for (const char* option : {"--dry-run", ""}) {
            std::vector<std::string> args = {"--restore"};
            if (*option)
                args.emplace_back(option);
            const RunResult restore = run_kcfgup(s.path, args);
            EXPECT_EQ(restore.errors, "kcfgup: X.KV9: left as it is: a symbolic link, which kcfgup never makes\n");
            EXPECT_EQ(restore.status, 0);
            if (!beside_backup) {
                EXPECT_EQ(restore.output, "No backup found: nothing to restore.\n");
            }
        }
        EXPECT_TRUE(fs::is_symlink(s.path / "X.KV9"));
        EXPECT_EQ(read_file(s.path / "LINKED"), expected_voice_230(old));
        EXPECT_EQ(read_file(s.path / "X.KVF"), old);
    }
}

// A typing error is no "nothing to restore": what names no directory and
// matches no file and no backup ends as the run's search ends there.
TEST(Restore, ANameThatMatchesNothingEndsAsTheRunsSearchDoes)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "A.KVF", old_voice("2.20"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"komuu"}, {"komuu", "/i"}, {"nothere/"}, {"nothere/a.kvf"}, {"komu/voice22.kvf"},
          {"komu/*.kef"}, {"komu/b", "/v"}, {(s.path / "komuu").string()}})
        expect_restore_ends_as_the_run(s.path, args);
    // The second --restore is a name, as any other word there would be,
    // and where it names nothing it is said to be given twice.
    const RunResult twice = run_kcfgup(s.path, {"--restore", "--restore"});
    EXPECT_EQ(twice.output, usage_ending("File not found."));
    EXPECT_EQ(twice.errors, "kcfgup: --restore: given twice; each option is taken once\n");
    EXPECT_EQ(twice.status, 2);
    // A directory or a file that is there has nothing to undo.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"komu"}, {"komu", "/i"}, {"komu/a.kvf"}, {"komu/*.kvf"}, {"komu/a", "/v"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> restore_args = {"--restore"};
        restore_args.insert(restore_args.end(), args.begin(), args.end());
        const RunResult restore = run_kcfgup(s.path, restore_args);
        EXPECT_EQ(restore.output, "No backup found: nothing to restore.\n");
        EXPECT_EQ(restore.errors, "");
        EXPECT_EQ(restore.status, 0);
    }
}

// What the fault seam shows above, for real: case twins, and files that
// another user may not read.
TEST(Restore, FilesItCannotReadAreNamedWithTheSystemsReason)
{
    Scratch s;
    const Bytes old = old_voice("2.20");
    write_file(s.path / "X.KVF", expected_voice_230(old));
    write_file(s.path / "X.KV1", old);
    write_file(s.path / "x.kv1", old);
    const RunResult twins = run_kcfgup(s.path, {"--restore"});
    EXPECT_EQ(twins.output, "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n");
    EXPECT_EQ(twins.errors, "kcfgup: X.KV1: cannot open: names differ only in letter case: X.KV1, x.kv1\n");
    EXPECT_EQ(twins.status, 1);
    fs::remove(s.path / "x.kv1");

    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    fs::permissions(s.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    write_file(s.path / "Y.KVF", old);
    write_file(s.path / "Y.KV9", expected_voice_230(old));
    for (const char* name : {"X.KVF", "Y.KVF"})
        fs::permissions(s.path / name, fs::perms::none);
    const Script script(s.path);
    const Shell done = script.run(script.kcfgup("restore", "--restore", as_nobody));
    ASSERT_EQ(done.status, 0) << done.output;
    const RunResult restore = script.result("restore");
    EXPECT_EQ(restore.output, "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n");
    EXPECT_EQ(restore.errors, "kcfgup: Y.KV9: left as it is: Y.KVF: cannot open: Permission denied\n"
                              "kcfgup: X.KVF: cannot open: Permission denied\n");
    EXPECT_EQ(restore.status, 1);
}

// The restore's plan as the restore would say it: "would be " goes, and a
// move foreseen refused is the restore's "not restored from" line.
std::string as_restore_says(const std::string& plan)
{
    constexpr std::string_view refused = ": would not be restored from ";
    std::string said;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
        if (const std::size_t at = line.find(refused); at != std::string::npos) {
            const std::size_t backup = at + refused.size();
            line = line.substr(0, at) + ": not restored from " + line.substr(backup, line.find(": ", backup) - backup);
        }
        for (std::size_t at = line.find("would be "); at != std::string::npos; at = line.find("would be ", at))
            line.erase(at, 9);
        said += line + "\n";
    }
    return said;
}

// A run over both kinds and an executable, as root; VOICE.KVF cut off
// before its sweep, so that its temporary stands beside its backup.
void stage_converted(const fs::path& dir)
{
    fs::create_directories(dir);
    write_file(dir / "VOICE.KVF", old_voice("2.20", 478, 1));
    write_file(dir / "PANEL.KEF", old_kef("2.21", 600, 2));
    write_file(dir / "K_X.EXE", "x");
    ASSERT_EQ(run_kcfgup(dir.parent_path(), {"komu", "/i"}).status, 0);
    fs::rename(dir / "VOICE.KVF", dir / "VOICE.KV9");
}

struct RefusedRestoreRow {
    const char* what;
    std::vector<std::pair<const char*, const char*>> attributes; // flag, name ("." the folder)
    fs::perms folder = fs::perms::unknown;                         // for nobody, where not unknown
};

void expect_restore_plan_kept(const RefusedRestoreRow& row)
{
    SCOPED_TRACE(row.what);
    Scratch s;
    const fs::path dir = s.path / "komu";
    stage_converted(dir);
    const bool nobody = row.folder != fs::perms::unknown;
    if (nobody) {
        fs::permissions(s.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(dir, row.folder);
    }
    for (const auto& [flag, name] : row.attributes)
        set_attribute(dir / name, flag);
    const Script script(s.path);
    const std::string prefix = nobody ? as_nobody : "";
    const std::string before = snapshot(dir, !nobody);
    ASSERT_EQ(script.run(script.kcfgup("plan", "--restore --dry-run komu /i", prefix)).status, 0);
    EXPECT_EQ(snapshot(dir, !nobody), before) << "the restore's dry run changed the directory";
    ASSERT_EQ(script.run(script.kcfgup("restore", "--restore komu /i", prefix)).status, 0);
    clear_attributes(dir);
    const RunResult plan = script.result("plan");
    const RunResult restore = script.result("restore");
    EXPECT_EQ(as_restore_says(plan.output), restore.output) << plan.output << restore.errors;
    EXPECT_EQ(plan.status, restore.status);
    EXPECT_EQ(restore.status, 1);
    // The plan's reasons are the restore's, and each names the file and
    // the name it was to take.
    EXPECT_EQ(plan.errors, restore.errors);
    for (const std::string& line : lines_of(restore.errors))
        EXPECT_EQ(line.find("cannot rename to:"), std::string::npos) << line;
}

TEST(Restore, PlanForeseesWhatTheFolderRefusesAnotherUser)
{
    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    const fs::perms all = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
    for (const RefusedRestoreRow& row :
         {RefusedRestoreRow{"a folder nobody may not write", {}, fs::perms::owner_all | fs::perms::others_read |
                                                                     fs::perms::others_exec},
          RefusedRestoreRow{"root's backups in a sticky folder", {}, all | fs::perms::sticky_bit}})
        expect_restore_plan_kept(row);
}

TEST(Restore, PlanForeseesImmutableAndAppendOnly)
{
    Scratch probe;
    if (const std::string why = why_no_attributes(probe.path); !why.empty())
        GTEST_SKIP() << why;
    for (const RefusedRestoreRow& row : {
             RefusedRestoreRow{"immutable backups", {{"+i", "PANEL.KE1"}, {"+i", "K_X.EXK"}, {"+i", "VOICE.KV1"}}},
             RefusedRestoreRow{"an immutable conversion", {{"+i", "PANEL.KEF"}}},
             RefusedRestoreRow{"an immutable temporary", {{"+i", "VOICE.KV9"}}},
             RefusedRestoreRow{"an append-only folder", {{"+a", "."}}},
         })
        expect_restore_plan_kept(row);
}

// Another program changes a file of the restore's before one of the
// restore's calls, at every call: X.KVF, the conversion of X.KV1, is
// edited (appended to, in place or anew) or has another file renamed over
// it; a file is renamed over Y.KV9, the conversion of Y.KV1 that a run cut
// off before its sweep left. The other program's bytes end under the name
// it gave them or under a name that the restore names, each original
// stays whole under its own name, its backup name or a named one, and no
// line says "restored" over another program's file.
struct ChangeDuringRestore {
    const char* what;
    const char* command;
    const char* name;  // where the other program puts its bytes
    const char* bytes; // what it writes; where it appends, what ends the file
};

bool named_in(const RunResult& result, const std::string& name)
{
    return as_listed(result.output + result.errors).find(name) != std::string::npos;
}

// The name in `files` that holds `bytes` (at its end, or at its start),
// where `where` is its own name or one the restore named; empty where none.
std::string kept_where(const Listing& files, const RunResult& result, const std::vector<std::string>& own,
                       const std::string& bytes, bool at_end)
{
    for (const auto& [name, held] : files) {
        const bool holds = at_end ? held.ends_with(bytes) : held.starts_with(bytes);
        if (holds && (std::find(own.begin(), own.end(), name) != own.end() || named_in(result, name)))
            return name;
    }
    return {};
}

TEST(Restore, AnotherProgramsChangeBeforeAnyCallIsNeverLost)
{
    const Bytes x = old_voice("2.20", 478, 1);
    const Bytes y = old_voice("2.21", 478, 2);
    const auto stage = [&](const fs::path& dir) {
        write_file(dir / "X.KV1", x);
        write_file(dir / "X.KVF", expected_voice_230(x));
        write_file(dir / "Y.KV1", y);
        write_file(dir / "Y.KV9", expected_voice_230(y));
    };
    // A rename over X.KVF once the restore put the original back there
    // would be the other program's own loss: it takes the conversion's
    // place only.
    Scratch reference;
    write_file(reference.path / "X.KVF", expected_voice_230(x));
    const std::string over_conversion = "if [ ! -e X.KVF ] || cmp -s X.KVF " +
                                        quoted(reference.path / "X.KVF") +
                                        "; then printf other > o.tmp && mv -f o.tmp X.KVF; else touch " +
                                        quoted(reference.path / "not made") +
                                        "; fi";
    const ChangeDuringRestore changes[] = {
        {"an edit of X.KVF", "printf edited >> X.KVF", "X.KVF", "edited"},
        {"another file renamed over X.KVF", over_conversion.c_str(), "X.KVF", "other"},
        {"another file renamed over Y.KV9", "printf mine > m.tmp && mv -f m.tmp Y.KV9", "Y.KV9", "mine"},
    };
    for (const char* road : {"", "noreplace=*", "noreplace=*,hardlink=*"}) {
        SCOPED_TRACE(*road ? road : "no-replace renames");
        Scratch counted;
        stage(counted.path);
        const unsigned long total =
            calls_of_a_run(counted.path, {"--restore"}, unsynced({{"KCFGUP_FAULTS", road}}));
        for (const ChangeDuringRestore& change : changes) {
            SCOPED_TRACE(change.what);
            for (unsigned long at = 1; at <= total; at += point_step()) {
                SCOPED_TRACE("before call " + std::to_string(at));
                Scratch s;
                stage(s.path);
                // A change that the file system refuses (a FUSE mount's
                // cache may) was never made.
                const std::string command =
                    "{ " + std::string(change.command) + "; } || touch " + quoted(reference.path / "not made");
                const RunResult restore = run_kcfgup(
                    s.path, {"--restore"},
                    unsynced({{"KCFGUP_RUN_AT", std::to_string(at)}, {"KCFGUP_RUN", command},
                              {"KCFGUP_FAULTS", road}}));
                const Listing files = listing(s.path);
                const std::string said = restore.output + restore.errors;
                if (!fs::remove(reference.path / "not made")) {
                    EXPECT_NE(kept_where(files, restore, {change.name}, change.bytes, true), "") << said;
                }
                EXPECT_NE(kept_where(files, restore, {"X.KVF", "X.KV1"}, as_string(x), false), "") << said;
                EXPECT_NE(kept_where(files, restore, {"Y.KVF", "Y.KV1"}, as_string(y), false), "") << said;
                for (const auto& [name, original] : {std::pair{"X.KVF", &x}, {"Y.KVF", &y}}) {
                    const bool said_restored =
                        restore.output.find(std::string(name) + ": restored from") != std::string::npos;
                    const bool holds_original = files.count(name) && files.at(name).starts_with(as_string(*original));
                    EXPECT_TRUE(!said_restored || holds_original)
                        << name << " said restored over another program's file\n" << said;
                }
            }
        }
    }
}

// The names whose bytes differ between two listings, with their sizes.
std::string differing(const Listing& got, const Listing& wanted)
{
    std::string text;
    const auto size_in = [](const Listing& files, const std::string& name) {
        return files.count(name) ? std::to_string(files.at(name).size()) : std::string("none");
    };
    std::set<std::string> names;
    for (const Listing* files : {&got, &wanted})
        for (const auto& entry : *files)
            names.insert(entry.first);
    for (const std::string& name : names)
        if (!got.count(name) || !wanted.count(name) || got.at(name) != wanted.at(name))
            text += name + ": " + size_in(got, name) + " bytes, not " + size_in(wanted, name) + "\n";
    return text;
}

// Killed before each of its calls, on every rename road: every original
// stays whole under its own or its backup name, and one more restore ends
// where an uninterrupted one does.
TEST(Restore, KilledRestoresFinishWithOneRerun)
{
    for (const char* faults : {"", "replace=*", "noreplace=*"}) {
        SCOPED_TRACE(*faults ? faults : "no-replace renames");
        Scratch template_scratch;
        const fs::path template_dir = template_scratch.path / "komu";
        make_restorable(template_dir, true);
        const Listing originals = listing(template_dir);
        run_kcfgup(template_scratch.path, {"komu", "/i"}, unsynced());
        fs::rename(template_dir / "VOICE2.KVF", template_dir / "VOICE2.KV9"); // a run cut off before its sweep

        auto copy = [&](const Scratch& into) {
            fs::copy(template_dir, into.path / "komu", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };
        const RunOptions road = unsynced({{"KCFGUP_FAULTS", faults}});
        Scratch counted;
        copy(counted);
        const unsigned long total = calls_of_a_run(counted.path, {"--restore", "komu", "/i"}, road);
        ASSERT_EQ(listing(counted.path / "komu"), originals);

        int kills = 0;
        for (unsigned long kill_at = 1; kill_at <= total; kill_at += point_step()) {
            SCOPED_TRACE("killed before call " + std::to_string(kill_at));
            Scratch s;
            copy(s);
            RunOptions killer = road;
            killer.environment.emplace_back("KCFGUP_KILL_AT", std::to_string(kill_at));
            const RunResult killed = run_kcfgup(s.path, {"--restore", "komu", "/i"}, killer);
            kills += killed.status == killed_status;
            EXPECT_EQ(lost(originals, listing(s.path / "komu")), std::vector<std::string>{});
            const RunResult rerun = run_kcfgup(s.path, {"--restore", "komu", "/i"}, road);
            EXPECT_EQ(rerun.status, 0) << rerun.output << rerun.errors;
            EXPECT_EQ(differing(listing(s.path / "komu"), originals), "") << rerun.output << rerun.errors;
        }
        EXPECT_EQ(static_cast<unsigned long>(kills), (total + point_step() - 1) / point_step());
        std::printf("restore kill points: %d of %lu runs killed\n", kills, total);
    }
}

} // namespace
} // namespace kcfgup::test
