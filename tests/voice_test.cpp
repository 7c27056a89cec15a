/*
 * Converts old voice files built in memory and checks the status and the new bytes, mostly against
 * expected_voice_230. The tests go from field values and dropped bytes to the limits of length and
 * revision, then to failing service calls. Faults are state shared by the whole program: a test
 * sets one before the conversion and clears it before the next, so that it cannot reach another
 * case.
 */
#include "convert_support.h"
#include "fault_seam.h"
#include "run_control.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

// Puts one value at all the toggled offsets, so a single expected word can be checked at each
// matching place in the new file.
Bytes old_file_with_toggled_words(std::string_view revision, std::uint16_t value, std::size_t length = 478)
{
    Bytes old = old_voice(revision, length);
    for (std::size_t offset : voice_toggled_offsets)
        put_word(old, offset, value);
    return old;
}

TEST(VoiceConversion, ConvertsEachRevisionFieldByField)
{
    struct Case {
        const char* revision;
        std::uint16_t word;
        std::uint16_t expected_word;
    };
    // Revisions 1.00 and 2.20 swap 0 and 1, while 2.21 keeps them; a 2 passes unchanged in all
    // three.
    const Case cases[] = {
        {"1.00", 0, 1}, {"1.00", 1, 0}, {"1.00", 2, 2},
        {"2.20", 0, 1}, {"2.20", 1, 0}, {"2.20", 2, 2},
        {"2.21", 0, 0}, {"2.21", 1, 1}, {"2.21", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.revision) + " word " + std::to_string(c.word));
        const Bytes old = old_file_with_toggled_words(c.revision, c.word);
        const Converted converted = convert_with_kind(Kind::voice, old);
        ASSERT_EQ(converted.status, CS_CONVERTED);
        ASSERT_TRUE(converted.written);
        EXPECT_EQ(converted.output, expected_voice_230(old));
        EXPECT_EQ(converted.output.size(), 154u);
        // This word is 1 in every row, whatever the old file's toggled words held.
        EXPECT_EQ(word_at(converted.output, 36), 1);
        for (std::size_t offset : {32, 34, 38, 42, 50, 124, 126, 128, 130, 132, 134})
            EXPECT_EQ(word_at(converted.output, offset), c.expected_word) << offset;
        // The result fed back in must be known as 2.3, so a second run does not toggle the words
        // back.
        EXPECT_EQ(convert_with_kind(Kind::voice, converted.output).status, CS_ALREADY_23);
    }
}

TEST(VoiceConversion, SkippedStretchesDoNotLeak)
{
    // Mark every byte the layout drops; none may reach the new file.
    Bytes old = old_voice("2.20", 600);
    // Each pair is a half-open range: {44, 50} marks bytes 44 to 49. The last one runs on past 478
    // to cover a longer file's tail.
    for (auto [from, to] : {std::pair{44, 50}, {62, 318}, {320, 378}, {442, 446}, {476, 600}})
        for (int i = from; i < to; ++i)
            old[static_cast<std::size_t>(i)] = 0xEE;
    const Converted converted = convert_with_kind(Kind::voice, old);
    ASSERT_EQ(converted.status, CS_CONVERTED);
    EXPECT_EQ(converted.output, expected_voice_230(old));
    // This count does not lean on expected_voice_230, so it would catch a dropped stretch that the
    // helper copied as well.
    EXPECT_EQ(std::count(converted.output.begin() + 30, converted.output.end(), 0xEE), 0);
}

TEST(VoiceConversion, LengthAndRevisionEdges)
{
    struct Case {
        std::size_t length;
        const char* revision;
        std::int16_t status;
    };
    // The revision is judged before the length: at 30 bytes 2.30 and 2.10 get their own statuses,
    // and only 2.20 is too short. 478 is the least length that converts. The two longest rows
    // would fall below it if the length were cut to 16 bits.
    const Case cases[] = {
        {29, "2.20", CS_READ_FAILED},
        {30, "2.20", CS_VOICE_TOO_SHORT},
        {30, "2.30", CS_ALREADY_23},
        {30, "2.10", CS_PRE_22},
        {477, "2.20", CS_VOICE_TOO_SHORT},
        {477, "1.00", CS_VOICE_TOO_SHORT},
        {478, "2.20", CS_CONVERTED},
        {478, "2.10", CS_PRE_22},
        {478, "3.00", CS_PRE_22},
        {478, "    ", CS_PRE_22},
        {478, "2.2 ", CS_PRE_22},
        {65536 + 100, "2.21", CS_CONVERTED}, // low 16 bits read 100
        {65536, "2.20", CS_CONVERTED},       // low 16 bits read 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + c.revision);
        const Converted converted = convert_with_kind(Kind::voice, old_voice(c.revision, c.length));
        EXPECT_EQ(converted.status, c.status);
        if (c.status == CS_CONVERTED) {
            EXPECT_EQ(converted.output, expected_voice_230(old_voice(c.revision, c.length)));
        }
    }
}

TEST(VoiceConversion, HeaderBytesOutsideTheRevisionDoNotMatter)
{
    // Bytes 0 to 24 and byte 29 are overwritten, which leaves the four revision characters at 25
    // to 28.
    Bytes old = old_voice("2.20", 478);
    std::fill_n(old.begin(), 25, 0x00);
    old[29] = 0xFF;
    EXPECT_EQ(convert_with_kind(Kind::voice, old).status, CS_CONVERTED);
}

TEST(VoiceConversion, FailedReadsSkipsAndMemoryGiveReadFailed)
{
    const Bytes old = old_voice("2.20", 478);
    for (auto [call, nth] : {std::pair{dos::Call::read, 1u}, {dos::Call::read, 2u}, {dos::Call::read, 14u},
                             {dos::Call::skip, 1u}, {dos::Call::skip, 4u}, {dos::Call::alloc, 1u},
                             {dos::Call::length, 1u}}) {
        SCOPED_TRACE(static_cast<int>(call) * 100 + static_cast<int>(nth));
        dos::set_fault(call, nth);
        // EXPECT, not ASSERT: a failure must still reach clear_faults.
        EXPECT_EQ(convert_with_kind(Kind::voice, old).status, CS_READ_FAILED);
        dos::clear_faults();
    }
}

TEST(VoiceConversion, WriteStopsAtTheFirstFailedRecord)
{
    for (unsigned failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        dos::set_fault(dos::Call::write, failing);
        const Converted converted = convert_with_kind(Kind::voice, old_voice("2.20"));
        EXPECT_FALSE(converted.written);
        // With the second write failing the count must be 2: the third is not tried.
        EXPECT_EQ(dos::calls_made(dos::Call::write), failing);
        dos::clear_faults();
    }
}

} // namespace
} // namespace kcfgup::test
