// The entries of one host directory, looked up by their case-folded name
// and by their case-folded name without its last character (for the
// spelling of derived names). Names sit in one arena and a single open-
// addressing table is keyed by the folded name less its last character, so
// a directory of 100,000 files costs a few bytes an entry, and a rename that
// changes only the last character (KOMU.KVF to KOMU.KV1) stays in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos {

enum class EntryType : std::uint8_t { regular, link, directory, other, unknown };

struct DirEntry {
    std::uint32_t offset = 0; // of the host spelling in the arena
    std::uint16_t length = 0;
    EntryType type = EntryType::unknown;
    bool live = true;
};

struct FoldIndex {
    std::string names; // arena of host spellings
    std::vector<DirEntry> entries;
    std::vector<std::uint32_t> slots; // entry number + 1, 0 when empty
    // A byte of each slot's hash, so that a probe reads an entry and its
    // name only when they may match.
    std::vector<std::uint8_t> tags;
    std::size_t live_count = 0;
};

std::string_view entry_name(const FoldIndex& index, const DirEntry& entry);

void index_add(FoldIndex& index, std::string_view name, EntryType type);
void index_remove(FoldIndex& index, std::string_view host_name);
// Keeps the entry's type; in place when only the last character changes.
void index_rename(FoldIndex& index, std::string_view from, std::string_view to);
// A rename that may cross directories: the entry leaves one index, type
// and all, for the other.
void index_move(FoldIndex& from_index, std::string_view from, FoldIndex& to_index, std::string_view to);

// Host names of the live entries that fold to `name`, in no set order. The
// views last until the index next changes.
std::vector<std::string_view> index_find(const FoldIndex& index, std::string_view name);

// Host names of the live entries that differ from `name` only in the last
// character, case aside.
std::vector<std::string_view> index_find_stem(const FoldIndex& index, std::string_view name);

// What a lookup of one name needs, without building a list: how many live
// entries fold to `name` (counting stops at two) and the host name of one.
struct FoldMatch {
    std::size_t count = 0;
    std::string_view name;
};
FoldMatch index_match(const FoldIndex& index, std::string_view name);

// The least of index_find_stem's names, or empty when there is none.
std::string_view index_least_stem(const FoldIndex& index, std::string_view name);

const DirEntry* index_entry(const FoldIndex& index, std::string_view host_name);

} // namespace kcfgup::dos
