// The dry run: the run's searches and reads, and for each file the outcome
// that can be known without a change. What only trying can tell (a file
// server's verdict, a disk that fills) is said as "would try".
#include "program_state.h"
#include "run_control.h"

#include "convert_config.h"
#include "dos_services.h"

#include <algorithm>
#include <map>
#include <set>

namespace kcfgup {

namespace {

// Names whose presence the run would change, as they would stand after it.
std::map<std::string, bool> after_run;
// Temporaries that stood before the run, as the sweep would still meet them.
std::set<std::string> earlier_temporaries;
bool code_foreseen = false;
// The plan's closing count.
struct PlanCounts {
    int converted = 0;
    int set_aside = 0;
    int left_alone = 0;
    int failing = 0;
};
PlanCounts planned;

// The run's batches as the plan sees them: what a batch sets aside is gone
// for a link that a later batch reads.
struct PlannedBatch {
    std::vector<std::string> set_aside; // host paths, as the run names them
    std::size_t files = 0;
    std::size_t size = 1;
};
PlannedBatch batch;

void end_planned_batch()
{
    set_aside_so_far.insert(set_aside_so_far.end(), batch.set_aside.begin(), batch.set_aside.end());
    batch.set_aside.clear();
    batch.files = 0;
}

void begin_planned_batches(bool) { batch.size = std::max<std::size_t>(1, dos::files_open_at_once()); }

void plan_set_aside(const std::string& path)
{
    batch.set_aside.push_back(dos::host_path_of(path));
}

bool would_exist(const std::string& path)
{
    const auto found = after_run.find(path);
    return found != after_run.end() ? found->second : dos::exists(path);
}


void plan_code(const std::string& name, std::string_view said, std::int16_t code, std::string_view reason)
{
    code_foreseen = true;
    ++planned.failing;
    print_named_line(name,
                     std::string(said) + "would fail with Code " + std::to_string(code) + ": " + std::string(reason));
}

std::string last_reason()
{
    const dos::Failure& failure = dos::last_failure();
    return failure.subject.empty() ? failure.reason : failure.subject + ": " + failure.reason;
}

// The kinds say "PATH: not converted: WHY"; the plan line has its name.
std::string why_not_converted(const std::string& reason)
{
    constexpr std::string_view marker = ": not converted: ";
    const std::size_t at = reason.find(marker);
    return at == std::string::npos ? reason : reason.substr(at + marker.size());
}

std::string revision_said(const std::string& revision)
{
    if (revision.empty())
        return {};
    for (std::string_view known : {"1.00", "2.20", "2.21", "2.30"})
        if (revision == known)
            return "revision " + revision + ": ";
    std::string shown = revision;
    dos::mask_control_bytes(shown);
    return "revision \"" + shown + "\": ";
}

std::string backup_said(dos::BackupName backup, const std::string& name)
{
    // The set-aside takes the earlier backup's name as the disk spells it.
    if (backup == dos::BackupName::taken) {
        const std::string earlier = dos::as_found(name);
        return earlier + " (replacing the earlier " + earlier + ", which --restore cannot bring back)";
    }
    return name;
}

void foresee_older_file(const std::string& path, const std::string& said)
{
    const std::string backup = with_last(path, '1');
    const dos::Permission permission = dos::may_change_name(path, dos::NameChange::give_up);
    if (permission == dos::Permission::no)
        return plan_code(path, said, CS_RENAME_FAILED, "cannot set aside as " + backup + ": " + last_reason());
    if (would_exist(backup))
        return plan_code(path, said, CS_RENAME_FAILED,
                         backup + " is taken, and a file older than 2.20 replaces no earlier backup");
    plan_set_aside(path);
    after_run[path] = false;
    after_run[backup] = true;
    ++planned.set_aside;
    if (permission == dos::Permission::unknown)
        return print_named_line(path, said + "would try to set it aside as " + backup + ": " + last_reason());
    print_named_line(path, said + "would be set aside as " + backup);
}

void foresee_conversion(const std::string& path, const std::string& said)
{
    // What stands under the temporary name and is not ours stays, and the
    // sweep meets it as it is.
    if (const std::string why = foresee_temporary(path); !why.empty())
        return plan_code(path, said, CS_OPEN_FAILED, why);
    const std::string backup = with_last(path, '1');
    const dos::Permission permission = dos::may_change(path);
    if (permission == dos::Permission::no)
        return plan_code(path, said, CS_OPEN_FAILED, "cannot create the new file: " + last_reason());
    const dos::BackupName taken = dos::foresee_set_aside(path, backup);
    if (taken == dos::BackupName::stuck)
        return plan_code(path, said, CS_DELETE_FAILED, "cannot delete the earlier backup: " + last_reason());
    switch (dos::may_set_aside(path, backup).refused) {
    case dos::SetAside::done:
    case dos::SetAside::replaced: break;
    case dos::SetAside::backup_stuck:
        return plan_code(path, said, CS_DELETE_FAILED, "cannot delete the earlier backup: " + last_reason());
    case dos::SetAside::file_stuck:
    case dos::SetAside::changed: // only a move gives these
    case dos::SetAside::changed_aside:
        return plan_code(path, said, CS_RENAME_FAILED, "cannot set aside as " + backup + ": " + last_reason());
    }
    plan_set_aside(path);
    if (!dos::new_file_may_wait(path))
        end_planned_batch();
    earlier_temporaries.erase(with_last(path, '9'));
    after_run[backup] = true;
    ++planned.converted;
    const std::string becomes = "the original would become " + backup_said(taken, backup);
    if (permission == dos::Permission::unknown)
        return print_named_line(path, said + "would try to convert it; " + becomes + ": " + last_reason());
    print_named_line(path, said + "would be converted; " + becomes);
}

void foresee_config_file(const std::string& path)
{
    if (std::string why = why_link_finds_nothing(path); !why.empty())
        return plan_code(path, "", CS_OPEN_FAILED, why);
    const Foreseen seen = foresee_reading(path);
    const std::string said = revision_said(seen.revision);
    switch (seen.status) {
    case CS_CONVERTED: return foresee_conversion(path, said);
    case CS_PRE_22: return foresee_older_file(path, said);
    case CS_ALREADY_23:
        ++planned.left_alone;
        return print_named_line(path, said + "already converted, would be left alone");
    default: return plan_code(path, said, seen.status, why_not_converted(seen.reason));
    }
}

void foresee_executable(const std::string& path)
{
    const std::string backup = with_last(path, 'K');
    const dos::BackupName taken = dos::foresee_set_aside(path, backup);
    const dos::SetAside refused =
        taken == dos::BackupName::stuck ? dos::SetAside::backup_stuck : dos::may_set_aside(path, backup).refused;
    if (refused == dos::SetAside::backup_stuck) {
        // The run says so twice: the backup that stays, the file that stays.
        code_foreseen = true;
        ++planned.failing;
        return print_named_line(path, "would fail with Code 6 and Code 5: cannot delete the earlier backup: " +
                                   last_reason() + "; " + path + " would stay where it is");
    }
    if (refused == dos::SetAside::file_stuck)
        return plan_code(path, "", CS_RENAME_FAILED, "cannot set aside as " + backup + ": " + last_reason());
    after_run[path] = false;
    after_run[backup] = true;
    ++planned.set_aside;
    print_named_line(path, "would be set aside as " + backup_said(taken, backup));
}

// A temporary that stood before the run and that no conversion replaces,
// as the sweep would take it.
void foresee_sweep_of(const std::string& temporary)
{
    const std::string final_name = with_last(temporary, 'F');
    const std::string backup = with_last(temporary, '1');
    const auto renamed = [&] {
        if (dos::may_change_name(temporary, dos::NameChange::give_up) == dos::Permission::no)
            return plan_code(final_name, "", CS_RENAME_FAILED, temporary + " cannot take the name: " + last_reason());
        print_named_line(temporary, "would be renamed to " + final_name);
    };
    if (would_exist(backup) && !would_exist(final_name)) {
        const auto converted = conversion_for_temporary(temporary, backup);
        if (!converted)
            return plan_code(final_name, "", CS_RENAME_FAILED,
                             temporary + " would be left as it is: not the conversion of its backup, which does "
                                         "not convert");
        if (file_holds(temporary, *converted))
            return renamed();
        if (dos::may_change_name(temporary, dos::NameChange::replace) == dos::Permission::no)
            return plan_code(final_name, "", CS_OPEN_FAILED,
                             temporary + " is not the conversion of " + backup + " and cannot be made again: " +
                                 last_reason());
        ++planned.converted;
        return print_named_line(temporary, "not the conversion of " + backup + ": would be made again from it and "
                                    "renamed to " + final_name);
    }
    if (would_exist(final_name)) {
        // A converted file under both names, as a sweep cut between its
        // link and its unlink leaves it: the name goes without a line.
        if (dos::exists(final_name) && dos::second_name_of(temporary, final_name) &&
            foresee_reading(temporary).status == CS_ALREADY_23) {
            if (dos::may_change_name(temporary, dos::NameChange::give_up) == dos::Permission::no)
                return plan_code(final_name, "", CS_RENAME_FAILED,
                                 temporary + " cannot take the name: " + last_reason());
            return;
        }
        return plan_code(final_name, "", CS_RENAME_FAILED,
                         temporary + " cannot take the name: " + final_name + " exists");
    }
    renamed();
}

void foresee_found_config(const std::string& name)
{
    foresee_config_file(dir_prefix + name);
    if (++batch.files >= batch.size)
        end_planned_batch();
}

void foresee_found_executable(const std::string& name)
{
    end_planned_batch();
    foresee_executable(dir_prefix + name);
}

constexpr FoundFileUse foreseeing{.config_file = foresee_found_config,
                                  .executable = foresee_found_executable,
                                  .search_found = begin_planned_batches,
                                  .search_done = end_planned_batch};

void end_if_stopped()
{
    if (const std::string stop = dos::stop_asked(); !stop.empty())
        end_stopped_plan(stop);
}

} // namespace

// Only the plan stops: a dry run has nothing to finish.
void end_stopped_plan(std::string_view stop)
{
    dos::warn(folder_shown() + ": dry run stopped by " + std::string(stop) +
              " before its plan was complete; it changed nothing");
    dos::end_by_stop();
}

int run_dry(const CommandPlan& plan)
{
    dir_prefix = plan.dir_prefix;
    earlier_temporaries = note_earlier_temporaries();
    // Nothing to finish, but the stop is told.
    dos::hold_stops();
    for (const std::string& pattern : plan.patterns)
        handle_pattern(pattern, plan.not_found_hint, foreseeing);
    say_folder_taken(plan);
    for (const std::string& temporary : earlier_temporaries) {
        end_if_stopped();
        foresee_sweep_of(temporary);
    }
    end_if_stopped();
    std::string count = "\n";
    count.append(files(planned.converted)).append(" would be converted, ");
    count.append(std::to_string(planned.set_aside)).append(" set aside, ");
    count.append(std::to_string(planned.left_alone)).append(" left alone, ");
    dos::print(count.append(std::to_string(planned.failing)).append(" would fail with a Code.\n"));
    return code_foreseen ? exit_codes_reported : exit_clean;
}

} // namespace kcfgup
