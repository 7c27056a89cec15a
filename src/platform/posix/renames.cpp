// Renames and deletes of DOS names. A rename never replaces: each device
// is asked once which road it takes (the no-replace flag, a link and an
// unlink, or a check of every spelling and a plain rename), and the index
// is kept in step with what the disk holds.
#include "host_tree.h"

#include "fault_seam.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace {

using namespace host;

Refusals& refusals_for(const std::string& host_dir)
{
    auto& devices = layer().host.devices;
    auto known = devices.find(host_dir);
    if (known == devices.end()) {
        struct stat info {};
        known = devices.emplace(host_dir, ::stat(host_dir.c_str(), &info) == 0 ? info.st_dev : 0).first;
    }
    return layer().host.refusals[known->second];
}

bool refuses_flag(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// FAT, exFAT and many FUSE mounts (sshfs, rclone) answer a link with one of
// these: no hard links there at all. EEXIST is the name being taken.
bool refuses_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EIO; }

struct Destination {
    const std::string& host_dir;
    const std::string& spelled;
    const FoldIndex& index;
    std::string_view dos_name;
};

// Reads the directory again: a FUSE mount's cache may still answer for a
// spelling whose file was renamed a moment ago, its listing does not.
bool listing_holds(const std::string& host_dir, std::string_view dos_name)
{
    DIR* dir = open_listing(host_dir);
    if (dir == nullptr)
        return true;
    bool found = false;
    while (const dirent* entry = ::readdir(dir))
        if (same_name(entry->d_name, dos_name)) {
            found = true;
            break;
        }
    ::closedir(dir);
    return found;
}

// The last road, for file systems with neither: ask the file system for
// the new name in every spelling known, then rename. Another program may
// create the name between the check and the rename; nothing closes that
// window here. Reserving the name with an empty file first would leave an
// empty file under a final name after a kill.
bool check_then_rename(const AtName& from, const Destination& to)
{
    std::vector<std::string> spellings = {to.spelled, upper_ascii(to.spelled), with_case_swapped(upper_ascii(to.spelled))};
    for (std::string_view known : index_find(to.index, to.dos_name))
        spellings.emplace_back(known);
    for (const std::string& spelling : spellings)
        if (entry_exists(to.host_dir, spelling) && listing_holds(to.host_dir, to.dos_name)) {
            errno = EEXIST;
            return false;
        }
    const AtName to_name = at(to.host_dir, to.spelled);
    return ::renameat(from.dir_fd, from.c_str(), to_name.dir_fd, to_name.c_str()) == 0;
}

bool rename_no_replace(const AtName& from, const Destination& to)
{
    Refusals& refused = refusals_for(to.host_dir);
    const AtName to_name = at(to.host_dir, to.spelled);
    const bool forced_no_flag = fault_now(Call::noreplace);
    const bool forced_no_links = fault_now(Call::hardlink);
    if (!refused.no_replace_flag && !forced_no_flag) {
        if (::renameat2(from.dir_fd, from.c_str(), to_name.dir_fd, to_name.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (!refuses_flag(errno))
            return false;
        refused.no_replace_flag = true;
    }
    if (!refused.hard_links && !forced_no_links) {
        // link fails when the new name exists, so nothing is replaced.
        if (::linkat(from.dir_fd, from.c_str(), to_name.dir_fd, to_name.c_str(), 0) == 0) {
            if (::unlinkat(from.dir_fd, from.c_str(), 0) == 0)
                return true;
            const int error = errno;
            ::unlinkat(to_name.dir_fd, to_name.c_str(), 0);
            errno = error;
            return false;
        }
        if (!refuses_links(errno))
            return false;
        refused.hard_links = true;
    }
    return check_then_rename(from, to);
}

// A kill between the link and the unlink of the link-then-unlink road
// leaves both names on one file: the move is done once the old name goes.
bool same_file(const AtName& a, const AtName& b)
{
    struct stat first {};
    struct stat second {};
    return ::fstatat(a.dir_fd, a.c_str(), &first, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(b.dir_fd, b.c_str(), &second, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(first.st_mode) &&
           first.st_nlink > 1 && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Journalling file systems whose replacing rename is one step on the disk
// too: after a power cut the name holds the old file or the new, whole.
// Elsewhere (FAT, exFAT, FUSE, network mounts) a replacing rename may leave
// neither, so the earlier backup is parked first.
bool replaces_atomically(const std::string& host_dir, int dir_fd)
{
    Refusals& facts = refusals_for(host_dir);
    if (!facts.atomic_replace) {
        constexpr unsigned long ext4 = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, tmpfs = 0x01021994;
        struct statfs fs {};
        const int result = dir_fd == AT_FDCWD ? ::statfs(host_dir.c_str(), &fs) : ::fstatfs(dir_fd, &fs);
        const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
        facts.atomic_replace = result == 0 && (type == ext4 || type == xfs || type == btrfs || type == tmpfs);
    }
    return *facts.atomic_replace;
}

// A symbolic link whose file is its own backup: setting it aside would
// leave the backup name pointing at itself, and the bytes nowhere.
bool links_to(const AtName& link, const AtName& target)
{
    struct stat own {};
    struct stat through {};
    struct stat other {};
    return ::fstatat(link.dir_fd, link.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode) &&
           ::fstatat(link.dir_fd, link.c_str(), &through, 0) == 0 &&
           ::fstatat(target.dir_fd, target.c_str(), &other, 0) == 0 && through.st_dev == other.st_dev &&
           through.st_ino == other.st_ino;
}

bool is_directory_entry(const AtName& name)
{
    struct stat info {};
    return ::fstatat(name.dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Backup-side errors of a replacing rename; any other is the file's.
bool backup_in_the_way(int error) { return error == EISDIR || error == ENOTEMPTY || error == EEXIST; }

SetAside replace_backup(const Target& source, const Target& backup)
{
    const AtName from = at(source.host_dir, source.host_name);
    const AtName to = at(backup.host_dir, backup.host_name);
    if (fault_now(Call::rename)) {
        failed(source.host_path(), EIO, backup.host_name);
        return SetAside::file_stuck;
    }
    if (::renameat(from.dir_fd, from.c_str(), to.dir_fd, to.c_str()) != 0) {
        const int error = errno;
        if (backup_in_the_way(error)) {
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
    const std::string parked = park_name(backup.host_name, layer().host_name);
    const AtName backup_name = at(backup.host_dir, backup.host_name);
    const std::string parked_dos_name = upper_ascii(parked);
    const Destination park_to{backup.host_dir, parked, index, parked_dos_name};
    if (!rename_no_replace(backup_name, park_to)) {
        failed(backup.host_path(), errno);
        return SetAside::backup_stuck;
    }
    index_rename(index, backup.host_name, parked);
    note_changed(backup.host_dir);
    const AtName parked_name = at(backup.host_dir, parked);
    FoldIndex& source_index = index_for(source.host_dir);
    bool moved = false;
    int error = EIO;
    if (!fault_now(Call::rename)) {
        moved = rename_no_replace(at(source.host_dir, source.host_name),
                                  {backup.host_dir, backup.host_name, index, backup.dos_name});
        error = errno;
    }
    if (!moved) {
        if (rename_no_replace(parked_name, {backup.host_dir, backup.host_name, index, backup.dos_name}))
            index_rename(index, parked, backup.host_name);
        failed(source.host_path(), error, backup.host_name);
        return SetAside::file_stuck;
    }
    index_move(source_index, source.host_name, index, backup.host_name);
    note_changed(source.host_dir);
    if (::unlinkat(parked_name.dir_fd, parked_name.c_str(), 0) == 0)
        index_remove(index, parked);
    return SetAside::done;
}

} // namespace

namespace {

// What set_aside finds before it changes anything.
struct SetAsidePlan {
    std::optional<Target> source;
    std::optional<Target> backup;
    BackupName name = BackupName::stuck;
    SetAside refusal = SetAside::backup_stuck; // where the name is stuck
};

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
        failed(join(backup->host_dir, backup->dos_name), EEXIST);
        return plan;
    }
    if (backup->found == Found::none) {
        plan.name = BackupName::free;
        return plan;
    }
    const AtName source_name = at(source->host_dir, source->host_name);
    const AtName backup_name = at(backup->host_dir, backup->host_name);
    if (same_file(source_name, backup_name)) {
        plan.name = BackupName::same_file;
        return plan;
    }
    if (links_to(source_name, backup_name)) {
        failed_because(backup->host_path(), "it is the file being converted: " + source->host_name + " links to it");
        return plan;
    }
    if (is_directory_entry(backup_name)) {
        failed(backup->host_path(), EISDIR);
        return plan;
    }
    plan.name = BackupName::taken;
    return plan;
}

} // namespace

SetAside set_aside(std::string_view from, std::string_view to)
{
    const SetAsidePlan plan = plan_set_aside(from, to, Intent::change);
    switch (plan.name) {
    case BackupName::free:
    case BackupName::same_file: return rename_file(from, to) ? SetAside::done : SetAside::file_stuck;
    case BackupName::stuck: return plan.refusal;
    case BackupName::taken: break;
    }
    const Target& backup = *plan.backup;
    if (fault_now(Call::remove)) {
        failed(backup.host_path(), EIO);
        return SetAside::backup_stuck;
    }
    if (!fault_now(Call::replace) && replaces_atomically(backup.host_dir, at(backup.host_dir, backup.host_name).dir_fd))
        return replace_backup(*plan.source, backup);
    return park_backup(*plan.source, backup);
}

BackupName foresee_set_aside(std::string_view from, std::string_view to)
{
    return plan_set_aside(from, to, Intent::look).name;
}

bool rename_file(std::string_view from, std::string_view to)
{
    const auto source = resolve(from, Intent::change);
    if (!source || source->found != Found::one)
        return not_resolved(from, source);
    const auto destination = resolve(to, Intent::change);
    if (!destination)
        return failed(source->host_path(), ENOENT);
    if (destination->found == Found::many)
        return failed(source->host_path(), EEXIST, destination->dos_name);
    if (destination->found == Found::one) {
        // Both names on one file: a kill between the link and the unlink
        // of the link-then-unlink road. The move is done once the source
        // name is gone.
        const AtName source_name = at(source->host_dir, source->host_name);
        if (!same_file(source_name, at(destination->host_dir, destination->host_name)))
            return failed(source->host_path(), EEXIST, destination->host_name);
        if (fault_now(Call::rename))
            return failed(source->host_path(), EIO, destination->host_name);
        if (::unlinkat(source_name.dir_fd, source_name.c_str(), 0) != 0)
            return failed(source->host_path(), errno, destination->host_name);
        index_remove(index_for(source->host_dir), source->host_name);
        note_changed(source->host_dir);
        return true;
    }
    FoldIndex& source_index = index_for(source->host_dir);
    FoldIndex& destination_index = index_for(destination->host_dir);
    const bool same_dir = source->host_dir == destination->host_dir;
    std::string spelled = spell_new(destination_index, destination->dos_name,
                                    same_dir ? std::string_view(source->host_name) : "");
    auto& finals = layer().final_spellings;
    if (const auto final_name = finals.find(source->host_path()); final_name != finals.end()) {
        if (same_dir && same_name(final_name->second, destination->dos_name))
            spelled = final_name->second;
        finals.erase(final_name);
    }
    if (fault_now(Call::rename))
        return failed(source->host_path(), EIO, spelled);
    if (!rename_no_replace(at(source->host_dir, source->host_name),
                           {destination->host_dir, spelled, destination_index, destination->dos_name})) {
        const int error = errno;
        // The kernel knows better than the index: record what it showed.
        if (error == EEXIST && !index_type(destination_index, spelled))
            index_add(destination_index, spelled, EntryType::unknown);
        if (error == ENOENT && !entry_exists(source->host_dir, source->host_name))
            index_remove(source_index, source->host_name);
        return failed(source->host_path(), error, spelled);
    }
    index_move(source_index, source->host_name, destination_index, spelled);
    note_changed(source->host_dir);
    if (!same_dir)
        note_changed(destination->host_dir);
    return true;
}

bool delete_file(std::string_view path)
{
    const auto target = resolve(path, Intent::change);
    if (!target || target->found != Found::one)
        return not_resolved(path, target);
    if (fault_now(Call::remove))
        return failed(target->host_path(), EIO);
    const AtName name = at(target->host_dir, target->host_name);
    if (::unlinkat(name.dir_fd, name.c_str(), 0) != 0) {
        const int error = errno;
        if (error == ENOENT)
            index_remove(index_for(target->host_dir), target->host_name);
        return failed(target->host_path(), error);
    }
    index_remove(index_for(target->host_dir), target->host_name);
    note_changed(target->host_dir);
    return true;
}

} // namespace kcfgup::dos
