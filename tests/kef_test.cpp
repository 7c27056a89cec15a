#include "convert_support.h"
#include "fault_seam.h"
#include "kef_file.h"
#include "run_control.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

TEST(KefCharTable, MatchesTheValueTable)
{
    const auto expected = kef_table_from_values();
    EXPECT_EQ(kef_char_table, expected);
    EXPECT_EQ(std::count(kef_char_table.begin(), kef_char_table.end(), 0x01), 162);
    EXPECT_EQ(std::count(kef_char_table.begin(), kef_char_table.end(), 0x41), 62);
}

TEST(KefConversion, ConvertsAtEveryLengthItAccepts)
{
    struct Case {
        std::size_t length;
        const char* revision;
        std::uint8_t byte144;
        std::uint8_t byte145;
    };
    const Case cases[] = {
        {510, "2.20", 0x00, 0x77}, {511, "1.00", 0x05, 0x00}, {600, "2.21", 0x80, 0xFF},
        {2000, "2.20", 0x00, 0x00}, {32767, "2.20", 0x01, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + c.revision);
        Bytes old = old_kef(c.revision, c.length);
        old[144] = c.byte144;
        old[145] = c.byte145;
        const Converted converted = convert_with_kind(Kind::kef, old);
        ASSERT_EQ(converted.status, CS_CONVERTED);
        ASSERT_TRUE(converted.written);
        EXPECT_EQ(converted.output.size(), c.length);
        EXPECT_EQ(converted.output, expected_kef_230(old));
        const Converted again = convert_with_kind(Kind::kef, converted.output);
        EXPECT_EQ(again.status, CS_ALREADY_23);
    }
}

TEST(KefConversion, The510ByteFileByOffset)
{
    Bytes old = old_kef("2.20", 510);
    old[144] = 0;
    const Converted converted = convert_with_kind(Kind::kef, old);
    ASSERT_EQ(converted.status, CS_CONVERTED);
    const Bytes& out = converted.output;
    EXPECT_TRUE(std::equal(out.begin() + 146, out.begin() + 194, old.begin() + 146));
    EXPECT_EQ(out[144], 0x01);
    EXPECT_EQ(out[145], 0x00);
    EXPECT_EQ(out[194], 0x02);
    EXPECT_EQ(out[195], 0x00);
    EXPECT_TRUE(std::equal(out.begin() + 196, out.begin() + 254, old.begin() + 194));
    EXPECT_EQ(out[254], 0x80); // table entry 0
    EXPECT_EQ(out[509], 0x88); // table entry 0xFF
}

TEST(KefConversion, LengthAndRevisionEdges)
{
    struct Case {
        std::size_t length;
        const char* revision;
        std::int16_t status;
    };
    const Case cases[] = {
        {509, "2.20", CS_KEF_TOO_SHORT},
        {100, "2.30", CS_KEF_TOO_SHORT}, // the length test comes first
        {32768, "2.20", CS_KEF_TOO_SHORT},
        {65536 + 600, "2.20", CS_KEF_TOO_SHORT}, // low 16 bits read 600
        {510, "2.30", CS_ALREADY_23},
        {510, "2.10", CS_PRE_22},
        {510, "    ", CS_PRE_22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + c.revision);
        const Converted converted = convert_with_kind(Kind::kef, old_kef(c.revision, c.length));
        EXPECT_EQ(converted.status, c.status);
        EXPECT_FALSE(converted.written);
    }
}

TEST(KefConversion, TooShortFileIsNotReadAndMakesNoImage)
{
    dos::clear_faults();
    dos::set_fault(dos::Call::alloc, 0);
    EXPECT_EQ(convert_with_kind(Kind::kef, old_kef("2.20", 509)).status, CS_KEF_TOO_SHORT);
    EXPECT_EQ(dos::calls_made(dos::Call::alloc), 0u);
    EXPECT_EQ(dos::calls_made(dos::Call::read), 0u);
    dos::clear_faults();
}

TEST(KefConversion, FailedReadsAndMemoryGiveReadFailed)
{
    for (auto [call, nth] : {std::pair{dos::Call::read, 1u}, {dos::Call::read, 2u}, {dos::Call::alloc, 1u},
                             {dos::Call::length, 1u}}) {
        SCOPED_TRACE(static_cast<int>(call) * 100 + static_cast<int>(nth));
        dos::set_fault(call, nth);
        EXPECT_EQ(convert_with_kind(Kind::kef, old_kef("2.30", 600)).status,
                  call == dos::Call::read && nth == 2 ? CS_ALREADY_23 : CS_READ_FAILED);
        dos::clear_faults();
        dos::set_fault(call, nth);
        EXPECT_EQ(convert_with_kind(Kind::kef, old_kef("2.20", 600)).status, CS_READ_FAILED);
        dos::clear_faults();
    }
}

TEST(KefConversion, WriteStopsAtTheFirstFailedRecord)
{
    // Record 1 is the image, records 2 to 257 the table bytes.
    for (unsigned failing : {1u, 2u, 100u, 257u}) {
        SCOPED_TRACE(failing);
        dos::set_fault(dos::Call::write, failing);
        const Converted converted = convert_with_kind(Kind::kef, old_kef("2.20"));
        EXPECT_FALSE(converted.written);
        EXPECT_EQ(dos::calls_made(dos::Call::write), failing);
        dos::clear_faults();
    }
}

} // namespace
} // namespace kcfgup::test
