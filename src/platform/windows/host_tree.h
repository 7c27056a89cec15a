// What the Win32 backend's pieces share beside the DOS layer: UTF-8 and
// UTF-16 at the edge, the long-path form of every path handed over, and
// the calls that take a read-only attribute out of the way.
#pragma once

#include "host.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kcfgup::dos::host {

// What the backend keeps of the run (host_state.h).
HostState& state();

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// A host path as every call to the system takes it: absolute, with the
// "\\?\" prefix ("\\?\UNC\" for a share).
std::wstring system_path(std::string_view path);

// The HANDLE a handle stands for; INVALID_HANDLE_VALUE is its -1.
inline HANDLE as_handle(HostHandle file) { return reinterpret_cast<HANDLE>(file.value); }
inline HostHandle handle_of(HANDLE handle) { return {reinterpret_cast<std::intptr_t>(handle)}; }

// The C library's errno values stand for the reasons, in the words the
// Linux build prints, so that both builds explain a failure alike.
int errno_of(DWORD error);
inline Error last_error() { return errno_of(::GetLastError()); }
inline Error error_unless(bool done) { return done ? 0 : last_error(); }

// A file time as one number, for comparing two looks at one file.
inline std::int64_t ticks_of(FILETIME time)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

inline FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, ticks_of(info.ftLastWriteTime)};
}

DWORD attributes_of(const std::string& host_path); // INVALID_FILE_ATTRIBUTES when absent
// An existing entry opened to be asked about, or to learn whether `access`
// (DELETE, FILE_ADD_FILE) would be granted, whoever else has it open; a
// directory too, through FILE_FLAG_BACKUP_SEMANTICS.
HANDLE open_existing(const std::string& host_path, DWORD access, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS);
// That a file opened to be read with the right to delete it, for the check
// of that name that comes next; the check asks whether it did, once.
void note_delete_granted(const std::string& host_path);
bool delete_granted_earlier(const std::string& host_path);
// Where Windows' per-directory case sensitivity is on, names that differ
// only in case can stand side by side, as on Linux.
bool case_sensitive(const std::string& host_dir);
// Deletes a file, taking its read-only attribute off first.
bool remove_file(const std::string& host_path);
// Moves a file onto a name that may be taken, a read-only file's too; on
// failure GetLastError() tells why, and `target_refused` says whether the
// taken name's read-only attribute could not be taken off.
bool move_replacing(const std::string& from, const std::string& to, bool* target_refused = nullptr);

// The steps of the host's record, and the answers that depend on the folder.
Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to);
bool replace_survives_power_cut(const std::string& host_dir);
bool served_elsewhere(const std::string& host_dir);

// The original's own access entries, kept among its attributes where it
// has any or takes none from its folder, and given to a new file through
// a handle that may write its DACL.
void read_access(HANDLE file, FileAttributes& attributes);
bool give_access(HANDLE file, const std::string& host_dir, const FileAttributes& like);

} // namespace kcfgup::dos::host
