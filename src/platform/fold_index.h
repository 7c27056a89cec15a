// The entries of one host directory, looked up by their case-folded name and
// by their case-folded name without its last character (for the spelling of
// derived names). Open addressing over entry numbers keeps it to a few bytes
// an entry, so a directory of 100,000 files stays small.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos {

enum class EntryType : std::uint8_t { regular, link, directory, other, unknown };

struct DirEntry {
    std::string name; // host spelling
    EntryType type = EntryType::unknown;
    bool live = true;
};

struct FoldIndex {
    std::vector<DirEntry> entries;
    std::vector<std::uint32_t> by_name;
    std::vector<std::uint32_t> by_stem;
    std::size_t live_count = 0;
};

void index_add(FoldIndex& index, std::string name, EntryType type);
void index_remove(FoldIndex& index, std::string_view host_name);

// Host names of the live entries that fold to `name`, in no set order.
std::vector<std::string_view> index_find(const FoldIndex& index, std::string_view name);

// Host names of the live entries that differ from `name` only in the last
// character, case aside.
std::vector<std::string_view> index_find_stem(const FoldIndex& index, std::string_view name);

const DirEntry* index_entry(const FoldIndex& index, std::string_view host_name);

} // namespace kcfgup::dos
