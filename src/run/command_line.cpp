#include "program_state.h"
#include "run_control.h"

#include "conversion_kinds.h"
#include "dos_services.h"

#include <algorithm>

namespace kcfgup {

namespace {

constexpr std::string_view banner =
    "CONVERT - Converts older KOMU configuration files to 2.3 format.\n"
    "Copyright (C) 2026 the kcfgup developers. Free software under the MIT License.\n"
    "\n";

constexpr std::string_view usage_text = "Usage: kcfgup [file name [/<e, v>]]\n"
                                        "Examples: kcfgup\n"
                                        "          kcfgup c:\\komu\n"
                                        "          kcfgup c:\\komu\\komu.kvf\n"
                                        "          kcfgup c:\\komu\\*.kef\n"
                                        "          kcfgup c:\\komu\\* /e\n";

// What --help adds after the DOS text, around the host's own lines.
std::string help_for_this_system()
{
    const dos::HostHelp host = dos::host_help();
    std::string text = "\n";
    text.append(host.quoting);
    text.append("The switches may also be written -e, -v and -i; /i also sets old K_*.EXE aside.\n"
                "kcfgup --dry-run ... shows what a run would do, and changes nothing;\n"
                "kcfgup --restore ... puts the originals back (--restore --dry-run shows how).\n"
                "kcfgup --version prints the version; ");
    return text.append(host.manual).append("\n");
}

constexpr std::string_view default_pattern = "*.K?F";

constexpr std::string_view key_prompt = "Press any key to continue.\n";

constexpr std::string_view program_version = KCFGUP_VERSION;

// A directory named on the command line gets one separator: none when it
// already ends in one or in a drive's colon.
std::string as_directory(std::string path)
{
    if (path.empty() || (!dos::is_separator(path.back()) && path.back() != ':'))
        path += '\\';
    return path;
}

// A kind's letter selects the kind; I adds the old executables.
bool valid_switch(std::string_view text)
{
    return text.size() == 2 && (text[0] == '/' || text[0] == '-') &&
           (kind_with_letter(text[1]) || text[1] == executables_switch);
}

bool kind_extension(std::string_view extension)
{
    for (const ConversionKind& kind : conversion_kinds)
        if (dos::same_name(extension, kind.extension))
            return true;
    return false;
}

// The kinds as a refusal lists them: ".KEF, .KVF", or "/E, /V" for the
// switches.
std::string kinds_listed(bool switches)
{
    std::string listed;
    for (const ConversionKind& kind : conversion_kinds) {
        if (!listed.empty())
            listed += ", ";
        if (switches)
            listed.append("/").push_back(kind.letter);
        else
            listed.append(kind.extension);
    }
    return listed;
}

CommandPlan refused(std::string message, std::string reason)
{
    CommandPlan plan;
    plan.message = std::move(message);
    plan.reason = std::move(reason);
    return plan;
}

// A directory named first searches itself, for the kinds the switch names.
std::string directory_pattern(const std::string& dir_prefix, char switch_letter)
{
    if (const ConversionKind* kind = kind_with_letter(switch_letter))
        return dir_prefix + "*" + std::string(kind->extension);
    return dir_prefix + std::string(default_pattern);
}

// Several names that all exist in one directory: a wildcard that the shell
// expanded before kcfgup could see it. Which wildcard is not known, so no
// pattern is offered.
std::string expansion_hint(const std::vector<std::string>& typed)
{
    if (typed.size() < 2 || !dos::host_help().posix_shell)
        return {};
    const dos::PathParts first = dos::split_path(typed.front());
    for (const std::string& name : typed) {
        const dos::PathParts parts = dos::split_path(name);
        std::string upper = name;
        dos::upper_in_place(upper);
        if (parts.name.empty() || parts.drive + parts.directory != first.drive + first.directory ||
            !dos::exists(upper) || dos::is_directory(upper))
            return {};
    }
    constexpr std::size_t names_shown = 3;
    std::string hint = "; the shell expanded a wildcard into " + std::to_string(typed.size()) + " names (";
    for (std::size_t i = 0; i < typed.size() && i < names_shown; ++i)
        hint.append(i == 0 ? "" : ", ").append(typed[i]);
    if (typed.size() > names_shown)
        hint.append(" and ").append(std::to_string(typed.size() - names_shown)).append(" more");
    return hint.append("): quoted, a wildcard reaches kcfgup, which matches it itself and in any letter case; "
                       "look first with kcfgup --dry-run");
}

// "c:komuold" is what a POSIX shell leaves of c:\komu\old typed unquoted.
bool drive_without_separator(std::string_view typed)
{
    return dos::host_help().posix_shell && typed.size() > 2 && typed[1] == ':' &&
           typed.find_first_of("\\/") == std::string_view::npos;
}

constexpr std::string_view backslashes_eaten =
    "the shell removes backslashes that are not quoted: quote the path, as in 'c:\\komu\\old', or write / for \\";

const LongOptionWord* long_option_named(std::string_view text)
{
    for (const LongOptionWord& option : long_option_words)
        if (text == option.text)
            return &option;
    return nullptr;
}

Request request_named(std::string_view text)
{
    for (const RequestWord& word : request_words)
        if (text == word.text)
            return word.request;
    return Request::run;
}

// A first word beginning with '-' that names nothing was meant as an option.
std::string not_an_option(const std::string& typed, const LongOptions& options)
{
    if (typed.starts_with("--")) {
        if (const LongOptionWord* option = long_option_named(typed); option != nullptr && options.*option->flag)
            return typed + ": given twice; each option is taken once";
        return typed + ": not an option; the options are --dry-run, --restore, --help and --version";
    }
    std::string lower;
    for (const ConversionKind& kind : conversion_kinds)
        lower.append("-").append(1, static_cast<char>(kind.letter - 'A' + 'a')).append(", ");
    return typed + ": not an option; the switches " + kinds_listed(true) + " and /I (or " + lower +
           "-i) follow a name";
}

CommandPlan plan_of_dos_line(std::vector<std::string> args, DirectoryTest is_directory)
{
    CommandPlan plan;
    if (args.empty()) {
        plan.patterns.emplace_back(default_pattern);
        plan.whole_directory = true;
        return plan;
    }
    const std::string typed = args[0];
    std::string& first = args[0];
    dos::upper_in_place(first);
    dos::PathParts parts = dos::split_path(first);
    const std::string place = parts.drive + parts.directory;
    // Only a directory is one: a plain file of the name is a name to search.
    const bool directory = is_directory(first);
    std::string pattern;
    plan.dir_prefix = place;

    if (!directory && !parts.extension.empty()) {
        if (parts.extension == ".*")
            parts.extension = ".K?F";
        else if (!kind_extension(parts.extension))
            return refused("Extension of input is invalid.",
                           typed + ": the extension must be " + kinds_listed(false) + " or .*");
        pattern = place + parts.name + parts.extension;
    }
    // A second argument is always a switch: a shell that expanded a
    // wildcard must not have its second file name read as one.
    char switch_letter = '\0';
    if (args.size() == 2) {
        const std::string typed_switch = args[1];
        dos::upper_in_place(args[1]);
        if (!valid_switch(args[1]))
            return refused("Invalid input switch.",
                           typed_switch + ": not a switch; the switches are " + kinds_listed(true) + " and /I");
        switch_letter = args[1][1];
    }
    if (args.size() >= 3)
        return refused("Too many command line arguments.",
                       std::to_string(args.size()) + " arguments given; a name and one switch are taken");

    if (!directory && parts.extension.empty() && switch_letter != executables_switch)
        plan.not_found_hint.also = ", and no directory " + typed + " exists";
    if (directory) {
        plan.dir_prefix = as_directory(first);
        pattern = directory_pattern(plan.dir_prefix, switch_letter);
    } else if (parts.extension.empty()) {
        if (const ConversionKind* kind = kind_with_letter(switch_letter)) {
            pattern = place + parts.name + std::string(kind->extension);
        } else if (switch_letter == '\0') {
            pattern = place + parts.name + ".K?F";
        } else {
            plan.dir_prefix = as_directory(first);
            pattern = plan.dir_prefix + std::string(default_pattern);
        }
    }
    plan.whole_directory = directory || switch_letter == executables_switch;
    plan.patterns.push_back(pattern);
    if (switch_letter == executables_switch)
        plan.patterns.push_back(plan.dir_prefix + "K_*.EXE");
    return plan;
}

} // namespace

LongOptions take_long_options(std::vector<std::string>& args)
{
    LongOptions options;
    std::vector<std::string> rest;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            options.names_only = true;
            ++i;
            break;
        }
        const LongOptionWord* option = long_option_named(arg);
        const Request request = arg.starts_with("--") ? request_named(arg) : Request::run;
        if (option != nullptr && !(options.*option->flag))
            options.*option->flag = true;
        else if (request != Request::run && options.request == Request::run)
            options.request = request;
        else
            rest.push_back(arg);
    }
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    args = std::move(rest);
    // -h and /? only as the whole DOS command line.
    if (options.request == Request::run && !options.names_only && args.size() == 1 &&
        request_named(args[0]) != Request::run) {
        options.request = request_named(args[0]);
        args.clear();
    }
    return options;
}

std::string command_again(std::string_view options, const CommandPlan& plan)
{
    std::string command = "kcfgup";
    command.append(options);
    // A word that reads as an option was a name after "--", and must be
    // again.
    if (std::any_of(plan.typed.begin(), plan.typed.end(), [](const std::string& arg) { return arg.starts_with('-'); }))
        command.append(" --");
    for (const std::string& arg : plan.typed)
        command.append(" ").append(dos::shell_word(arg));
    return command;
}

CommandPlan plan_command_line(std::vector<std::string> args, DirectoryTest is_directory, const LongOptions& options)
{
    CommandPlan plan = plan_of_dos_line(args, is_directory);
    plan.typed = std::move(args);
    if (plan.typed.empty())
        return plan;
    const std::string& first = plan.typed.front();
    if (first.starts_with('-') && !options.names_only)
        plan.not_found_hint.instead = not_an_option(first, options);
    if (drive_without_separator(first)) {
        const std::string eaten = "; " + std::string(backslashes_eaten);
        if (!plan.message.empty())
            plan.reason.append(eaten);
        plan.not_found_hint.also.append(eaten);
        if (!plan.not_found_hint.instead.empty())
            plan.not_found_hint.instead.append(eaten);
        plan.shell_ate_backslashes = true;
    }
    return plan;
}

void say_folder_taken(const CommandPlan& plan)
{
    if (plan.shell_ate_backslashes)
        dos::warn(plan.typed.front() + ": the folder taken is " + folder_shown() + "; " +
                  std::string(backslashes_eaten));
}

void print_usage_and_exit(std::string_view message, std::string_view reason)
{
    dos::print(std::string(message) + "\n\n");
    dos::print(usage_text);
    if (!reason.empty())
        dos::warn(reason);
    dos::end_process(exit_refused);
}

namespace {

// The command line of a run, or the usage text for one that is refused.
CommandPlan plan_or_refuse(const std::vector<std::string>& typed, const LongOptions& options)
{
    if (!typed.empty())
        dos::note_typed_path(typed[0]);
    // An argument that can name nothing here is searched for by nobody: the
    // command line gets what it would get where no such file exists.
    for (const std::string& arg : typed)
        if (const std::string why = dos::why_no_path(arg); !why.empty()) {
            const CommandPlan missing = plan_command_line(typed, [](std::string_view) { return false; }, options);
            print_usage_and_exit(missing.message.empty() ? "File not found." : missing.message, why);
        }
    CommandPlan plan = plan_command_line(typed, dos::is_directory, options);
    if (!plan.message.empty())
        print_usage_and_exit(plan.message, plan.reason + expansion_hint(typed));
    return plan;
}

// The long options' runs: no banner, no screen clear and no key prompt,
// and the DOS command line after them planned as a run plans it.
int run_with_options(const LongOptions& options, const std::vector<std::string>& args)
{
    if (options.dry_run)
        dos::look_only();
    const CommandPlan plan = plan_or_refuse(args, options);
    return options.restore ? run_restore(plan, options.dry_run) : run_dry(plan);
}

} // namespace

int run_program(std::vector<std::string> args)
{
    const LongOptions options = take_long_options(args);
    if (options.request == Request::version) {
        dos::print("kcfgup " + std::string(program_version) + "\n");
        return exit_clean;
    }
    if (options.request == Request::help) {
        dos::print(banner);
        dos::print(usage_text);
        dos::print(help_for_this_system());
        return exit_clean;
    }
    if (options.dry_run || options.restore)
        return run_with_options(options, args);
    dos::clear_screen();
    dos::print(banner);
    const CommandPlan plan = plan_or_refuse(args, options);
    dir_prefix = plan.dir_prefix;
    note_earlier_temporaries();
    std::size_t left = 0;
    bool executables_cut = false;
    for (const std::string& pattern : plan.patterns) {
        path_buf = pattern;
        const WalkEnd end = handle_pattern(path_buf, plan.not_found_hint, the_run);
        left += end.left;
        executables_cut = executables_cut || (end.cut && second_to_last(pattern) == 'X');
    }
    say_folder_taken(plan);
    const bool on_disk = promote_temp_files();
    report_summary();
    // The closing line speaks for every old executable: only a search that
    // ran to its end may say it.
    const bool all_executables = exe_saved && !executables_cut;
    if (const std::string stop = dos::let_stops_through(); !stop.empty()) {
        dos::warn(folder_shown() + ": stopped by " + stop + ": " + counts_said(outcome_tally()) +
                  (on_disk ? ", all on disk; " : "; ") + with_thousands(left) +
                  " not taken in hand and unchanged; run " + command_again("", plan) + " again to go on");
        if (all_executables)
            dos::print("\nAll old .EXE files have been saved as .EXK files.\n");
        dos::end_by_stop();
    }
    if (all_executables)
        dos::print("\nAll old .EXE files have been saved as .EXK files.\n");
    dos::print(std::string("\n") + std::string(key_prompt));
    dos::read_key(key_prompt);
    return code_reported ? exit_codes_reported : exit_clean;
}

} // namespace kcfgup
