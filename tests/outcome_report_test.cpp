/*
 * Checks the line printed for a file's outcome and the clean-up that goes with it. The first test
 * passes name and status straight to the formatter; the second goes through the program's global
 * state, where conv_status selects the line and the two record buffers are released.
 */
#include "program_state.h"
#include "run_control.h"

#include "dos_services.h"

#include <gtest/gtest.h>

namespace kcfgup {
namespace {

// The name is padded to 12 columns and followed by one space; a longer name is kept whole. Padding
// counts bytes: the row with the accented letter has 10 bytes, so three spaces follow. Names
// ending in KV9 or KE9 are shown as KVF or KEF, and control characters become '?', which keeps
// escape sequences from reaching the terminal.
TEST(FormatOutcomeLine, PadsNamesAndChoosesTheLine)
{
    struct Case {
        const char* name;
        std::int16_t status;
        const char* line;
    };
    const Case cases[] = {
        {"KOMU.KVF", CS_CONVERTED, "KOMU.KVF     converted to 2.3 format.\n"},
        {"KOMU.KVF", CS_PRE_22, "KOMU.KVF     renamed: Prior to 2.2 format file.\n"},
        {"KOMU.KVF", CS_ALREADY_23, "KOMU.KVF     not converted: Already 2.3 format file.\n"},
        {"KOMU.KVF", CS_READ_FAILED, "KOMU.KVF     not converted.  Code: 1\n"},
        {"KOMU.KVF", CS_VOICE_TOO_SHORT, "KOMU.KVF     not converted.  Code: 8\n"},
        {"ABCDEFGH.KVF", CS_CONVERTED, "ABCDEFGH.KVF converted to 2.3 format.\n"},
        {"C:\\KOMU\\KOMU.KVF", CS_CONVERTED, "C:\\KOMU\\KOMU.KVF converted to 2.3 format.\n"},
        {"C:\\KOMU\\KOMU.KV9", CS_OPEN_FAILED, "C:\\KOMU\\KOMU.KVF not converted.  Code: 3\n"},
        {"C:\\KOMU\\KOMU.KE9", CS_WRITE_FAILED, "C:\\KOMU\\KOMU.KEF not converted.  Code: 2\n"},
        {"K_ABC.EXE", CS_DELETE_FAILED, "K_ABC.EXE    not converted.  Code: 6\n"},
        {"C:\\KOMU\\K_ABC.EXE", CS_RENAME_FAILED, "C:\\KOMU\\K_ABC.EXE not converted.  Code: 5\n"},
        {"A\x1b[2J.KVF", CS_CONVERTED, "A?[2J.KVF    converted to 2.3 format.\n"},
        {"T\tB\x7f.KVF", CS_ALREADY_23, "T?B?.KVF     not converted: Already 2.3 format file.\n"},
        {"\xc3\xa9 \"q\".KVF", CS_CONVERTED, "\xc3\xa9 \"q\".KVF   converted to 2.3 format.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_outcome_line(c.name, c.status), c.line);
    }
}

// Both buffers are filled at once so that a single call shows that each is released, whichever
// kind of file was being handled.
TEST(ReportOutcome, ReleasesWhicheverBufferIsPresent)
{
    voice_record.emplace();
    kef_image.emplace(600);
    conv_status = CS_ALREADY_23;
    testing::internal::CaptureStdout();
    report_outcome("KOMU.KVF");
    // Flushing has to come before the capture ends, or text still held in a buffer would be
    // missing from the comparison.
    dos::flush_output();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KOMU.KVF     not converted: Already 2.3 format file.\n");
    EXPECT_FALSE(voice_record.has_value());
    EXPECT_FALSE(kef_image.has_value());
    EXPECT_EQ(conv_status, CS_ALREADY_23); // left as it was
}

} // namespace
} // namespace kcfgup
