// Bytes in file images: 16-bit little-endian words, read and written here
// only, and texts stored without a terminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kcfgup {

constexpr std::uint16_t get_le16(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

constexpr void put_le16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The characters of a text literal as file bytes, without the terminator.
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> text_bytes(const char (&text)[N])
{
    std::array<std::uint8_t, N - 1> bytes{};
    for (std::size_t i = 0; i + 1 < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(text[i]);
    return bytes;
}

} // namespace kcfgup
