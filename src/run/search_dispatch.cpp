#include "program_state.h"
#include "run_control.h"

#include "conversion_kinds.h"
#include "convert_config.h"
#include "dos_services.h"

#include <algorithm>
#include <set>

namespace kcfgup {

namespace {

// Files read and written, waiting for the sync that puts their new data on
// the disk before any of them is named.
std::vector<PreparedFile> batch;
// How many new files may wait open, asked again for each search.
std::size_t batch_size = 1;

// Temporaries that stood in the directory before this run wrote any: a run
// that was cut off left them, or someone else did. Each is checked against
// its backup before it takes a final name.
std::set<std::string> earlier_temporaries;
// One of them stands beside its backup, as a run cut off between setting
// its file aside and the sweep leaves it: a job to finish, even where the
// search finds nothing.
bool earlier_job_waiting = false;

void finish_batch()
{
    if (batch.empty())
        return;
    std::vector<dos::OutFile*> written;
    for (PreparedFile& file : batch)
        if (file.out)
            written.push_back(&*file.out);
    if (!dos::make_durable(written)) {
        const dos::Failure& failure = dos::last_failure();
        const std::string reason = failure.subject + ": cannot write the new files through to the disk: " + failure.reason;
        for (PreparedFile& file : batch) {
            if (!file.out)
                continue;
            dos::discard_written(*file.out);
            file.out.reset();
            file.status = CS_CLOSE_FAILED;
            file.reason = reason;
        }
    }
    for (PreparedFile& file : batch) {
        if (file.out)
            earlier_temporaries.erase(with_last(file.path, '9'));
        place_config_file(file);
    }
    // A log then holds the lines of every batch that was named, whatever
    // ends the run; a batch of one keeps the block, or a run on the
    // scratch-name roads would write once a file.
    if (batch.size() > 1)
        dos::flush_output();
    batch.clear();
}

void save_old_executable(const std::string& name)
{
    alt_name = with_last(path_buf, 'K');
    const std::string original_path = dos::host_path_of(path_buf);
    switch (dos::set_aside(path_buf, alt_name)) {
    case dos::SetAside::done: return;
    case dos::SetAside::replaced: return report_backup_replaced(alt_name, original_path);
    case dos::SetAside::backup_stuck:
        note_failure(CS_DELETE_FAILED, "cannot delete the earlier backup");
        report_outcome(name, path_buf);
        // The executable stays where it was, beside the earlier backup,
        // and its own line says so: the rename refuses the taken name.
        if (dos::rename_file(path_buf, alt_name))
            return;
        break;
    case dos::SetAside::file_stuck:
    case dos::SetAside::changed: // only where a read is to be matched
    case dos::SetAside::changed_aside: break;
    }
    // The closing line speaks for every executable found, so one that
    // stays where it was takes it back.
    exe_saved = 0;
    note_failure(CS_RENAME_FAILED, "cannot set aside as");
    report_outcome(path_buf);
}

void begin_batches(bool executables)
{
    if (executables)
        exe_saved = 1;
    batch_size = std::max<std::size_t>(1, dos::files_open_at_once());
}

void convert_found(const std::string&)
{
    batch.push_back(convert_config_file(path_buf));
    if (batch.back().out && !dos::may_wait_in_batch(*batch.back().out))
        finish_batch();
    if (batch.size() >= batch_size)
        finish_batch();
}

void save_found(const std::string& name)
{
    finish_batch();
    save_old_executable(name);
}

// The last character of the names a walk looks for; none where the kind
// has no such name (an executable has no temporary).
char last_of_names(bool executables, NameOf names)
{
    switch (names) {
    case NameOf::file: return executables ? 'E' : 'F';
    case NameOf::backup: return executables ? 'K' : '1';
    case NameOf::temporary: return executables ? '\0' : '9';
    }
    return '\0';
}

} // namespace

const FoundFileUse the_run{.names = NameOf::file,
                           .config_file = convert_found,
                           .executable = save_found,
                           .search_found = begin_batches,
                           .search_done = finish_batch};

std::set<std::string> find_temporaries()
{
    std::set<std::string> found;
    dos::Search search;
    std::string name;
    if (dos::find_first(dir_prefix + "*.K?9", search, name))
        do
            found.insert(dir_prefix + name);
        while (dos::find_next(search, name));
    return found;
}

bool beside_a_backup(const std::set<std::string>& temporaries)
{
    for (const std::string& temporary : temporaries)
        if (dos::exists(with_last(temporary, '1')))
            return true;
    return false;
}

void end_not_found(const NotFoundHint& hint)
{
    if (!hint.instead.empty())
        print_usage_and_exit("File not found.", hint.instead);
    std::string reason = dos::last_failure().subject + ": " + dos::last_failure().reason;
    print_usage_and_exit("File not found.", reason.append(hint.also));
}

const std::set<std::string>& note_earlier_temporaries()
{
    earlier_temporaries = find_temporaries();
    earlier_job_waiting = beside_a_backup(earlier_temporaries);
    return earlier_temporaries;
}

WalkEnd handle_pattern(const std::string& pattern, const NotFoundHint& hint, const FoundFileUse& use)
{
    // Read before the first dispatch, which overwrites path_buf (the run's
    // pattern is passed in it).
    const bool executables = second_to_last(pattern) == 'X';
    const char last = last_of_names(executables, use.names);
    if (last == '\0')
        return {};
    const std::string searched = use.names == NameOf::file ? pattern : with_last(pattern, last);
    dos::Search search;
    std::string name;
    if (!dos::find_first(searched, search, name)) {
        if (use.names == NameOf::file && !executables && !earlier_job_waiting)
            end_not_found(hint);
        return {};
    }
    WalkEnd end;
    bool began = false;
    do {
        if (!dos::stop_asked().empty()) {
            end.cut = true;
            if (kind_with_letter(second_to_last(name)))
                ++end.left;
            continue;
        }
        if (!began && use.search_found)
            use.search_found(executables);
        began = true;
        handle_found_file(name, use);
    } while (dos::find_next(search, name));
    if (began && use.search_done)
        use.search_done();
    return end;
}

// A configuration file by its kind's letter, an old executable by X and
// the last character of the names looked for; every other name is passed
// over.
void handle_found_file(const std::string& name, const FoundFileUse& use)
{
    path_buf = dir_prefix + name;
    const char letter = second_to_last(name);
    if (kind_with_letter(letter)) {
        if (use.config_file)
            use.config_file(name);
    } else if (letter == 'X' && name.back() == last_of_names(true, use.names)) {
        if (use.executable)
            use.executable(name);
    }
}

namespace {

// Only a converted file loses a second name under the temporary name: what
// a sweep cut between its link and its unlink leaves. Any other file there
// is the user's, which the sweep leaves as it is.
bool not_a_conversion(std::string_view temporary)
{
    const Foreseen seen = foresee_reading(std::string(temporary));
    return seen.status != CS_ALREADY_23;
}

} // namespace

bool promote_temp_files()
{
    dos::Search search;
    std::string name;
    if (dos::find_first(dir_prefix + "*.K?9", search, name)) {
        do {
            const std::string old_name = dir_prefix + name;
            path_buf = with_last(old_name, 'F');
            if (earlier_temporaries.count(old_name) != 0 && dos::exists(with_last(old_name, '1')) &&
                !dos::exists(path_buf)) {
                finish_earlier_temporary(old_name, path_buf);
                continue;
            }
            if (!dos::rename_file(old_name, path_buf, not_a_conversion)) {
                note_failure(CS_RENAME_FAILED, "cannot give the final name");
                report_outcome(path_buf);
            }
        } while (dos::find_next(search, name));
    }
    // The last change of the run: what the closing lines announce is on
    // disk before they are printed, and no other run waits for the key.
    if (dos::finish_changes())
        return true;
    code_reported = true;
    return false;
}

} // namespace kcfgup
