#include "fixtures.h"

#include <algorithm>
#include <stdexcept>

namespace kcfgup::test {

Bytes patterned(std::size_t length, std::uint8_t salt)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3 + salt) & 0xFF);
    return bytes;
}

void put_word(Bytes& bytes, std::size_t offset, std::uint16_t value)
{
    bytes.at(offset) = static_cast<std::uint8_t>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t word_at(const Bytes& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

void put_text(Bytes& bytes, std::size_t offset, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(text[i]);
}

Bytes old_voice(std::string_view revision, std::size_t length, std::uint8_t salt)
{
    Bytes bytes = patterned(length, salt);
    if (length >= 29)
        put_text(bytes, 25, revision);
    return bytes;
}

Bytes old_kef(std::string_view revision, std::size_t length, std::uint8_t salt)
{
    Bytes bytes = patterned(length, salt);
    if (length >= 35)
        put_text(bytes, 31, revision);
    return bytes;
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

namespace {

// The 2.30 file field by field: offset in the new file, old offset, length,
// and whether the field is a word toggled for revisions 1.00 and 2.20.
struct VoiceField {
    std::size_t new_offset;
    std::size_t old_offset;
    std::size_t length;
    bool toggled;
};
constexpr VoiceField voice_fields[] = {
    {30, 30, 2, false}, {32, 32, 2, true},  {34, 34, 2, true},   {38, 36, 2, true},
    {40, 38, 2, false}, {42, 40, 2, true},  {44, 42, 2, false},  {46, 50, 4, false},
    {50, 54, 2, true},  {52, 56, 6, false}, {58, 318, 2, false}, {60, 378, 4, false},
    {64, 382, 56, false}, {120, 438, 4, false}, {124, 446, 2, true}, {126, 448, 2, true},
    {128, 450, 2, true}, {130, 452, 2, true}, {132, 454, 2, true}, {134, 456, 2, true},
    {136, 458, 18, false},
};

} // namespace

Bytes expected_voice_230(const Bytes& old)
{
    const bool toggle = !(old[25] == '2' && old[26] == '.' && old[27] == '2' && old[28] == '1');
    Bytes expected = as_bytes("KOMU Voice File Revision 2.30\x1a");
    expected.resize(154);
    put_word(expected, 36, 1);
    for (const VoiceField& field : voice_fields) {
        std::copy_n(old.begin() + static_cast<long>(field.old_offset), field.length,
                    expected.begin() + static_cast<long>(field.new_offset));
        if (field.toggled && toggle) {
            const std::uint16_t word = word_at(old, field.old_offset);
            put_word(expected, field.new_offset, word == 0 ? 1 : word == 1 ? 0 : word);
        }
    }
    return expected;
}

// The character table as its value table gives it: value, then entries.
std::array<std::uint8_t, 256> kef_table_from_values()
{
    struct Row {
        std::uint8_t value;
        std::vector<std::pair<int, int>> ranges;
    };
    const Row rows[] = {
        {0x80, {{0x00, 0x00}, {0x20, 0x20}, {0xFA, 0xFA}}},
        {0x88, {{0xFF, 0xFF}}},
        {0x41, {{0x30, 0x39}, {0x41, 0x5A}, {0x61, 0x7A}}},
        {0x78, {{0x2E, 0x2E}}},
        {0x28, {{0x21, 0x21}, {0x3F, 0x3F}}},
        {0x18, {{0x2C, 0x2C}, {0x3A, 0x3A}}},
        {0x09, {{0x22, 0x22}, {0x27, 0x27}}},
        {0x08, {{0x25, 0x25}, {0x29, 0x29}, {0x2B, 0x2B}, {0x3B, 0x3B}, {0x3D, 0x3E}, {0x5C, 0x5D},
                {0x60, 0x60}, {0x7C, 0x7E}}},
        {0x02, {{0x23, 0x24}, {0x26, 0x26}, {0x28, 0x28}, {0x3C, 0x3C}, {0x40, 0x40}, {0x5B, 0x5B},
                {0x5E, 0x5E}, {0x7B, 0x7B}}},
        {0x01, {{0x01, 0x1F}, {0x2A, 0x2A}, {0x2D, 0x2D}, {0x2F, 0x2F}, {0x5F, 0x5F}, {0x7F, 0xF9},
                {0xFB, 0xFE}}},
    };
    std::array<std::uint8_t, 256> table{};
    std::array<int, 256> times_set{};
    for (const Row& row : rows)
        for (auto [first, last] : row.ranges)
            for (int entry = first; entry <= last; ++entry) {
                table[static_cast<std::size_t>(entry)] = row.value;
                ++times_set[static_cast<std::size_t>(entry)];
            }
    for (int count : times_set)
        if (count != 1) // the rows name every entry exactly once
            throw std::logic_error("character table rows overlap");
    return table;
}

// The new layout, built from the old bytes offset by offset.
Bytes expected_kef_230(const Bytes& old)
{
    const std::size_t size = old.size();
    Bytes expected(old.begin(), old.begin() + 31);
    for (char c : std::string_view("2.30"))
        expected.push_back(static_cast<std::uint8_t>(c));
    expected.insert(expected.end(), old.begin() + 35, old.begin() + 144);
    expected.push_back(old[144] == 0 ? 0x01 : 0x00);
    expected.push_back(0x00);
    expected.insert(expected.end(), old.begin() + 146, old.begin() + static_cast<long>(size - 316));
    expected.push_back(0x02);
    expected.push_back(0x00);
    expected.insert(expected.end(), old.begin() + static_cast<long>(size - 316),
                    old.begin() + static_cast<long>(size - 258));
    const auto table = kef_table_from_values();
    expected.insert(expected.end(), table.begin(), table.end());
    return expected;
}

std::string repeated(std::string_view text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result.append(text);
    return result;
}

} // namespace kcfgup::test
