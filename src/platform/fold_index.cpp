#include "fold_index.h"

#include "dos_names.h"
#include "dos_services.h"
#include "inside.h"
#include "letter_case.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kcfgup::dos {

namespace {

constexpr std::uint32_t empty_slot = 0;
constexpr std::uint8_t live_bit = 0x80;
constexpr std::uint8_t type_bits = 0x07;
constexpr std::uint64_t head_highs = 0x8080808080808080ull;

constexpr std::uint64_t hash_prime = 1099511628211ull;

// The hash of the fold key, read straight from ASCII bytes up to the first
// that is not.
std::uint64_t fold_hash(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c & 0x80) {
            KeyReader rest{text.substr(i)};
            for (int byte = next_key_byte(rest); byte >= 0; byte = next_key_byte(rest))
                hash = (hash ^ static_cast<unsigned>(byte)) * hash_prime;
            break;
        }
        hash = (hash ^ static_cast<unsigned char>(ascii_upper(c))) * hash_prime;
    }
    return hash ^ (hash >> 29);
}

// The slot comes from the low bits, the tag from the top byte.
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 56); }

std::string_view stem_of(std::string_view name) { return name.substr(0, last_char_start(name)); }

std::uint8_t state_of(const FoldIndex& index, std::uint32_t at) { return static_cast<std::uint8_t>(index.records[at]); }

bool is_live(const FoldIndex& index, std::uint32_t at) { return (state_of(index, at) & live_bit) != 0; }

EntryType type_at(const FoldIndex& index, std::uint32_t at)
{
    return static_cast<EntryType>(state_of(index, at) & type_bits);
}

void set_state(FoldIndex& index, std::uint32_t at, EntryType type, bool live)
{
    index.records[at] = static_cast<char>(static_cast<std::uint8_t>(type) | (live ? live_bit : 0));
}

const char* name_data(const FoldIndex& index, std::uint32_t at) { return index.records.data() + at + 1; }

std::string_view name_at(const FoldIndex& index, std::uint32_t at) { return name_data(index, at); }

void insert_slot(FoldIndex& index, std::uint32_t at)
{
    const std::size_t mask = index.slots.size() - 1;
    const std::uint64_t hash = fold_hash(stem_of(name_at(index, at)));
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (index.slots[slot] != empty_slot)
        slot = (slot + 1) & mask;
    index.slots[slot] = at + 1;
    index.tags[slot] = tag_of(hash);
    ++index.used_slots;
}

// Sizes the table for the live records and leaves the dead ones out of it.
void rebuild(FoldIndex& index)
{
    std::size_t size = 16;
    while (size < 2 * (index.live_count + 1))
        size *= 2;
    // The old table goes before the new one is made.
    std::vector<std::uint32_t>().swap(index.slots);
    std::vector<std::uint8_t>().swap(index.tags);
    index.slots.assign(size, empty_slot);
    index.tags.assign(size, 0);
    index.used_slots = 0;
    for (std::size_t at = 0; at < index.records.size();) {
        const auto record = static_cast<std::uint32_t>(at);
        if (is_live(index, record))
            insert_slot(index, record);
        at += 1 + std::strlen(name_data(index, record)) + 1;
    }
}

template <typename Visit>
void probe(const FoldIndex& index, std::string_view name, Visit visit)
{
    if (index.slots.empty() || name.empty())
        return;
    const std::size_t mask = index.slots.size() - 1;
    const std::uint64_t hash = fold_hash(stem_of(name));
    const std::uint8_t tag = tag_of(hash);
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask; index.slots[slot] != empty_slot;
         slot = (slot + 1) & mask) {
        if (index.tags[slot] != tag)
            continue;
        const std::uint32_t at = index.slots[slot] - 1;
        if (is_live(index, at) && !visit(at))
            return;
    }
}

std::optional<std::uint32_t> find_exact(const FoldIndex& index, std::string_view host_name)
{
    std::optional<std::uint32_t> found;
    probe(index, host_name, [&](std::uint32_t at) {
        if (name_at(index, at) == host_name)
            found = at;
        return !found;
    });
    return found;
}

// The live names in `name`'s probe chain that pass `keep`.
template <typename Keep>
std::vector<std::string_view> names_where(const FoldIndex& index, std::string_view name, Keep keep)
{
    std::vector<std::string_view> found;
    probe(index, name, [&](std::uint32_t at) {
        const std::string_view candidate = name_at(index, at);
        if (keep(candidate))
            found.push_back(candidate);
        return true;
    });
    return found;
}

void mark_dead(FoldIndex& index, std::uint32_t at)
{
    set_state(index, at, type_at(index, at), false);
    --index.live_count;
}

// The first eight bytes of a folded ASCII name as one number, big end
// first: most names differ there, and numbers compare as the strings do in
// a fraction of the time. A short name's terminator is among the eight;
// what follows it belongs to the next record and is masked off. A byte
// above 0x7F keeps its high bit: such a head says nothing of the order.
std::uint64_t sort_head(const FoldIndex& index, std::uint32_t at)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::size_t start = at + 1;
    std::uint64_t word = 0;
    if (start + 8 <= index.records.size()) {
        std::memcpy(&word, index.records.data() + start, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
    } else {
        for (std::size_t i = 0; start + i < index.records.size(); ++i)
            word |= std::uint64_t{static_cast<unsigned char>(index.records[start + i])} << (8 * i);
    }
    // The lowest zero byte is found exactly; the bytes from it on go.
    const std::uint64_t zeros = (word - ones) & ~word & head_highs;
    if (zeros != 0)
        word &= ((zeros & (~zeros + 1)) >> 7) - 1;
    // Lower-case ASCII letters, each byte on its own: 'a'..'z' less 0x20.
    const std::uint64_t seven = word & ~head_highs;
    const std::uint64_t from_a = (seven + (0x80 - 'a') * ones) & head_highs;
    const std::uint64_t past_z = (seven + (0x80 - 'z' - 1) * ones) & head_highs;
    const std::uint64_t lower = from_a & ~past_z & ~word & head_highs;
    word -= lower >> 2;
    return __builtin_bswap64(word);
}

// Fold keys compared as unsigned bytes, as the reported strings would be
// for ASCII names. Twins go by their spelling, so that the one a search
// reports does not hang on the order of the listing.
bool folded_less(const FoldIndex& index, std::uint32_t a, std::uint32_t b)
{
    const char* x = name_data(index, a);
    const char* y = name_data(index, b);
    for (;; ++x, ++y) {
        if ((*x | *y) & 0x80) {
            const int order = compare_folded(x, y);
            if (order != 0)
                return order < 0;
            break;
        }
        const auto cx = static_cast<unsigned char>(ascii_upper(*x));
        const auto cy = static_cast<unsigned char>(ascii_upper(*y));
        if (cx != cy)
            return cx < cy;
        if (cx == 0)
            break;
    }
    return std::strcmp(name_data(index, a), name_data(index, b)) < 0;
}

bool sorts_before(const FoldIndex& index, std::uint32_t a, std::uint32_t b)
{
    const std::uint64_t head_a = sort_head(index, a);
    const std::uint64_t head_b = sort_head(index, b);
    if (head_a != head_b && ((head_a | head_b) & head_highs) == 0)
        return head_a < head_b;
    return folded_less(index, a, b);
}

// Only the last character's spelling changes, in the same bytes but the
// last: the record keeps its slot, and a search's copy of that byte still
// gives the name it began with.
bool renames_in_place(std::string_view from, std::string_view to)
{
    if (from.size() != to.size() || !differs_only_in_last(from, to))
        return false;
    for (std::size_t i = 0; i + 1 < from.size(); ++i)
        if (ascii_upper(from[i]) != ascii_upper(to[i]))
            return false;
    return true;
}

} // namespace

void index_add(FoldIndex& index, std::string_view name, EntryType type)
{
    if (name.empty())
        return;
    // Past 32-bit offsets a record would alias another: better no run.
    if (index.records.size() + name.size() + 2 > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a directory index of more than 4 GiB of names");
    if (4 * (index.used_slots + 1) > 3 * index.slots.size())
        rebuild(index);
    const auto at = static_cast<std::uint32_t>(index.records.size());
    index.records.push_back('\0');
    set_state(index, at, type, true);
    index.records.append(name).push_back('\0');
    insert_slot(index, at);
    ++index.live_count;
    ++index.record_count;
}

void index_remove(FoldIndex& index, std::string_view host_name)
{
    if (const auto at = find_exact(index, host_name))
        mark_dead(index, *at);
}

void index_rename(FoldIndex& index, std::string_view from, std::string_view to)
{
    const auto at = find_exact(index, from);
    if (!at) {
        index_add(index, to, EntryType::unknown);
        return;
    }
    if (renames_in_place(from, to)) {
        index.records.replace(*at + 1, to.size(), to);
        return;
    }
    const EntryType type = type_at(index, *at);
    mark_dead(index, *at);
    index_add(index, to, type);
}

void index_move(FoldIndex& from_index, std::string_view from, FoldIndex& to_index, std::string_view to)
{
    if (&from_index == &to_index) {
        index_rename(from_index, from, to);
        return;
    }
    const EntryType type = index_type(from_index, from).value_or(EntryType::unknown);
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
    probe(index, name, [&](std::uint32_t at) {
        const std::string_view candidate = name_at(index, at);
        if (same_name(candidate, name) && match.count++ == 0)
            match.name = candidate;
        return match.count < 2;
    });
    return match;
}

std::string_view index_least_stem(const FoldIndex& index, std::string_view name)
{
    std::string_view least;
    probe(index, name, [&](std::uint32_t at) {
        const std::string_view candidate = name_at(index, at);
        if (differs_only_in_last(candidate, name) && (least.empty() || candidate < least))
            least = candidate;
        return true;
    });
    return least;
}

std::optional<EntryType> index_type(const FoldIndex& index, std::string_view host_name)
{
    const auto at = find_exact(index, host_name);
    if (!at)
        return std::nullopt;
    return type_at(index, *at);
}

void index_each(const FoldIndex& index, const std::function<void(std::string_view)>& visit)
{
    for (std::size_t at = 0; at < index.records.size();) {
        const auto record = static_cast<std::uint32_t>(at);
        const std::string_view host_name = name_at(index, record);
        at += 1 + host_name.size() + 1;
        if (is_live(index, record))
            visit(host_name);
    }
}

void index_search(const FoldIndex& index, std::string_view name_pattern,
                  const std::function<bool(std::string_view, EntryType)>& keep, Search& found)
{
    found = Search{};
    SearchKept& search = Inside::of(found);
    search.index = &index;
    // Room for every entry up front: pages no match reaches are never
    // touched, and growing by copies would hold two lists at once.
    search.records.reserve(index.live_count);
    const std::string pattern_key = fold_key(name_pattern);
    std::string key;
    for (std::size_t at = 0; at < index.records.size();) {
        const auto record = static_cast<std::uint32_t>(at);
        const std::string_view host_name = name_at(index, record);
        at += 1 + host_name.size() + 1;
        if (!is_live(index, record))
            continue;
        fold_into(key, host_name);
        if (wildcard_match(pattern_key, key) && keep(host_name, type_at(index, record)))
            search.records.push_back(record);
    }
    std::sort(search.records.begin(), search.records.end(),
              [&index](std::uint32_t a, std::uint32_t b) { return sorts_before(index, a, b); });
    search.records.erase(std::unique(search.records.begin(), search.records.end(),
                                     [&index](std::uint32_t a, std::uint32_t b) {
                                         return same_name(name_at(index, a), name_at(index, b));
                                     }),
                         search.records.end());
    search.lasts.reserve(search.records.size());
    for (const std::uint32_t record : search.records)
        search.lasts.push_back(ascii_upper(name_at(index, record).back()));
}

std::string_view index_record_name(const FoldIndex& index, std::uint32_t record) { return name_at(index, record); }

} // namespace kcfgup::dos
