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
SetAside park_backup(const Target& source, const Target& backup)
{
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
    host::Error error = EIO;
    if (!fault_now(Call::rename))
        error = rename_unless_taken(source.host_dir, source.host_name, backup_name);
    if (error != 0) {
        if (shown)
            host::unhide(dir, parked, shown);
        if (rename_unless_taken(dir, parked, backup_name) == 0)
            index_rename(index, parked, backup.host_name);
        failed(source.host_path(), error, backup.host_name);
        return SetAside::file_stuck;
    }
    index_move(index_for(source.host_dir), source.host_name, index, backup.host_name);
    note_changed(source.host_dir);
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
bool links_to(const Target& link, const Target& target)
{
    const auto own = host::identity_of(link.host_dir, link.host_name, false);
    return own && own->link &&
           one_file(host::identity_of(link.host_dir, link.host_name, true),
                    host::identity_of(target.host_dir, target.host_name, true));
}

bool is_directory_entry(const Target& target)
{
    const auto identity = host::identity_of(target.host_dir, target.host_name, false);
    return identity && identity->directory;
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
    if (same_file(*source, *backup)) {
        plan.name = BackupName::same_file;
        return plan;
    }
    if (links_to(*source, *backup)) {
        failed_because(backup->host_path(), "it is the file being converted: " + source->host_name + " links to it");
        return plan;
    }
    if (is_directory_entry(*backup)) {
        failed(backup->host_path(), EISDIR);
        return plan;
    }
    plan.name = BackupName::taken;
    plan.earlier = backup->host_name;
    return plan;
}

} // namespace

SetAside set_aside(std::string_view from, std::string_view to, Asked asked)
{
    const SetAsidePlan plan = plan_set_aside(from, to, Intent::change);
    // The host's verdict, where it gives one without a change, names the
    // side that refuses, which a failed rename's error does not.
    if (plan.name != BackupName::stuck && asked == Asked::not_yet)
        if (const SetAsideLeave leave = may_set_aside(from, to); leave.permission == Permission::no)
            return leave.refused;
    switch (plan.name) {
    case BackupName::free: return rename_file(from, to) ? SetAside::done : SetAside::file_stuck;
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
    const SetAside moved = !fault_now(Call::replace) && replaces_atomically(backup.host_dir)
                               ? replace_backup(*plan.source, backup)
                               : park_backup(*plan.source, backup);
    return moved == SetAside::done ? SetAside::replaced : moved;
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
