// The kinds of configuration file, one row each: everything the command
// line, the search, the per-file procedure, the report, the dry run and
// restore need to know about a kind. The kind's own file supplies the
// operations, the release of its buffer among them.
#pragma once

#include "dos_services.h"
#include "kef_file.h"
#include "run_control.h"
#include "voice_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kcfgup {

struct ConversionKind {
    // The extension's middle letter, which is the second-to-last character
    // of each of the kind's names, and the switch that selects the kind.
    char letter;
    std::string_view extension;
    // Reads the open input into the kind's buffer and sets conv_status;
    // `revision` gets the four bytes of the revision text where the read
    // reached them.
    void (*read)(dos::InFile& in, std::string& revision);
    // Writes the 2.30 layout from the buffer; false at the first record
    // not written whole.
    bool (*write)(dos::OutFile& out);
    void (*release_buffer)();
    // The code the read sets for a length the kind does not take, and the
    // rule that the reason for it states.
    std::int16_t too_short;
    std::string_view length_rule;
    // Where the four characters of the revision text stand.
    std::size_t revision_offset;
};

// The last row takes every letter that no other row names.
constexpr std::array<ConversionKind, 2> conversion_kinds = {{
    {'E', ".KEF", convert_kef_body, write_kef_file, release_kef_image, CS_KEF_TOO_SHORT,
     "a KEF file has 510 to 32,767 bytes", kef_revision_offset},
    {'V', ".KVF", convert_voice_body, write_voice_file, release_voice_record, CS_VOICE_TOO_SHORT,
     "a voice file has at least 478 bytes", voice_revision_offset},
}};

constexpr bool letter_matches_extension()
{
    for (const ConversionKind& kind : conversion_kinds)
        if (kind.extension.size() != 4 || kind.extension[2] != kind.letter)
            return false;
    return true;
}
static_assert(letter_matches_extension());

// The row whose letter is exactly `letter`; none for any other.
constexpr const ConversionKind* kind_with_letter(char letter)
{
    for (const ConversionKind& kind : conversion_kinds)
        if (kind.letter == letter)
            return &kind;
    return nullptr;
}

// The kind of the file at `path`, by its second-to-last character.
constexpr const ConversionKind& kind_of(std::string_view path)
{
    const ConversionKind* kind = kind_with_letter(second_to_last(path));
    return kind ? *kind : conversion_kinds.back();
}

inline void release_conversion_buffers()
{
    for (const ConversionKind& kind : conversion_kinds)
        kind.release_buffer();
}

} // namespace kcfgup
