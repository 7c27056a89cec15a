// Renames and deletes of DOS names, keeping the directory index in step
// with what the disk holds: renames that never replace, the set-aside of a
// file to its backup name, and what a run that died left behind.
#include "host_tree.h"

#include "fault_seam.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kcfgup::dos {

namespace {

using namespace host;

struct Destination {
    const std::string& host_dir;
    const std::string& spelled;
    const FoldIndex& index;
    std::string_view dos_name;
};

// MoveFileExW without MOVEFILE_REPLACE_EXISTING fails where the name is
// taken in any case, except in a case-sensitive directory: there every
// spelling known is asked first, and another program may still take one
// between the check and the move.
bool rename_no_replace(const std::string& from, const Destination& to)
{
    if (case_sensitive(to.host_dir)) {
        std::vector<std::string> spellings = {upper_ascii(to.spelled), with_case_swapped(upper_ascii(to.spelled))};
        for (std::string_view known : index_find(to.index, to.dos_name))
            spellings.emplace_back(known);
        for (const std::string& spelling : spellings)
            if (spelling != to.spelled && host_entry_exists(join(to.host_dir, spelling))) {
                ::SetLastError(ERROR_ALREADY_EXISTS);
                return false;
            }
    }
    return ::MoveFileExW(system_path(from).c_str(), system_path(join(to.host_dir, to.spelled)).c_str(), 0) != 0;
}

struct FileIdentity {
    DWORD volume = 0;
    std::uint64_t index = 0;
    DWORD links = 0;
    DWORD attributes = 0;
};

// `follow` reads through a symbolic link to the file it leads to.
std::optional<FileIdentity> identity_of(const std::string& host_path, bool follow)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = ::CreateFileW(system_path(host_path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!known)
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                        info.nNumberOfLinks, info.dwFileAttributes};
}

bool same_file(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b)
{
    return a && b && a->volume == b->volume && a->index == b->index;
}

// Two names of one file: the move to the backup name is done once the
// found name goes, and the bytes stay under the backup name.
SetAside drop_found_name(const Target& source, const Target& backup)
{
    if (fault_now(Call::rename)) {
        failed(source.host_path(), EIO, backup.host_name);
        return SetAside::file_stuck;
    }
    if (!remove_file(source.host_path())) {
        failed_win(source.host_path(), ::GetLastError(), backup.host_name);
        return SetAside::file_stuck;
    }
    index_remove(index_for(source.host_dir), source.host_name);
    note_changed(source.host_dir);
    return SetAside::done;
}

// NTFS logs a replacing rename as one step: after a power cut the backup
// name holds the earlier backup or the file, whole. FAT and exFAT keep no
// log, and of other file systems nothing is known, so there the earlier
// backup is parked instead.
bool replaces_atomically(const std::string& host_dir)
{
    auto& known = layer().host.atomic_replace;
    if (auto found = known.find(host_dir); found != known.end())
        return found->second;
    const std::wstring dir = system_path(host_dir);
    wchar_t file_system[MAX_PATH + 1] = {};
    bool named = false;
    const HANDLE handle = ::CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        named = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                                MAX_PATH + 1) != 0;
        ::CloseHandle(handle);
    }
    wchar_t root[MAX_PATH + 1] = {};
    if (!named && ::GetVolumePathNameW(dir.c_str(), root, MAX_PATH + 1))
        named = ::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1) != 0;
    const bool atomic = named && std::wstring_view(file_system) == L"NTFS";
    known.emplace(host_dir, atomic);
    return atomic;
}

// A failed replacing move does not say which name refused: the earlier
// backup is asked whether it could go at all.
bool backup_in_the_way(const std::string& backup_path, DWORD error)
{
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return true;
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
        return false;
    const HANDLE handle = ::CreateFileW(system_path(backup_path).c_str(), DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return true;
    ::CloseHandle(handle);
    return false;
}

// Onto the earlier backup under its own spelling, so that no case twin of
// it can appear beside it.
SetAside replace_backup(const Target& source, const Target& backup)
{
    const std::string source_path = source.host_path();
    const std::string backup_path = backup.host_path();
    if (fault_now(Call::rename)) {
        failed(source_path, EIO, backup.host_name);
        return SetAside::file_stuck;
    }
    bool backup_refused = false;
    if (!move_replacing(source_path, backup_path, &backup_refused)) {
        const DWORD error = ::GetLastError();
        if (backup_refused || backup_in_the_way(backup_path, error)) {
            failed_win(backup_path, error);
            return SetAside::backup_stuck;
        }
        failed_win(source_path, error, backup.host_name);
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

// SetFileAttributesW takes no attributes at all for "leave them".
DWORD or_normal(DWORD attributes) { return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes; }

// The earlier backup goes to a hidden name of its own, the file takes the
// backup name, and only then does the parked file go. A kill leaves the
// parked file for the next run, which puts it back or removes it by
// whether the backup name is taken.
SetAside park_backup(const Target& source, const Target& backup)
{
    FoldIndex& index = index_for(backup.host_dir);
    const std::string backup_path = backup.host_path();
    const std::string parked = park_name(backup.host_name, layer().host_name);
    const std::string parked_host_path = join(backup.host_dir, parked);
    const std::wstring parked_path = system_path(parked_host_path);
    const DWORD attributes = attributes_of(backup_path);
    if (!::MoveFileExW(system_path(backup_path).c_str(), parked_path.c_str(), 0)) {
        failed_win(backup_path, ::GetLastError());
        return SetAside::backup_stuck;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES)
        ::SetFileAttributesW(parked_path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
    index_rename(index, backup.host_name, parked);
    note_changed(backup.host_dir);
    bool moved = false;
    int error = EIO;
    if (!fault_now(Call::rename)) {
        moved = rename_no_replace(source.host_path(), {backup.host_dir, backup.host_name, index, backup.dos_name});
        if (!moved)
            error = errno_of(::GetLastError());
    }
    if (!moved) {
        if (attributes != INVALID_FILE_ATTRIBUTES)
            ::SetFileAttributesW(parked_path.c_str(), or_normal(attributes));
        if (::MoveFileExW(parked_path.c_str(), system_path(backup_path).c_str(), 0))
            index_rename(index, parked, backup.host_name);
        failed(source.host_path(), error, backup.host_name);
        return SetAside::file_stuck;
    }
    index_move(index_for(source.host_dir), source.host_name, index, backup.host_name);
    note_changed(source.host_dir);
    if (remove_file(parked_host_path))
        index_remove(index, parked);
    return SetAside::done;
}

bool is_plain_file(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

bool remove_leftover(const std::string& host_dir, FoldIndex& index, const std::string& name)
{
    const std::string path = join(host_dir, name);
    if (!remove_file(path)) {
        warn(path + ": cannot remove what an earlier run left: " + reason_of(errno_of(::GetLastError())));
        return false;
    }
    index_remove(index, name);
    note_changed(host_dir);
    return true;
}

// The set-aside was complete once the backup name is taken again; else the
// parked file is the only earlier backup and goes back under its name.
void finish_parked(const std::string& host_dir, FoldIndex& index, const std::string& name, const Leftover& parked,
                   DWORD attributes)
{
    const std::string path = join(host_dir, name);
    if (index_match(index, upper_ascii(parked.parked_from)).count != 0) {
        if (remove_leftover(host_dir, index, name))
            warn(path + ": removed an earlier backup parked by a run that did not finish");
        return;
    }
    const std::string back = join(host_dir, parked.parked_from);
    const std::wstring parked_path = system_path(path);
    ::SetFileAttributesW(parked_path.c_str(), or_normal(attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN)));
    if (!::MoveFileExW(parked_path.c_str(), system_path(back).c_str(), 0)) {
        warn(path + ": cannot put back an earlier backup parked by a run that did not finish: " +
             reason_of(errno_of(::GetLastError())));
        return;
    }
    index_remove(index, name);
    index_add(index, parked.parked_from, EntryType::regular);
    note_changed(host_dir);
    warn(back + ": put back an earlier backup parked by a run that did not finish");
}

} // namespace

void clear_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const Leftover leftover = leftover_of(name, layer().host_name);
        const std::string path = join(host_dir, name);
        const DWORD attributes = attributes_of(path);
        if (!is_plain_file(attributes))
            continue;
        if (!leftover.this_host) {
            warn(path + (leftover.kind == LeftoverKind::parked
                             ? ": left an earlier backup parked by a kcfgup run on another computer"
                             : ": left a scratch file of a kcfgup run on another computer"));
            continue;
        }
        if (leftover.kind == LeftoverKind::parked)
            finish_parked(host_dir, index, name, leftover, attributes);
        else if (remove_leftover(host_dir, index, name))
            warn(path + ": removed a scratch file left by an earlier run that did not finish");
    }
}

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
    const std::string source_path = source->host_path();
    const std::string backup_path = backup->host_path();
    const auto own = identity_of(source_path, false);
    if (own && own->links > 1 && same_file(own, identity_of(backup_path, false))) {
        plan.name = BackupName::same_file;
        return plan;
    }
    // A symbolic link whose file is its own backup: setting it aside would
    // leave the backup name pointing at itself, and the bytes nowhere.
    if (own && (own->attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        same_file(identity_of(source_path, true), identity_of(backup_path, true))) {
        failed_because(backup_path, "it is the file being converted: " + source->host_name + " links to it");
        return plan;
    }
    const DWORD attributes = attributes_of(backup_path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failed(backup_path, EISDIR);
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
    case BackupName::free: return rename_file(from, to) ? SetAside::done : SetAside::file_stuck;
    case BackupName::same_file: return drop_found_name(*plan.source, *plan.backup);
    case BackupName::stuck: return plan.refusal;
    case BackupName::taken: break;
    }
    const Target& backup = *plan.backup;
    if (fault_now(Call::remove)) {
        failed(backup.host_path(), EIO);
        return SetAside::backup_stuck;
    }
    if (!fault_now(Call::replace) && replaces_atomically(backup.host_dir))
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
    if (destination->found == Found::one)
        return failed(source->host_path(), EEXIST, destination->host_name);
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
    if (!rename_no_replace(source->host_path(),
                           {destination->host_dir, spelled, destination_index, destination->dos_name})) {
        const int error = errno_of(::GetLastError());
        if (error == EEXIST && !index_type(destination_index, spelled))
            index_add(destination_index, spelled, EntryType::unknown);
        if (error == ENOENT && !host_entry_exists(source->host_path()))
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
    if (!remove_file(target->host_path())) {
        const int error = errno_of(::GetLastError());
        if (error == ENOENT)
            index_remove(index_for(target->host_dir), target->host_name);
        return failed(target->host_path(), error);
    }
    index_remove(index_for(target->host_dir), target->host_name);
    note_changed(target->host_dir);
    return true;
}

} // namespace kcfgup::dos
