// Letter case as the host matches names. A name is read as UTF-8 and each
// character folds to the backend's upper-case mapping, one character to
// one (so ß stays ß): Unicode's simple mapping on Linux, the system's on
// Windows, which is the table its file systems compare names by. A byte
// that is not part of valid UTF-8 (Latin-1 from old media, an overlong or
// cut sequence) is a character of its own and folds as ASCII does: it
// stays. Two names are one name when their fold keys are equal. ASCII
// names stay on the fast paths; only a byte above 0x7F costs a decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kcfgup::dos {

namespace host {
// The backend's simple upper-case mapping of a code point beyond ASCII;
// the code point itself where it has none.
char32_t upper_case(char32_t code);
} // namespace host

// The character at byte offset `at` (within the text): a code point of
// valid UTF-8 and its length, or a single byte that is not, `valid` false.
struct NameChar {
    char32_t code = 0;
    std::size_t size = 1;
    bool valid = false;
};
NameChar char_at(std::string_view text, std::size_t at);

// Where the last character begins; 0 for empty text.
std::size_t last_char_start(std::string_view text);

std::string fold_key(std::string_view text);
// `key` becomes the fold key of `text`, reusing its storage.
void fold_into(std::string& key, std::string_view text);

// Fold keys compared as unsigned bytes, without building them: negative,
// zero or positive.
int compare_folded(std::string_view a, std::string_view b);

// The bytes of a fold key one at a time; next_key_byte gives -1 at the end.
struct KeyReader {
    std::string_view text;
    std::size_t at = 0;
    std::array<unsigned char, 4> pending{};
    std::uint8_t pending_size = 0;
    std::uint8_t pending_at = 0;
};
int next_key_byte(KeyReader& reader);

} // namespace kcfgup::dos
