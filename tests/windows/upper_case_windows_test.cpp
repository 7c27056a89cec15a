// Letter case on Windows: the system's mapping, which is the table its file
// systems compare names by. It leaves alone what Unicode's simple mapping
// would change but Windows does not (title case, final sigma, dotless i,
// the micro sign), and maps UTF-16 units, so that a character beyond the
// Basic Multilingual Plane keeps its case.
#include "dos_names.h"
#include "letter_case.h"

#include <gtest/gtest.h>

namespace kcfgup::dos {
namespace {

TEST(HostLetterCase, TheSystemsMappingAsItsFileSystemsCompareNames)
{
    struct Case {
        const char* what;
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        {"accented Latin", "\xc3\xa9", "\xc3\x89"},
        {"dz with caron", "\xc7\x86", "\xc7\x84"},
        {"title-case dz stays", "\xc7\x85", "\xc7\x85"},
        {"final sigma stays", "\xcf\x82", "\xcf\x82"},
        {"micro sign stays", "\xc2\xb5", "\xc2\xb5"},
        {"dotless i stays", "f\xc4\xb1le", "F\xc4\xb1LE"},
        {"Deseret, a surrogate pair, stays", "\xf0\x90\x90\xa8", "\xf0\x90\x90\xa8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fold_key(c.name), c.key);
    }
    EXPECT_FALSE(same_name("f\xc4\xb1le.kvf", "FILE.KVF"));
}

} // namespace
} // namespace kcfgup::dos
