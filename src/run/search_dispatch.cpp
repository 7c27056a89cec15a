#include "program_state.h"
#include "run_control.h"

#include "convert_config.h"
#include "dos_services.h"

namespace kcfgup {

namespace {

char second_to_last(std::string_view text) { return text.size() >= 2 ? text[text.size() - 2] : '\0'; }

std::string with_last(std::string text, char last)
{
    text.back() = last;
    return text;
}

void save_old_executable(const std::string& name)
{
    alt_name = with_last(path_buf, 'K');
    if (dos::exists(alt_name) && !dos::delete_file(alt_name)) {
        note_failure(CS_DELETE_FAILED, "cannot delete the earlier backup");
        report_outcome(name);
    }
    if (!dos::rename_file(path_buf, alt_name)) {
        // The closing line speaks for every executable found, so one that
        // stays where it was takes it back.
        exe_saved = 0;
        note_failure(CS_RENAME_FAILED, "cannot set aside as");
        report_outcome(path_buf);
    }
}

} // namespace

void handle_pattern(const std::string& pattern)
{
    // Read before the first dispatch, which overwrites path_buf.
    const bool executables = second_to_last(pattern) == 'X';
    dos::Search search;
    std::string name;
    if (!dos::find_first(pattern, search, name)) {
        if (!executables) {
            const dos::Failure& failure = dos::last_failure();
            print_usage_and_exit("File not found.", failure.subject + ": " + failure.reason);
        }
        return;
    }
    if (executables)
        exe_saved = 1;
    do
        handle_found_file(name);
    while (dos::find_next(search, name));
}

void handle_found_file(const std::string& name)
{
    path_buf = dir_prefix + name;
    switch (second_to_last(name)) {
    case 'E':
    case 'V': convert_config_file(path_buf); break;
    case 'X':
        if (name.back() == 'E')
            save_old_executable(name);
        break;
    default: break;
    }
}

void promote_temp_files()
{
    dos::Search search;
    std::string name;
    if (dos::find_first(dir_prefix + "*.K?9", search, name)) {
        do {
            const std::string old_name = dir_prefix + name;
            path_buf = with_last(old_name, 'F');
            if (!dos::rename_file(old_name, path_buf)) {
                note_failure(CS_RENAME_FAILED, "cannot give the final name");
                report_outcome(path_buf);
            }
        } while (dos::find_next(search, name));
    }
    // The last change of the run: what the closing lines announce is on
    // disk before they are printed, and no other run waits for the key.
    if (!dos::finish_changes())
        code_reported = true;
}

} // namespace kcfgup
