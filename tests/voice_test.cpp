#include "convert_support.h"
#include "fault_seam.h"
#include "run_control.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

// The 2.30 file field by field: offset in the new file, old offset, length,
// and whether the field is a word toggled for revisions 1.00 and 2.20.
struct Field {
    std::size_t new_offset;
    std::size_t old_offset;
    std::size_t length;
    bool toggled;
};
constexpr Field fields[] = {
    {30, 30, 2, false}, {32, 32, 2, true},  {34, 34, 2, true},   {38, 36, 2, true},
    {40, 38, 2, false}, {42, 40, 2, true},  {44, 42, 2, false},  {46, 50, 4, false},
    {50, 54, 2, true},  {52, 56, 6, false}, {58, 318, 2, false}, {60, 378, 4, false},
    {64, 382, 56, false}, {120, 438, 4, false}, {124, 446, 2, true}, {126, 448, 2, true},
    {128, 450, 2, true}, {130, 452, 2, true}, {132, 454, 2, true}, {134, 456, 2, true},
    {136, 458, 18, false},
};

Bytes old_file_with_toggled_words(std::string_view revision, std::uint16_t value, std::size_t length = 478)
{
    Bytes old = old_voice(revision, length);
    for (const Field& field : fields)
        if (field.toggled)
            put_word(old, field.old_offset, value);
    return old;
}

Bytes expected_new_file(const Bytes& old, bool toggle)
{
    Bytes expected = as_bytes("KOMU Voice File Revision 2.30\x1a");
    expected.resize(154);
    put_word(expected, 36, 1);
    for (const Field& field : fields) {
        std::copy_n(old.begin() + static_cast<long>(field.old_offset), field.length,
                    expected.begin() + static_cast<long>(field.new_offset));
        if (field.toggled && toggle) {
            const std::uint16_t word = word_at(old, field.old_offset);
            put_word(expected, field.new_offset, word == 0 ? 1 : word == 1 ? 0 : word);
        }
    }
    return expected;
}

TEST(VoiceConversion, ConvertsEachRevisionFieldByField)
{
    struct Case {
        const char* revision;
        std::uint16_t word;
        bool toggle;
    };
    const Case cases[] = {
        {"1.00", 0, true}, {"1.00", 1, true}, {"1.00", 2, true},
        {"2.20", 0, true}, {"2.20", 1, true}, {"2.20", 2, true},
        {"2.21", 0, false}, {"2.21", 1, false}, {"2.21", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.revision) + " word " + std::to_string(c.word));
        const Bytes old = old_file_with_toggled_words(c.revision, c.word);
        const Converted converted = convert_with_kind(Kind::voice, old);
        ASSERT_EQ(converted.status, CS_CONVERTED);
        ASSERT_TRUE(converted.written);
        EXPECT_EQ(converted.output, expected_new_file(old, c.toggle));
        EXPECT_EQ(converted.output.size(), 154u);
        EXPECT_EQ(word_at(converted.output, 36), 1);
        EXPECT_EQ(convert_with_kind(Kind::voice, converted.output).status, CS_ALREADY_23);
    }
}

TEST(VoiceConversion, SkippedStretchesDoNotLeak)
{
    // Mark every byte the layout drops; none may reach the new file.
    Bytes old = old_voice("2.20", 600);
    for (auto [from, to] : {std::pair{44, 50}, {62, 318}, {320, 378}, {442, 446}, {476, 600}})
        for (int i = from; i < to; ++i)
            old[static_cast<std::size_t>(i)] = 0xEE;
    const Converted converted = convert_with_kind(Kind::voice, old);
    ASSERT_EQ(converted.status, CS_CONVERTED);
    EXPECT_EQ(converted.output, expected_new_file(old, true));
    EXPECT_EQ(std::count(converted.output.begin() + 30, converted.output.end(), 0xEE), 0);
}

TEST(VoiceConversion, LengthAndRevisionEdges)
{
    struct Case {
        std::size_t length;
        const char* revision;
        std::int16_t status;
    };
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
            const bool toggle = std::string_view(c.revision) != "2.21";
            EXPECT_EQ(converted.output, expected_new_file(old_voice(c.revision, c.length), toggle));
        }
    }
}

TEST(VoiceConversion, HeaderBytesOutsideTheRevisionDoNotMatter)
{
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
        EXPECT_EQ(dos::calls_made(dos::Call::write), failing);
        dos::clear_faults();
    }
}

} // namespace
} // namespace kcfgup::test
