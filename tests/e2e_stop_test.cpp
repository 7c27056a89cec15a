// Runs stopped by the user (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and
// the window closing on Windows) at points in every phase: the files a
// stopped run took in hand are finished, every line it printed is true of
// the disk, its last line says what it did and what it left, it ends by the
// signal, and one more run finishes the job.
#include "build_kind.h"
#include "populations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <set>

namespace kcfgup::test {
namespace {

// Several batches of files (below), earlier backups, lower-case names, and
// temporaries that no file stands beside, which the sweep names.
constexpr PopulationSpec stop_files{.count = 300, .stale_alone = 6};
// Batches of 86 files where the host limits open files.
constexpr int small_batches = 150;

constexpr const char* stops[] = {"INT", "TERM", "HUP"};

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

int number(const std::string& text)
{
    std::string digits;
    for (const char c : text)
        if (c != ',')
            digits += c;
    return std::stoi(digits);
}

struct StopLine {
    int converted = 0;
    int set_aside = 0;
    int already = 0;
    int coded = 0;
    bool on_disk = false;
    int left = 0;
};

// The stop's line, which must be the last on standard error.
std::optional<StopLine> stop_line_of(const std::string& errors, std::string_view which)
{
    const std::vector<std::string> lines = lines_of(errors);
    if (lines.empty())
        return std::nullopt;
    const std::regex form("kcfgup: komu: stopped by " + stop_name(which) +
                          ": ([0-9,]+) converted, ([0-9,]+) set aside, ([0-9,]+) already at 2\\.30, ([0-9,]+) with "
                          "a Code(, all on disk)?; ([0-9,]+) not taken in hand and unchanged; run kcfgup komu "
                          "again to go on");
    std::smatch match;
    if (!std::regex_match(lines.back(), match, form))
        return std::nullopt;
    StopLine line;
    line.converted = number(match[1]);
    line.set_aside = number(match[2]);
    line.already = number(match[3]);
    line.coded = number(match[4]);
    line.on_disk = match[5].matched;
    line.left = number(match[6]);
    return line;
}

// The entry of the listing that a screen name ("KOMU\V1.KVF") stands for.
std::optional<std::string> listed_as(const Listing& files, const std::string& screen_name)
{
    const std::string wanted = upper(screen_name.substr(screen_name.find('\\') + 1));
    for (const auto& [name, bytes] : files)
        if (upper(name) == wanted)
            return name;
    return std::nullopt;
}

// The original of a screen name, by its name in either case.
const Original* original_of(const Population& population, const std::string& screen_name)
{
    const std::string wanted = upper(screen_name.substr(screen_name.find('\\') + 1));
    for (const Original& original : population.originals)
        if (upper(original.name) == wanted)
            return &original;
    return nullptr;
}

// What the screen of a stopped run says of each name, in order.
std::vector<std::pair<std::string, std::string>> outcome_lines(const std::string& screen)
{
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& line : lines_of(screen)) {
        const std::size_t space = line.find(' ');
        if (line.starts_with("KOMU\\") && space != std::string::npos)
            lines.emplace_back(line.substr(0, space), line.substr(line.find_first_not_of(' ', space)));
    }
    return lines;
}

// Everything a stopped run said is true of the disk it left.
void check_truth(const Population& population, const Listing& before, const Listing& after, const RunResult& run,
                 std::string_view which)
{
    EXPECT_EQ(run.status, stopped_status(which)) << run.errors;
    EXPECT_TRUE(run.output.starts_with(banner())) << run.output;
    EXPECT_EQ(run.output.find("Press any key"), std::string::npos) << "a stopped run asks for no key";
    EXPECT_EQ(unsafe_names(population, after), "");

    const std::optional<StopLine> stop = stop_line_of(run.errors, which);
    ASSERT_TRUE(stop) << "no stop line last on standard error:\n" << run.errors;
    const OutcomeCounts said = counts_of_lines(run.output);
    EXPECT_EQ(stop->converted, said.converted);
    EXPECT_EQ(stop->set_aside, said.set_aside);
    EXPECT_EQ(stop->already, said.already);
    EXPECT_EQ(stop->coded, said.coded());
    EXPECT_TRUE(stop->on_disk) << run.errors;

    // A "converted" line stands for the conversion under the final name and
    // the original under the backup name, unless a later line for the name
    // gives a code.
    const auto lines = outcome_lines(run.output);
    std::set<std::string> named;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        named.insert(upper(lines[i].first));
        if (lines[i].second != "converted to 2.3 format.")
            continue;
        bool taken_back = false;
        for (std::size_t later = i + 1; later < lines.size(); ++later)
            taken_back = taken_back || (lines[later].first == lines[i].first &&
                                        lines[later].second.starts_with("not converted.  Code:"));
        if (taken_back)
            continue;
        const Original* original = original_of(population, lines[i].first);
        const std::optional<std::string> final_name = listed_as(after, lines[i].first);
        ASSERT_TRUE(final_name) << lines[i].first << " was reported converted and has no final name";
        const std::string& bytes = after.at(*final_name);
        if (original) {
            EXPECT_EQ(bytes, original->converted) << lines[i].first << " does not hold its conversion";
            EXPECT_TRUE(holds(after, backup_name(original->name), original->bytes))
                << lines[i].first << ": its original is not under the backup name";
        } else {
            EXPECT_TRUE(before.count(with_last(*final_name, '9')) == 1 && before.at(with_last(*final_name, '9')) == bytes)
                << lines[i].first << " holds neither a conversion nor the temporary that stood there";
        }
    }

    // No name of the run's own is left: the sweep named every temporary, and
    // no scratch file stays.
    for (const auto& [name, bytes] : after) {
        EXPECT_FALSE(name.ends_with('9')) << name << " is left under a temporary name";
        EXPECT_FALSE(name.starts_with('.')) << name << " is left under a scratch name";
    }

    // The files not taken in hand are as they were, and the line counts them.
    int untouched = 0;
    for (const Original& original : population.originals) {
        if (named.count("KOMU\\" + upper(original.name)) != 0)
            continue;
        ++untouched;
        EXPECT_TRUE(holds(after, original.name, original.bytes)) << original.name << " changed, untaken";
        const std::string backup = backup_name(original.name);
        EXPECT_EQ(after.count(backup), before.count(backup)) << backup;
        if (before.count(backup) != 0 && after.count(backup) != 0) {
            EXPECT_EQ(after.at(backup), before.at(backup)) << backup;
        }
    }
    EXPECT_EQ(stop->left, untouched);
}

struct Template {
    Scratch scratch;
    Population population;
    Listing files;
    Listing finished; // after one run that nothing stops
    int finished_status = 0;
    unsigned long calls = 0;
};

RunOptions small_batch_run(RunOptions options, bool on_terminal)
{
    options.open_files = windows_host ? 0 : small_batches;
    options.output_on_terminal = on_terminal;
    return options;
}

const Template& stop_template(const std::string& faults)
{
    static std::map<std::string, std::unique_ptr<Template>> made;
    std::unique_ptr<Template>& entry = made[faults];
    if (entry)
        return *entry;
    entry = std::make_unique<Template>();
    const fs::path dir = entry->scratch.path / "komu";
    entry->population = make_population(dir, stop_files);
    entry->files = listing(dir);
    Scratch s;
    fs::copy(dir, s.path / "komu", fs::copy_options::recursive);
    entry->calls = calls_of_a_run(s.path, {"komu"}, small_batch_run(unsynced({{"KCFGUP_FAULTS", faults}}), false));
    entry->finished = listing(s.path / "komu");
    Scratch again;
    fs::copy(dir, again.path / "komu", fs::copy_options::recursive);
    entry->finished_status = run_kcfgup(again.path, {"komu"}, unsynced({{"KCFGUP_FAULTS", faults}})).status;
    return *entry;
}

class StopRoads : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Roads, StopRoads, testing::Values("", "tmpfile=*"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "ScratchName" : "Nameless");
                         });

// Stops at points spread over the whole run, by each signal in turn, with
// the output in a file and on a terminal: every phase of the batches, the
// sweep and the closing sync are met.
TEST_P(StopRoads, EveryLineIsTrueAfterAStopAndOneMoreRunFinishes)
{
    const std::string faults = GetParam();
    const Template& t = stop_template(faults);
    ASSERT_GT(t.calls, 500u);
    // Spread over the run, then the last calls: the last batch, the sweep
    // and the closing sync.
    std::vector<unsigned long> points;
    for (unsigned long i = 0; i < 24; ++i)
        points.push_back(t.calls * (i + 1) / 25 + i % 5);
    for (const unsigned long before_end : {60, 30, 12, 6, 2, 0})
        points.push_back(t.calls - before_end);
    int stopped_after_a_batch = 0;
    int stopped_early = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const unsigned long at = points[i];
        const char* which = stops[i % std::size(stops)];
        const bool on_terminal = !windows_host && i % 2 == 1;
        SCOPED_TRACE(std::string("stopped by ") + which + " before call " + std::to_string(at) +
                     (on_terminal ? ", output on a terminal" : ", output in a file"));
        Scratch s;
        fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
        const RunOptions options = small_batch_run(
            unsynced({{"KCFGUP_FAULTS", faults}, {"KCFGUP_STOP_AT", std::to_string(at) + ":" + which}}), on_terminal);
        const RunResult stopped = run_kcfgup(s.path, {"komu"}, options);
        const Listing after = listing(s.path / "komu");
        check_truth(t.population, t.files, after, stopped, which);
        if (counts_of_lines(stopped.output).converted > 0)
            ++stopped_after_a_batch;
        if (const std::optional<StopLine> line = stop_line_of(stopped.errors, which); line && line->left > 0)
            ++stopped_early;

        run_kcfgup(s.path, {"komu"}, unsynced({{"KCFGUP_FAULTS", faults}}));
        EXPECT_EQ(differences(listing(s.path / "komu"), t.finished), "") << "one more run did not finish the job";
    }
    std::printf("stops: %d of %zu runs stopped after a batch was placed, %d with files not taken in hand (%lu calls "
                "in a full run)\n",
                stopped_after_a_batch, points.size(), stopped_early, t.calls);
    EXPECT_GE(stopped_after_a_batch, 20);
    EXPECT_GE(stopped_early, 12) << "a stopped run takes no new file in hand";
    EXPECT_LT(stopped_early, static_cast<int>(points.size()) - 3) << "no stop came after the last file was taken";
}

// A second stop while the first is being finished ends the run at once: no
// version of a file is lost, and one more run finishes.
TEST_P(StopRoads, ASecondStopEndsTheRunAtOnceAndLosesNothing)
{
    const std::string faults = GetParam();
    const Template& t = stop_template(faults);
    constexpr int points = 10;
    for (int i = 0; i < points; ++i) {
        const unsigned long at = t.calls * static_cast<unsigned long>(i + 1) / (points + 1);
        const unsigned long second = at + 3 + static_cast<unsigned long>(i % 4) * 7;
        SCOPED_TRACE("stopped before call " + std::to_string(at) + " and again before call " + std::to_string(second));
        Scratch s;
        fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
        const RunOptions options = small_batch_run(
            unsynced({{"KCFGUP_FAULTS", faults},
                      {"KCFGUP_STOP_AT", std::to_string(at) + ":INT," + std::to_string(second) + ":INT"}}),
            false);
        const RunResult stopped = run_kcfgup(s.path, {"komu"}, options);
        EXPECT_EQ(stopped.status, stopped_status("INT"));
        EXPECT_EQ(unsafe_names(t.population, listing(s.path / "komu")), "");
        run_kcfgup(s.path, {"komu"}, unsynced({{"KCFGUP_FAULTS", faults}}));
        EXPECT_EQ(differences(listing(s.path / "komu"), t.finished), "") << "one more run did not finish the job";
    }
}

// The closing sync is the last call of a run that makes it: a stop there
// still gets its line, after the sync.
TEST(Stop, DuringTheClosingSyncTheRunEndsAsItSays)
{
    const Template& t = stop_template("");
    Scratch counted;
    fs::copy(t.scratch.path / "komu", counted.path / "komu", fs::copy_options::recursive);
    RunOptions synced = small_batch_run({}, false);
    synced.seam = true;
    const unsigned long calls = calls_of_a_run(counted.path, {"komu"}, synced);
    ASSERT_EQ(calls, t.calls + 1) << "the synced run makes one call more, its sync";

    Scratch s;
    fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
    synced.environment = {{"KCFGUP_STOP_AT", std::to_string(calls) + ":TERM"}};
    const RunResult stopped = run_kcfgup(s.path, {"komu"}, synced);
    check_truth(t.population, t.files, listing(s.path / "komu"), stopped, "TERM");
    EXPECT_EQ(differences(listing(s.path / "komu"), t.finished), "") << "a stop in the last call leaves the job done";
}

// Sent to a file, the lines of every batch that was named are written out
// with it: a run killed outright leaves a log that lacks at most the lines
// of the batch in hand. Files that all convert: a line on standard error
// would write the block out anyway.
TEST(Stop, ALogOfARunKilledOutrightLacksAtMostTheBatchInHand)
{
    if (windows_host)
        GTEST_SKIP() << "Windows sets no open-file limit that would make the batches smaller than the folder";
    if (!linux_calls)
        GTEST_SKIP() << "the portable build writes each new file under a scratch name, a batch of its own, and its "
                        "log keeps the 64 KiB blocks, which these lines do not fill";
    Scratch made;
    const fs::path dir = made.path / "komu";
    fs::create_directories(dir);
    constexpr int files = 300;
    std::vector<Bytes> originals;
    for (int i = 0; i < files; ++i) {
        originals.push_back(old_voice("2.20", 478, static_cast<std::uint8_t>(i)));
        write_file(dir / ("V" + std::to_string(i) + ".KVF"), originals.back());
    }
    Scratch counted;
    fs::copy(dir, counted.path / "komu", fs::copy_options::recursive);
    const unsigned long calls = calls_of_a_run(counted.path, {"komu"}, small_batch_run(unsynced(), false));
    const int batch = small_batches - 64;
    int behind_most = 0;
    for (unsigned long i = 1; i <= 8; ++i) {
        const unsigned long at = calls * i / 9;
        SCOPED_TRACE("killed before call " + std::to_string(at));
        Scratch s;
        fs::copy(dir, s.path / "komu", fs::copy_options::recursive);
        const RunResult killed =
            run_kcfgup(s.path, {"komu"}, small_batch_run(unsynced({{"KCFGUP_KILL_AT", std::to_string(at)}}), false));
        EXPECT_EQ(killed.status, killed_status);
        const Listing after = listing(s.path / "komu");
        // A file set aside beside its conversion was named: its line was due.
        int named = 0;
        for (int f = 0; f < files; ++f) {
            const std::string name = "V" + std::to_string(f);
            const std::string converted = as_string(expected_voice_230(originals[f]));
            if (holds(after, name + ".KV1", as_string(originals[f])) &&
                (holds(after, name + ".KVF", converted) || holds(after, name + ".KV9", converted)))
                ++named;
        }
        const int logged = counts_of_lines(killed.output).converted;
        EXPECT_LE(logged, named);
        behind_most = std::max(behind_most, named - logged);
    }
    EXPECT_LE(behind_most, batch) << "the log lacks more than the lines of one batch";
}

// The closing line speaks for every old executable, so only a search for
// them that ran to its end gives it; and "all on disk" only follows a
// closing sync that worked.
TEST(Stop, ClosingWordsOnlyWhereTheyHold)
{
    const Template& t = stop_template("");
    Scratch made;
    fs::copy(t.scratch.path / "komu", made.path / "komu", fs::copy_options::recursive);
    write_file(made.path / "komu" / "K_MAIN.EXE", "old program");
    write_file(made.path / "komu" / "K_SETUP.EXE", "old setup");
    Scratch counted;
    fs::copy(made.path / "komu", counted.path / "komu", fs::copy_options::recursive);
    const unsigned long calls = calls_of_a_run(counted.path, {"komu", "/i"}, small_batch_run(unsynced(), false));
    for (const unsigned long at : {calls / 2, calls}) {
        SCOPED_TRACE("stopped before call " + std::to_string(at) + " of " + std::to_string(calls));
        Scratch s;
        fs::copy(made.path / "komu", s.path / "komu", fs::copy_options::recursive);
        const RunResult run = run_kcfgup(s.path, {"komu", "/i"},
                                         small_batch_run(unsynced({{"KCFGUP_STOP_AT", std::to_string(at) + ":INT"}}),
                                                         false));
        EXPECT_EQ(run.status, stopped_status("INT"));
        const bool searched_through = !fs::exists(s.path / "komu" / "K_MAIN.EXE");
        EXPECT_EQ(searched_through, at == calls);
        EXPECT_EQ(run.output.ends_with("\nAll old .EXE files have been saved as .EXK files.\n"), searched_through)
            << run.output;
        const std::vector<std::string> errors = lines_of(run.errors);
        ASSERT_FALSE(errors.empty());
        EXPECT_TRUE(errors.back().ends_with("again to go on") &&
                    errors.back().find("run kcfgup komu /i again") != std::string::npos)
            << errors.back();
    }

    Scratch s;
    fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
    RunOptions failing = small_batch_run({}, false);
    failing.seam = true;
    failing.environment = {{"KCFGUP_FAULTS", "sync=*"}, {"KCFGUP_STOP_AT", std::to_string(t.calls / 2) + ":INT"}};
    const RunResult run = run_kcfgup(s.path, {"komu"}, failing);
    EXPECT_EQ(run.status, stopped_status("INT"));
    EXPECT_NE(run.errors.find("kcfgup: komu: cannot write the changes through to the disk: Input/output error\n"),
              std::string::npos)
        << run.errors;
    const std::optional<StopLine> stop = stop_line_of(run.errors, "INT");
    ASSERT_TRUE(stop) << run.errors;
    EXPECT_FALSE(stop->on_disk) << "a failed sync said all was on disk";
}

// Before the run holds its folder, nothing is in hand: a stop ends it at
// once and nothing changes.
TEST(Stop, BeforeTheFolderIsHeldEndsTheRunAtOnce)
{
    const Template& t = stop_template("");
    for (const char* at : {"1", "2"}) {
        SCOPED_TRACE(std::string("stopped before call ") + at);
        Scratch s;
        fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
        const RunResult stopped =
            run_kcfgup(s.path, {"komu"}, unsynced({{"KCFGUP_STOP_AT", std::string(at) + ":TERM"}}));
        EXPECT_EQ(stopped.status, stopped_status("TERM"));
        EXPECT_EQ(stopped.errors, "");
        EXPECT_EQ(differences(listing(s.path / "komu"), t.files), "");
    }
}

// A stop during a restore finishes the file in hand and says how many are
// left; one more restore finishes. A stop during a dry run just ends it.
TEST(Stop, RestoreAndDryRunStopAsTheySay)
{
    const Template& t = stop_template("");
    Scratch converted;
    fs::copy(t.scratch.path / "komu", converted.path / "komu", fs::copy_options::recursive);
    run_kcfgup(converted.path, {"komu"}, unsynced());
    Scratch restored;
    fs::copy(converted.path / "komu", restored.path / "komu", fs::copy_options::recursive);
    const unsigned long calls = calls_of_a_run(restored.path, {"--restore", "komu"}, unsynced());
    const Listing restored_tree = listing(restored.path / "komu");
    ASSERT_GT(calls, 100u);

    for (const unsigned long at : {calls / 3, calls / 2}) {
        SCOPED_TRACE("restore stopped before call " + std::to_string(at));
        Scratch s;
        fs::copy(converted.path / "komu", s.path / "komu", fs::copy_options::recursive);
        const RunResult stopped =
            run_kcfgup(s.path, {"--restore", "komu"}, unsynced({{"KCFGUP_STOP_AT", std::to_string(at) + ":INT"}}));
        EXPECT_EQ(stopped.status, stopped_status("INT"));
        const std::vector<std::string> errors = lines_of(stopped.errors);
        ASSERT_FALSE(errors.empty());
        const std::regex form("kcfgup: komu: restore stopped by " + stop_name("INT") +
                              ": ([0-9,]+) files? restored, ([0-9,]+) left alone, all on disk; ([0-9,]+) backups not "
                              "taken in hand; run kcfgup --restore komu again to go on");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(errors.back(), match, form)) << errors.back();
        int restored_lines = 0;
        for (const std::string& line : lines_of(stopped.output))
            restored_lines += line.find(": restored from ") != std::string::npos;
        EXPECT_EQ(number(match[1]), restored_lines);
        EXPECT_GT(number(match[3]), 0);
        EXPECT_EQ(stopped.output.find(" restored, "), std::string::npos) << "no closing count after a stop";
        run_kcfgup(s.path, {"--restore", "komu"}, unsynced());
        EXPECT_EQ(differences(listing(s.path / "komu"), restored_tree), "");
    }

    Scratch s;
    fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
    const unsigned long dry_calls = calls_of_a_run(s.path, {"--dry-run", "komu"}, unsynced());
    const RunResult dry = run_kcfgup(s.path, {"--dry-run", "komu"},
                                     unsynced({{"KCFGUP_STOP_AT", std::to_string(dry_calls / 2) + ":INT"}}));
    EXPECT_EQ(dry.status, stopped_status("INT"));
    EXPECT_EQ(dry.errors, "kcfgup: komu: dry run stopped by " + stop_name("INT") +
                              " before its plan was complete; it changed nothing\n");
    EXPECT_EQ(dry.output.find(" would fail with a Code."), std::string::npos) << "a cut plan has no count";
    EXPECT_EQ(differences(listing(s.path / "komu"), t.files), "");
}

// What only POSIX lets a test do: real signals from outside at moments the
// test does not choose, a signal the run was started to ignore, and a stop
// while the run waits for another's lock.
#define SKIP_ON_WINDOWS()                                                                                           \
    if (windows_host)                                                                                              \
    GTEST_SKIP() << "Wine gives a program no console that delivers Ctrl-C or Ctrl-Break; the seam's stops above "   \
                    "run the same console handler"

TEST(Stop, SignalsFromOutsideAfterRandomDelays)
{
    SKIP_ON_WINDOWS();
    const Template& t = stop_template("");
    // The delays are drawn over the length of a whole run, the shortest of
    // three, and shortened to any run that ends before its signal: the
    // closing sync's time follows what else the machine writes.
    const auto timed_run = [&](const RunOptions& options, Scratch& s) {
        const auto start = std::chrono::steady_clock::now();
        RunResult run = run_kcfgup(s.path, {"komu"}, options);
        const long took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        return std::pair<RunResult, long>(std::move(run), took);
    };
    long full_us = 0;
    for (int i = 0; i < 3; ++i) {
        Scratch timing;
        fs::copy(t.scratch.path / "komu", timing.path / "komu", fs::copy_options::recursive);
        const long took = timed_run(small_batch_run({}, false), timing).second;
        full_us = i == 0 ? took : std::min(full_us, took);
    }

    // A signal that comes before the first change or after the end has no
    // line to check: the runs go on until enough came while files were in
    // hand, however busy the machine is.
    // Where the work lies in a run is learnt as the runs go: a signal that
    // found nothing changed came too early (a checker's start takes most of
    // a run), one after the end too late.
    std::mt19937 random(20270104);
    long earliest_us = full_us / 10;
    int told = 0;
    int runs = 0;
    constexpr int wanted = 8;
    for (int i = 0; i < 48 && told < wanted; ++i, ++runs) {
        const char* which = stops[static_cast<std::size_t>(i) % std::size(stops)];
        RunOptions options = small_batch_run({}, i % 2 == 1);
        if (earliest_us >= full_us)
            earliest_us = full_us / 2;
        const long after_us = std::uniform_int_distribution<long>(earliest_us, full_us)(random);
        options.stops_after_us = {{after_us, which}};
        SCOPED_TRACE(std::string("SIG") + which + " after " + std::to_string(after_us) + " us of " +
                     std::to_string(full_us));
        Scratch s;
        fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
        const auto [run, took] = timed_run(options, s);
        const Listing after = listing(s.path / "komu");
        if (stop_line_of(run.errors, which)) {
            ++told;
            check_truth(t.population, t.files, after, run, which);
        } else if (run.status == stopped_status(which)) {
            // Before the first change, or after the closing sync: at once.
            EXPECT_TRUE(differences(after, t.files).empty() || differences(after, t.finished).empty())
                << run.errors;
            if (differences(after, t.files).empty())
                earliest_us = after_us;
        } else {
            EXPECT_EQ(run.status, t.finished_status) << run.errors;
            EXPECT_EQ(differences(after, t.finished), "");
            full_us = std::min(full_us, took);
        }
        run_kcfgup(s.path, {"komu"}, unsynced());
        EXPECT_EQ(differences(listing(s.path / "komu"), t.finished), "") << "one more run did not finish the job";
    }
    std::printf("signals from outside: %d of %d runs stopped with their line (full run %ld us)\n", told, runs,
                full_us);
    EXPECT_EQ(told, wanted) << "too few signals came while the run had files in hand";
}

TEST(Stop, ASignalIgnoredAtTheStartStaysIgnored)
{
    SKIP_ON_WINDOWS();
    const Template& t = stop_template("");
    Scratch s;
    fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
    RunOptions options = small_batch_run(unsynced({{"KCFGUP_STOP_AT", std::to_string(t.calls / 2) + ":INT"}}), false);
    options.ignored_stops = {"INT"};
    const RunResult run = run_kcfgup(s.path, {"komu"}, options);
    EXPECT_EQ(run.status, t.finished_status) << run.errors;
    EXPECT_TRUE(run.output.ends_with(closing())) << run.output;
    EXPECT_EQ(differences(listing(s.path / "komu"), t.finished), "");
}

TEST(Stop, WhileWaitingForAnotherRunsLockEndsAtOnce)
{
    SKIP_ON_WINDOWS();
    const Template& t = stop_template("");
    Scratch s;
    fs::copy(t.scratch.path / "komu", s.path / "komu", fs::copy_options::recursive);
    const fs::path held = s.path / "held";
    const fs::path go = s.path / "go";
    StartedRun first = start_kcfgup(s.path, {"komu"},
                                    unsynced({{"KCFGUP_RUN_AT", std::to_string(t.calls / 2)},
                                              {"KCFGUP_RUN", command_holding_until(held, go)}}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 30));
    StartedRun second = start_kcfgup(s.path, {"komu"});
    const bool waited = wait_until([&] { return errors_so_far(second).find("waiting") != std::string::npos; }, 30);
    send_stop(second, "INT");
    const RunResult stopped = finish_kcfgup(second);
    write_file(go, "");
    EXPECT_TRUE(waited);
    EXPECT_EQ(stopped.status, stopped_status("INT"));
    EXPECT_EQ(stopped.errors, "kcfgup: komu: waiting for another kcfgup run to finish\n");
    EXPECT_EQ(finish_kcfgup(first).status, t.finished_status);
    EXPECT_EQ(differences(listing(s.path / "komu"), t.finished), "");
}

} // namespace
} // namespace kcfgup::test
