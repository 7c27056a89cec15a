#include "fixtures.h"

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

} // namespace kcfgup::test
