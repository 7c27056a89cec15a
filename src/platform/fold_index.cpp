#include "fold_index.h"

#include "dos_names.h"

#include <optional>

namespace kcfgup::dos {

namespace {

constexpr std::uint32_t empty_slot = 0; // slots hold entry number + 1

std::size_t fold_hash(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(ascii_upper(c));
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.size() - 1); }

void insert_slot(std::vector<std::uint32_t>& slots, std::string_view key, std::uint32_t id)
{
    const std::size_t mask = slots.size() - 1;
    std::size_t at = fold_hash(key) & mask;
    while (slots[at] != empty_slot)
        at = (at + 1) & mask;
    slots[at] = id + 1;
}

void rebuild(FoldIndex& index)
{
    std::vector<DirEntry> kept;
    kept.reserve(index.live_count + 1);
    for (auto& entry : index.entries)
        if (entry.live)
            kept.push_back(std::move(entry));
    index.entries = std::move(kept);

    std::size_t size = 16;
    while (size < 4 * (index.entries.size() + 1))
        size *= 2;
    index.by_name.assign(size, empty_slot);
    index.by_stem.assign(size, empty_slot);
    for (std::uint32_t id = 0; id < index.entries.size(); ++id) {
        const std::string& name = index.entries[id].name;
        insert_slot(index.by_name, name, id);
        insert_slot(index.by_stem, stem_of(name), id);
    }
}

template <typename Matches>
std::vector<std::string_view> probe(const FoldIndex& index, const std::vector<std::uint32_t>& slots,
                                    std::string_view key, Matches matches)
{
    std::vector<std::string_view> found;
    if (slots.empty())
        return found;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = fold_hash(key) & mask; slots[at] != empty_slot; at = (at + 1) & mask) {
        const DirEntry& entry = index.entries[slots[at] - 1];
        if (entry.live && matches(entry.name))
            found.push_back(entry.name);
    }
    return found;
}

std::optional<std::uint32_t> find_exact(const FoldIndex& index, std::string_view host_name)
{
    if (host_name.empty() || index.by_name.empty())
        return std::nullopt;
    const std::size_t mask = index.by_name.size() - 1;
    for (std::size_t at = fold_hash(host_name) & mask; index.by_name[at] != empty_slot;
         at = (at + 1) & mask) {
        const std::uint32_t id = index.by_name[at] - 1;
        if (index.entries[id].live && index.entries[id].name == host_name)
            return id;
    }
    return std::nullopt;
}

} // namespace

void index_add(FoldIndex& index, std::string name, EntryType type)
{
    if (name.empty())
        return;
    if (2 * (index.entries.size() + 1) > index.by_name.size())
        rebuild(index);
    const auto id = static_cast<std::uint32_t>(index.entries.size());
    index.entries.push_back({std::move(name), type, true});
    const std::string& stored = index.entries.back().name;
    insert_slot(index.by_name, stored, id);
    insert_slot(index.by_stem, stem_of(stored), id);
    ++index.live_count;
}

void index_remove(FoldIndex& index, std::string_view host_name)
{
    if (const auto id = find_exact(index, host_name)) {
        DirEntry& entry = index.entries[*id];
        entry.live = false;
        entry.name = std::string();
        --index.live_count;
    }
}

std::vector<std::string_view> index_find(const FoldIndex& index, std::string_view name)
{
    if (name.empty())
        return {};
    return probe(index, index.by_name, name,
                 [name](std::string_view candidate) { return same_name(candidate, name); });
}

std::vector<std::string_view> index_find_stem(const FoldIndex& index, std::string_view name)
{
    if (name.empty())
        return {};
    return probe(index, index.by_stem, stem_of(name), [name](std::string_view candidate) {
        return differs_only_in_last(candidate, name);
    });
}

const DirEntry* index_entry(const FoldIndex& index, std::string_view host_name)
{
    const auto id = find_exact(index, host_name);
    return id ? &index.entries[*id] : nullptr;
}

} // namespace kcfgup::dos
