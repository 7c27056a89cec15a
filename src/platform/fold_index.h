// The entries of one host directory, looked up by their case-folded name
// and by their case-folded name without its last character (for the
// spelling of derived names). Each entry is a record in one arena: a state
// byte (its type, and whether it still lives), then its host spelling and a
// NUL, which no host name holds. A single open-addressing table, keyed by
// the folded name less its last character, holds record offsets: an entry
// costs its name and two bytes in the arena and five to ten in the table,
// and a rename that changes only the last character (KOMU.KVF to KOMU.KV1)
// stays in place. Records never move and are never dropped (offsets are 32
// bits: an index holds up to 4 GiB of names), so a search keeps their
// offsets instead of a copy of the names.
#pragma once

#include "host_types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos {

class Search;

struct FoldIndex {
    std::string records;
    std::vector<std::uint32_t> slots; // record offset + 1, 0 when empty
    // A byte of each slot's hash, so that a probe reads a record only when
    // it may match.
    std::vector<std::uint8_t> tags;
    std::size_t used_slots = 0; // by live records and by dead ones not yet swept out
    std::size_t live_count = 0;
    std::size_t record_count = 0;
};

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

// Calls `visit` with the host name of each live entry, in no set order.
void index_each(const FoldIndex& index, const std::function<void(std::string_view)>& visit);

// The type of the live entry spelled exactly `host_name`, if there is one.
std::optional<EntryType> index_type(const FoldIndex& index, std::string_view host_name);

// Starts `search` over the live entries whose folded name matches
// `name_pattern` and that `keep` accepts (given the host name and type),
// sorted by folded name, case twins once. The index must outlive the
// search; find_next reports each name as it was when the search began,
// its ASCII letters upper-cased as the program upper-cases what it shows.
void index_search(const FoldIndex& index, std::string_view name_pattern,
                  const std::function<bool(std::string_view, EntryType)>& keep, Search& search);
// The host name of a record that a search holds.
std::string_view index_record_name(const FoldIndex& index, std::uint32_t record);

} // namespace kcfgup::dos
