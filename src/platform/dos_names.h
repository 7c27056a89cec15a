// DOS name rules that need no operating system: path splitting, case
// folding (ASCII for what the program shows, the host's for matching
// names), wildcard matching and the spelling of names the program creates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos {

struct FoldIndex;

constexpr char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string upper_ascii(std::string_view text);
void upper_in_place(std::string& text);
std::string with_case_swapped(std::string_view name); // ASCII letters only

// What a stream does with the bytes 0x80 to 0x9F outside the C1 controls
// written in UTF-8: a file, a pipe and a UTF-8 terminal take them as bytes;
// a terminal of an 8-bit locale takes each as a C1 control (0x9B is CSI).
enum class Screen { bytes, eight_bit_terminal };

// A name must not drive the terminal: the C0 controls and DEL, the C1
// controls and the bidirectional embeddings, overrides and isolates
// written in UTF-8 (each sequence one '?') are shown as '?'; on an 8-bit
// terminal every other byte 0x80 to 0x9F is too, inside UTF-8 letters as
// well. Other bytes stay: DOS names' letters copied byte for byte.
void mask_control_bytes(std::string& text, Screen screen = Screen::bytes);

// Whether the locale that LC_ALL, LC_CTYPE and LANG choose, the first of
// them set and not empty, reads UTF-8; none set is the C locale.
bool locale_reads_utf8(std::string_view lc_all, std::string_view lc_ctype, std::string_view lang);

// True when the two names differ at most in letter case, as the host
// folds it (see letter_case.h).
bool same_name(std::string_view a, std::string_view b);

struct PathParts {
    std::string drive;     // "C:" or empty
    std::string directory; // up to and including the last separator, or empty
    std::string name;      // up to the last dot of the final component
    std::string extension; // from that dot, dot included, or empty
};
PathParts split_path(std::string_view path);

// A DOS path with its drive dropped: the host has a single file tree.
// Repeated separators count as one.
struct HostPath {
    bool absolute = false;
    std::vector<std::string> components;
};
HostPath parse_dos_path(std::string_view path);

// Both arguments fold keys. Name and extension split at the last dot;
// '?' matches one character, or none in a run of '?' that ends its part
// (or stands before its '*'); '*' matches the rest of the name or extension.
bool wildcard_match(std::string_view pattern, std::string_view name);

// True when a and b fold equal but for their last characters.
bool differs_only_in_last(std::string_view a, std::string_view b);

// The host spelling for a new name `wanted` modelled on an existing entry
// that differs from it only in its last character: the model's spelling, and
// the last character in the case of the model's last character (or, when that
// is a digit, of its last letter).
std::string spell_like(std::string_view wanted, std::string_view model);

// The hidden names a run gives files beside their targets. A scratch file
// holds a new file being written (".TARGET.kcfgup-HOST-PID-N"); a parked
// file is a file moved out of the way of a set-aside
// (".BACKUP.kcfgup-park-HOST"). The host's name tells whose lock decides
// whether the run that left one is still alive. Every such name keeps
// within `longest` bytes, the file system's limit, and within 255 bytes
// wherever that is more, and so within the 255 UTF-16 units of FAT's long
// names, exFAT and NTFS. A scratch name holds at most 64 bytes of its
// target's name, at least its first character; a parked name too long for
// the limit keeps of the name it stood under as much of its start as
// fits, its end (a short extension or the last character) and a digest of
// the whole (".START.KV1.kcfgup-park~DIGEST-HOST"), and is longer than
// `longest` only where even that is.
constexpr std::size_t longest_hidden_name = 255;
std::string scratch_stem(std::string_view target, std::string_view host, std::string_view process_id,
                         std::size_t longest = longest_hidden_name);
std::string park_name(std::string_view backup, std::string_view host, std::size_t longest = longest_hidden_name);

enum class LeftoverKind { none, scratch, parked };
struct Leftover {
    LeftoverKind kind = LeftoverKind::none;
    bool this_host = false;
    // For a parked file, the name it stood under; empty where that name
    // was too long to keep whole, and `digest` tells it among the names
    // beside it (see parked_from_beside).
    std::string parked_from;
    std::string kept; // what such a name keeps of its start and end
    std::string digest;
    std::string process_id; // for a scratch file, the process that made it
};
Leftover leftover_of(std::string_view name, std::string_view host);

// The name a parked file stood under, told by a name in its folder: that
// name itself, or one that differs from it only in its last character (the
// file it was set aside for, or its backup). Empty where it is neither.
// Case aside: the digest is of the name with its ASCII letters upper-cased.
std::string parked_from_beside(const Leftover& parked, std::string_view beside);
// The same over a folder's entries: the name kept whole, or the one that
// the names beside it tell. Empty where none tells it, or two names do.
std::string name_parked_from(const FoldIndex& index, const Leftover& parked);

} // namespace kcfgup::dos
