// The layer's edge on Windows: names between the program's UTF-8 and the
// system's UTF-16, paths in the form that lifts the length limit, and the
// system's errors in the words of the Linux build.
#include "host_tree.h"

#include "fault_seam.h"

#include <cerrno>
#include <cstring>

namespace kcfgup::dos::host {

std::wstring wide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

std::string narrow(std::wstring_view utf16)
{
    if (utf16.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), size, nullptr,
                          nullptr);
    return text;
}

namespace {

std::wstring full_path_of(const std::wstring& path)
{
    std::wstring full(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0)
            return path;
        if (size < full.size()) {
            full.resize(size);
            return full;
        }
        full.resize(size);
    }
    return path;
}

bool starts_with(std::wstring_view text, std::wstring_view start) { return text.substr(0, start.size()) == start; }

} // namespace

// "\\?\" takes a path past 260 characters without any system setting, but
// it also hands the path to the file system as it stands: no '/' read as a
// separator, no "." or ".." resolved, trailing dots and blanks kept. So the
// full path is made first, as the system makes it of any other path.
std::wstring system_path(std::string_view path)
{
    const std::wstring full = full_path_of(path.empty() ? std::wstring(L".") : wide(path));
    std::wstring given;
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\"))
        given = full; // already in that form, or a device
    else if (starts_with(full, L"\\\\"))
        given = L"\\\\?\\UNC\\" + full.substr(2);
    else
        given = L"\\\\?\\" + full;
    note_system_path(given);
    return given;
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
    }
}

std::string reason_of(int error)
{
    switch (error) {
    case ENOENT: return "No such file or directory";
    case EEXIST: return "File exists";
    case EACCES: return "Permission denied";
    case ENOSPC: return "No space left on device";
    case ENOMEM: return "Cannot allocate memory";
    case EROFS: return "Read-only file system";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EXDEV: return "Invalid cross-device link";
    case ENAMETOOLONG: return "File name too long";
    case ENOLCK: return "No locks available";
    case EIO: return "Input/output error";
    default: return std::strerror(error);
    }
}

HANDLE open_existing(const std::string& host_path, DWORD access, DWORD flags)
{
    return ::CreateFileW(system_path(host_path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
}

} // namespace kcfgup::dos::host
