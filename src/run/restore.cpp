// Restore: each backup goes back to its original name. A name is only ever
// taken over from a file that is provably what kcfgup made of the backup,
// since the conversion depends on the original's bytes alone; anything
// else under the original's name is left alone. A temporary goes first and
// the backup's move comes last, so a cut leaves the backup for a rerun.
#include "program_state.h"
#include "run_control.h"

#include "convert_config.h"
#include "dos_services.h"

#include <algorithm>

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

// Over a conversion, the conversion is parked first; then the backup
// gives up its name for the free one. Each refusal names the file and the
// name it was to take, as the restore's would. The plan asks the host
// without trying and says what the restore would say.
bool foresee_move(const std::string& backup, const std::string& original, bool over_conversion)
{
    if ((!over_conversion || dos::may_park(original) != dos::Permission::no) &&
        dos::may_set_aside(backup, original).permission != dos::Permission::no)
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

} // namespace

std::string read_for(const std::string& name)
{
    std::string source = name;
    std::vector<std::string> passed{name};
    for (;;) {
        const std::string beside = dos::link_beside(source);
        if (beside.size() < 4 || beside.back() != 'F' ||
            beside.compare(beside.size() - 4, 3, name, name.size() - 4, 3) != 0)
            return source;
        const std::string its_backup = with_last(beside, '1');
        if (!dos::exists(its_backup) || std::ranges::find(passed, its_backup) != passed.end())
            return source;
        passed.push_back(its_backup);
        source = its_backup;
    }
}

namespace {

// What kcfgup makes of `source` as `holder` holds it: read through, or,
// for a link to a file set aside beside it, of that file's backup. Either
// stays on disk through the restore, so a holder that matches is ours.
Conversion conversion_held_by(const std::string& holder, const std::string& source)
{
    Conversion through = conversion_of_file(source);
    const std::string set_aside = read_for(source);
    if (set_aside == source || (through.bytes && file_holds(holder, *through.bytes)))
        return through;
    return conversion_of_file(set_aside);
}

enum class Discarded { nothing_there, left, gone, stuck };

// Why the last temporary was not discarded, with the file it was.
std::string not_discarded_because;

std::string host_of(const std::string& path) { return dos::host_path_of(path); }

// A temporary that kcfgup made is discarded only once it is parked, out
// of every other program's sight, and compared where it lies: what another
// program put there after the first look goes back under the name.
Discarded park_and_delete(const std::string& temporary, const std::string& from, const Conversion& converted)
{
    const std::string parked = dos::park_file(temporary);
    if (parked.empty()) {
        not_discarded_because = failure_text("cannot rename to");
        return Discarded::stuck;
    }
    if (!file_holds(parked, *converted.bytes)) {
        if (!dos::unpark_file(parked, temporary)) {
            dos::warn(failure_text("cannot rename to") + "; another program's file, put there after kcfgup looked, "
                                                         "stays under this name");
            ++left_alone;
            code_reported = true;
            return Discarded::left;
        }
        dos::warn(host_of(temporary) + ": left as it is: not the conversion of " + from);
        return Discarded::left;
    }
    const dos::ParkedRemoval removal = dos::remove_parked(parked, *converted.bytes);
    if (removal == dos::ParkedRemoval::removed)
        return Discarded::gone;
    if (removal == dos::ParkedRemoval::changed) {
        if (dos::unpark_file(parked, temporary)) {
            dos::warn(host_of(temporary) + ": left as it is: another program wrote to it while kcfgup discarded it");
            return Discarded::left;
        }
        dos::warn(failure_text("cannot rename to") + "; another program wrote to it while kcfgup discarded it, and "
                                                     "it stays under this name");
        ++left_alone;
        code_reported = true;
        return Discarded::left;
    }
    not_discarded_because = host_of(temporary) + ": cannot delete: " + dos::last_failure().reason;
    if (!dos::unpark_file(parked, temporary))
        not_discarded_because.append("; it stays as ").append(host_of(parked)).append(": ").append(
            failure_text("cannot rename to"));
    return Discarded::stuck;
}

// A temporary of the conversion of `from`, which a cut-off run left, is no
// one's work but kcfgup's and goes; any other file there stays. For
// `stuck`, not_discarded_because says why; in a plan, where the host
// would refuse.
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
        if (dos::may_park(temporary) == dos::Permission::no) {
            not_discarded_because = failure_text("cannot rename to");
            return Discarded::stuck;
        }
        print_named_line(temporary, "would be discarded");
        return Discarded::gone;
    }
    const Discarded done = park_and_delete(temporary, from, converted);
    if (done == Discarded::gone)
        print_named_line(temporary, "discarded");
    return done;
}

// A temporary beside the file it was made from, where no backup stands: a
// run cut off after naming its new file and before setting the original
// aside. The original is as it was before that run, and only the
// temporary is to go; the closing line counts no file restored for it.
void discard_beside_original(const std::string& temporary)
{
    const std::string original = with_last(temporary, 'F');
    const Discarded done = discard_temporary(temporary, original, conversion_held_by(temporary, original));
    if (done == Discarded::nothing_there || done == Discarded::left)
        return;
    found_any = true;
    if (done == Discarded::gone)
        return;
    ++left_alone;
    code_reported = true;
    print_named_line(temporary, dry ? "would not be discarded" : "not discarded");
    dos::warn(not_discarded_because);
}

void discard_found_temporary(const std::string& name)
{
    const std::string temporary = dir_prefix + name;
    if (!dos::exists(with_last(temporary, '1')) && dos::exists(with_last(temporary, 'F')))
        discard_beside_original(temporary);
}

// Earlier backups that a run parked, where a cut left the original under
// both its found name and its backup name, by the backup name.
std::vector<dos::ParkedFile> earlier_parked;

// What a cut-off restore parked, where its name is taken again: it goes
// only where it holds what kcfgup makes of the file now under the found
// or the backup name, which a restore may always make again.
void finish_parked_by_restore(const dos::ParkedFile& parked)
{
    for (const char last : {'F', '1'}) {
        const std::string source = with_last(parked.parked_from, last);
        if (!dos::exists(source))
            continue;
        if (const auto converted = conversion_held_by(parked.path, source).bytes;
            converted && file_holds(parked.path, *converted)) {
            const std::string parked_host = host_of(parked.path);
            const dos::ParkedRemoval removal = dos::remove_parked(parked.path, *converted);
            if (removal == dos::ParkedRemoval::removed)
                dos::warn(parked_host + ": removed a file parked by a restore that did not finish: the "
                                        "conversion of " +
                          host_of(source));
            else if (removal == dos::ParkedRemoval::failed)
                dos::warn(failure_text("cannot delete") + "; a conversion, which a later restore removes");
            if (removal != dos::ParkedRemoval::changed)
                return;
            break;
        }
    }
    found_any = true;
    ++left_alone;
    code_reported = true;
    dos::warn(host_of(parked.path) + ": left as it is: parked by a restore that did not finish, from " +
              dos::host_leaf(host_of(parked.parked_from)) + ", which another file holds now");
}

void take_up_parked_files()
{
    for (dos::ParkedFile& parked : dos::parks_left(dir_prefix)) {
        if (const char last = parked.parked_from.back(); last == '1' || last == 'K')
            earlier_parked.push_back(std::move(parked));
        else
            finish_parked_by_restore(parked);
    }
}

// A backup and its original's name as two names of one file: a
// link-then-unlink rename cut between its two calls, by a run setting the
// original aside or by a restore putting it back. The file is the
// original either way: its backup name goes, the temporary made from it
// goes, and the earlier backup that the run had parked comes back.
void restore_two_names(const std::string& backup, const std::string& original)
{
    const bool executable = second_to_last(backup) == 'X';
    if (!executable && discard_temporary(with_last(backup, '9'), original, conversion_of_file(original)) ==
                           Discarded::stuck)
        return not_restored_because(original, backup, not_discarded_because);
    if (dry) {
        if (dos::may_change_name(backup, dos::NameChange::give_up) != dos::Permission::no)
            return say_restored(original, backup);
        return not_restored(original, backup, "cannot delete");
    }
    if (!dos::rename_file(backup, original))
        return not_restored(original, backup, "cannot rename to");
    for (const dos::ParkedFile& parked : earlier_parked)
        if (parked.parked_from == backup && !dos::unpark_file(parked.path, backup))
            dos::warn(failure_text("cannot rename to") +
                      "; an earlier backup parked by a run that did not finish, which stays under this name");
    say_restored(original, backup);
}

// Over the conversion: it is parked first and compared where it lies, so
// that a change another program made after the first look is never
// replaced; only then does the backup take the name, which is free.
void restore_over_conversion(const std::string& backup, const std::string& original, const Conversion& converted)
{
    const std::string parked = dos::park_file(original);
    if (parked.empty())
        return not_restored(original, backup, "cannot rename to");
    std::string unreadable;
    if (!file_holds(parked, *converted.bytes, unreadable)) {
        if (!dos::unpark_file(parked, original)) {
            ++left_alone;
            code_reported = true;
            std::string line = "left alone: changed since it was converted, and kept as ";
            line.append(dos::host_leaf(host_of(parked))).append(", as another file took ");
            print_named_line(original, line.append(dos::host_leaf(host_of(original))).append(" meanwhile"));
            dos::warn(failure_text("cannot rename to"));
            return;
        }
        if (!unreadable.empty())
            return not_restored_because(original, backup, unreadable);
        return leave_alone(original, "changed since it was converted");
    }
    if (!dos::rename_file(backup, original)) {
        std::string why = failure_text("cannot rename to");
        if (!dos::unpark_file(parked, original))
            why.append("; its conversion stays as ").append(host_of(parked));
        return not_restored_because(original, backup, why);
    }
    const dos::ParkedRemoval removal = dos::remove_parked(parked, *converted.bytes);
    if (removal == dos::ParkedRemoval::changed) {
        ++left_alone;
        code_reported = true;
        dos::warn(host_of(parked) + ": left as it is: another program wrote to it after kcfgup compared it, while "
                                    "it was parked from " +
                  host_of(original));
    } else if (removal == dos::ParkedRemoval::failed) {
        dos::warn(failure_text("cannot delete") + "; a conversion of " + host_of(backup) +
                  ", which a later restore removes");
    }
    say_restored(original, backup);
}

// A file that converts is none of kcfgup's conversions: its revision
// shows it; empty where the file does not convert.
std::string revision_still_converting(const std::string& path)
{
    if (!conversion_of(path))
        return {};
    return foresee_reading(path).revision;
}

void restore_config_file(const std::string& backup)
{
    const std::string original = with_last(backup, 'F');
    if (dos::foresee_set_aside(backup, original) == dos::BackupName::same_file)
        return restore_two_names(backup, original);
    const bool taken = dos::exists(original);
    const Conversion converted = conversion_held_by(taken ? original : with_last(backup, '9'), backup);
    if (taken && !converted.unreadable.empty())
        return not_restored_because(original, backup, converted.unreadable);
    std::string unreadable;
    if (taken && (!converted.bytes || !file_holds(original, *converted.bytes, unreadable))) {
        if (!unreadable.empty())
            return not_restored_because(original, backup, unreadable);
        // An original that a run cut off had not yet set aside, beside an
        // earlier backup: its temporary goes, the rest stays.
        if (const std::string revision = revision_still_converting(original); !revision.empty()) {
            if (discard_temporary(with_last(backup, '9'), original, conversion_of_file(original)) ==
                Discarded::stuck)
                dos::warn(not_discarded_because);
            return leave_alone(original,
                               "not a converted file (revision " + revision + "); " + backup + " stays as it is");
        }
        if (!converted.bytes)
            return leave_alone(original, backup + " does not convert, so this file is not its conversion");
        return leave_alone(original, "changed since it was converted");
    }
    if (discard_temporary(with_last(backup, '9'), backup, converted) == Discarded::stuck)
        return not_restored_because(original, backup, not_discarded_because);
    if (dry) {
        if (foresee_move(backup, original, taken))
            say_restored(original, backup);
        return;
    }
    if (taken)
        return restore_over_conversion(backup, original, converted);
    if (!dos::rename_file(backup, original))
        return not_restored(original, backup, "cannot rename to");
    say_restored(original, backup);
}

void restore_executable(const std::string& backup)
{
    const std::string original = with_last(backup, 'E');
    // Two names of one file, which a cut link-then-unlink rename left:
    // the backup name goes.
    if (dos::foresee_set_aside(backup, original) == dos::BackupName::same_file)
        return restore_two_names(backup, original);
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
    if (!dry)
        dos::hand_parks_to_caller();
    std::size_t left = 0;
    bool parks_taken_up = dry;
    for (const std::string& pattern : plan.patterns) {
        handle_pattern(pattern, plan.not_found_hint, discarding);
        // The first search took the directory's lock, under which the
        // clean-up left these.
        if (!parks_taken_up)
            take_up_parked_files();
        parks_taken_up = true;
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
    say_folder_taken(plan);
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
    return code_reported ? exit_codes_reported : exit_clean;
}

} // namespace kcfgup
