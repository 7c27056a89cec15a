#include "letter_case.h"

#include "dos_names.h"

namespace kcfgup::dos {

namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The lead byte's length and its bits, and the range its first
// continuation byte must fall in: narrower after E0, ED, F0 and F4, which
// shuts out overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
    std::size_t size = 0;
    char32_t bits = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Lead lead_of(unsigned char byte)
{
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, static_cast<char32_t>(byte & 0x1F)};
    if (byte >= 0xE0 && byte <= 0xEF)
        return {3, static_cast<char32_t>(byte & 0x0F), static_cast<unsigned char>(byte == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(byte == 0xED ? 0x9F : 0xBF)};
    if (byte >= 0xF0 && byte <= 0xF4)
        return {4, static_cast<char32_t>(byte & 0x07), static_cast<unsigned char>(byte == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(byte == 0xF4 ? 0x8F : 0xBF)};
    return {};
}

std::uint8_t encode(char32_t code, std::array<unsigned char, 4>& out)
{
    if (code < 0x80) {
        out[0] = static_cast<unsigned char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 4;
}

// A mapping that would leave UTF-8 (a backend's surrogate) is not taken.
char32_t folded(const NameChar& c)
{
    if (!c.valid || c.code < 0x80)
        return c.code;
    const char32_t upper = host::upper_case(c.code);
    const bool encodable = upper != 0 && upper <= 0x10FFFF && (upper < 0xD800 || upper > 0xDFFF);
    return encodable ? upper : c.code;
}

// The key bytes of the character at `at`, and its length in the text.
std::size_t fold_char(std::string_view text, std::size_t at, std::array<unsigned char, 4>& out,
                      std::uint8_t& out_size)
{
    const NameChar c = char_at(text, at);
    if (!c.valid) {
        out[0] = static_cast<unsigned char>(c.code);
        out_size = 1;
    } else {
        out_size = encode(folded(c), out);
    }
    return c.size;
}

} // namespace

NameChar char_at(std::string_view text, std::size_t at)
{
    const auto first = static_cast<unsigned char>(text[at]);
    if (first < 0x80)
        return {first, 1, true};
    const NameChar invalid{first, 1, false};
    const Lead lead = lead_of(first);
    if (lead.size == 0 || at + lead.size > text.size())
        return invalid;
    char32_t code = lead.bits;
    for (std::size_t i = 1; i < lead.size; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (byte < low || byte > high)
            return invalid;
        code = (code << 6) | (byte & 0x3F);
    }
    return {code, lead.size, true};
}

// A byte that is no continuation always begins a character: whatever came
// before it took none but continuations.
std::size_t last_char_start(std::string_view text)
{
    if (text.empty())
        return 0;
    const std::size_t last = text.size() - 1;
    if (static_cast<unsigned char>(text[last]) < 0x80)
        return last;
    std::size_t start = last;
    while (start > 0 && last - start < 3 && is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    if (!is_continuation(static_cast<unsigned char>(text[start]))) {
        const NameChar c = char_at(text, start);
        if (c.valid && start + c.size == text.size())
            return start;
    }
    return last;
}

void fold_into(std::string& key, std::string_view text)
{
    key.clear();
    std::array<unsigned char, 4> bytes{};
    std::uint8_t size = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if ((c & 0x80) == 0) {
            key.push_back(ascii_upper(c));
            ++at;
            continue;
        }
        at += fold_char(text, at, bytes, size);
        key.append(reinterpret_cast<const char*>(bytes.data()), size);
    }
}

std::string fold_key(std::string_view text)
{
    std::string key;
    key.reserve(text.size());
    fold_into(key, text);
    return key;
}

int next_key_byte(KeyReader& reader)
{
    if (reader.pending_at < reader.pending_size)
        return reader.pending[reader.pending_at++];
    if (reader.at >= reader.text.size())
        return -1;
    const char c = reader.text[reader.at];
    if ((c & 0x80) == 0) {
        ++reader.at;
        return static_cast<unsigned char>(ascii_upper(c));
    }
    reader.at += fold_char(reader.text, reader.at, reader.pending, reader.pending_size);
    reader.pending_at = 1;
    return reader.pending[0];
}

int compare_folded(std::string_view a, std::string_view b)
{
    KeyReader x{a};
    KeyReader y{b};
    for (;;) {
        const int cx = next_key_byte(x);
        const int cy = next_key_byte(y);
        if (cx != cy || cx < 0)
            return cx - cy;
    }
}

} // namespace kcfgup::dos
