// KEF files (.KEF): revisions 1.00, 2.20 and 2.21 are patched in memory and
// written back at their own length, ending in the character table.
#pragma once

#include "dos_services.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kcfgup {

constexpr std::size_t kef_revision_offset = 31;
constexpr std::size_t kef_flag_offset = 144;
constexpr std::size_t kef_block_size = 58;
constexpr std::size_t kef_table_size = 256;
constexpr std::size_t kef_tail_size = 316; // the 58-byte block and the 258 bytes after it
constexpr std::uint64_t kef_min_length = 510;
constexpr std::uint64_t kef_max_length = 32767;

namespace detail {

constexpr void set_entries(std::array<std::uint8_t, 256>& table, std::uint8_t value,
                           std::initializer_list<int> entries)
{
    for (int entry : entries)
        table[static_cast<std::size_t>(entry)] = value;
}

constexpr void set_range(std::array<std::uint8_t, 256>& table, std::uint8_t value, int first, int last)
{
    for (int entry = first; entry <= last; ++entry)
        table[static_cast<std::size_t>(entry)] = value;
}

constexpr std::array<std::uint8_t, 256> make_kef_char_table()
{
    std::array<std::uint8_t, 256> table{};
    table.fill(0x01); // every entry not named below
    set_entries(table, 0x80, {0x00, 0x20, 0xFA});
    set_entries(table, 0x88, {0xFF});
    set_range(table, 0x41, 0x30, 0x39);
    set_range(table, 0x41, 0x41, 0x5A);
    set_range(table, 0x41, 0x61, 0x7A);
    set_entries(table, 0x78, {0x2E});
    set_entries(table, 0x28, {0x21, 0x3F});
    set_entries(table, 0x18, {0x2C, 0x3A});
    set_entries(table, 0x09, {0x22, 0x27});
    set_entries(table, 0x08, {0x25, 0x29, 0x2B, 0x3B, 0x3D, 0x3E, 0x5C, 0x5D, 0x60, 0x7C, 0x7D, 0x7E});
    set_entries(table, 0x02, {0x23, 0x24, 0x26, 0x28, 0x3C, 0x40, 0x5B, 0x5E, 0x7B});
    return table;
}

} // namespace detail

// The last 256 bytes of every KEF file written, entry 0 first.
constexpr std::array<std::uint8_t, 256> kef_char_table = detail::make_kef_char_table();

void convert_kef_body(dos::InFile& in, std::string& revision);
bool write_kef_file(dos::OutFile& out);
void release_kef_image();

} // namespace kcfgup
