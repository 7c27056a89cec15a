// Directory search and name resolution: DOS paths looked up on the host by
// folded name, searches and existence.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace host {

namespace {

// Only characters that every file system takes in a name.
std::string host_name_for_files()
{
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0')
        return "localhost";
    std::string name(buffer.data());
    name.resize(std::min<std::size_t>(name.size(), 64));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            c = '_';
    return name;
}

} // namespace

LayerState fresh_layer()
{
    LayerState fresh;
    fresh.process_id = std::to_string(::getpid());
    fresh.host_name = host_name_for_files();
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
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

namespace {

EntryType type_of(unsigned char d_type)
{
    switch (d_type) {
    case DT_REG: return EntryType::regular;
    case DT_LNK: return EntryType::link;
    case DT_DIR: return EntryType::directory;
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
    }
}

// Directories whose listing was refused: their index is empty, not known.
std::unordered_set<std::string>& unlisted_dirs() { return layer().unlisted_dirs; }

} // namespace

// The listing of the directory the run holds, wherever it has been moved
// since, as every other call there goes through its descriptor.
DIR* open_listing(const std::string& host_dir)
{
    if (const DirFacts* facts = held_facts(host_dir)) {
        const int fd = ::openat(facts->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR* dir = ::fdopendir(fd))
                return dir;
            ::close(fd);
        }
    }
    return ::opendir(host_dir.c_str());
}

// Lists a directory once; afterwards the layer keeps the index current
// through its own creates, renames and deletes.
FoldIndex& index_for(const std::string& host_dir)
{
    auto& indexes = layer().indexes;
    if (auto found = indexes.find(host_dir); found != indexes.end())
        return found->second;
    FoldIndex& index = indexes[host_dir];
    if (DIR* dir = open_listing(host_dir)) {
        std::vector<std::string> leftovers;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            index_add(index, name, type_of(entry->d_type));
            if (name[0] == '.' && leftover_of(name, layer().host_name).kind != LeftoverKind::none)
                leftovers.emplace_back(name);
        }
        ::closedir(dir);
        if (!leftovers.empty())
            clear_leftovers(host_dir, index, leftovers);
    } else {
        unlisted_dirs().insert(host_dir);
    }
    return index;
}

bool listed(const std::string& host_dir) { return unlisted_dirs().count(host_dir) == 0; }

std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source)
{
    if (!source.empty() && differs_only_in_last(source, wanted))
        return spell_like(wanted, source);
    const std::string_view model = index_least_stem(index, wanted);
    if (model.empty())
        return std::string(wanted);
    return spell_like(wanted, model);
}

bool host_entry_exists(const std::string& host_dir, std::string_view name)
{
    const AtName entry = at(host_dir, name);
    struct stat info {};
    return ::fstatat(entry.dir_fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace host

namespace {

using namespace host;

struct Lookup {
    Found found = Found::none;
    std::string host_name;
};

// A case-insensitive file system answers lstat for any spelling, and a FUSE
// mount's kernel cache may answer for a spelling whose file was renamed a
// moment ago, so only the listing tells how the disk spells a file's name.
// A directory on the way is never renamed by the program: there a typed
// spelling also wins where the swapped spelling is absent, which spares
// listing every directory above the one searched. Where a directory cannot
// be listed, lstat is all there is.
bool typed_is_spelled_on_disk(const std::string& host_dir, const std::string& typed, bool leaf)
{
    if (!leaf) {
        if (!host_entry_exists(host_dir, typed))
            return false;
        const std::string swapped = with_case_swapped(typed);
        if (swapped == typed || !host_entry_exists(host_dir, swapped))
            return true;
    }
    const FoldIndex& index = index_for(host_dir);
    if (listed(host_dir))
        return index_type(index, typed).has_value();
    return host_entry_exists(host_dir, typed);
}

Lookup lookup(const std::string& host_dir, std::string_view dos_name, const std::string* typed, bool leaf)
{
    if (dos_name == "." || dos_name == "..")
        return {Found::one, std::string(dos_name)};
    const FoldMatch match = index_match(index_for(host_dir), dos_name);
    // A file typed in the spelling of one of two case twins is still a twin:
    // taking it would strand its conversion beside the other.
    if (typed != nullptr && typed_is_spelled_on_disk(host_dir, *typed, leaf))
        return leaf && match.count > 1 ? Lookup{Found::many, {}} : Lookup{Found::one, *typed};
    if (match.count == 0)
        return {};
    if (match.count > 1)
        return {Found::many, {}};
    return {Found::one, std::string(match.name)};
}

bool typed_matches(std::size_t component, std::string_view name, bool typed_so_far)
{
    const LayerState& state = layer();
    if (!typed_so_far || component >= state.typed.components.size())
        return false;
    const std::string& typed = state.typed.components[component];
    if (typed.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (ascii_upper(typed[i]) != name[i])
            return false;
    return true;
}

bool typed_matches(const HostPath& path, std::size_t component, bool typed_so_far)
{
    return typed_matches(component, path.components[component], typed_so_far);
}

std::optional<HostDir> resolve_dir(const HostPath& path, std::size_t count)
{
    std::string key = path.absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i)
        key.append(path.components[i]).push_back('/');
    auto& dirs = layer().dirs;
    if (auto found = dirs.find(key); found != dirs.end())
        return found->second;

    const LayerState& state = layer();
    HostDir dir{path.absolute ? "/" : ".", state.has_typed && state.typed.absolute == path.absolute};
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

namespace {

// The directory of the last path resolved. A run takes one directory's files
// one after another, and several calls for each: without it every call would
// parse the path and look its directory up again.
std::optional<LastDir>& last_dir() { return layer().last_dir; }

Target resolve_leaf(const HostDir& dir, std::size_t depth, std::string_view leaf, Intent intent)
{
    if (intent == Intent::change)
        hold_directory(dir.path);
    const bool typed = typed_matches(depth, leaf, dir.typed);
    Lookup found = lookup(dir.path, leaf, typed ? &layer().typed.components[depth] : nullptr, true);
    return Target{dir.path, std::string(leaf), found.found, std::move(found.host_name)};
}

} // namespace

std::optional<Target> resolve(std::string_view dos_path, Intent intent)
{
    // A path whose leaf follows its last separator has its directory in
    // what comes before, spelled as the last time or not.
    std::size_t leaf_start = dos_path.size();
    while (leaf_start > 0 && !is_separator(dos_path[leaf_start - 1]))
        --leaf_start;
    const bool leaf_last = leaf_start > 0 && leaf_start < dos_path.size();
    std::optional<LastDir>& last = last_dir();
    if (leaf_last && last && dos_path.substr(0, leaf_start) == last->dos_prefix)
        return resolve_leaf(last->dir, last->depth, dos_path.substr(leaf_start), intent);

    const HostPath path = parse_dos_path(dos_path);
    if (path.components.empty())
        return std::nullopt;
    const std::size_t leaf = path.components.size() - 1;
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return std::nullopt;
    if (leaf_last)
        last = LastDir{std::string(dos_path.substr(0, leaf_start)), leaf, *dir};
    return resolve_leaf(*dir, leaf, path.components[leaf], intent);
}

namespace {

Failure& failure_record() { return layer().failure; }

} // namespace

bool failed(std::string subject, int error, std::string other)
{
    return failed_because(std::move(subject), std::strerror(error), std::move(other));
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
    // What does not exist is shown as the user typed it.
    const HostPath path = parse_dos_path(dos_path);
    const LayerState& state = layer();
    bool typed = state.has_typed && state.typed.absolute == path.absolute;
    std::string guess = path.absolute ? "/" : "";
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (!guess.empty() && guess.back() != '/')
            guess += '/';
        typed = typed_matches(i, path.components[i], typed);
        guess += typed ? state.typed.components[i] : path.components[i];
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

bool is_regular_file(const std::string& host_dir, std::string_view name, EntryType type)
{
    if (type == EntryType::regular)
        return true;
    if (type != EntryType::link && type != EntryType::unknown)
        return false;
    const AtName entry = at(host_dir, name);
    struct stat info {};
    return ::fstatat(entry.dir_fd, entry.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
}

// Names that a DOS path cannot carry: a separator, or a colon that would
// read as a drive.
bool reportable(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('\\') == std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

} // namespace

void note_typed_path(std::string_view typed)
{
    layer().typed = parse_dos_path(typed);
    layer().has_typed = true;
}

bool find_first(std::string_view pattern, Search& search, std::string& name)
{
    search = Search{};
    const HostPath path = parse_dos_path(pattern);
    if (path.components.empty())
        return failed(subject_of(pattern, std::nullopt), ENOENT);
    // No file system holds such a name, nor the kernel such a path.
    constexpr std::size_t longest_name = NAME_MAX;
    constexpr std::size_t longest_path = PATH_MAX - 1;
    const bool too_long = pattern.size() > longest_path ||
                          std::any_of(path.components.begin(), path.components.end(),
                                      [](const std::string& component) { return component.size() > longest_name; });
    if (too_long)
        return failed(subject_of(pattern, std::nullopt), ENAMETOOLONG);
    const std::size_t leaf = path.components.size() - 1;
    const std::string name_pattern = upper_ascii(path.components[leaf]);
    const auto dir = resolve_dir(path, leaf);
    if (!dir) {
        HostPath parent = path;
        parent.components.pop_back();
        std::string dos_dir = parent.absolute ? "/" : "";
        for (const std::string& component : parent.components)
            dos_dir.append(component).push_back('/');
        return failed_because(subject_of(dos_dir, std::nullopt),
                              "cannot search for " + name_pattern + ": " + std::strerror(ENOENT));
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

namespace {

// True when the path is a drive or separators alone, with no name in it.
bool names_no_component(std::string_view path)
{
    if (path.size() >= 2 && path[1] == ':')
        path.remove_prefix(2);
    return std::all_of(path.begin(), path.end(), is_separator);
}

} // namespace

bool exists(std::string_view path)
{
    if (names_no_component(path))
        return !path.empty();
    const auto target = resolve(path);
    return target && target->found != Found::none;
}

bool is_directory(std::string_view path)
{
    if (names_no_component(path))
        return !path.empty();
    const auto target = resolve(path);
    struct stat info {};
    return target && target->found == Found::one && ::stat(target->host_path().c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

} // namespace kcfgup::dos
