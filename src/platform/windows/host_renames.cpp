// The Win32 host's renames and deletes, as the DOS layer asks for them.
#include "host_tree.h"

#include <cerrno>
#include <string>

namespace kcfgup::dos::host {

namespace {

Error move(const std::string& from_dir, std::string_view from, const std::string& to_dir, std::string_view to)
{
    return error_unless(
        ::MoveFileExW(system_path(join(from_dir, from)).c_str(), system_path(join(to_dir, to)).c_str(), 0) != 0);
}

// A failed replacing move does not say which name refused: the earlier
// file is asked whether it could go at all.
bool taken_in_the_way(const std::string& taken_path, DWORD error)
{
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return true;
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
        return false;
    const HANDLE handle = open_existing(taken_path, DELETE, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE)
        return true;
    ::CloseHandle(handle);
    return false;
}

// SetFileAttributesW takes no attributes at all for "leave them".
DWORD or_normal(DWORD attributes) { return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes; }

} // namespace

// Without MOVEFILE_REPLACE_EXISTING a move fails where the name is taken in
// any case, except in a case-sensitive directory.
Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to)
{
    if (case_sensitive(to_dir))
        return EINVAL;
    return move(from_dir, from, to_dir, to);
}

Error rename_plain(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                   std::string_view to)
{
    return move(from_dir, from, to_dir, to);
}

Error hard_link(const std::string& from_dir, std::string_view from, const std::string& to_dir, std::string_view to)
{
    return error_unless(::CreateHardLinkW(system_path(join(to_dir, to)).c_str(),
                                          system_path(join(from_dir, from)).c_str(), nullptr) != 0);
}

Error remove_entry(const std::string& host_dir, std::string_view name)
{
    return error_unless(remove_file(join(host_dir, name)));
}

Error rename_replacing(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                       std::string_view to, bool& taken_side)
{
    const std::string taken_path = join(to_dir, to);
    bool refused = false;
    if (move_replacing(join(from_dir, from), taken_path, &refused))
        return 0;
    const DWORD error = ::GetLastError();
    taken_side = refused || taken_in_the_way(taken_path, error);
    return errno_of(error);
}

std::optional<EntryIdentity> identity_of(const std::string& host_dir, std::string_view name, bool follow)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = open_existing(join(host_dir, name), FILE_READ_ATTRIBUTES, flags);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!known)
        return std::nullopt;
    const DWORD attributes = info.dwFileAttributes;
    return EntryIdentity{info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                    info.nNumberOfLinks,
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)),
                    (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                    ticks_of(info.ftLastWriteTime)};
}

// No chain is traced here: a link read after its file was set aside keeps
// the system's reason.
std::vector<std::string> link_chain(const std::string&, std::string_view) { return {}; }

std::string normal_path(const std::string& host_path) { return host_path; }

// NTFS logs a replacing rename as one step. FAT and exFAT keep no log, and
// of other file systems nothing is known.
bool replace_survives_power_cut(const std::string& host_dir)
{
    const std::wstring dir = system_path(host_dir);
    wchar_t file_system[MAX_PATH + 1] = {};
    bool named = false;
    const HANDLE handle = open_existing(host_dir, FILE_READ_ATTRIBUTES);
    if (handle != INVALID_HANDLE_VALUE) {
        named = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                                MAX_PATH + 1) != 0;
        ::CloseHandle(handle);
    }
    wchar_t root[MAX_PATH + 1] = {};
    if (!named && ::GetVolumePathNameW(dir.c_str(), root, MAX_PATH + 1))
        named = ::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1) != 0;
    return named && std::wstring_view(file_system) == L"NTFS";
}

std::string file_system_key(const std::string& host_dir) { return host_dir; }

Shown showing(const std::string& host_dir, std::string_view name)
{
    const DWORD attributes = attributes_of(join(host_dir, name));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    return attributes;
}

void hide(const std::string& host_dir, std::string_view name, Shown shown)
{
    if (shown)
        ::SetFileAttributesW(system_path(join(host_dir, name)).c_str(), *shown | FILE_ATTRIBUTE_HIDDEN);
}

void unhide(const std::string& host_dir, std::string_view name, Shown shown)
{
    const std::string path = join(host_dir, name);
    DWORD attributes = shown ? static_cast<DWORD>(*shown) : attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (!shown)
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    ::SetFileAttributesW(system_path(path).c_str(), or_normal(attributes));
}

} // namespace kcfgup::dos::host
