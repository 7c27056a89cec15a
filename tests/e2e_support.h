// Running the built program in a scratch directory and looking at what it
// printed and left on disk.
#pragma once

#include "fixtures.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kcfgup::test {

namespace fs = std::filesystem;

// The Windows build's tests run the program through Win32 (under Wine on
// Linux): what only POSIX gives a run (signals, limits, terminals) skips.
#ifdef _WIN32
constexpr bool windows_host = true;
#else
constexpr bool windows_host = false;
#endif

// Entry name -> what listing() says of it.
using Listing = std::map<std::string, std::string>;

// A fresh directory under the system's temporary directory, removed again.
struct Scratch {
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path path;
};

// Paths and UTF-8 names, for names outside ASCII.
inline fs::path from_utf8(std::string_view name) { return fs::path(std::u8string(name.begin(), name.end())); }
inline std::string utf8(const fs::path& path)
{
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

void write_file(const fs::path& path, const Bytes& bytes);
void write_file(const fs::path& path, std::string_view text);
Bytes read_file(const fs::path& path);
std::string text_of(const fs::path& path);

// The status of a run killed from outside, as a shell reports SIGKILL; the
// Windows build's tests kill with this exit code.
constexpr int killed_status = 128 + 9;

// A stop by its seam name ("INT", "TERM", "HUP"): the status of a run it
// ended, as a shell reports it (STATUS_CONTROL_C_EXIT on Windows), and the
// name the run gives it on standard error.
int stopped_status(std::string_view which);
std::string stop_name(std::string_view which);

struct RunResult {
    std::string output;
    std::string errors;
    int status = -1;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> environment;
    bool seam = false; // run the build with the test seam
    std::string input; // standard input; empty means /dev/null
    int input_fd = -1; // standard input in place of `input`
    long kill_after_us = -1; // SIGKILL the run after this many microseconds
    // Stops sent from outside, each after so many microseconds from the
    // start: "INT", "TERM" or "HUP" (POSIX only).
    std::vector<std::pair<long, std::string>> stops_after_us;
    // Stops the run is started to ignore, as nohup or a script's background
    // job starts it; the others are at their defaults (POSIX only).
    std::vector<std::string> ignored_stops;
    // The limit of open files, soft and hard, the run starts with: a low one
    // makes its batches small (POSIX only; 0 leaves it).
    int open_files = 0;
    // Standard output on a pseudo-terminal in raw mode, its bytes collected
    // as `output` (POSIX only).
    bool output_on_terminal = false;
    // A pipe, read end first: the program starts once the write end is closed.
    std::pair<int, int> start_gate{-1, -1};
};

RunResult run_kcfgup(const fs::path& cwd, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// The seam build without the closing sync, for the kill drivers: a flush
// of the whole file system after every one of hundreds of runs would
// dominate their time, and the sync changes no name.
inline RunOptions unsynced(std::vector<std::pair<std::string, std::string>> environment = {})
{
    RunOptions options;
    options.seam = true;
    options.environment = std::move(environment);
    options.environment.emplace_back("KCFGUP_SKIP_SYNC", "1");
    return options;
}

// The seam build with these faults.
inline RunOptions with_faults(std::string faults)
{
    RunOptions options;
    options.seam = true;
    options.environment = {{"KCFGUP_FAULTS", std::move(faults)}};
    return options;
}

// The step between the points of a table that acts before each call of a
// run: 1, and under a checker such as valgrind (KCFGUP_WRAPPER), where a
// run takes a second, 7, which still meets every kind of call.
unsigned long point_step();
// How many service calls the seam build makes in this run.
unsigned long calls_of_a_run(const fs::path& cwd, const std::vector<std::string>& args, RunOptions options);

// A run in the background, for runs side by side.
struct StartedRun {
    int pid = -1;
    int copier = -1; // the process that collects a terminal's output
    bool wrapped = false;
    std::unique_ptr<Scratch> side; // standard input, output and error
};
StartedRun start_kcfgup(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options = {});
RunResult finish_kcfgup(StartedRun& run);
// A stop from outside, by its seam name (POSIX only).
void send_stop(const StartedRun& run, std::string_view which);
// What the run has written to standard output and error so far.
std::string output_so_far(const StartedRun& run);
std::string errors_so_far(const StartedRun& run);
// The name of this machine as the program puts it into the names of its
// scratch files and parked backups.
std::string machine_name();
// A command for KCFGUP_RUN that makes `held` and returns once `go` exists.
std::string command_holding_until(const fs::path& held, const fs::path& go);
// Polls, every few milliseconds, until `done` holds or the time is up.
bool wait_until(const std::function<bool()>& done, double seconds);

// A named pipe; the error where the host or the file system has none.
std::error_code make_pipe(const fs::path& path);

// Every entry of a directory, recursively: the bytes of a file, "-> target"
// for a symbolic link, "<dir>" and "<fifo>" for the others.
Listing listing(const fs::path& dir);
// The same of one directory on Windows, whatever the length of its path,
// which is given in the \\?\ form: the C++ library's directory iterator
// does not take that form.
Listing listing_of_long_path(const fs::path& dir);

// On a file system that decides the letter case of names itself (named by
// KCFGUP_TEST_FOLD_NAMES=1, as the file-system suite does), listings carry
// names upper-cased, and expectations go through these to match.
std::string as_listed(std::string name);
Listing as_listed(const Listing& files);

// A text with each CR LF made LF, as the Windows build's output to a file
// is read.
std::string with_lf(std::string text);

// The lines of a text, each without its newline.
std::vector<std::string> lines_of(const std::string& text);

// The screen text around a run.
std::string banner();
std::string usage_ending(std::string_view message);
std::string closing(bool executables_saved = false);

// What a run's screen lines say, counted as its closing words on standard
// error count them.
struct OutcomeCounts {
    int converted = 0;
    int set_aside = 0;
    int already = 0;
    std::map<int, int> codes;
    int coded() const;
    int backups_replaced = 0;
    // The first ten lines with a code: the file's path as the reasons give
    // it, and the code.
    std::vector<std::pair<std::string, int>> first_coded;
};
// Counts the outcome lines of a screen; `in_dir` goes before each name to
// give its path (as the reasons give it), `host_path` turns that into the
// disk's spelling where the test knows it differs.
OutcomeCounts counts_of_lines(const std::string& screen, const std::string& in_dir = "",
                              const std::function<std::string(std::string)>& host_path = nullptr);
// The summary on standard error after such lines, folder first; empty
// where the run prints none.
std::string summary_of(const std::string& folder, const OutcomeCounts& counts);
// The counts as a stop's line gives them: "3 converted, 0 set aside, ...".
std::string counts_said(const OutcomeCounts& counts);
// The line on standard error that a replaced earlier backup gets.
std::string backup_replaced_line(const std::string& backup_path, const std::string& original_name);

} // namespace kcfgup::test
