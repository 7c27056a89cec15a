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

void not_restored(const std::string& name, const std::string& backup, std::string_view what)
{
    ++left_alone;
    code_reported = true;
    print_named_line(name, "not restored from " + backup);
    dos::warn(failure_text(what));
}

void say_restored(const std::string& name, const std::string& backup)
{
    ++restored;
    print_named_line(name, (dry ? "would be restored from " : "restored from ") + backup);
}

// The plan's line for a move the host would refuse, asked without trying:
// the restore says "not restored from" there.
bool foreseen_refusal(const std::string& name, const std::string& backup, const std::string& what)
{
    ++left_alone;
    code_reported = true;
    const dos::Failure& failure = dos::last_failure();
    print_named_line(name, "would not be restored from " + backup + ": " + what + ": " +
                               (failure.subject.empty() ? "" : failure.subject + ": ") + failure.reason);
    return false;
}

// The backup gives up its name; over a conversion, that one goes too.
bool foresee_move(const std::string& backup, const std::string& original, bool over_conversion)
{
    const dos::Permission permission = over_conversion
                                           ? dos::may_set_aside(backup, original).permission
                                           : dos::may_change_name(backup, dos::NameChange::give_up);
    return permission != dos::Permission::no || foreseen_refusal(original, backup, "cannot rename to " + original);
}

// A temporary of the backup's conversion, which a cut-off run left, is no
// one's work but kcfgup's and goes; any other file there stays.
bool discard_temporary(const std::string& temporary, const std::optional<std::vector<std::uint8_t>>& converted)
{
    if (!dos::exists(temporary))
        return true;
    if (!converted || !file_holds(temporary, *converted)) {
        dos::warn(temporary + ": left as it is: not the conversion of " + with_last(temporary, '1'));
        return true;
    }
    if (dry) {
        if (dos::may_change_name(temporary, dos::NameChange::give_up) == dos::Permission::no)
            return foreseen_refusal(with_last(temporary, 'F'), with_last(temporary, '1'),
                                    "cannot delete the temporary " + temporary);
        print_named_line(temporary, "would be discarded");
        return true;
    }
    if (dos::delete_file(temporary)) {
        print_named_line(temporary, "discarded");
        return true;
    }
    not_restored(with_last(temporary, 'F'), with_last(temporary, '1'), "cannot delete the temporary");
    return false;
}

void restore_config_file(const std::string& backup)
{
    const std::string original = with_last(backup, 'F');
    const std::optional<std::vector<std::uint8_t>> converted = conversion_of(backup);
    const bool taken = dos::exists(original);
    if (taken && !converted)
        return leave_alone(original, backup + " does not convert, so this file is not its conversion");
    if (taken && !file_holds(original, *converted))
        return leave_alone(original, "changed since it was converted");
    if (!discard_temporary(with_last(backup, '9'), converted))
        return;
    if (dry) {
        if (foresee_move(backup, original, taken))
            say_restored(original, backup);
        return;
    }
    // Over the conversion the move replaces, as a set-aside replaces an
    // earlier backup: in one rename, or parked first where that is safer.
    const bool moved = taken ? dos::set_aside(backup, original) == dos::SetAside::done
                             : dos::rename_file(backup, original);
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

void restore_pattern(const std::string& pattern)
{
    const bool executables = second_to_last(pattern) == 'X';
    dos::Search search;
    std::string name;
    if (!dos::find_first(with_last(pattern, executables ? 'K' : '1'), search, name))
        return;
    found_any = true;
    do {
        const std::string backup = dir_prefix + name;
        if (executables && name.back() == 'K')
            restore_executable(backup);
        else if (!executables && (second_to_last(name) == 'E' || second_to_last(name) == 'V'))
            restore_config_file(backup);
    } while (dos::find_next(search, name));
}

std::string files(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

} // namespace

int run_restore(const CommandPlan& plan, bool dry_run)
{
    dry = dry_run;
    dir_prefix = plan.dir_prefix;
    for (const std::string& pattern : plan.patterns)
        restore_pattern(pattern);
    if (!found_any && !dir_prefix.empty() && !dos::is_directory(dir_prefix))
        print_usage_and_exit("File not found.", dir_prefix + ": no such directory");
    if (!dry && !dos::finish_changes())
        code_reported = true;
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
