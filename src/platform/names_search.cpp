// Directory search and name resolution: DOS paths looked up on the host by
// folded name, searches and existence, and the failure record.
#include "dos_layer.h"
#include "inside.h"
#include "renames.h"

#include <algorithm>
#include <cerrno>

namespace kcfgup::dos {

LayerState fresh_layer()
{
    LayerState fresh;
    fresh.process_id = host::process_id();
    fresh.host_name = host::machine_name();
    return fresh;
}

LayerState& layer()
{
    static LayerState state = fresh_layer();
    return state;
}

FoldIndex& index_for(const std::string& host_dir)
{
    auto& indexes = layer().indexes;
    if (auto found = indexes.find(host_dir); found != indexes.end())
        return found->second;
    FoldIndex& index = indexes[host_dir];
    std::vector<std::string> leftovers;
    const bool listing = host::list_directory(
        host_dir,
        [&](std::string_view name, EntryType type) {
            index_add(index, name, type);
            if (name[0] == '.' && leftover_of(name, layer().host_name).kind != LeftoverKind::none)
                leftovers.emplace_back(name);
        },
        layer().look_only);
    if (!listing)
        layer().unlisted_dirs.insert(host_dir);
    else if (!leftovers.empty() && holds_lock(host_dir))
        clear_leftovers(host_dir, index, leftovers);
    else if (!leftovers.empty() && layer().look_only)
        foresee_leftovers(host_dir, index, leftovers);
    return index;
}

bool listed(const std::string& host_dir) { return layer().unlisted_dirs.count(host_dir) == 0; }

std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source)
{
    if (!source.empty() && differs_only_in_last(source, wanted))
        return spell_like(wanted, source);
    const std::string_view model = index_least_stem(index, wanted);
    if (model.empty())
        return std::string(wanted);
    return spell_like(wanted, model);
}

namespace {

struct Lookup {
    Found found = Found::none;
    std::string host_name;
};

// A case-insensitive file system answers for any spelling, and a FUSE
// mount's kernel cache may answer for a spelling whose file was renamed a
// moment ago, so only the listing tells how the disk spells a file's name.
// A directory on the way is never renamed by the program: there a typed
// spelling also wins where no other spelling stands beside it, which
// spares listing every directory above the one searched. Where a directory
// cannot be listed, the host's answer is all there is.
bool typed_is_spelled_on_disk(const std::string& host_dir, const std::string& typed, bool leaf)
{
    if (!leaf) {
        if (!host::entry_exists(host_dir, typed))
            return false;
        if (!host::answer(host::Question::twins, host_dir))
            return true;
        const std::string swapped = with_case_swapped(typed);
        if (swapped == typed || !host::entry_exists(host_dir, swapped))
            return true;
    }
    const FoldIndex& index = index_for(host_dir);
    if (listed(host_dir))
        return index_type(index, typed).has_value();
    return host::entry_exists(host_dir, typed);
}

Lookup lookup(const std::string& host_dir, std::string_view dos_name, const std::string* typed, bool leaf)
{
    if (dos_name == "." || dos_name == "..")
        return {Found::one, std::string(dos_name)};
    // A file typed in the spelling of one of two case twins is still a twin:
    // taking it would strand its conversion beside the other.
    if (typed != nullptr && typed_is_spelled_on_disk(host_dir, *typed, leaf))
        return leaf && index_match(index_for(host_dir), dos_name).count > 1 ? Lookup{Found::many, {}}
                                                                            : Lookup{Found::one, *typed};
    const FoldMatch match = index_match(index_for(host_dir), dos_name);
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

bool typed_root(const host::RootedPath& path)
{
    const LayerState& state = layer();
    return state.has_typed && upper_ascii(state.typed.root) == path.root;
}

std::optional<HostDir> resolve_dir(const host::RootedPath& path, std::size_t count)
{
    std::string key = path.root + "|";
    for (std::size_t i = 0; i < count; ++i)
        key.append(path.components[i]).push_back('/');
    auto& dirs = layer().dirs;
    if (auto found = dirs.find(key); found != dirs.end())
        return found->second;

    const LayerState& state = layer();
    HostDir dir{host::base_of(path.root), typed_root(path)};
    for (std::size_t i = 0; i < count; ++i) {
        dir.typed = typed_matches(i, path.components[i], dir.typed);
        const Lookup step = lookup(dir.path, path.components[i],
                                   dir.typed ? &state.typed.components[i] : nullptr, false);
        if (step.found != Found::one)
            return std::nullopt;
        dir.path = host::join(dir.path, step.host_name);
    }
    dirs.emplace(std::move(key), dir);
    return dir;
}

Target resolve_leaf(const HostDir& dir, std::size_t depth, std::string_view leaf, Intent intent)
{
    if (intent == Intent::change)
        hold_directory(dir.path);
    const bool typed = typed_matches(depth, leaf, dir.typed);
    Lookup found = lookup(dir.path, leaf, typed ? &layer().typed.components[depth] : nullptr, true);
    return Target{dir.path, std::string(leaf), found.found, std::move(found.host_name)};
}

// The path up to its last separator, in the host's form.
std::string dos_dir_of(const host::RootedPath& path)
{
    std::string dir = path.root;
    for (std::size_t i = 0; i + 1 < path.components.size(); ++i)
        dir.append(path.components[i]).push_back(host::separator());
    return dir;
}

} // namespace

// A run takes one directory's files one after another, and several calls
// for each: the directory of the last path resolved spares parsing the
// path and looking its directory up again. A path whose leaf follows its
// last separator has its directory in what comes before.
std::optional<Target> resolve(std::string_view dos_path, Intent intent)
{
    // From the run's first change on, a stop waits for what it holds.
    if (intent == Intent::change)
        hold_stops();
    std::size_t leaf_start = dos_path.size();
    while (leaf_start > 0 && !is_separator(dos_path[leaf_start - 1]))
        --leaf_start;
    const bool leaf_last = leaf_start > 0 && leaf_start < dos_path.size();
    std::optional<LastDir>& last = layer().last_dir;
    if (leaf_last && last && dos_path.substr(0, leaf_start) == last->dos_prefix)
        return resolve_leaf(last->dir, last->depth, dos_path.substr(leaf_start), intent);

    const host::RootedPath path = host::parse_path(dos_path);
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

bool failed(std::string subject, host::Error error, std::string other)
{
    return failed_because(std::move(subject), host::reason_of(error), std::move(other));
}

bool failed_because(std::string subject, std::string reason, std::string other)
{
    layer().failure = {std::move(subject), std::move(other), std::move(reason)};
    return false;
}

std::string subject_of(std::string_view dos_path, const std::optional<Target>& target)
{
    if (target)
        return target->found == Found::one ? target->host_path() : host::join(target->host_dir, target->dos_name);
    const host::RootedPath path = host::parse_path(dos_path);
    const LayerState& state = layer();
    bool typed = typed_root(path);
    std::string guess = path.root;
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        const bool at_root = guess.size() == 2 && guess[1] == ':';
        if (!guess.empty() && !is_separator(guess.back()) && !at_root)
            guess += host::separator();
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
    return failed_because(host::join(target->host_dir, target->dos_name),
                          "names differ only in letter case: " + names);
}

const Failure& last_failure() { return layer().failure; }

std::string host_leaf(std::string_view host_path) { return std::string(host::leaf_of(host_path)); }

std::string host_path_of(std::string_view dos_path)
{
    const Failure kept = layer().failure;
    std::string path = subject_of(dos_path, resolve(dos_path));
    layer().failure = kept;
    return path;
}

std::string as_found(std::string_view dos_path)
{
    const Failure kept = layer().failure;
    const auto target = resolve(dos_path);
    layer().failure = kept;
    if (!target || target->found != Found::one)
        return std::string(dos_path);
    const std::size_t leaf = dos_path.find_last_of("\\/:");
    std::string found(dos_path.substr(0, leaf == std::string_view::npos ? 0 : leaf + 1));
    std::string name = target->host_name;
    upper_in_place(name);
    return found.append(name);
}

namespace {

// A link's target names a file in the spelling the link was given, which a
// file system that folds case may list in another: there the name is the
// file's where nothing stands under the link's spelling (the file was set
// aside) or what stands there is the file itself.
bool leads_to(const std::string& passed, const std::string& file)
{
    if (passed == file)
        return true;
    const std::size_t passed_leaf = passed.rfind(host::separator());
    const std::size_t file_leaf = file.rfind(host::separator());
    if (passed_leaf == std::string::npos || file_leaf == std::string::npos ||
        passed.compare(0, passed_leaf, file, 0, file_leaf) != 0)
        return false;
    const std::string dir = passed.substr(0, passed_leaf);
    const std::string_view spelled = std::string_view(passed).substr(passed_leaf + 1);
    const std::string_view name = std::string_view(file).substr(file_leaf + 1);
    if (!same_name(spelled, name))
        return false;
    const auto under_link = host::identity_of(dir, spelled, false);
    return !under_link || one_file(under_link, host::identity_of(dir, name, false));
}

} // namespace

namespace {

// The host paths a symbolic link at `path` passes through, and the link's
// own host path; none for an entry the index knows is no link. The
// failure on record stays as it was.
struct LinkPassage {
    std::string here;
    std::vector<std::string> chain;
};
std::optional<LinkPassage> link_passage(std::string_view path)
{
    const Failure kept = layer().failure;
    const auto target = resolve(path);
    layer().failure = kept;
    if (!target || target->found != Found::one)
        return std::nullopt;
    const auto type = index_type(index_for(target->host_dir), target->host_name);
    if (type && *type != EntryType::link && *type != EntryType::unknown)
        return std::nullopt;
    return LinkPassage{target->host_path(), host::link_chain(target->host_dir, target->host_name)};
}

} // namespace

std::string link_meets(std::string_view path, const std::vector<std::string>& gone)
{
    if (gone.empty())
        return {};
    const auto passage = link_passage(path);
    if (!passage)
        return {};
    for (const std::string& passed : passage->chain)
        for (const std::string& name : gone)
            if (leads_to(passed, host::normal_path(name)))
                return name;
    return {};
}

void note_typed_path(std::string_view typed)
{
    layer().typed = host::parse_path(typed);
    layer().has_typed = true;
}

namespace {

// Names that a DOS path cannot carry: a separator, or a colon that would
// read as a drive.
bool reportable(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('\\') == std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

bool is_regular_file(const std::string& host_dir, std::string_view name, EntryType type)
{
    if (type == EntryType::regular)
        return true;
    if (type != EntryType::link && type != EntryType::unknown)
        return false;
    return host::is_regular_file(host_dir, name);
}

} // namespace

std::string link_beside(std::string_view path)
{
    const auto passage = link_passage(path);
    if (!passage || passage->chain.empty())
        return {};
    const std::string here = host::normal_path(passage->here);
    const std::string& first = passage->chain.front();
    const std::size_t leaf = here.rfind(host::separator());
    if (leaf == std::string::npos || first.rfind(host::separator()) != leaf ||
        first.compare(0, leaf, here, 0, leaf) != 0)
        return {};
    std::string name = first.substr(leaf + 1);
    if (!reportable(name))
        return {};
    upper_in_place(name);
    const std::size_t folder_end = path.find_last_of("\\/:");
    return std::string(path.substr(0, folder_end == std::string_view::npos ? 0 : folder_end + 1)).append(name);
}

bool find_first(std::string_view pattern, Search& search, std::string& name)
{
    search = Search{};
    const host::RootedPath path = host::parse_path(pattern);
    if (path.components.empty())
        return failed(subject_of(pattern, std::nullopt), ENOENT);
    if (host::too_long(pattern, path))
        return failed(subject_of(pattern, std::nullopt), ENAMETOOLONG);
    const std::size_t leaf = path.components.size() - 1;
    const std::string name_pattern = upper_ascii(path.components[leaf]);
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return failed_because(subject_of(dos_dir_of(path), std::nullopt),
                              "cannot search for " + name_pattern + ": " + host::reason_of(ENOENT));
    hold_directory(dir->path);
    const std::string& host_dir = dir->path;
    index_search(index_for(host_dir), name_pattern,
                 [&host_dir](std::string_view host_name, EntryType type) {
                     return reportable(host_name) && is_regular_file(host_dir, host_name, type);
                 },
                 search);
    if (Inside::of(search).records.empty())
        return failed_because(dir->path, "no file matches " + name_pattern);
    return find_next(search, name);
}

bool find_next(Search& found, std::string& name)
{
    SearchKept& search = Inside::of(found);
    if (search.next >= search.records.size())
        return false;
    name.assign(index_record_name(*search.index, search.records[search.next]));
    upper_in_place(name);
    name.back() = search.lasts[search.next];
    ++search.next;
    return true;
}

// A drive or separators alone name no component, and stand for a directory.
bool exists(std::string_view path)
{
    if (host::parse_path(path).components.empty())
        return !path.empty();
    const auto target = resolve(path);
    return target && target->found != Found::none;
}

// A folder is never renamed by the program: its typed spelling wins as the
// folders' above it do, and the folder holding it is listed only where its
// spelling must be looked up.
std::string host_path_of_folder(std::string_view dos_path)
{
    const Failure kept = layer().failure;
    const host::RootedPath parsed = host::parse_path(dos_path);
    const auto dir = parsed.components.empty() ? std::nullopt : resolve_dir(parsed, parsed.components.size());
    layer().failure = kept;
    return dir ? dir->path : host_path_of(dos_path);
}

bool is_directory(std::string_view path)
{
    const host::RootedPath parsed = host::parse_path(path);
    if (parsed.components.empty())
        return !path.empty();
    const auto dir = resolve_dir(parsed, parsed.components.size());
    return dir && host::is_directory(dir->path);
}

EntryUnder entry_under(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found == Found::none)
        return {};
    if (target->found == Found::many) {
        not_resolved(path, target);
        return {EntryKind::twins, host::join(target->host_dir, target->dos_name)};
    }
    EntryUnder entry{EntryKind::unknown, target->host_path()};
    if (const auto identity = host::identity_of(target->host_dir, target->host_name, false))
        entry.kind = identity->link        ? EntryKind::link
                     : identity->directory ? EntryKind::directory
                     : identity->regular   ? EntryKind::file
                                           : EntryKind::other;
    return entry;
}

} // namespace kcfgup::dos
