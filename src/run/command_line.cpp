#include "program_state.h"
#include "run_control.h"

#include "dos_services.h"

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

constexpr std::string_view default_pattern = "*.K?F";

// A directory named on the command line gets one separator: none when it
// already ends in one or in a drive's colon.
std::string as_directory(std::string path)
{
    if (path.empty() || (!dos::is_separator(path.back()) && path.back() != ':'))
        path += '\\';
    return path;
}

bool valid_switch(std::string_view text)
{
    return text.size() == 2 && (text[0] == '/' || text[0] == '-') &&
           (text[1] == 'E' || text[1] == 'V' || text[1] == 'I');
}

} // namespace

CommandPlan plan_command_line(std::vector<std::string> args, ExistsTest exists)
{
    CommandPlan plan;
    if (args.empty()) {
        plan.patterns.emplace_back(default_pattern);
        return plan;
    }
    std::string& first = args[0];
    dos::upper_in_place(first);
    dos::PathParts parts = dos::split_path(first);
    const std::string place = parts.drive + parts.directory;
    std::string pattern;
    plan.dir_prefix = place;

    if (!parts.extension.empty()) {
        if (parts.extension == ".*")
            parts.extension = ".K?F";
        else if (!dos::same_name(parts.extension, ".KEF") && !dos::same_name(parts.extension, ".KVF"))
            return {"Extension of input is invalid.", {}, {}};
        pattern = place + parts.name + parts.extension;
    } else if (args.size() == 1) {
        if (exists(first)) {
            plan.dir_prefix = as_directory(place + parts.name);
            pattern = plan.dir_prefix + std::string(default_pattern);
        } else {
            pattern = place + parts.name + ".K?F";
        }
    } else if (args.size() == 2) {
        dos::upper_in_place(args[1]);
        if (!valid_switch(args[1]))
            return {"Invalid input switch.", {}, {}};
        pattern = place + parts.name;
        switch (args[1][1]) {
        case 'E': pattern += ".KEF"; break;
        case 'V': pattern += ".KVF"; break;
        default:
            plan.dir_prefix = as_directory(first);
            pattern = plan.dir_prefix + std::string(default_pattern);
            break;
        }
    }

    if (args.size() >= 3)
        return {"Too many command line arguments.", {}, {}};
    plan.patterns.push_back(pattern);
    // Case-sensitive and on the argument as it now stands: after a path
    // with an extension the switch was never upper-cased or checked.
    if (args.size() == 2 && args[1].size() >= 2 && args[1][1] == 'I')
        plan.patterns.push_back(plan.dir_prefix + "K_*.EXE");
    return plan;
}

void print_usage_and_exit(std::string_view message)
{
    dos::print(std::string(message) + "\n\n");
    dos::print(usage_text);
    dos::end_process(0);
}

int run_program(std::vector<std::string> args)
{
    dos::clear_screen();
    dos::print(banner);
    if (!args.empty())
        dos::note_typed_path(args[0]);
    const CommandPlan plan = plan_command_line(std::move(args), dos::exists);
    if (!plan.message.empty())
        print_usage_and_exit(plan.message);
    dir_prefix = plan.dir_prefix;
    for (const std::string& pattern : plan.patterns) {
        path_buf = pattern;
        handle_pattern(path_buf);
    }
    promote_temp_files();
    if (exe_saved)
        dos::print("\nAll old .EXE files have been saved as .EXK files.\n");
    dos::print("\nPress any key to continue.\n");
    return dos::read_key();
}

} // namespace kcfgup
