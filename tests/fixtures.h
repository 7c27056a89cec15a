// Test files built from field values as the file layouts lay them out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::test {

using Bytes = std::vector<std::uint8_t>;

// Every byte distinct enough to tell fields apart: byte i holds (i*7+3)&0xFF.
Bytes patterned(std::size_t length, std::uint8_t salt = 0);

void put_word(Bytes& bytes, std::size_t offset, std::uint16_t value);
std::uint16_t word_at(const Bytes& bytes, std::size_t offset);
void put_text(Bytes& bytes, std::size_t offset, std::string_view text);

// An old voice file: revision text at 25, patterned elsewhere.
Bytes old_voice(std::string_view revision, std::size_t length = 478, std::uint8_t salt = 0);
// An old KEF file: revision text at 31, patterned elsewhere.
Bytes old_kef(std::string_view revision, std::size_t length = 600, std::uint8_t salt = 0);

// What the 2.30 layouts hold for an old file, laid out from the layout
// tables independently of the program.
Bytes expected_voice_230(const Bytes& old);
Bytes expected_kef_230(const Bytes& old);
std::array<std::uint8_t, 256> kef_table_from_values();

// Old offsets of the words toggled for revisions 1.00 and 2.20.
constexpr std::size_t voice_toggled_offsets[] = {32, 34, 36, 40, 54, 446, 448, 450, 452, 454, 456};

std::string as_string(const Bytes& bytes);
Bytes as_bytes(std::string_view text);

// `text` `times` times over, for long names.
std::string repeated(std::string_view text, int times);

} // namespace kcfgup::test
