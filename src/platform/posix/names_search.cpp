// Directory search and name resolution: DOS paths looked up on the host by
// folded name, searches, existence, renames and deletes.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace host {

LayerState& layer()
{
    static LayerState state = [] {
        LayerState fresh;
        fresh.process_id = std::to_string(::getpid());
        return fresh;
    }();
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

} // namespace

// Lists a directory once; afterwards the layer keeps the index current
// through its own creates, renames and deletes.
FoldIndex& index_for(const std::string& host_dir)
{
    auto& indexes = layer().indexes;
    if (auto found = indexes.find(host_dir); found != indexes.end())
        return found->second;
    FoldIndex& index = indexes[host_dir];
    if (DIR* dir = ::opendir(host_dir.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                index_add(index, name, type_of(entry->d_type));
        }
        ::closedir(dir);
    }
    return index;
}

std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source)
{
    if (!source.empty() && differs_only_in_last(source, wanted))
        return spell_like(wanted, source);
    auto models = index_find_stem(index, wanted);
    if (models.empty())
        return std::string(wanted);
    return spell_like(wanted, *std::min_element(models.begin(), models.end()));
}

} // namespace host

namespace {

using namespace host;

bool host_entry_exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

struct Lookup {
    Found found = Found::none;
    std::string host_name;
};

Lookup lookup(const std::string& host_dir, std::string_view dos_name, const std::string* typed)
{
    if (dos_name == "." || dos_name == "..")
        return {Found::one, std::string(dos_name)};
    if (typed != nullptr && host_entry_exists(join(host_dir, *typed)))
        return {Found::one, *typed};
    const auto matches = index_find(index_for(host_dir), dos_name);
    if (matches.empty())
        return {};
    if (matches.size() > 1)
        return {Found::many, {}};
    return {Found::one, std::string(matches.front())};
}

bool typed_matches(const HostPath& path, std::size_t component, bool typed_so_far)
{
    const LayerState& state = layer();
    return typed_so_far && component < state.typed.components.size() &&
           upper_ascii(state.typed.components[component]) == path.components[component];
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
                                   dir.typed ? &state.typed.components[i] : nullptr);
        if (step.found != Found::one)
            return std::nullopt;
        dir.path = join(dir.path, step.host_name);
    }
    dirs.emplace(std::move(key), dir);
    return dir;
}

} // namespace

namespace host {

std::optional<Target> resolve(std::string_view dos_path)
{
    const HostPath path = parse_dos_path(dos_path);
    if (path.components.empty())
        return std::nullopt;
    const std::size_t leaf = path.components.size() - 1;
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return std::nullopt;
    const bool typed = typed_matches(path, leaf, dir->typed);
    Lookup found = lookup(dir->path, path.components[leaf],
                          typed ? &layer().typed.components[leaf] : nullptr);
    return Target{dir->path, path.components[leaf], found.found, std::move(found.host_name)};
}

} // namespace host

namespace {

bool is_regular_file(const std::string& host_dir, std::string_view name, EntryType type)
{
    if (type == EntryType::regular)
        return true;
    if (type != EntryType::link && type != EntryType::unknown)
        return false;
    struct stat info {};
    return ::stat(join(host_dir, name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Names that a DOS path cannot carry: a separator, or a colon that would
// read as a drive.
bool reportable(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('\\') == std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

// Link then unlink, for file systems that refuse RENAME_NOREPLACE: link
// fails when the new name exists, so nothing is replaced either way.
bool link_then_unlink(const std::string& from, const std::string& to)
{
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
        return false;
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool rename_no_replace(const std::string& from, const std::string& to)
{
    if (fault_now(Call::noreplace))
        return link_then_unlink(from, to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return link_then_unlink(from, to);
    return false;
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
        return false;
    const std::size_t leaf = path.components.size() - 1;
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return false;
    const std::string name_pattern = upper_ascii(path.components[leaf]);
    const FoldIndex& index = index_for(dir->path);
    // Room for every entry up front: pages that no match reaches are never
    // touched, and growing by copies would hold two sets of names at once.
    search.names.reserve(index.names.size());
    search.spans.reserve(index.live_count);
    std::string reported;
    for (const DirEntry& entry : index.entries) {
        const std::string_view host_name = entry_name(index, entry);
        if (!entry.live || !reportable(host_name))
            continue;
        reported.assign(host_name);
        upper_in_place(reported);
        if (wildcard_match(name_pattern, reported) && is_regular_file(dir->path, host_name, entry.type)) {
            search.spans.push_back({static_cast<std::uint32_t>(search.names.size()),
                                    static_cast<std::uint32_t>(reported.size())});
            search.names.append(reported);
        }
    }
    const auto text = [&search](const Search::Span& span) {
        return std::string_view(search.names).substr(span.offset, span.length);
    };
    std::sort(search.spans.begin(), search.spans.end(),
              [&](const Search::Span& a, const Search::Span& b) { return text(a) < text(b); });
    search.spans.erase(std::unique(search.spans.begin(), search.spans.end(),
                                   [&](const Search::Span& a, const Search::Span& b) { return text(a) == text(b); }),
                       search.spans.end());
    return find_next(search, name);
}

bool find_next(Search& search, std::string& name)
{
    if (search.next >= search.spans.size())
        return false;
    const Search::Span& span = search.spans[search.next++];
    name.assign(search.names, span.offset, span.length);
    return true;
}

bool exists(std::string_view path)
{
    if (parse_dos_path(path).components.empty())
        return !path.empty();
    const auto target = resolve(path);
    return target && target->found != Found::none;
}

bool rename_file(std::string_view from, std::string_view to)
{
    const auto source = resolve(from);
    if (!source || source->found != Found::one)
        return false;
    const auto destination = resolve(to);
    if (!destination || destination->found != Found::none)
        return false;
    if (fault_now(Call::rename))
        return false;
    FoldIndex& source_index = index_for(source->host_dir);
    FoldIndex& destination_index = index_for(destination->host_dir);
    const bool same_dir = source->host_dir == destination->host_dir;
    const std::string spelled = spell_new(destination_index, destination->dos_name,
                                          same_dir ? std::string_view(source->host_name) : "");
    const std::string new_path = join(destination->host_dir, spelled);
    if (!rename_no_replace(source->host_path(), new_path)) {
        // The kernel knows better than the index: record what it showed.
        if (errno == EEXIST && !index_entry(destination_index, spelled))
            index_add(destination_index, spelled, EntryType::unknown);
        if (errno == ENOENT && !host_entry_exists(source->host_path()))
            index_remove(source_index, source->host_name);
        return false;
    }
    if (same_dir) {
        index_rename(source_index, source->host_name, spelled);
    } else {
        const DirEntry* moved = index_entry(source_index, source->host_name);
        const EntryType type = moved ? moved->type : EntryType::unknown;
        index_remove(source_index, source->host_name);
        index_add(destination_index, spelled, type);
    }
    return true;
}

bool delete_file(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found != Found::one)
        return false;
    if (fault_now(Call::remove))
        return false;
    if (::unlink(target->host_path().c_str()) != 0) {
        if (errno == ENOENT)
            index_remove(index_for(target->host_dir), target->host_name);
        return false;
    }
    index_remove(index_for(target->host_dir), target->host_name);
    return true;
}

} // namespace kcfgup::dos
