// The Win32 host's files as the DOS layer asks for them: handles read and
// written, scratch files that go with their handles until they are kept,
// and their flushes. Windows makes no file without a name.
#include "host_tree.h"

#include <algorithm>
#include <cerrno>

namespace kcfgup::dos::host {

namespace {

// Of the original's attributes, those a converted file takes over.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;

// What a scratch file is made with: what the system gives a new file
// anyway, and what nearly every original has, so that it is set at the
// move only where the original's differ. Not hidden: the leading dot of
// its name keeps it out of every search of ours whatever its attributes
// (Wine shows such a name as hidden, Windows does not). A power cut before
// it is kept leaves it in plain sight, for the next run to remove.
constexpr DWORD created_attributes = FILE_ATTRIBUTE_ARCHIVE;

// How a scratch file goes when its run ends before the file is kept, a
// kill included: with its handle, as the system deletes it.
enum class Doom {
    linked,        // FILE_FLAG_DELETE_ON_CLOSE to the end: the file stays by its target name, linked to it
    from_creation, // FILE_FLAG_DELETE_ON_CLOSE, taken back through FileDispositionInfoEx
    just_after,    // FileDispositionInfo once created, where the flag could not be taken back
    never,         // a file that a kill leaves: the test seam's, or where neither is taken
};

// Whether a directory's file system takes back a delete-on-close set at
// creation (NTFS since Windows 10 1709 does, Wine 8 does not), asked of the
// first scratch file made there.
std::unordered_map<std::string, bool>& takes_back_by_dir() { return state().takes_back_delete; }

// Whether it gives a file a second name (NTFS does, FAT and exFAT do not),
// asked of the same file.
std::unordered_map<std::string, bool>& takes_links_by_dir() { return state().takes_links; }

bool known_yes(const std::unordered_map<std::string, bool>& known, const std::string& host_dir)
{
    const auto found = known.find(host_dir);
    return found != known.end() && found->second;
}

// A file that goes with its handle was made so from its creation where its
// directory takes that back or takes links, else just after. One that
// replaces nothing is linked to its name where the directory takes links,
// as a link cannot replace.
Doom doom_of(const NewFile& file)
{
    if (!file.untraced)
        return Doom::never;
    if (!file.replaces && known_yes(takes_links_by_dir(), file.host_dir))
        return Doom::linked;
    return known_yes(takes_back_by_dir(), file.host_dir) ? Doom::from_creation : Doom::just_after;
}

bool delete_on_close(HANDLE handle, bool doomed)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = doomed ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// The information class as Windows 10 numbers it; MinGW's headers number
// it only for later versions.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Only FILE_DISPOSITION_FLAG_ON_CLOSE reaches the delete-on-close that the
// creation set: FileDispositionInfo leaves it in force.
bool delete_on_close_from_creation(HANDLE handle, bool doomed)
{
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_ON_CLOSE | (doomed ? FILE_DISPOSITION_FLAG_DELETE : 0);
    return ::SetFileInformationByHandle(handle, file_disposition_info_ex, &info, sizeof info) != 0;
}

bool keep(HANDLE handle, Doom doom)
{
    switch (doom) {
    case Doom::from_creation: return delete_on_close_from_creation(handle, false);
    case Doom::just_after: return delete_on_close(handle, false);
    case Doom::linked:
    case Doom::never: break;
    }
    return true;
}

// Where nothing stands under the target name, a
// file deleted with its handle from its creation stays so through the move:
// a kill before it is kept takes the new name only, and the original still
// has its own. Otherwise it is kept first, and a kill before the move leaves
// its scratch file for the next run.
bool kept_after_move(const NewFile& file) { return doom_of(file) == Doom::from_creation && !file.replaces; }

HANDLE create_new(const std::string& path, bool doomed)
{
    return ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, created_attributes | (doomed ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
}

// A file of its own given a second name, then both gone: a link to the
// scratch file itself would keep its name until that file's handle goes.
// A kill in between leaves scratch names of this run, which the next run
// removes.
bool takes_link(const std::string& path)
{
    const std::wstring probe = system_path(path + "0");
    const std::wstring second = system_path(path + "00");
    const HANDLE handle = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, created_attributes,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(handle);
    const bool linked = ::CreateHardLinkW(second.c_str(), probe.c_str(), nullptr) != 0;
    if (linked)
        ::DeleteFileW(second.c_str());
    ::DeleteFileW(probe.c_str());
    return linked;
}

// The first scratch file of a directory asks by setting its delete-on-close
// once more, through the call that would take it back, and by a link.
// Where both answers are no, the file goes with its handle, and as its name
// may stay taken for a moment, the caller goes on with the next name.
HANDLE create_scratch(const std::string& host_dir, const std::string& path, Doom& doom)
{
    auto& known = takes_back_by_dir();
    const auto found = known.find(host_dir);
    if (doom == Doom::from_creation && found != known.end() && !found->second &&
        !known_yes(takes_links_by_dir(), host_dir))
        doom = Doom::just_after;
    const HANDLE handle = create_new(path, doom == Doom::from_creation);
    if (handle == INVALID_HANDLE_VALUE || doom != Doom::from_creation || found != known.end())
        return handle;
    const bool takes_back = delete_on_close_from_creation(handle, true);
    const bool links = takes_link(path);
    known.emplace(host_dir, takes_back);
    takes_links_by_dir().emplace(host_dir, links);
    if (takes_back || links)
        return handle;
    ::CloseHandle(handle);
    doom = Doom::just_after;
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return INVALID_HANDLE_VALUE;
}

bool set_attributes(HANDLE handle, DWORD attributes)
{
    FILE_BASIC_INFO info{};
    info.FileAttributes = attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) != 0;
}

} // namespace

std::string_view leaf_of(std::string_view host_path) { return host_path.substr(host_path.find_last_of("\\/:") + 1); }

namespace {

HANDLE open_reading(const std::wstring& path, DWORD access, DWORD flags)
{
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
}

// Only a device's path ("\\.\NUL") opens anything but a file on a disk.
bool device_path(const std::wstring& path) { return path.rfind(L"\\\\.\\", 0) == 0; }

} // namespace

// Opened first as the entry itself, with the right to delete it, so that
// the check before its set-aside has its answer; a link is opened again
// through to its file, and a file whose read-only attribute the set-aside
// takes off first is asked again then. A directory does not open without
// FILE_FLAG_BACKUP_SEMANTICS, and is asked for only when the open fails.
OpenedFile open_to_read(const std::string& host_dir, std::string_view name, bool)
{
    OpenedFile opened;
    const std::string host_path = join(host_dir, name);
    const std::wstring path = system_path(host_path);
    HANDLE handle = open_reading(path, GENERIC_READ | DELETE, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info);
    const bool may_delete = known && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // Of a link, its own entry: that is what a move of the name moves.
    const std::optional<FileStamp> own =
        known ? std::optional<FileStamp>(stamp_of(info)) : std::nullopt;
    if (handle != INVALID_HANDLE_VALUE && !may_delete) {
        ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        known = false;
    }
    if (handle == INVALID_HANDLE_VALUE)
        handle = open_reading(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const DWORD attributes =
            error == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            opened.error = errno_of(error);
        return opened;
    }
    opened.handle = handle_of(handle);
    if (device_path(path) && ::GetFileType(handle) != FILE_TYPE_DISK)
        return opened;
    if (!known && !::GetFileInformationByHandle(handle, &info)) {
        opened.error = last_error();
        return opened;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return opened;
    opened.regular = true;
    opened.attributes.known = true;
    opened.attributes.mode = static_cast<std::uint32_t>(info.dwFileAttributes);
    read_access(handle, opened.attributes);
    opened.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    opened.stamp = own.value_or(stamp_of(info));
    if (may_delete && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        note_delete_granted(host_path);
    return opened;
}

Error read_at(HostHandle file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const bool ok = ::ReadFile(as_handle(file), into.data(), static_cast<DWORD>(into.size()), &read, &at) != 0;
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    got = read;
    return ok || error == ERROR_HANDLE_EOF ? 0 : errno_of(error);
}

Error length_of(HostHandle file, std::uint64_t& length)
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(file), &size))
        return last_error();
    length = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

Error close_file(HostHandle file) { return error_unless(::CloseHandle(as_handle(file))); }

Error write_some(HostHandle file, std::span<const std::uint8_t> bytes, std::size_t& written)
{
    constexpr std::size_t most = 1 << 30;
    DWORD wrote = 0;
    const bool ok =
        ::WriteFile(as_handle(file), bytes.data(), static_cast<DWORD>(std::min(bytes.size(), most)), &wrote, nullptr);
    written = wrote;
    return error_unless(ok);
}

// Created exclusively and deleted with its handle, also when the process is
// killed, until the file is complete and kept.
Error make_scratch(const std::string& host_dir, const std::string& name, bool& untraced, HostHandle& file)
{
    Doom doom = untraced ? Doom::from_creation : Doom::never;
    const HANDLE handle = create_scratch(host_dir, join(host_dir, name), doom);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    // A file system that refuses this too leaves a killed run's scratch
    // file, as the seam's does.
    if (doom == Doom::just_after && !delete_on_close(handle, true))
        doom = Doom::never;
    untraced = doom != Doom::never;
    file = handle_of(handle);
    return 0;
}

// Made plain, and listed so by Windows; either type keeps a dot name out
// of the searches.
EntryType scratch_type() { return EntryType::regular; }

namespace {

// A file made to be linked to its name that is to replace what holds that
// name instead, where the delete-on-close cannot be taken back, is made
// again, to go with its handle just after; it holds nothing yet.
Error remake_to_replace(NewFile& file)
{
    if (!file.untraced || !file.replaces || !known_yes(takes_links_by_dir(), file.host_dir) ||
        known_yes(takes_back_by_dir(), file.host_dir))
        return 0;
    ::CloseHandle(as_handle(file.handle));
    file.handle = {};
    const HANDLE handle = create_new(join(file.host_dir, file.scratch_name), false);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    file.untraced = delete_on_close(handle, true);
    file.handle = handle_of(handle);
    return 0;
}

} // namespace

// The attributes wait for the move, as a read-only file would not go with
// its handle; the access entries are set now, through the handle that may
// write them.
Error take_attributes(NewFile& file, const FileAttributes& like)
{
    if (const Error error = remake_to_replace(file); error != 0)
        return error;
    const DWORD wanted = like.known ? (like.mode & kept_attributes) : FILE_ATTRIBUTE_ARCHIVE;
    file.after_writes.known = true;
    file.after_writes.mode = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
    return error_unless(give_access(as_handle(file.handle), file.host_dir, like));
}

void finish_attributes(NewFile&) {}

// A temporary name already taken is replaced, a read-only one too. A file
// linked to its free name goes from its scratch name with its handle; one
// that replaces nothing never replaces what came meanwhile.
Error move_to_target(const NewFile& file)
{
    const HANDLE handle = as_handle(file.handle);
    const std::string scratch = join(file.host_dir, file.scratch_name);
    const std::string target = join(file.host_dir, file.target_name);
    // The attributes belong to the file, not to a name: they are set before
    // the file has its new one. Where they fail, those it was made with
    // come back, as a read-only file would not go with its handle.
    const bool restyled = file.after_writes.mode != created_attributes;
    if (restyled && !set_attributes(handle, file.after_writes.mode))
        return last_error();
    const auto refused = [&](DWORD error) {
        if (restyled)
            set_attributes(handle, created_attributes);
        return errno_of(error);
    };
    Doom doom = doom_of(file);
    if (doom == Doom::linked) {
        if (::CreateHardLinkW(system_path(target).c_str(), system_path(scratch).c_str(), nullptr))
            return 0;
        // Where the link fails but for the name, a delete-on-close that can
        // be taken back is, and the file moves.
        const DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
            !known_yes(takes_back_by_dir(), file.host_dir))
            return refused(error);
        doom = Doom::from_creation;
    }
    // keep_moved() takes nothing back of a file that was to be linked.
    const bool keep_first = doom_of(file) == Doom::linked || !kept_after_move(file);
    if (keep_first && !keep(handle, doom))
        return refused(::GetLastError());
    if (!file.replaces) {
        if (const Error error = rename_plain(file.host_dir, file.scratch_name, file.host_dir, file.target_name);
            error != 0) {
            if (restyled)
                set_attributes(handle, created_attributes);
            return error;
        }
        return 0;
    }
    if (!move_replacing(scratch, target))
        return refused(::GetLastError());
    return 0;
}

Error keep_moved(const NewFile& file)
{
    return error_unless(!kept_after_move(file) || keep(as_handle(file.handle), doom_of(file)));
}

void close_discarding(HostHandle file)
{
    delete_on_close(as_handle(file), true);
    ::CloseHandle(as_handle(file));
}

// One that went with its handle is gone already.
void remove_scratch_file(const std::string& host_dir, const std::string& name)
{
    const std::string scratch = join(host_dir, name);
    if (attributes_of(scratch) != INVALID_FILE_ATTRIBUTES)
        remove_file(scratch);
}

// No file without a name. A scratch file here is deleted by the system
// when its run dies, and the file systems keep their long names apart: a
// batch may wait named. The handle makes the file go with it, and sets its
// attributes at the move: it stays open until then.
const Capabilities& capabilities()
{
    static constexpr Capabilities record{rename_no_replace, nullptr, nullptr, false, true, false, false};
    return record;
}

// Every scratch file is asked to go with its handle.
bool answer(Question question, const std::string& host_dir)
{
    switch (question) {
    case Question::leaves_no_trace: return true;
    case Question::twins: return case_sensitive(host_dir);
    case Question::replace_survives_power_cut: return replace_survives_power_cut(host_dir);
    case Question::served_elsewhere: return served_elsewhere(host_dir);
    case Question::nameless_files: return false;
    }
    return false;
}

// Each file is flushed through its own handle: Windows has no flush of a
// whole volume short of an administrator's handle to it.
std::optional<std::uint64_t> whole_sync_of(const DirHold&) { return std::nullopt; }

Error sync_file(HostHandle file) { return error_unless(::FlushFileBuffers(as_handle(file))); }

// Handles are plentiful on Windows.
std::optional<std::size_t> open_files_limit() { return std::nullopt; }

} // namespace kcfgup::dos::host
