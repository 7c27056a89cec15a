// Restore: each backup goes back to its original name. A name is only ever
// taken over from a file that is provably what kcfgup made of the backup,
// since the conversion depends on the original's bytes alone; anything
// else under the original's name is left alone. A temporary goes first and
// the backup's move comes last, so a cut leaves the backup for a rerun.
#include "program_state.h"
#include "run_control.h"

#include "convert_config.h"
#include "dos_services.h"

namespace kcfgup {

namespace {

bool dry = false;
int restored = 0;
int left_alone = 0;
bool found_any = false;


void leave_alone(const std::string& name, std::string_view why)
{
    ++left_alone;
    code_reported = true;
    print_named_line(name, std::string(dry ? "would be left alone: " : "left alone: ") + std::string(why));
}

void not_restored_because(const std::string& name, const std::string& backup, const std::string& reason)
{
    ++left_alone;
    code_reported = true;
    print_named_line(name, (dry ? "would not be restored from " : "not restored from ") + backup);
    dos::warn(reason);
}

void not_restored(const std::string& name, const std::string& backup, std::string_view what)
{
    not_restored_because(name, backup, failure_text(what));
}

void say_restored(const std::string& name, const std::string& backup)
{
    ++restored;
    print_named_line(name, (dry ? "would be restored from " : "restored from ") + backup);
}

// The backup gives up its name; over a conversion, that one goes too. The
// plan asks the host without trying and says what the restore would say.
bool foresee_move(const std::string& backup, const std::string& original, bool over_conversion)
{
    const dos::Permission permission = over_conversion
                                           ? dos::may_set_aside(backup, original).permission
                                           : dos::may_change_name(backup, dos::NameChange::give_up);
    if (permission != dos::Permission::no)
        return true;
    not_restored(original, backup, "cannot rename to");
    return false;
}

// What converting a file gives, or, where it could not be read, why.
struct Conversion {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string unreadable;
};

Conversion conversion_of_file(const std::string& path)
{
    Conversion conversion;
    conversion.bytes = conversion_of(path, conversion.unreadable);
    return conversion;
}

enum class Discarded { nothing_there, left, gone, stuck };

// A temporary of the conversion of `from`, which a cut-off run left, is no
// one's work but kcfgup's and goes; any other file there stays. For
// `stuck`, last_failure() says why; in a plan, where the host would refuse.
Discarded discard_temporary(const std::string& temporary, const std::string& from, const Conversion& converted)
{
    const dos::EntryUnder entry = dos::entry_under(temporary);
    if (entry.kind == dos::EntryKind::none)
        return Discarded::nothing_there;
    // kcfgup writes regular files only: a link there is someone's, wherever
    // it leads.
    if (entry.kind != dos::EntryKind::file) {
        const std::string why = entry.kind == dos::EntryKind::link    ? "a symbolic link, which kcfgup never makes"
                                : entry.kind == dos::EntryKind::twins ? dos::last_failure().reason
                                                                      : "not a regular file";
        dos::warn(temporary + ": left as it is: " + why);
        return Discarded::left;
    }
    std::string unreadable = converted.unreadable;
    if (!converted.bytes || !file_holds(temporary, *converted.bytes, unreadable)) {
        dos::warn(temporary + ": left as it is: " + (unreadable.empty() ? "not the conversion of " + from : unreadable));
        return Discarded::left;
    }
    if (dry) {
        if (dos::may_change_name(temporary, dos::NameChange::give_up) == dos::Permission::no)
            return Discarded::stuck;
        print_named_line(temporary, "would be discarded");
        return Discarded::gone;
    }
    if (!dos::delete_file(temporary))
        return Discarded::stuck;
    print_named_line(temporary, "discarded");
    return Discarded::gone;
}

// A temporary beside the file it was made from, where no backup stands: a
// run cut off after naming its new file and before setting the original
// aside. The original is as it was before that run, and only the
// temporary is to go; the closing line counts no file restored for it.
void discard_beside_original(const std::string& temporary)
{
    const std::string original = with_last(temporary, 'F');
    const Discarded done = discard_temporary(temporary, original, conversion_of_file(original));
    if (done == Discarded::nothing_there || done == Discarded::left)
        return;
    found_any = true;
    if (done == Discarded::gone)
        return;
    ++left_alone;
    code_reported = true;
    print_named_line(temporary, dry ? "would not be discarded" : "not discarded");
    dos::warn(failure_text("cannot delete"));
}

void discard_found_temporary(const std::string& name)
{
    const std::string temporary = dir_prefix + name;
    if (!dos::exists(with_last(temporary, '1')) && dos::exists(with_last(temporary, 'F')))
        discard_beside_original(temporary);
}

void restore_config_file(const std::string& backup)
{
    const std::string original = with_last(backup, 'F');
    const Conversion converted = conversion_of_file(backup);
    const bool taken = dos::exists(original);
    if (taken && !converted.unreadable.empty())
        return not_restored_because(original, backup, converted.unreadable);
    if (taken && !converted.bytes)
        return leave_alone(original, backup + " does not convert, so this file is not its conversion");
    std::string unreadable;
    if (taken && !file_holds(original, *converted.bytes, unreadable)) {
        if (!unreadable.empty())
            return not_restored_because(original, backup, unreadable);
        return leave_alone(original, "changed since it was converted");
    }
    if (discard_temporary(with_last(backup, '9'), backup, converted) == Discarded::stuck)
        return not_restored(original, backup, "cannot delete the temporary");
    if (dry) {
        if (foresee_move(backup, original, taken))
            say_restored(original, backup);
        return;
    }
    // Over the conversion the move replaces, as a set-aside replaces an
    // earlier backup: in one rename, or parked first where that is safer.
    const auto set_aside_over = [&] {
        const dos::SetAside outcome = dos::set_aside(backup, original);
        return outcome == dos::SetAside::done || outcome == dos::SetAside::replaced;
    };
    const bool moved = taken ? set_aside_over() : dos::rename_file(backup, original);
    if (!moved)
        return not_restored(original, backup, "cannot rename to");
    say_restored(original, backup);
}

void restore_executable(const std::string& backup)
{
    const std::string original = with_last(backup, 'E');
    if (dos::exists(original))
        return leave_alone(original, "a file of that name is there; " + backup + " stays as it is");
    if (dry) {
        if (foresee_move(backup, original, false))
            say_restored(original, backup);
        return;
    }
    if (!dos::rename_file(backup, original))
        return not_restored(original, backup, "cannot rename to");
    say_restored(original, backup);
}

void restore_found_config(const std::string& name) { restore_config_file(dir_prefix + name); }
void restore_found_executable(const std::string& name) { restore_executable(dir_prefix + name); }
void note_backups_found(bool) { found_any = true; }

// First the temporaries that no backup stands beside, then the backups.
constexpr FoundFileUse discarding{.names = NameOf::temporary, .config_file = discard_found_temporary};
constexpr FoundFileUse restoring{.names = NameOf::backup,
                                 .config_file = restore_found_config,
                                 .executable = restore_found_executable,
                                 .search_found = note_backups_found};

} // namespace

int run_restore(const CommandPlan& plan, bool dry_run)
{
    dry = dry_run;
    dir_prefix = plan.dir_prefix;
    if (dry)
        dos::hold_stops(); // nothing to finish, but the stop is told
    std::size_t left = 0;
    for (const std::string& pattern : plan.patterns) {
        handle_pattern(pattern, plan.not_found_hint, discarding);
        left += handle_pattern(pattern, plan.not_found_hint, restoring).left;
    }
    // A name that is no directory and matches no file is a typing error,
    // not a place with nothing to undo: it ends as the run's search does.
    const bool folder = plan.whole_directory && (dir_prefix.empty() || dos::is_directory(dir_prefix));
    if (!found_any && !folder) {
        dos::Search search;
        std::string name;
        if (!dos::find_first(plan.patterns.front(), search, name))
            end_not_found(plan.not_found_hint);
    }
    const bool on_disk = dry || dos::finish_changes();
    if (!on_disk)
        code_reported = true;
    if (const std::string stop = dos::let_stops_through(); !stop.empty()) {
        if (dry)
            end_stopped_plan(stop);
        dos::warn(folder_shown() + ": restore stopped by " + stop + ": " + files(restored) + " restored, " +
                  std::to_string(left_alone) + " left alone" + (on_disk ? ", all on disk; " : "; ") +
                  with_thousands(left) + " backups not taken in hand; run " + command_again(" --restore", plan) +
                  " again to go on");
        dos::end_by_stop();
    }
    if (!found_any) {
        dos::print("No backup found: nothing to restore.\n");
    } else {
        std::string closing = "\n";
        closing.append(files(restored)).append(dry ? " would be restored, " : " restored, ");
        dos::print(closing.append(std::to_string(left_alone)).append(" left alone.\n"));
    }
    return code_reported ? exit_codes_reported : 0;
}

} // namespace kcfgup
