// The set-aside of a file to its backup name: onto the earlier backup where
// the file system's replacing rename survives a power cut, else past it,
// parked under a hidden name until the file has taken the backup name.
#include "renames.h"

#include "fault_seam.h"
#include "inside.h"

#include <cerrno>
#include <optional>
#include <string>

namespace kcfgup::dos {

namespace {

// Journalling file systems whose replacing rename is one step on the disk
// too: after a power cut the name holds the old file or the new, whole.
// Elsewhere (FAT, exFAT, FUSE, network mounts) a replacing rename may leave
// neither, so the earlier backup is parked first.
bool replaces_atomically(const std::string& host_dir)
{
    Refusals& facts = refusals_for(host_dir);
    if (!facts.atomic_replace)
        facts.atomic_replace = host::answer(host::Question::replace_survives_power_cut, host_dir);
    return *facts.atomic_replace;
}

SetAside changed_meanwhile(const Target& source)
{
    failed_because(source.host_path(),
                   "changed by another program while kcfgup held it; left as it is; run kcfgup again");
    return SetAside::changed;
}

SetAside left_under_backup(const Target& source, const std::string& backup_name, host::Error error)
{
    std::string reason = "changed by another program while kcfgup held it; it stays under ";
    reason.append(backup_name);
    if (error == EEXIST)
        reason.append(", as another file took ").append(source.host_name).append(" meanwhile");
    else
        reason.append(": cannot rename it back to ").append(source.host_name).append(": ").append(host::reason_of(error));
    failed_because(source.host_path(), reason.append("; run kcfgup again"));
    return SetAside::changed_aside;
}

// A file that is not the one read goes back under its own name, replacing
// nothing.
SetAside put_back(const Target& source, const std::string& dir, const std::string& name)
{
    FoldIndex& from_index = index_for(dir);
    FoldIndex& to_index = index_for(source.host_dir);
    if (const host::Error error =
            rename_unless_taken(dir, name, {source.host_dir, source.host_name, to_index, source.dos_name});
        error != 0)
        return left_under_backup(source, name, error);
    index_move(from_index, name, to_index, source.host_name);
    note_changed(dir);
    return changed_meanwhile(source);
}

// The link road found another file under the old name once it had linked
// the new one: the link names that file where it came before the link,
// and goes; else it names the file that was read, which stays there.
SetAside after_stale_link(const Target& source, const std::string& dir, const std::string& linked)
{
    if (one_file(host::identity_of(source.host_dir, source.host_name, false), host::identity_of(dir, linked, false)) &&
        host::remove_entry(dir, linked) == 0) {
        index_remove(index_for(dir), linked);
        return changed_meanwhile(source);
    }
    return left_under_backup(source, linked, EEXIST);
}

// The look after the move, at the entry now under the backup name, sees
// any rename over the file's own name since the read. Where a rename may
// set the modification time anew (file systems other than the journalling
// ones), a look before the move has seen it.
SetAside check_moved(const Target& source, const std::string& dir, const std::string& moved, const ReadAs* read,
                     bool looked, host::Error error)
{
    if (read == nullptr)
        return SetAside::done;
    if (error == not_as_read)
        return after_stale_link(source, dir, moved);
    if (looked || still_as_read(dir, moved, *read, replaces_atomically(dir)))
        return SetAside::done;
    return put_back(source, dir, moved);
}

// The look before the move, where the one after it cannot ask the time.
bool changed_before_move(const Target& source, const ReadAs* read)
{
    return read != nullptr && !replaces_atomically(source.host_dir) && !renames_by_link_in(source.host_dir) &&
           !still_as_read(source.host_dir, source.host_name, *read);
}

// Onto the earlier backup under its own spelling, so that no case twin of
// it can appear beside it.
SetAside replace_backup(const Target& source, const Target& backup)
{
    if (fault_now(Call::rename)) {
        failed(source.host_path(), EIO, backup.host_name);
        return SetAside::file_stuck;
    }
    bool backup_refused = false;
    if (const host::Error error = host::rename_replacing(source.host_dir, source.host_name, backup.host_dir,
                                                         backup.host_name, backup_refused);
        error != 0) {
        if (backup_refused) {
            failed(backup.host_path(), error);
            return SetAside::backup_stuck;
        }
        failed(source.host_path(), error, backup.host_name);
        return SetAside::file_stuck;
    }
    FoldIndex& source_index = index_for(source.host_dir);
    FoldIndex& backup_index = index_for(backup.host_dir);
    index_remove(backup_index, backup.host_name);
    index_move(source_index, source.host_name, backup_index, backup.host_name);
    note_changed(source.host_dir);
    if (source.host_dir != backup.host_dir)
        note_changed(backup.host_dir);
    return SetAside::done;
}

// The earlier backup goes to a hidden name of its own, the file takes the
// backup name under the earlier backup's spelling, and only then does the
// parked file go. A kill leaves the parked file for the next run, which
// puts it back or removes it by whether the backup name is taken.
SetAside park_backup(const Target& source, const Target& backup, const ReadAs* read)
{
    if (changed_before_move(source, read))
        return changed_meanwhile(source);
    FoldIndex& index = index_for(backup.host_dir);
    const std::string& dir = backup.host_dir;
    const std::string parked = park_name(backup.host_name, layer().host_name, longest_name_in(dir));
    const std::string parked_dos_name = upper_ascii(parked);
    const host::Shown shown = host::showing(dir, backup.host_name);
    if (const host::Error error = rename_unless_taken(dir, backup.host_name, {dir, parked, index, parked_dos_name});
        error != 0) {
        failed(backup.host_path(), error);
        return SetAside::backup_stuck;
    }
    host::hide(dir, parked, shown);
    index_rename(index, backup.host_name, parked);
    note_changed(dir);
    const Destination backup_name{dir, backup.host_name, index, backup.dos_name};
    const auto unpark = [&] {
        if (shown)
            host::unhide(dir, parked, shown);
        if (rename_unless_taken(dir, parked, backup_name, nullptr, nullptr, true) == 0)
            index_rename(index, parked, backup.host_name);
    };
    host::Error error = EIO;
    bool looked = false;
    if (!fault_now(Call::rename))
        error = rename_unless_taken(source.host_dir, source.host_name, backup_name, read, &looked);
    if (error != 0 && error != not_as_read) {
        unpark();
        failed(source.host_path(), error, backup.host_name);
        return SetAside::file_stuck;
    }
    if (error == 0) {
        index_move(index_for(source.host_dir), source.host_name, index, backup.host_name);
        note_changed(source.host_dir);
    } else {
        index_add(index, backup.host_name, EntryType::unknown);
    }
    const SetAside checked = check_moved(source, dir, backup.host_name, read, looked, error);
    if (checked == SetAside::changed)
        unpark();
    if (checked != SetAside::done)
        return checked;
    if (host::remove_entry(dir, parked) == 0)
        index_remove(index, parked);
    return SetAside::done;
}

// What set_aside finds before it changes anything.
struct SetAsidePlan {
    std::optional<Target> source;
    std::optional<Target> backup;
    BackupName name = BackupName::stuck;
    SetAside refusal = SetAside::backup_stuck; // where the name is stuck
    std::string earlier; // host name of the earlier backup: the backup name's, or where it is parked
    std::optional<host::EntryIdentity> source_now; // looked at where the backup name is taken
};

// An earlier backup that a killed run of this host parked, where the backup
// name is free: a run puts it back under the lock, then replaces it. Only
// a look finds it so; a run has put it back by then.
std::string parked_earlier(const Target& backup)
{
    if (!layer().look_only)
        return {};
    const FoldMatch parked =
        index_match(index_for(backup.host_dir),
                    upper_ascii(park_name(backup.dos_name, layer().host_name, longest_name_in(backup.host_dir))));
    if (parked.count != 1 || !leftover_of(parked.name, layer().host_name).this_host)
        return {};
    return std::string(parked.name);
}

// A symbolic link whose file is its own backup: setting it aside would
// leave the backup name pointing at itself, and the bytes nowhere.
bool links_to(const std::optional<host::EntryIdentity>& own, const Target& link, const Target& target)
{
    return own && own->link &&
           one_file(host::identity_of(link.host_dir, link.host_name, true),
                    host::identity_of(target.host_dir, target.host_name, true));
}

SetAsidePlan plan_set_aside(std::string_view from, std::string_view to, Intent intent)
{
    SetAsidePlan plan;
    plan.source = resolve(from, intent);
    const auto& source = plan.source;
    if (!source || source->found != Found::one) {
        not_resolved(from, source);
        plan.refusal = SetAside::file_stuck;
        return plan;
    }
    plan.backup = resolve(to, intent);
    const auto& backup = plan.backup;
    if (!backup) {
        failed(source->host_path(), ENOENT);
        plan.refusal = SetAside::file_stuck;
        return plan;
    }
    if (backup->found == Found::many) {
        failed(host::join(backup->host_dir, backup->dos_name), EEXIST);
        return plan;
    }
    if (backup->found == Found::none) {
        plan.earlier = parked_earlier(*backup);
        plan.name = plan.earlier.empty() ? BackupName::free : BackupName::taken;
        return plan;
    }
    // The file is looked at last: where one rename replaces the earlier
    // backup, this look is the one that tells whether it is still the file
    // that was read.
    if (intent == Intent::change)
        replaces_atomically(backup->host_dir); // asked now, so that no call comes between
    const auto backup_now = host::identity_of(backup->host_dir, backup->host_name, false);
    plan.source_now = host::identity_of(source->host_dir, source->host_name, false);
    const auto& own = plan.source_now;
    if (own && (own->regular || own->link) && own->links > 1 && one_file(own, backup_now)) {
        plan.name = BackupName::same_file;
        return plan;
    }
    if (links_to(own, *source, *backup)) {
        failed_because(backup->host_path(), "it is the file being converted: " + source->host_name + " links to it");
        return plan;
    }
    if (backup_now && backup_now->directory) {
        failed(backup->host_path(), EISDIR);
        return plan;
    }
    plan.name = BackupName::taken;
    plan.earlier = backup->host_name;
    return plan;
}

// The backup name is free: a rename that replaces nothing, then the look.
SetAside move_free(const Target& source, std::string_view from, std::string_view to, const ReadAs* read)
{
    if (changed_before_move(source, read))
        return changed_meanwhile(source);
    Renamed moved;
    if (!rename_named(from, to, read, &moved) && !moved.stale)
        return SetAside::file_stuck;
    if (moved.host_name.empty())
        return SetAside::done; // the found name of two went
    return check_moved(source, moved.host_dir, moved.host_name, read, moved.looked,
                       moved.stale ? not_as_read : 0);
}

} // namespace

SetAside set_aside(std::string_view from, std::string_view to, Asked asked, const ReadAs* read)
{
    const SetAsidePlan plan = plan_set_aside(from, to, Intent::change);
    // The host's verdict, where it gives one without a change, names the
    // side that refuses, which a failed rename's error does not.
    if (plan.name != BackupName::stuck && asked == Asked::not_yet)
        if (const SetAsideLeave leave = may_set_aside(from, to); leave.permission == Permission::no)
            return leave.refused;
    switch (plan.name) {
    case BackupName::free: return move_free(*plan.source, from, to, read);
    case BackupName::same_file:
        return drop_found_name(*plan.source, *plan.backup) ? SetAside::done : SetAside::file_stuck;
    case BackupName::stuck: return plan.refusal;
    case BackupName::taken: break;
    }
    const Target& backup = *plan.backup;
    if (fault_now(Call::remove)) {
        failed(backup.host_path(), EIO);
        return SetAside::backup_stuck;
    }
    const bool in_one_rename = !fault_now(Call::replace) && replaces_atomically(backup.host_dir);
    // One rename replaces the earlier backup, so the look comes before it,
    // from the look the plan made.
    if (in_one_rename && read != nullptr && !is_as_read(plan.source_now, *read))
        return changed_meanwhile(*plan.source);
    const SetAside moved =
        in_one_rename ? replace_backup(*plan.source, backup) : park_backup(*plan.source, backup, read);
    return moved == SetAside::done ? SetAside::replaced : moved;
}

SetAside move_aside(std::string_view from, std::string_view to, const ReadAs& read)
{
    const auto source = resolve(from, Intent::change);
    if (!source || source->found != Found::one) {
        not_resolved(from, source);
        return SetAside::file_stuck;
    }
    return move_free(*source, from, to, &read);
}

BackupName foresee_set_aside(std::string_view from, std::string_view to)
{
    return plan_set_aside(from, to, Intent::look).name;
}

namespace {

// The read's facts hold for the entry it opened: the original, beside the
// new file, under the name the new one copies all but its last letter of.
const EntryAsRead* entry_as_read(const Target& source, const OutFile* written)
{
    if (written == nullptr)
        return nullptr;
    const WriteKept& file = Inside::of(*written);
    const bool beside = file.original && file.host_dir == source.host_dir &&
                        differs_only_in_last(file.target_name, source.host_name);
    return beside ? &*file.original : nullptr;
}

// Where even the cut name is too long for the file system, parking the
// earlier backup fails as its rename would.
bool park_too_long(const Target& backup)
{
    const std::string& earlier = backup.found == Found::one ? backup.host_name : backup.dos_name;
    const std::size_t longest = longest_name_in(backup.host_dir);
    if (replaces_atomically(backup.host_dir) || park_name(earlier, layer().host_name, longest).size() <= longest)
        return false;
    failed(host::join(backup.host_dir, earlier), ENAMETOOLONG);
    return true;
}

} // namespace

// In the words a failed rename would have: the file's name, and the name
// it was to take.
SetAsideLeave may_set_aside(std::string_view from, std::string_view to, const OutFile* written)
{
    const SetAsidePlan plan = plan_set_aside(from, to, Intent::look);
    if (plan.name == BackupName::stuck)
        return {Permission::no, plan.refusal};
    const Target& source = *plan.source;
    const Target& backup = *plan.backup;
    const auto file_stuck = [&](host::Error error) {
        failed(source.host_path(), error,
               backup.found == Found::one ? backup.host_name
                                          : spell_new(index_for(backup.host_dir), backup.dos_name, source.host_name));
        return SetAsideLeave{Permission::no, SetAside::file_stuck};
    };
    const FolderVerdict& folder = folder_verdict(source.host_dir);
    if (folder.write != 0)
        return file_stuck(folder.write);
    if (plan.name == BackupName::taken && park_too_long(backup))
        return {Permission::no, SetAside::backup_stuck};
    if (folder.served_elsewhere) {
        failed_because(source.host_dir, "its file server decides what may change there");
        return {Permission::unknown, SetAside::done};
    }
    if (const host::Error error =
            host::may_remove_entry(source.host_dir, source.host_name, entry_as_read(source, written));
        error != 0)
        return file_stuck(error);
    if (plan.name != BackupName::taken)
        return {};
    if (const host::Error error = host::may_remove_entry(backup.host_dir, plan.earlier); error != 0) {
        failed(host::join(backup.host_dir, plan.earlier), error);
        return {Permission::no, SetAside::backup_stuck};
    }
    return {};
}

} // namespace kcfgup::dos
