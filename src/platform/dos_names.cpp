/*
 * Takes names and paths apart, compares them and builds new ones, purely from the strings it is
 * given; nothing is kept between calls. Matching folds letter case: ASCII is compared here, and
 * from the first byte beyond it the rest goes to compare_folded. scratch_stem and park_name write
 * the hidden names that leftover_of reads back, and parked_from_beside and name_parked_from use
 * its result to recover a name that park_name had to cut. Those names stay on disk for later runs
 * to read, so the marks, the digest and the order of the parts must change on both sides together
 * or not at all.
 */
#include "dos_names.h"

#include "fold_index.h"
#include "letter_case.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kcfgup::dos {

namespace {

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the character at `at` of a fold key.
std::size_t char_size(std::string_view key, std::size_t at)
{
    // ASCII is answered here without a call to char_at. `at` must lie within the key.
    return static_cast<unsigned char>(key[at]) < 0x80 ? 1 : char_at(key, at).size;
}

// One half of a DOS name: '*' ends the comparison, '?' takes one character.
// DOS pads a name part with blanks and '?' matches a blank too, so a run of
// '?' that ends the part (or stands before its '*') also matches nothing.
bool match_part(std::string_view pattern, std::string_view text)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '*')
            return true;
        if (j >= text.size()) {
            const std::size_t after = pattern.find_first_not_of('?', i);
            return after == std::string_view::npos || pattern[after] == '*';
        }
        const std::size_t in_pattern = char_size(pattern, i);
        const std::size_t in_text = char_size(text, j);
        // Whole characters are compared, not bytes, so that one '?' steps over a letter of several
        // bytes.
        if (pattern[i] != '?' && pattern.substr(i, in_pattern) != text.substr(j, in_text))
            return false;
        i += in_pattern;
        j += in_text;
    }
    // A pattern without '*' must use up the text: "AB" does not match "ABC".
    return j == text.size();
}

struct NameAndExtension {
    std::string_view name;
    std::string_view extension;
};

// The dot belongs to neither half, so "NAME" and "NAME." split alike. That is why "*.*" also
// matches a name without a dot, while "*" alone, whose extension is empty, does not match "A.TXT".
NameAndExtension split_at_last_dot(std::string_view text)
{
    const auto dot = text.rfind('.');
    if (dot == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, dot), text.substr(dot + 1)};
}

} // namespace

std::string upper_ascii(std::string_view text)
{
    std::string result(text);
    upper_in_place(result);
    return result;
}

std::string with_case_swapped(std::string_view name)
{
    std::string swapped(name);
    for (char& c : swapped)
        if (c >= 'a' && c <= 'z')
            c = ascii_upper(c);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return swapped;
}

namespace {

// The length of the UTF-8 sequence at `at` that writes a C1 control
// (U+0080 to U+009F) or a bidirectional control (U+202A to U+202E,
// U+2066 to U+2069), or 0. No lead byte can be a continuation byte, so a
// match is never the tail of another sequence.
std::size_t control_sequence_at(std::string_view text, std::size_t at)
{
    // Past the end this gives 0, which lies in none of the ranges below, so a sequence cut short
    // by the end of the text is no match.
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F)
        return 2;
    if (byte(0) == 0xE2 && byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE)
        return 3;
    if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9)
        return 3;
    return 0;
}

bool is_masked_byte(unsigned char byte, Screen screen)
{
    if (byte < 0x20 || byte == 0x7F)
        return true;
    return screen == Screen::eight_bit_terminal && byte >= 0x80 && byte <= 0x9F;
}

} // namespace

void mask_control_bytes(std::string& text, Screen screen)
{
    // `done` marks the end of what has been dealt with: stretches that need no mask are copied in
    // one piece when the next masked character, or the end, is reached.
    std::string shown;
    std::size_t done = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t sequence = control_sequence_at(text, at);
        const std::size_t length = sequence != 0 ? sequence : 1;
        // The sequence is tested before the single byte, so C2 9B becomes one '?' on either
        // screen. On an eight-bit terminal the byte test alone would leave the C2 and mask only
        // the 9B.
        if (sequence != 0 || is_masked_byte(static_cast<unsigned char>(text[at]), screen)) {
            shown.append(text, done, at - done).push_back('?');
            done = at + length;
        }
        at += length;
    }
    // Each mask moves `done` to at least 1, so 0 means that nothing was masked and the text stays
    // as it is, without a copy.
    if (done == 0)
        return;
    shown.append(text, done, std::string::npos);
    text = std::move(shown);
}

bool locale_reads_utf8(std::string_view lc_all, std::string_view lc_ctype, std::string_view lang)
{
    // The first variable that is not empty decides alone: LC_ALL "C" with LANG "en_US.UTF-8" gives
    // false.
    const std::string_view chosen = !lc_all.empty() ? lc_all : !lc_ctype.empty() ? lc_ctype : lang;
    const std::string upper = upper_ascii(chosen);
    return upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos;
}

void upper_in_place(std::string& text)
{
    for (char& c : text)
        c = ascii_upper(c);
}

bool same_name(std::string_view a, std::string_view b)
{
    // Names looked up together mostly share all but the last character.
    if (!a.empty() && !b.empty()) {
        const char x = a.back();
        const char y = b.back();
        // Rejects early only where both last bytes are ASCII. A byte of 0x80 or more may be part
        // of a letter whose folding only compare_folded knows.
        if (((x | y) & 0x80) == 0 && ascii_upper(x) != ascii_upper(y))
            return false;
    }
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char x = a[i];
        const char y = b[i];
        // All bytes before `i` were ASCII and matched, so both remainders start at a character and
        // can be folded on their own.
        if ((x | y) & 0x80)
            return compare_folded(a.substr(i), b.substr(i)) == 0;
        if (ascii_upper(x) != ascii_upper(y))
            return false;
    }
    // Reached only when the shared length matched in ASCII; a longer name, as "P4.KV1" against
    // "P4.KV", is told apart here.
    return a.size() == b.size();
}

// The four parts joined give the path back: "C:\V\P4.KEF" becomes "C:", "\V\", "P4" and ".KEF".
PathParts split_path(std::string_view path)
{
    PathParts parts;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    std::size_t last_separator = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (is_separator(path[i]))
            last_separator = i;
    if (last_separator != std::string_view::npos) {
        parts.directory = std::string(path.substr(0, last_separator + 1));
        path.remove_prefix(last_separator + 1);
    }
    // Searched only after the directory is cut off, so a dot in a folder's name starts no
    // extension. Without a dot, substr(0, npos) takes the whole name.
    const auto dot = path.rfind('.');
    parts.name = std::string(path.substr(0, dot));
    if (dot != std::string_view::npos)
        parts.extension = std::string(path.substr(dot));
    return parts;
}

HostPath parse_dos_path(std::string_view path)
{
    HostPath result;
    if (path.size() >= 2 && path[1] == ':')
        path.remove_prefix(2);
    // Read after the drive is dropped: "C:\V" is absolute, "C:V" is not. "." and ".." get no
    // special treatment and stay components.
    result.absolute = !path.empty() && is_separator(path.front());
    std::string component;
    for (char c : path) {
        if (!is_separator(c)) {
            component += c;
        } else if (!component.empty()) {
            result.components.push_back(std::move(component));
            // A string that was moved from holds an unspecified value, so it is cleared before the
            // next component is gathered.
            component.clear();
        }
    }
    if (!component.empty())
        result.components.push_back(std::move(component));
    return result;
}

bool wildcard_match(std::string_view pattern, std::string_view name)
{
    const auto p = split_at_last_dot(pattern);
    const auto n = split_at_last_dot(name);
    return match_part(p.name, n.name) && match_part(p.extension, n.extension);
}

// Names that are equal throughout pass too, as the last characters are not looked at. An empty
// name has no last character and never passes.
bool differs_only_in_last(std::string_view a, std::string_view b)
{
    return !a.empty() && !b.empty() && same_name(a.substr(0, last_char_start(a)), b.substr(0, last_char_start(b)));
}

std::string spell_like(std::string_view wanted, std::string_view model)
{
    std::string last(wanted.substr(last_char_start(wanted)));
    // The model must not be empty. With "p4.kEf" as model, "P4.KE9" becomes "p4.kE9"; with
    // "p4.kE1", whose last character is a digit, the E before it decides and "P4.KEF" becomes
    // "p4.kEF".
    char case_model = model.back();
    if (case_model >= '0' && case_model <= '9') {
        // Stands where the model holds no ASCII letter at all: the wanted character then keeps its
        // case.
        case_model = 'A';
        for (auto it = model.rbegin(); it != model.rend(); ++it)
            if (is_letter(*it)) {
                case_model = *it;
                break;
            }
    }
    if (is_lower(case_model))
        for (char& c : last)
            c = ascii_lower(c);
    return std::string(model.substr(0, last_char_start(model))) + last;
}

namespace {

constexpr std::string_view leftover_mark = ".kcfgup-";
constexpr std::string_view park_mark = "park-";
// Differs from park_mark in its last character, which is how leftover_of tells a cut name from a
// whole one.
constexpr std::string_view cut_park_mark = "park~";
constexpr std::size_t digest_size = 16;

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for an empty text, unlike all_digits; leftover_of checks the length before it asks.
bool all_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr bool continues_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of `text` within `size` bytes that splits no UTF-8
// sequence, which FAT, exFAT and NTFS would refuse.
std::string_view whole_chars(std::string_view text, std::size_t size)
{
    // Where the byte after the cut continues a character, the cut moves back to that character's
    // start: a two-byte letter with room for one byte gives an empty result.
    std::size_t cut = std::min(text.size(), size);
    while (cut > 0 && cut < text.size() && continues_char(text[cut]))
        --cut;
    return text.substr(0, cut);
}

// FNV-1a, 64 bits, of the name with its ASCII letters upper-cased: a name
// looked up in another case tells the same parked file, on every host.
std::string name_digest(std::string_view name)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(ascii_upper(c));
        hash *= 0x100000001b3u;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    std::string digits(digest_size, '0');
    // Filled from the last digit back, four bits at a time, so leading zeros stay and the digest
    // has the fixed length that leftover_of counts on.
    for (std::size_t i = digest_size; i-- > 0; hash >>= 4)
        digits[i] = hex[hash & 0xF];
    return digits;
}

// What a cut name keeps of its end: a short extension, as backups have,
// else its last character.
std::string_view kept_end(std::string_view name)
{
    // Counted in characters with the dot: ".KV1" is kept whole, while of ".JSON" only the N is. A
    // dot that starts the name begins no extension.
    constexpr std::size_t longest_kept = 4;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 &&
        std::count_if(name.begin() + static_cast<std::ptrdiff_t>(dot), name.end(),
                      [](char c) { return !continues_char(c); }) <= static_cast<std::ptrdiff_t>(longest_kept))
        return name.substr(dot);
    return name.substr(last_char_start(name));
}

} // namespace

std::string scratch_stem(std::string_view target, std::string_view host, std::string_view process_id,
                         std::size_t longest)
{
    constexpr std::size_t longest_stem = 64;
    // Room for the serial number that follows, up to ten digits.
    constexpr std::size_t serial = 10;
    // For host "pc" and process "1234" this is 1+8+2+1+4+1+10 = 27 bytes, which leaves 228 of 255,
    // so the limit of 64 decides how much of the target is kept.
    const std::size_t fixed = 1 + leftover_mark.size() + host.size() + 1 + process_id.size() + 1 + serial;
    const std::size_t room = std::min(longest, longest_hidden_name) - std::min(longest, fixed);
    std::string_view kept = whole_chars(target, std::min(longest_stem, room));
    // Without a character of its target the name would not read as a
    // scratch name.
    if (kept.empty())
        kept = target.substr(0, target.empty() ? 0 : char_size(target, 0));
    std::string stem(1, '.');
    stem.append(kept).append(leftover_mark).append(host).append("-");
    stem.append(process_id).append("-");
    return stem;
}

std::string park_name(std::string_view backup, std::string_view host, std::size_t longest)
{
    // A UTF-8 name holds at least as many bytes as UTF-16 units.
    longest = std::min(longest, longest_hidden_name);
    std::string name(1, '.');
    name.append(backup).append(leftover_mark).append(park_mark).append(host);
    if (name.size() <= longest)
        return name;
    // Two names that share their start are told apart by the digest alone.
    const std::string_view end = kept_end(backup);
    std::string rest(end);
    rest.append(leftover_mark).append(cut_park_mark).append(name_digest(backup)).append("-").append(host);
    // A backup name of 250 ASCII bytes ending in ".KV1", on host "pc", would need 266 bytes whole.
    // Here `rest` takes 36 and the leading dot 1, so 218 bytes of the start fit and the name is
    // exactly 255. Where `rest` alone is too long the room is 0, not a wrapped difference.
    const std::size_t room = longest - std::min(longest, 1 + rest.size());
    name.resize(1);
    // The start is taken from the name without its kept end, so the two never overlap.
    name.append(whole_chars(backup.substr(0, backup.size() - end.size()), room)).append(rest);
    return name;
}

Leftover leftover_of(std::string_view name, std::string_view host)
{
    Leftover found;
    // The last mark counts, so a target whose own name holds the mark is still read whole. At
    // least one byte must stand between the leading dot and the mark.
    const std::size_t mark = name.rfind(leftover_mark);
    if (name.empty() || name[0] != '.' || mark == std::string_view::npos || mark < 2)
        return found;
    const std::string_view tail = name.substr(mark + leftover_mark.size());
    if (tail.substr(0, park_mark.size()) == park_mark) {
        found.kind = LeftoverKind::parked;
        found.this_host = tail.substr(park_mark.size()) == host;
        found.parked_from = std::string(name.substr(1, mark - 1));
        return found;
    }
    if (tail.substr(0, cut_park_mark.size()) == cut_park_mark) {
        const std::string_view rest = tail.substr(cut_park_mark.size());
        // The digest is found by its length, not by a dash, so the host's name after it may hold
        // dashes. The size test comes first because it guards the index.
        if (rest.size() <= digest_size || rest[digest_size] != '-' || !all_hex(rest.substr(0, digest_size)))
            return found;
        found.kind = LeftoverKind::parked;
        found.this_host = rest.substr(digest_size + 1) == host;
        found.kept = std::string(name.substr(1, mark - 1));
        found.digest = std::string(rest.substr(0, digest_size));
        return found;
    }
    // HOST-PID-N, read from the end: a host's name may hold dashes itself.
    const std::size_t serial_dash = tail.rfind('-');
    // A dash at 0 leaves no room for a process number, and would make the start of the next search
    // wrap round.
    if (serial_dash == std::string_view::npos || serial_dash == 0 || !all_digits(tail.substr(serial_dash + 1)))
        return found;
    // In "my-pc-1234-7" the serial is 7, the process 1234 and the host "my-pc".
    const std::size_t pid_dash = tail.rfind('-', serial_dash - 1);
    if (pid_dash == std::string_view::npos || !all_digits(tail.substr(pid_dash + 1, serial_dash - pid_dash - 1)))
        return found;
    found.kind = LeftoverKind::scratch;
    found.this_host = tail.substr(0, pid_dash) == host;
    found.process_id = std::string(tail.substr(pid_dash + 1, serial_dash - pid_dash - 1));
    return found;
}

std::string parked_from_beside(const Leftover& parked, std::string_view beside)
{
    if (parked.kind != LeftoverKind::parked || beside.empty())
        return {};
    // A name that was kept whole comes back in its own spelling, not in that of `beside`.
    if (!parked.parked_from.empty())
        return same_name(parked.parked_from, beside) || differs_only_in_last(parked.parked_from, beside)
                   ? parked.parked_from
                   : std::string();
    if (parked.kept.empty())
        return {};
    if (name_digest(beside) == parked.digest)
        return std::string(beside);
    // Tries the sibling's name with the last character the parked name kept: beside a long name
    // ending in ".KVF", a kept ".KV1" gives the same name ending in ".KV1". The digest then
    // confirms or rejects the guess.
    std::string other(beside.substr(0, last_char_start(beside)));
    other.append(parked.kept.substr(last_char_start(parked.kept)));
    return name_digest(other) == parked.digest ? other : std::string();
}

std::string name_parked_from(const FoldIndex& index, const Leftover& parked)
{
    if (!parked.parked_from.empty())
        return parked.parked_from;
    // The name itself, where it is taken again, gives its own spelling.
    std::string told;
    bool twice = false;
    index_each(index, [&](std::string_view beside) {
        std::string from = parked_from_beside(parked, beside);
        if (from.empty())
            return;
        // Entries that tell the same name in another case agree; only a different name makes the
        // answer doubtful, and it then stays so whatever follows.
        if (!told.empty() && !same_name(told, from))
            twice = true;
        else if (told.empty() || from == beside)
            told = std::move(from);
    });
    return twice ? std::string() : told;
}

} // namespace kcfgup::dos
