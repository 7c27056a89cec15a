// The Win32 host's files as the DOS layer asks for them: handles read and
// written, hidden scratch files that go with their handles until they are
// kept, and their flushes. Windows makes no file without a name.
#include "host_tree.h"

#include <algorithm>
#include <cerrno>

namespace kcfgup::dos::host {

namespace {

// Of the original's attributes, those a converted file takes over.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;

// How a scratch file goes when its run ends before the file is kept, a
// kill included: with its handle, as the system deletes it.
enum class Doom {
    from_creation, // FILE_FLAG_DELETE_ON_CLOSE, taken back through FileDispositionInfoEx
    just_after,    // FileDispositionInfo once created, where the flag could not be taken back
    never,         // a file that a kill leaves: the test seam's, or where neither is taken
};

// Whether a directory's file system takes back a delete-on-close set at
// creation (NTFS since Windows 10 1709 does, Wine 8 does not), asked of the
// first scratch file made there.
std::unordered_map<std::string, bool>& takes_back_by_dir() { return layer().host.takes_back_delete; }

// A file that goes with its handle was made so from its creation where its
// directory takes that back, else just after.
Doom doom_of(const OutFile& file)
{
    if (!file.untraced)
        return Doom::never;
    const auto found = takes_back_by_dir().find(file.host_dir);
    return found != takes_back_by_dir().end() && found->second ? Doom::from_creation : Doom::just_after;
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
    case Doom::never: break;
    }
    return true;
}

// No longer hidden while it still goes with its handle, so that a kill
// leaves no hidden temporary. Where nothing stands under the target name, a
// file deleted with its handle from its creation stays so through the move:
// a kill before it is kept takes the new name only, and the original still
// has its own. Otherwise it is kept first, and a kill before the move leaves
// its scratch file for the next run.
bool kept_after_move(const OutFile& file) { return doom_of(file) == Doom::from_creation && !file.replaces; }

HANDLE create_new(const std::string& path, bool doomed)
{
    return ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | (doomed ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
}

// The first scratch file of a directory asks by setting its delete-on-close
// once more, through the call that would take it back. Where the answer is
// no, the file goes with its handle, and as its name may stay taken for a
// moment, the caller goes on with the next name.
HANDLE create_scratch(const std::string& host_dir, const std::string& path, Doom& doom)
{
    auto& known = takes_back_by_dir();
    const auto found = known.find(host_dir);
    if (doom == Doom::from_creation && found != known.end() && !found->second)
        doom = Doom::just_after;
    const HANDLE handle = create_new(path, doom == Doom::from_creation);
    if (handle == INVALID_HANDLE_VALUE || doom != Doom::from_creation || found != known.end())
        return handle;
    const bool takes_back = delete_on_close_from_creation(handle, true);
    known.emplace(host_dir, takes_back);
    if (takes_back)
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

OpenedFile open_to_read(const std::string& host_dir, std::string_view name, bool)
{
    OpenedFile opened;
    const std::string host_path = join(host_dir, name);
    const DWORD attributes = attributes_of(host_path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return opened;
    const HANDLE handle = ::CreateFileW(system_path(host_path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        opened.error = last_error();
        return opened;
    }
    opened.handle = handle_of(handle);
    if (::GetFileType(handle) != FILE_TYPE_DISK)
        return opened;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        opened.error = last_error();
        return opened;
    }
    opened.regular = true;
    opened.attributes = {true, static_cast<std::uint32_t>(info.dwFileAttributes), 0, 0, {}};
    read_access(handle, opened.attributes);
    opened.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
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

// Every scratch file is asked to go with its handle.
bool may_leave_no_trace() { return true; }

Error make_nameless(const std::string&, const FileAttributes&, HostHandle&, bool&) { return ENOSYS; }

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

// Hidden and system files are listed as no file to search.
EntryType scratch_type() { return EntryType::other; }

// The attributes wait for the move, where the file stops being hidden; the
// access entries are set now, through the handle that may write them.
Error take_attributes(OutFile& file, const FileAttributes& like)
{
    const DWORD wanted = like.known ? (like.mode & kept_attributes) : FILE_ATTRIBUTE_ARCHIVE;
    file.after_writes.known = true;
    file.after_writes.mode = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
    return error_unless(give_access(as_handle(file.handle), like));
}

void finish_attributes(OutFile&) {}

Error name_nameless(HostHandle, const std::string&, const std::string&, bool) { return ENOSYS; }

// A temporary name already taken is replaced, a read-only one too.
Error move_to_target(const OutFile& file)
{
    const HANDLE handle = as_handle(file.handle);
    if (!set_attributes(handle, file.after_writes.mode) || (!kept_after_move(file) && !keep(handle, doom_of(file))))
        return last_error();
    if (!move_replacing(join(file.host_dir, file.scratch_name), join(file.host_dir, file.target_name))) {
        const DWORD error = ::GetLastError();
        set_attributes(handle, FILE_ATTRIBUTE_HIDDEN);
        return errno_of(error);
    }
    return 0;
}

Error keep_moved(const OutFile& file)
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

// A scratch file here is deleted by the system when its run dies, and the
// file systems keep their long names apart: a batch may wait named.
bool named_files_may_wait() { return true; }

// The handle makes the file go with it, and sets its attributes at the move.
bool scratch_closed_before_move() { return false; }

// Each file is flushed through its own handle: Windows has no flush of a
// whole volume short of an administrator's handle to it.
std::optional<WholeSync> whole_sync_of(const std::string&) { return std::nullopt; }

Error sync_file_system_of(const std::string&) { return ENOSYS; }

Error sync_file(HostHandle file) { return error_unless(::FlushFileBuffers(as_handle(file))); }

// Handles are plentiful on Windows.
std::optional<std::size_t> open_files_limit() { return std::nullopt; }

} // namespace kcfgup::dos::host
