// Run control: the command line, the directory searches with their dispatch
// and renaming sweeps, and the outcome report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcfgup {

constexpr std::int16_t CS_CONVERTED = 0;
constexpr std::int16_t CS_READ_FAILED = 1;
constexpr std::int16_t CS_WRITE_FAILED = 2;
constexpr std::int16_t CS_OPEN_FAILED = 3;
constexpr std::int16_t CS_CLOSE_FAILED = 4;
constexpr std::int16_t CS_RENAME_FAILED = 5;
constexpr std::int16_t CS_DELETE_FAILED = 6;
constexpr std::int16_t CS_KEF_TOO_SHORT = 7;
constexpr std::int16_t CS_VOICE_TOO_SHORT = 8;
constexpr std::int16_t CS_PRE_22 = 21;
constexpr std::int16_t CS_ALREADY_23 = 23;
// Every value conv_status takes.
constexpr std::array<std::int16_t, 11> outcome_values = {
    CS_CONVERTED,     CS_READ_FAILED,   CS_WRITE_FAILED,    CS_OPEN_FAILED, CS_CLOSE_FAILED, CS_RENAME_FAILED,
    CS_DELETE_FAILED, CS_KEF_TOO_SHORT, CS_VOICE_TOO_SHORT, CS_PRE_22,      CS_ALREADY_23,
};
// The outcomes that have a line of their own; every other value is printed
// as its number, "Code: N".
constexpr bool carries_code(std::int16_t status)
{
    return status != CS_CONVERTED && status != CS_PRE_22 && status != CS_ALREADY_23;
}

// A found name's kind is its second-to-last character (F, 1 and 9 end the
// names of one configuration file, E and K those of one executable).
constexpr char second_to_last(std::string_view text) { return text.size() >= 2 ? text[text.size() - 2] : '\0'; }
inline std::string with_last(std::string text, char last)
{
    text.back() = last;
    return text;
}

// Exit statuses: no code on any line, a code on some line, or a run ended
// by the usage text.
constexpr int exit_clean = 0;
constexpr int exit_codes_reported = 1;
constexpr int exit_refused = 2;
constexpr std::array<int, 3> exit_statuses = {exit_clean, exit_codes_reported, exit_refused};

enum class Request { run, help, version };

// Said with "File not found.": what the first argument may have meant,
// after the search's own reason, or in its place.
struct NotFoundHint {
    std::string also;    // follows the reason as it stands
    std::string instead; // replaces it
};

// The arguments that stand alone for a request of their own.
struct RequestWord {
    std::string_view text;
    Request request;
};
constexpr std::array<RequestWord, 4> request_words = {{
    {"--help", Request::help},
    {"-h", Request::help},
    {"/?", Request::help},
    {"--version", Request::version},
}};

// The switch that adds the old executables to a run; the kinds' letters
// are the other switches.
constexpr char executables_switch = 'I';

// What a command line asks for. A non-empty message ends the run through
// the usage text; otherwise the searches run in order. `reason` says on
// standard error why a command line was refused.
struct CommandPlan {
    std::string message;
    std::string reason;
    std::string dir_prefix;
    std::vector<std::string> patterns;
    NotFoundHint not_found_hint;
    // A shell ate the first word's backslashes: the folder taken is said
    // once the search found something.
    bool shell_ate_backslashes = false;
    // The searches cover a whole directory: the current one, or one that
    // the first argument names.
    bool whole_directory = false;
    std::vector<std::string> typed; // the arguments as the user typed them
};

// The long options, wherever they stand before "--", each taken once and
// taken out of the arguments with the "--"; what is left is the DOS
// command line. --help and --version ask for what they print alone, as
// do -h and /? where they are the whole DOS command line.
struct LongOptions {
    bool dry_run = false;
    bool restore = false;
    Request request = Request::run;
    bool names_only = false; // a "--" came before the DOS command line
};
struct LongOptionWord {
    std::string_view text;
    bool LongOptions::*flag;
};
constexpr std::array<LongOptionWord, 2> long_option_words = {{
    {"--dry-run", &LongOptions::dry_run},
    {"--restore", &LongOptions::restore},
}};
LongOptions take_long_options(std::vector<std::string>& args);

using DirectoryTest = bool (*)(std::string_view path);

// The DOS command line, after the long options. The directory test is the
// platform's in the program and a stand-in in the tests; the options tell
// what a first word beginning with '-' that names nothing was meant as.
CommandPlan plan_command_line(std::vector<std::string> args, DirectoryTest is_directory,
                              const LongOptions& options = {});
// After a plan's searches found something: the folder note, if any.
void say_folder_taken(const CommandPlan& plan);
// The command line that takes up the plan's work again, quoted for the
// host's shell; `options` (" --restore") go before the arguments, and a
// "--" where one of them begins with '-'.
std::string command_again(std::string_view options, const CommandPlan& plan);

// The entry: banner, searches, sweep, closing lines; returns the exit status.
int run_program(std::vector<std::string> args);

// A run's searches and reads, changing nothing: one line for each file
// found on what the run would do with it, then the sweep's renames.
int run_dry(const CommandPlan& plan);
// A dry run, or a restore's, cut short by the stop named: says so on
// standard error and ends by the stop.
[[noreturn]] void end_stopped_plan(std::string_view stop);
// Puts back the originals that the plan's backups hold, where the file
// under the original's name is still their conversion; `dry` only tells.
int run_restore(const CommandPlan& plan, bool dry);

// What holds now the bytes that a run read through the backup `name`:
// where `name` is a symbolic link to a file of its kind beside it that was
// set aside, that file's backup, and on along a backup that is such a link
// again; else `name` itself.
std::string read_for(const std::string& name);

// Ends with exit_refused; `reason` goes to standard error.
[[noreturn]] void print_usage_and_exit(std::string_view message, std::string_view reason = {});

// The temporaries (*.K?9) in the directory of dir_prefix, as found paths.
std::set<std::string> find_temporaries();
// True when one of them stands beside its backup: a job a cut-off run left.
bool beside_a_backup(const std::set<std::string>& temporaries);
// A search found nothing: "File not found." and the usage text, the
// search's reason and `hint` on standard error.
[[noreturn]] void end_not_found(const NotFoundHint& hint);

// Before the searches: the temporaries already in the directory, which the
// sweep checks against their backups, and which make a search that finds
// nothing end in the sweep instead of "File not found.". Returns them.
const std::set<std::string>& note_earlier_temporaries();

// Which of its names a walk over the searches looks for each file under.
enum class NameOf { file, backup, temporary };

// What a walk does with the files that handle_found_file takes in hand:
// the run converts them, the dry run foresees, a restore puts back. Each
// gets the found name, with path_buf holding dir_prefix before it. Empty
// members do nothing.
struct FoundFileUse {
    NameOf names = NameOf::file;
    void (*config_file)(const std::string& name) = nullptr;
    void (*executable)(const std::string& name) = nullptr;
    // Once a search has found something, before its first file.
    void (*search_found)(bool executables) = nullptr;
    // After its last file.
    void (*search_done)() = nullptr;
};
// The run's own: each configuration file converted, each old executable
// set aside.
extern const FoundFileUse the_run;

// Searches for the names that `use` looks for, of the files that `pattern`
// (one of the run's patterns) names, and hands each match to
// handle_found_file. A search for configuration files under their own
// names that finds nothing ends the run, unless an earlier run's job
// waits; `hint` follows the reason of its "File not found." on standard
// error.
// Once the search has found something, a stop asked for ends the walk: the
// files after it are counted, not taken in hand.
struct WalkEnd {
    std::size_t left = 0; // configuration files not taken in hand
    bool cut = false;     // the walk did not reach its last match
};
WalkEnd handle_pattern(const std::string& pattern, const NotFoundHint& hint, const FoundFileUse& use);
void handle_found_file(const std::string& name, const FoundFileUse& use);
// The sweep, then the closing sync; false where the sync failed.
bool promote_temp_files();

// The outcome line for `name` as report_outcome prints it.
std::string format_outcome_line(std::string name, std::int16_t status);
// `path`, where the line names the file otherwise, is the DOS path the
// summary gives it by.
void report_outcome(std::string name, std::string_view path = {});

// What the outcome lines of a run said, for its closing words on standard
// error.
struct OutcomeTally {
    std::size_t converted = 0;
    std::size_t set_aside = 0; // older than 2.20
    std::size_t already = 0;   // already 2.30
    std::map<std::int16_t, std::size_t> codes;
    std::size_t backups_replaced = 0;
    // The first files with a code, by host path, and their codes.
    std::vector<std::pair<std::string, std::int16_t>> first_coded;
    std::size_t coded() const;
};
const OutcomeTally& outcome_tally();
// `backup` (a DOS path) took the place of an earlier backup, which is gone:
// one line on standard error. The original is named by its host path as
// it was spelled before it moved.
void report_backup_replaced(const std::string& backup, std::string_view original_host_path);
// After the closing sync, where a line carried a code, a file was set
// aside or an earlier backup replaced: the counts, and the first files
// with a code, on standard error.
void report_summary();
// The folder of the run, by host path, as the lines on standard error
// name it.
std::string folder_shown();
// The counts of the outcome lines as a stop line gives them.
std::string counts_said(const OutcomeTally& tally);
// Digits in groups of three: 32,768.
std::string with_thousands(std::uint64_t value);
// "1 file", "3 files": the closing counts of a restore and of a plan.
std::string files(int count);

// The reason for standard error: the file the platform's last failed call
// was about, `what` failed, and why.
std::string failure_text(std::string_view what);
// A line of the dry run's plan or of a restore: the name, a colon, the text.
void print_named_line(std::string name, std::string_view text);
// Sets conv_status to `code` and keeps that reason.
void note_failure(std::int16_t code, std::string_view what);
// The same with a reason of the program's own.
void note_failure_text(std::int16_t code, std::string text);

} // namespace kcfgup
