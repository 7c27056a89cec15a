// Directory search and name resolution: DOS paths looked up on the host by
// folded name, searches and existence.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kcfgup::dos {

namespace host {

WinPath parse_win_path(std::string_view path)
{
    WinPath result;
    if (path.size() >= 2 && path[1] == ':') {
        result.root = upper_ascii(path.substr(0, 2));
        path.remove_prefix(2);
    }
    const bool share = result.root.empty() && path.size() > 2 && is_separator(path[0]) && is_separator(path[1]);
    if (!path.empty() && is_separator(path.front()))
        result.root += '\\';
    const HostPath parts = parse_dos_path(path);
    result.components = parts.components;
    if (share && result.components.size() >= 2) {
        result.root = "\\\\" + result.components[0] + "\\" + result.components[1] + "\\";
        result.components.erase(result.components.begin(), result.components.begin() + 2);
    }
    return result;
}

namespace {

std::string computer_name()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size) || size == 0)
        return "localhost";
    return narrow(std::wstring_view(name, size));
}

} // namespace

LayerState fresh_layer()
{
    LayerState fresh;
    fresh.process_id = std::to_string(::GetCurrentProcessId());
    fresh.host_name = computer_name();
    return fresh;
}

LayerState& layer()
{
    static LayerState state = fresh_layer();
    return state;
}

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

std::unordered_set<std::string>& unlisted_dirs() { return layer().unlisted_dirs; }

} // namespace

// Windows' own matching would also match the 8.3 short names, so every
// search lists the whole directory and matches the long names itself.
FoldIndex& index_for(const std::string& host_dir)
{
    auto& indexes = layer().indexes;
    if (auto found = indexes.find(host_dir); found != indexes.end())
        return found->second;
    FoldIndex& index = indexes[host_dir];
    std::vector<std::string>& leftovers = layer().leftovers[host_dir];
    leftovers.clear();
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileExW(system_path(join(host_dir, "*")).c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND)
            unlisted_dirs().insert(host_dir);
        return index;
    }
    do {
        const std::string name = narrow(data.cFileName);
        if (name == "." || name == "..")
            continue;
        index_add(index, name, type_of(data.dwFileAttributes));
        if (name[0] == '.' && leftover_of(name, layer().host_name).kind != LeftoverKind::none)
            leftovers.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return index;
}

bool listed(const std::string& host_dir) { return unlisted_dirs().count(host_dir) == 0; }

std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source)
{
    if (!source.empty() && differs_only_in_last(source, wanted))
        return spell_like(wanted, source);
    auto models = index_find_stem(index, wanted);
    if (models.empty())
        return std::string(wanted);
    return spell_like(wanted, *std::min_element(models.begin(), models.end()));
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
    auto& known = layer().case_sensitive;
    if (auto found = known.find(host_dir); found != known.end())
        return found->second;
    bool sensitive = false;
    const HANDLE dir = ::CreateFileW(system_path(host_dir).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

bool host_entry_exists(const std::string& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

} // namespace host

namespace {

using namespace host;

struct Lookup {
    Found found = Found::none;
    std::string host_name;
};

// Windows answers for any spelling of a name, so only the listing tells
// how the disk spells it; a directory on the way is taken as typed where
// no other spelling of it stands beside it.
bool typed_is_spelled_on_disk(const std::string& host_dir, const std::string& typed, bool leaf)
{
    if (!leaf) {
        if (!host_entry_exists(join(host_dir, typed)))
            return false;
        if (!case_sensitive(host_dir))
            return true;
        const std::string swapped = with_case_swapped(typed);
        if (swapped == typed || !host_entry_exists(join(host_dir, swapped)))
            return true;
    }
    const FoldIndex& index = index_for(host_dir);
    if (listed(host_dir))
        return index_type(index, typed).has_value();
    return host_entry_exists(join(host_dir, typed));
}

Lookup lookup(const std::string& host_dir, std::string_view dos_name, const std::string* typed, bool leaf)
{
    if (dos_name == "." || dos_name == "..")
        return {Found::one, std::string(dos_name)};
    const auto matches = index_find(index_for(host_dir), dos_name);
    // A file typed in the spelling of one of two case twins is still a twin.
    if (typed != nullptr && typed_is_spelled_on_disk(host_dir, *typed, leaf))
        return leaf && matches.size() > 1 ? Lookup{Found::many, {}} : Lookup{Found::one, *typed};
    if (matches.empty())
        return {};
    if (matches.size() > 1)
        return {Found::many, {}};
    return {Found::one, std::string(matches.front())};
}

bool typed_matches(const WinPath& path, std::size_t component, bool typed_so_far)
{
    const LayerState& state = layer();
    return typed_so_far && component < state.typed.components.size() &&
           upper_ascii(state.typed.components[component]) == path.components[component];
}

std::string base_of(const WinPath& path) { return path.root.empty() ? "." : path.root; }

std::optional<HostDir> resolve_dir(const WinPath& path, std::size_t count)
{
    std::string key = path.root + "|";
    for (std::size_t i = 0; i < count; ++i)
        key.append(path.components[i]).push_back('\\');
    auto& dirs = layer().dirs;
    if (auto found = dirs.find(key); found != dirs.end())
        return found->second;

    const LayerState& state = layer();
    HostDir dir{base_of(path), state.has_typed && upper_ascii(state.typed.root) == path.root};
    for (std::size_t i = 0; i < count; ++i) {
        dir.typed = typed_matches(path, i, dir.typed);
        const Lookup step = lookup(dir.path, path.components[i],
                                   dir.typed ? &state.typed.components[i] : nullptr, false);
        if (step.found != Found::one)
            return std::nullopt;
        dir.path = join(dir.path, step.host_name);
    }
    dirs.emplace(std::move(key), dir);
    return dir;
}

} // namespace

namespace host {

std::optional<Target> resolve(std::string_view dos_path, Intent intent)
{
    const WinPath path = parse_win_path(dos_path);
    if (path.components.empty())
        return std::nullopt;
    const std::size_t leaf = path.components.size() - 1;
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return std::nullopt;
    if (intent == Intent::change)
        hold_directory(dir->path);
    const bool typed = typed_matches(path, leaf, dir->typed);
    Lookup found = lookup(dir->path, path.components[leaf],
                          typed ? &layer().typed.components[leaf] : nullptr, true);
    return Target{dir->path, path.components[leaf], found.found, std::move(found.host_name)};
}

namespace {

Failure& failure_record() { return layer().failure; }

} // namespace

bool failed(std::string subject, int error, std::string other)
{
    return failed_because(std::move(subject), reason_of(error), std::move(other));
}

bool failed_win(std::string subject, DWORD error, std::string other)
{
    return failed(std::move(subject), errno_of(error), std::move(other));
}

bool failed_because(std::string subject, std::string reason, std::string other)
{
    failure_record() = {std::move(subject), std::move(other), std::move(reason)};
    return false;
}

std::string subject_of(std::string_view dos_path, const std::optional<Target>& target)
{
    if (target)
        return target->found == Found::one ? target->host_path() : join(target->host_dir, target->dos_name);
    const WinPath path = parse_win_path(dos_path);
    std::string guess = path.root;
    for (const std::string& component : path.components) {
        if (!guess.empty() && !is_separator(guess.back()) && guess.back() != ':')
            guess += '\\';
        guess += component;
    }
    return guess.empty() ? "." : guess;
}

bool not_resolved(std::string_view dos_path, const std::optional<Target>& target)
{
    if (!target || target->found != Found::many)
        return failed(subject_of(dos_path, target), ENOENT);
    auto twins = index_find(index_for(target->host_dir), target->dos_name);
    std::sort(twins.begin(), twins.end());
    std::string names;
    for (const std::string_view twin : twins)
        names.append(names.empty() ? "" : ", ").append(twin);
    return failed_because(join(target->host_dir, target->dos_name),
                          "names differ only in letter case: " + names);
}

} // namespace host

const Failure& last_failure() { return host::failure_record(); }

namespace {

// A link counts where it leads to a file.
bool is_regular_file(const std::string& host_dir, std::string_view name, EntryType type)
{
    if (type == EntryType::regular)
        return true;
    if (type != EntryType::link && type != EntryType::unknown)
        return false;
    const HANDLE file = ::CreateFileW(system_path(join(host_dir, name)).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
                         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                                    FILE_ATTRIBUTE_SYSTEM));
    ::CloseHandle(file);
    return regular;
}

bool reportable(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('\\') == std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

} // namespace

void note_typed_path(std::string_view typed)
{
    layer().typed = parse_win_path(typed);
    layer().has_typed = true;
}

bool find_first(std::string_view pattern, Search& search, std::string& name)
{
    search = Search{};
    const WinPath path = parse_win_path(pattern);
    if (path.components.empty())
        return failed(subject_of(pattern, std::nullopt), ENOENT);
    const std::size_t leaf = path.components.size() - 1;
    const std::string name_pattern = upper_ascii(path.components[leaf]);
    const auto dir = resolve_dir(path, leaf);
    if (!dir) {
        WinPath parent = path;
        parent.components.pop_back();
        std::string dos_dir = parent.root;
        for (const std::string& component : parent.components)
            dos_dir.append(component).push_back('\\');
        return failed_because(subject_of(dos_dir, std::nullopt),
                              "cannot search for " + name_pattern + ": " + reason_of(ENOENT));
    }
    hold_directory(dir->path);
    const std::string& host_dir = dir->path;
    index_search(index_for(host_dir), name_pattern,
                 [&host_dir](std::string_view host_name, EntryType type) {
                     return reportable(host_name) && is_regular_file(host_dir, host_name, type);
                 },
                 search);
    if (search.records.empty())
        return failed_because(dir->path, "no file matches " + name_pattern);
    return find_next(search, name);
}

bool exists(std::string_view path)
{
    if (parse_win_path(path).components.empty())
        return !path.empty();
    const auto target = resolve(path);
    return target && target->found != Found::none;
}

bool is_directory(std::string_view path)
{
    if (parse_win_path(path).components.empty())
        return !path.empty();
    const auto target = resolve(path);
    if (!target || target->found != Found::one)
        return false;
    const DWORD attributes = attributes_of(target->host_path());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace kcfgup::dos
