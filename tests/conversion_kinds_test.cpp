#include "conversion_kinds.h"

#include <gtest/gtest.h>

namespace kcfgup {
namespace {

TEST(ConversionKinds, TheSecondToLastCharacterChoosesTheKind)
{
    struct Case {
        const char* path;
        std::string_view extension;
    };
    const Case cases[] = {
        {"KOMU.KEF", ".KEF"},
        {"KOMU.KE9", ".KEF"},              // a temporary is written by the kind that read it
        {"C:\\KOMU\\KOMU.KE1", ".KEF"},
        {"C:\\KEF.KEF\\KOMU.KVF", ".KVF"}, // a folder's letters choose nothing
        {"A.KVF\\B\\KOMU.KEF", ".KEF"},
        {"KOMU.KXF", ".KVF"},              // any other letter is a voice file
        {"komu.kef", ".KVF"},              // a lower-case e is another letter
        {"EF", ".KEF"},
        {"E", ".KVF"},
        {"", ".KVF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kind_of(c.path).extension, c.extension);
    }
}

TEST(ConversionKinds, OnlyAKindsOwnLetterNamesIt)
{
    ASSERT_NE(kind_with_letter('E'), nullptr);
    EXPECT_EQ(kind_with_letter('E')->extension, ".KEF");
    ASSERT_NE(kind_with_letter('V'), nullptr);
    EXPECT_EQ(kind_with_letter('V')->extension, ".KVF");
    for (char letter : {'e', 'v', 'X', 'I', 'F', '\0'})
        EXPECT_EQ(kind_with_letter(letter), nullptr) << letter;
}

} // namespace
} // namespace kcfgup
