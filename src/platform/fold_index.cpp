#include "fold_index.h"

#include "dos_names.h"

#include <optional>

namespace kcfgup::dos {

namespace {

constexpr std::uint32_t empty_slot = 0;

std::uint64_t fold_hash(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(ascii_upper(c));
        hash *= 1099511628211ull;
    }
    return hash ^ (hash >> 29);
}

// The slot comes from the low bits, the tag from the top byte.
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 56); }

std::string_view stem_of(std::string_view name) { return name.substr(0, name.size() - 1); }

void insert_slot(FoldIndex& index, std::uint32_t id)
{
    const std::size_t mask = index.slots.size() - 1;
    const std::uint64_t hash = fold_hash(stem_of(entry_name(index, index.entries[id])));
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (index.slots[at] != empty_slot)
        at = (at + 1) & mask;
    index.slots[at] = id + 1;
    index.tags[at] = tag_of(hash);
}

// Drops dead entries and their names, if there are any, and sizes the table
// for what lives. Without dead entries nothing is copied: at a million
// files a copy of the names and entries would be the run's largest peak.
void rebuild(FoldIndex& index)
{
    if (index.live_count != index.entries.size()) {
        std::string names;
        std::vector<DirEntry> entries;
        names.reserve(index.names.size());
        entries.reserve(index.live_count + 1);
        for (const DirEntry& entry : index.entries) {
            if (!entry.live)
                continue;
            entries.push_back({static_cast<std::uint32_t>(names.size()), entry.length, entry.type, true});
            names.append(entry_name(index, entry));
        }
        index.names = std::move(names);
        index.entries = std::move(entries);
    }
    std::size_t size = 16;
    while (size < 2 * (index.entries.size() + 1))
        size *= 2;
    // The old table goes before the new one is made.
    std::vector<std::uint32_t>().swap(index.slots);
    std::vector<std::uint8_t>().swap(index.tags);
    index.slots.assign(size, empty_slot);
    index.tags.assign(size, 0);
    for (std::uint32_t id = 0; id < index.entries.size(); ++id)
        insert_slot(index, id);
}

template <typename Visit>
void probe(const FoldIndex& index, std::string_view name, Visit visit)
{
    if (index.slots.empty() || name.empty())
        return;
    const std::size_t mask = index.slots.size() - 1;
    const std::uint64_t hash = fold_hash(stem_of(name));
    const std::uint8_t tag = tag_of(hash);
    for (std::size_t at = static_cast<std::size_t>(hash) & mask; index.slots[at] != empty_slot; at = (at + 1) & mask) {
        if (index.tags[at] != tag)
            continue;
        const std::uint32_t id = index.slots[at] - 1;
        if (index.entries[id].live && !visit(id))
            return;
    }
}

std::optional<std::uint32_t> find_exact(const FoldIndex& index, std::string_view host_name)
{
    std::optional<std::uint32_t> found;
    probe(index, host_name, [&](std::uint32_t id) {
        if (entry_name(index, index.entries[id]) == host_name)
            found = id;
        return !found;
    });
    return found;
}

// The live names in `name`'s probe chain that pass `keep`.
template <typename Keep>
std::vector<std::string_view> names_where(const FoldIndex& index, std::string_view name, Keep keep)
{
    std::vector<std::string_view> found;
    probe(index, name, [&](std::uint32_t id) {
        const std::string_view candidate = entry_name(index, index.entries[id]);
        if (keep(candidate))
            found.push_back(candidate);
        return true;
    });
    return found;
}

} // namespace

std::string_view entry_name(const FoldIndex& index, const DirEntry& entry)
{
    return std::string_view(index.names).substr(entry.offset, entry.length);
}

void index_add(FoldIndex& index, std::string_view name, EntryType type)
{
    if (name.empty())
        return;
    if (4 * (index.entries.size() + 1) > 3 * index.slots.size())
        rebuild(index);
    const auto id = static_cast<std::uint32_t>(index.entries.size());
    index.entries.push_back({static_cast<std::uint32_t>(index.names.size()), static_cast<std::uint16_t>(name.size()),
                             type, true});
    index.names.append(name);
    insert_slot(index, id);
    ++index.live_count;
}

void index_remove(FoldIndex& index, std::string_view host_name)
{
    if (const auto id = find_exact(index, host_name)) {
        index.entries[*id].live = false;
        --index.live_count;
    }
}

void index_rename(FoldIndex& index, std::string_view from, std::string_view to)
{
    const auto id = find_exact(index, from);
    if (!id) {
        index_add(index, to, EntryType::unknown);
        return;
    }
    DirEntry& entry = index.entries[*id];
    if (differs_only_in_last(from, to)) {
        // Same folded stem, same slot: only the spelling changes.
        index.names.replace(entry.offset, entry.length, to);
        return;
    }
    const EntryType type = entry.type;
    entry.live = false;
    --index.live_count;
    index_add(index, to, type);
}

void index_move(FoldIndex& from_index, std::string_view from, FoldIndex& to_index, std::string_view to)
{
    if (&from_index == &to_index) {
        index_rename(from_index, from, to);
        return;
    }
    const DirEntry* moved = index_entry(from_index, from);
    const EntryType type = moved ? moved->type : EntryType::unknown;
    index_remove(from_index, from);
    index_add(to_index, to, type);
}

std::vector<std::string_view> index_find(const FoldIndex& index, std::string_view name)
{
    return names_where(index, name, [name](std::string_view candidate) { return same_name(candidate, name); });
}

std::vector<std::string_view> index_find_stem(const FoldIndex& index, std::string_view name)
{
    return names_where(index, name,
                       [name](std::string_view candidate) { return differs_only_in_last(candidate, name); });
}

FoldMatch index_match(const FoldIndex& index, std::string_view name)
{
    FoldMatch match;
    probe(index, name, [&](std::uint32_t id) {
        const std::string_view candidate = entry_name(index, index.entries[id]);
        if (same_name(candidate, name) && match.count++ == 0)
            match.name = candidate;
        return match.count < 2;
    });
    return match;
}

std::string_view index_least_stem(const FoldIndex& index, std::string_view name)
{
    std::string_view least;
    probe(index, name, [&](std::uint32_t id) {
        const std::string_view candidate = entry_name(index, index.entries[id]);
        if (differs_only_in_last(candidate, name) && (least.empty() || candidate < least))
            least = candidate;
        return true;
    });
    return least;
}

const DirEntry* index_entry(const FoldIndex& index, std::string_view host_name)
{
    const auto id = find_exact(index, host_name);
    return id ? &index.entries[*id] : nullptr;
}

} // namespace kcfgup::dos
