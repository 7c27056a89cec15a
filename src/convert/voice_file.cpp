/*
 * Rebuilds a voice file of an older revision in the fixed 2.30 layout. convert_voice_body checks
 * the header, gathers scattered fields of the old file into the shared voice_record in one forward
 * pass, then adjusts some of its words. write_voice_file puts a new header before that record, so
 * it needs a successful conversion first and must run before release_voice_record. The outcome
 * travels in conv_status.
 */
#include "voice_file.h"

#include "convert_config.h"
#include "le_words.h"
#include "program_state.h"
#include "run_control.h"

#include <array>

namespace kcfgup {

namespace {

// The old layout from offset 30 on, in reading order: bytes skipped, then
// one record read into the voice record.
struct VoiceStep {
    std::size_t skip_before;
    std::size_t length;
    std::size_t record_offset;
};

// Reading starts at old offset 30, right after the header, and each step continues where the last
// one ended: skips and lengths total 446, ending at 475. No step fills record bytes 6 and 7.
constexpr std::array<VoiceStep, 15> voice_steps = {{
    {0, 6, 0},    // old 30..35
    {0, 6, 8},    // old 36..41
    {0, 2, 14},   // old 42..43
    {6, 12, 16},  // old 44..49 skipped, 50..61
    {256, 2, 28}, // old 62..317 skipped, 318..319
    {58, 4, 30},  // old 320..377 skipped, 378..381
    {0, 8, 34},   // old 382..437, seven groups of 8
    {0, 8, 42},
    {0, 8, 50},
    {0, 8, 58},
    {0, 8, 66},
    {0, 8, 74},
    {0, 8, 82},
    {0, 4, 90},   // old 438..441
    {4, 30, 94},  // old 442..445 skipped, 446..475
}};

// Words toggled for revisions 1.00 and 2.20, carried over for 2.21.
constexpr std::array<std::size_t, 11> toggled_words = {2, 4, 8, 12, 20, 94, 96, 98, 100, 102, 104};

constexpr std::size_t always_one_word = 6;

void toggle_word(VoiceRecord& record, std::size_t offset)
{
    // 0 becomes 1 and 1 becomes 0; a larger value, such as 2, stays as read.
    const std::uint16_t value = get_le16(record, offset);
    if (value <= 1)
        put_le16(record, offset, static_cast<std::uint16_t>(value ^ 1));
}

bool read_voice_fields(dos::InFile& in, VoiceRecord& record)
{
    for (const VoiceStep& step : voice_steps) {
        if (step.skip_before != 0 && !dos::skip_bytes(in, step.skip_before))
            return false;
        if (!dos::read_record(in, std::span(record).subspan(step.record_offset, step.length)))
            return false;
    }
    return true;
}

} // namespace

void convert_voice_body(dos::InFile& in, std::string& revision)
{
    if (!dos::heap_allows(sizeof(VoiceRecord))) {
        conv_status = CS_READ_FAILED;
        return;
    }
    VoiceRecord& record = voice_record.emplace();

    std::array<std::uint8_t, voice_header_size> header{};
    if (!dos::read_record(in, header)) {
        conv_status = CS_READ_FAILED;
        return;
    }
    revision.assign(header.begin() + voice_revision_offset, header.begin() + voice_revision_offset + 4);
    // The revision is judged before the length, so a short file marked 2.30 still counts as
    // already converted.
    if (revision_is(header, voice_revision_offset, "2.30")) {
        conv_status = CS_ALREADY_23;
        return;
    }
    const bool revision_221 = revision_is(header, voice_revision_offset, "2.21");
    if (!revision_is(header, voice_revision_offset, "2.20") &&
        !revision_is(header, voice_revision_offset, "1.00") && !revision_221) {
        conv_status = CS_PRE_22;
        return;
    }

    // The whole length decides: a file of 64 KiB or more is long enough,
    // whatever its low 16 bits say.
    const auto length = dos::file_length(in);
    if (!length) {
        conv_status = CS_READ_FAILED;
        return;
    }
    file_len = static_cast<std::uint16_t>(*length);
    if (*length < voice_min_length) {
        conv_status = CS_VOICE_TOO_SHORT;
        return;
    }

    // Set ahead of the reads so that a failure part-way returns with its code in place;
    // CS_CONVERTED replaces it only once the record is complete.
    conv_status = CS_READ_FAILED;
    if (!read_voice_fields(in, record))
        return;
    put_le16(record, always_one_word, 1);
    if (!revision_221)
        for (std::size_t offset : toggled_words)
            toggle_word(record, offset);
    conv_status = CS_CONVERTED;
}

bool write_voice_file(dos::OutFile& out)
{
    static constexpr std::array<std::uint8_t, 1> end_of_text = {0x1A};
    // The 29 text bytes and 0x1A make the 30-byte header, and the 124-byte record brings the file
    // to 154. A failed write stops the ones after it.
    return dos::write_record(out, voice_header_text) && dos::write_record(out, end_of_text) &&
           dos::write_record(out, *voice_record);
}

void release_voice_record() { voice_record.reset(); }

} // namespace kcfgup
