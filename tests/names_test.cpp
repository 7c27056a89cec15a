#include "dos_names.h"

#include <gtest/gtest.h>

namespace kcfgup::dos {
namespace {

TEST(SplitPath, TakesDriveDirectoryNameAndExtension)
{
    struct Case {
        const char* path;
        PathParts parts;
    };
    const Case cases[] = {
        {"C:\\KOMU\\KOMU.KVF", {"C:", "\\KOMU\\", "KOMU", ".KVF"}},
        {"C:KOMU.KVF", {"C:", "", "KOMU", ".KVF"}},
        {"KOMU/SUB\\*.*", {"", "KOMU/SUB\\", "*", ".*"}},
        {"C:\\KOMU\\", {"C:", "\\KOMU\\", "", ""}},
        {"..", {"", "", ".", "."}},
        {".", {"", "", "", "."}},
        {"/E", {"", "/", "E", ""}},
        {"A.B.KEF", {"", "", "A.B", ".KEF"}},
        {"DIR.X\\NAME", {"", "DIR.X\\", "NAME", ""}},
        {"", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PathParts parts = split_path(c.path);
        EXPECT_EQ(parts.drive, c.parts.drive);
        EXPECT_EQ(parts.directory, c.parts.directory);
        EXPECT_EQ(parts.name, c.parts.name);
        EXPECT_EQ(parts.extension, c.parts.extension);
    }
}

TEST(ParseDosPath, DropsDriveAndFoldsRepeatedSeparators)
{
    const HostPath absolute = parse_dos_path("C:\\\\KOMU//SUB\\X.KVF");
    EXPECT_TRUE(absolute.absolute);
    EXPECT_EQ(absolute.components, (std::vector<std::string>{"KOMU", "SUB", "X.KVF"}));
    const HostPath relative = parse_dos_path("C:KOMU.KVF");
    EXPECT_FALSE(relative.absolute);
    EXPECT_EQ(relative.components, (std::vector<std::string>{"KOMU.KVF"}));
    EXPECT_TRUE(parse_dos_path("C:\\").components.empty());
    EXPECT_TRUE(parse_dos_path("C:\\").absolute);
}

TEST(WildcardMatch, AppliesDosRulesToNameAndExtension)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*.K?F", "KOMU.KVF", true},
        {"*.K?F", "KOMU.KEF", true},
        {"*.K?F", "X.KAF", true},
        {"*.K?F", "KOMU.KV1", false},
        {"*.K?F", "KOMU.KF", false},     // '?' takes exactly one character
        {"*.K?F", "KOMU.KVFX", false},
        {"*.K?F", "KOMU", false},
        {"*.K?F", "A.B.KVF", true},      // split at the last dot
        {"*.K?F", "VERYLONGNAME.KVF", true},
        {"K_*.EXE", "K_ABC.EXE", true},
        {"K_*.EXE", "K_.EXE", true},
        {"K_*.EXE", "KABC.EXE", false},
        {"K_*.EXE", "K_ABC.EXK", false},
        {"KOMU.KVF", "KOMU.KVF", true},
        {"KOMU.KVF", "KOMU1.KVF", false},
        {"KOMU?.KVF", "KOMU1.KVF", true},
        {"KOMU?.KVF", "KOMU12.KVF", false},
        // A run of '?' that ends a part also matches the blanks DOS pads it with.
        {"KOMU?.KVF", "KOMU.KVF", true},
        {"A?.KVF", "A.KVF", true},
        {"A?.KVF", "A$.KVF", true},
        {"A?.KVF", "AB.KVF", true},
        {"A?.KVF", "ABC.KVF", false},
        {"AB??.KEF", "AB.KEF", true},
        {"AB??.KEF", "ABC.KEF", true},
        {"AB??.KEF", "A.KEF", false},
        {"????.KEF", "ABCD.KEF", true},
        {"????.KEF", "A.KEF", true},
        {"????.KEF", "ABCDE.KEF", false},
        {"AB?*.KVF", "AB.KVF", true},   // '?' before '*'
        {"AB?*.KVF", "ABXYZ.KVF", true},
        {"ZZZZZZZ?.K?F", "ZZZZZZZ.KVF", true},
        {"A?B.KVF", "AXB.KVF", true},   // a '?' inside a part takes one character
        {"A?B.KVF", "AB.KVF", false},
        {"X.K??", "X.K", true},         // the same in the extension part
        {"X.K??", "X.KV", true},
        {"X.K??", "X.KVFX", false},
        {"X.K?F", "X.KF", false},
        {"X.??", "X", true},
        {"LONGNAME?.KVF", "LONGNAME.KVF", true}, // long names keep the rule
        {"ABCDEFGHI.KVF", "ABCDEFGH.KVF", false}, // and are matched whole
        {"KOMU.OLD.KVF", "KOMU.OLD.KVF", true},
        {"*.OLD.KVF", "KOMU.OLD.KVF", true},      // split at the last dot
        {"*.K?9", "KOMU.KV9", true},
        {"A*Z.KVF", "ABC.KVF", true},   // '*' takes the rest of the name
        {"*.*", "ANY.THING", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches);
    }
}

TEST(SameName, FoldsAsciiLettersOnly)
{
    EXPECT_TRUE(same_name("komu.kvf", "KOMU.KVF"));
    EXPECT_TRUE(same_name("KoMu.KvF", "kOmU.kVf"));
    EXPECT_FALSE(same_name("komu.kvf", "komu.kv1"));
    EXPECT_FALSE(same_name("\xe4.kvf", "\xc4.KVF")); // Latin-1 letters compare exactly
    EXPECT_FALSE(same_name("a", "ab"));
    EXPECT_EQ(upper_ascii("abc\xe4z"), "ABC\xe4Z");
}

TEST(SpellLike, KeepsTheModelsSpellingAndCase)
{
    struct Case {
        const char* wanted;
        const char* model;
        const char* spelled;
    };
    const Case cases[] = {
        {"KOMU.KV1", "komu.kvf", "komu.kv1"},
        {"KOMU.KV9", "komu.kv1", "komu.kv9"},
        {"KOMU.KVF", "komu.kv9", "komu.kvf"}, // digit: the case of the last letter
        {"KOMU.KVF", "KOMU.KV9", "KOMU.KVF"},
        {"KOMU.KV1", "Komu.KvF", "Komu.Kv1"},
        {"KOMU.KVF", "Komu.kV9", "Komu.kVF"}, // last letter V is upper
        {"K_A.EXK", "k_a.exe", "k_a.exk"},
        {"K_A.EXK", "k_a.exE", "k_a.exK"},
        {"X.KVF", "x.119", "x.11f"},          // the last letter stands before the digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wanted) + " like " + c.model);
        EXPECT_EQ(spell_like(c.wanted, c.model), c.spelled);
    }
    EXPECT_TRUE(differs_only_in_last("komu.kvf", "KOMU.KV1"));
    EXPECT_FALSE(differs_only_in_last("komu.kvf", "KOMX.KV1"));
    EXPECT_FALSE(differs_only_in_last("komu.kvf", "KOMU.KV"));
}

} // namespace
} // namespace kcfgup::dos
