// The Win32 host's names, listings and errors, as the DOS layer asks for
// them.
#include "host_tree.h"

#include "dos_names.h"

#include <cwchar>
#include <string>

namespace kcfgup::dos::host {

RootedPath parse_path(std::string_view path)
{
    RootedPath result;
    if (path.size() >= 2 && path[1] == ':') {
        result.root = upper_ascii(path.substr(0, 2));
        path.remove_prefix(2);
    }
    const bool share = result.root.empty() && path.size() > 2 && is_separator(path[0]) && is_separator(path[1]);
    if (!path.empty() && is_separator(path.front()))
        result.root += '\\';
    result.components = parse_dos_path(path).components;
    if (share && result.components.size() >= 2) {
        result.root = "\\\\" + result.components[0] + "\\" + result.components[1] + "\\";
        result.components.erase(result.components.begin(), result.components.begin() + 2);
    }
    return result;
}

std::string base_of(const std::string& root) { return root.empty() ? "." : root; }

std::string join(const std::string& dir, std::string_view name)
{
    if (dir == ".")
        return std::string(name);
    std::string path = dir;
    const char last = path.back();
    if (!is_separator(last) && !(path.size() == 2 && last == ':'))
        path += '\\';
    path += name;
    return path;
}

char separator() { return '\\'; }

// Every path is handed over in the long form, which has no length limit
// short of the file system's own.
bool too_long(std::string_view, const RootedPath&) { return false; }

std::string process_id() { return std::to_string(::GetCurrentProcessId()); }

namespace {

std::wstring program_name_of(HANDLE process)
{
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    const BOOL known = process == nullptr ? ::GetModuleFileNameW(nullptr, path.data(), size) != 0
                                          : ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
    if (!known)
        return {};
    path.resize(process == nullptr ? std::wcslen(path.c_str()) : size);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Another program that got the id since holds nothing of the run's.
bool runs_this_program(HANDLE process)
{
    const std::wstring theirs = program_name_of(process);
    const std::wstring ours = program_name_of(nullptr);
    return !theirs.empty() && ::CompareStringOrdinal(theirs.c_str(), -1, ours.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Nor does a run of this program that got the id after the file was made,
// as ids are soon given again.
bool started_before(HANDLE process, const std::string& host_path)
{
    WIN32_FILE_ATTRIBUTE_DATA file{};
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    return ::GetFileAttributesExW(system_path(host_path).c_str(), GetFileExInfoStandard, &file) &&
           ::GetProcessTimes(process, &created, &ended, &kernel, &user) &&
           ::CompareFileTime(&created, &file.ftCreationTime) <= 0;
}

} // namespace

// A killed process lets go of its mutexes as its threads end, and of its
// handles only after: the process object is signalled once they are closed.
RunEnd wait_for_run(std::string_view process_id, const std::string& host_dir, std::string_view made, int wait_ms)
{
    DWORD id = 0;
    for (const char c : process_id)
        id = id * 10 + static_cast<DWORD>(c - '0');
    if (process_id.empty() || process_id.size() > 10 || id == ::GetCurrentProcessId())
        return RunEnd::gone;
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr)
        return RunEnd::gone;
    RunEnd end = RunEnd::gone;
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT && runs_this_program(process) &&
        started_before(process, join(host_dir, made)))
        end = ::WaitForSingleObject(process, static_cast<DWORD>(wait_ms)) == WAIT_OBJECT_0 ? RunEnd::ended
                                                                                           : RunEnd::still_running;
    ::CloseHandle(process);
    return end;
}

// NTFS, FAT and exFAT take 255 UTF-16 units, at most as many as the bytes
// of the same name in UTF-8.
std::size_t longest_name(const std::string&) { return 255; }

std::string machine_name()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size) || size == 0)
        return "localhost";
    return narrow(std::wstring_view(name, size));
}

DWORD attributes_of(const std::string& host_path) { return ::GetFileAttributesW(system_path(host_path).c_str()); }

namespace {

// Hidden and system files are passed over as dotfiles are on Linux, and
// devices with them: only the entry's type keeps them out of searches.
EntryType type_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryType::directory;
    if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE))
        return EntryType::other;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryType::link;
    return EntryType::regular;
}

} // namespace

// Windows' own matching would also match the 8.3 short names, so every
// search lists the whole directory and matches the long names itself. A
// directory with no entry at all (a drive's root) answers "not found".
// NTFS keeps a directory's access time only where the system is set to,
// and then at a listing's close by its own rules: nothing to ask for here.
bool list_directory(const std::string& host_dir, const std::function<void(std::string_view, EntryType)>& each,
                    bool)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileExW(system_path(join(host_dir, "*")).c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string name = narrow(data.cFileName);
        if (name != "." && name != "..")
            each(name, type_of(data.dwFileAttributes));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return true;
}

// The information class and flag as Windows 10 (1803) names them; older
// headers lack them, and older systems answer that they do not know it.
namespace {
constexpr int file_case_sensitive_info = 23;
constexpr ULONG case_sensitive_dir_flag = 0x1;
struct CaseSensitiveInfo {
    ULONG flags;
};
} // namespace

bool case_sensitive(const std::string& host_dir)
{
    auto& known = state().case_sensitive;
    if (auto found = known.find(host_dir); found != known.end())
        return found->second;
    bool sensitive = false;
    const HANDLE dir = open_existing(host_dir, FILE_READ_ATTRIBUTES);
    if (dir != INVALID_HANDLE_VALUE) {
        CaseSensitiveInfo info{};
        if (::GetFileInformationByHandleEx(dir, static_cast<FILE_INFO_BY_HANDLE_CLASS>(file_case_sensitive_info),
                                           &info, sizeof info))
            sensitive = (info.flags & case_sensitive_dir_flag) != 0;
        ::CloseHandle(dir);
    }
    known.emplace(host_dir, sensitive);
    return sensitive;
}

bool remove_file(const std::string& host_path)
{
    const std::wstring path = system_path(host_path);
    if (::DeleteFileW(path.c_str()))
        return true;
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        if (::DeleteFileW(path.c_str()))
            return true;
        const DWORD again = ::GetLastError();
        ::SetFileAttributesW(path.c_str(), attributes);
        ::SetLastError(again);
        return false;
    }
    ::SetLastError(error);
    return false;
}

bool move_replacing(const std::string& from, const std::string& to, bool* target_refused)
{
    const std::wstring source = system_path(from);
    const std::wstring target = system_path(to);
    if (target_refused != nullptr)
        *target_refused = false;
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!::SetFileAttributesW(target.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        if (target_refused != nullptr)
            *target_refused = true;
        return false;
    }
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    const DWORD error = ::GetLastError();
    ::SetFileAttributesW(target.c_str(), attributes);
    ::SetLastError(error);
    return false;
}

bool entry_exists(const std::string& host_dir, std::string_view name)
{
    return attributes_of(join(host_dir, name)) != INVALID_FILE_ATTRIBUTES;
}

// A link counts where it leads to a plain file.
bool is_regular_file(const std::string& host_dir, std::string_view name)
{
    const HANDLE file = open_existing(join(host_dir, name), FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
                         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                                    FILE_ATTRIBUTE_SYSTEM));
    ::CloseHandle(file);
    return regular;
}

bool is_directory(const std::string& host_path)
{
    const DWORD attributes = attributes_of(host_path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HostState& state()
{
    static HostState kept;
    return kept;
}

// Every call here names its directory by path: a held directory is only
// locked, through its DirHold.
void held_as(const std::string&, const DirHold&) {}

void reset_state() { state() = HostState{}; }

} // namespace kcfgup::dos::host
