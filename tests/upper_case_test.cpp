// Letter case on Linux: Unicode's simple upper-case mapping, from the table
// that tools/make-upper-case-table generates.
#include "dos_names.h"
#include "letter_case.h"
#include "posix/upper_case_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace kcfgup::dos {
namespace {

// fold_key must change whole characters, whatever their length in bytes, and leave alone those
// without a simple mapping.
TEST(HostLetterCase, UnicodesSimpleMappingOneCharacterToOne)
{
    struct Case {
        const char* what;
        const char* name;
        const char* key;
    };
    // The keys are UTF-8 bytes. C4 B1 is U+0131, which maps to the one byte "I", so a key can be
    // shorter than its name; C8 BF, U+023F, becomes U+2C7E and grows to three bytes. A hex escape
    // takes in every hex digit after it: the "l" in "f\xc4\xb1le" ends it, but an "a" or "e" there
    // would need a split literal.
    const Case cases[] = {
        {"title-case dz", "\xc7\x85", "\xc7\x84"},
        {"final sigma", "\xcf\x82", "\xce\xa3"},
        {"micro sign", "\xc2\xb5", "\xce\x9c"},
        {"dotless i, into ASCII", "f\xc4\xb1le", "FILE"},
        {"long s, into ASCII", "\xc5\xbf", "S"},
        {"two bytes into three", "\xc8\xbf", "\xe2\xb1\xbe"},
        {"capital sharp s stays", "\xe1\xba\x9e", "\xe1\xba\x9e"},
        {"four bytes: Deseret", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fold_key(c.name), c.key);
    }
    // Names of different lengths in bytes can be one name.
    EXPECT_TRUE(same_name("f\xc4\xb1le.kvf", "FILE.KVF"));
    // The names fold to "XI" and "XY". Last means the last character, here two bytes against one.
    EXPECT_TRUE(differs_only_in_last("x\xc4\xb1", "XY"));
}

// The table against the character data it was made from, where that data
// is installed in the same version (Debian's unicode-data).
TEST(HostLetterCase, TableHoldsEveryMappingOfTheUnicodeData)
{
    const std::string dir = "/usr/share/unicode/";
    std::ifstream readme(dir + "ReadMe.txt");
    std::ifstream data(dir + "UnicodeData.txt");
    if (!readme || !data)
        GTEST_SKIP() << "no " << dir << "UnicodeData.txt here (apt-get install unicode-data)";
    std::stringstream readme_text;
    readme_text << readme.rdbuf();
    if (readme_text.str().find("Version " + std::string(host::upper_runs_unicode)) == std::string::npos)
        GTEST_SKIP() << dir << " holds another version than " << host::upper_runs_unicode
                     << " of the table: tools/make-upper-case-table makes it anew";
    std::map<char32_t, char32_t> mappings;
    for (std::string line; std::getline(data, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ';');)
            fields.push_back(field);
        // Field 12, counted from 0, is the simple upper-case mapping: the line for 00B5 has 039C
        // there. An empty field means the character maps to itself and gets no entry.
        if (fields.size() > 12 && !fields[12].empty())
            mappings[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] =
                static_cast<char32_t>(std::stoul(fields[12], nullptr, 16));
    }
    // A parse that went wrong stops here, not as a flood of wrong mappings below.
    ASSERT_GT(mappings.size(), 1000u);
    std::size_t wrong = 0;
    // Codes without an entry, surrogates and unassigned ones included, must come back unchanged.
    for (char32_t code = 0x80; code <= 0x10FFFF; ++code) {
        const auto found = mappings.find(code);
        const char32_t expected = found == mappings.end() ? code : found->second;
        // The count rises only on a mismatch, and past five it goes on without a message.
        if (host::upper_case(code) != expected && ++wrong <= 5)
            ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(code) << " maps to U+"
                          << static_cast<unsigned>(host::upper_case(code)) << ", not U+"
                          << static_cast<unsigned>(expected);
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
} // namespace kcfgup::dos
