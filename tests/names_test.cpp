#include "dos_names.h"
#include "fixtures.h"
#include "fold_index.h"
#include "letter_case.h"

#include <gtest/gtest.h>

namespace kcfgup::dos {
namespace {

// The four parts joined in order give back the input in each row, so no character may be dropped
// or moved. The directory keeps its last separator and the extension keeps its dot. Only a dot
// after the last separator counts: DIR.X\NAME has no extension, while ".." splits at its second
// dot into name "." and extension ".".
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

// A drive letter does not make a path absolute; the separator after the colon does. C:KOMU.KVF is
// therefore relative although it names a drive.
TEST(ParseDosPath, DropsDriveAndFoldsRepeatedSeparators)
{
    const HostPath absolute = parse_dos_path("C:\\\\KOMU//SUB\\X.KVF");
    EXPECT_TRUE(absolute.absolute);
    EXPECT_EQ(absolute.components, (std::vector<std::string>{"KOMU", "SUB", "X.KVF"}));
    const HostPath relative = parse_dos_path("C:KOMU.KVF");
    EXPECT_FALSE(relative.absolute);
    EXPECT_EQ(relative.components, (std::vector<std::string>{"KOMU.KVF"}));
    // A root path has no components at all, so only the absolute flag tells it from an empty
    // relative path.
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
        // Fold keys beyond ASCII: '?' takes a whole character, or a byte
        // that is not UTF-8.
        {"VOIX?.KVF", "VOIX\xc3\x89.KVF", true},
        {"VOIX\xc3\x89.KVF", "VOIX\xc3\x89.KVF", true},
        {"VOIX\xc3\x89.KVF", "VOIXE.KVF", false},
        {"?.KVF", "\xf0\x90\x90\x80.KVF", true},
        {"VOIX?.KVF", "VOIX\xe9.KVF", true},
        {"V?.KVF", "V\xc3\x89\xc3\x89.KVF", false},
        {"V??.KVF", "V\xc3\x89\xc3\x89.KVF", true},
        {"X.K?F", "X.K\xc3\x89" "F", true},
    };
    for (const Case& c : cases) {
        // Many rows share a pattern, so the trace needs the name as well to identify the failing
        // one.
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches);
    }
}

// One character to one: nothing grows into two (ß), and bytes that are not
// UTF-8 stay as they are. Where the hosts differ (title case, final sigma,
// beyond the Basic Multilingual Plane) each backend's test tells.
TEST(FoldKey, UpperCasesEachCharacterAsBothHostsDo)
{
    struct Case {
        const char* what;
        const char* name;
        const char* key;
    };
    // The malformed rows guard against a lenient decoder. The bytes C1 A1 would decode to U+0061,
    // the letter a, if overlong forms were accepted, and would then wrongly fold to A. In C3 7A
    // the lead byte lacks its continuation, so C3 stays and the z after it still folds to Z.
    const Case cases[] = {
        {"ASCII", "komu_1.Kvf", "KOMU_1.KVF"},
        {"accented Latin", "voix\xc3\xa9.kvf", "VOIX\xc3\x89.KVF"},
        {"upper case stays", "VOIX\xc3\x89.KVF", "VOIX\xc3\x89.KVF"},
        {"sharp s, no SS", "stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},
        {"dz with caron", "\xc7\x86", "\xc7\x84"},
        {"sigma", "\xcf\x83", "\xce\xa3"},
        {"Cyrillic", "\xd0\xb4\xd0\xb0", "\xd0\x94\xd0\x90"},
        {"y with diaeresis", "\xc3\xbf", "\xc5\xb8"},
        {"Latin-1", "voix\xe9.kvf", "VOIX\xe9.KVF"},
        {"Latin-1 upper", "VOIX\xc9.KVF", "VOIX\xc9.KVF"},
        {"cut short at the end", "caf\xc3", "CAF\xc3"},
        {"cut short before ASCII", "\xc3z", "\xc3Z"},
        {"stray continuation bytes", "\xa9\xc3\xa9\xa9", "\xa9\xc3\x89\xa9"},
        {"overlong a, two bytes", "\xc1\xa1", "\xc1\xa1"},
        {"overlong a, three bytes", "\xe0\x81\xa1", "\xe0\x81\xa1"},
        {"overlong e acute, three bytes", "\xe0\x83\xa9", "\xe0\x83\xa9"},
        {"overlong a, four bytes", "\xf0\x80\x81\xa1", "\xf0\x80\x81\xa1"},
        {"surrogate", "\xed\xa0\x80" "a", "\xed\xa0\x80" "A"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},
        {"never a lead byte", "\xff\xfe" "b", "\xff\xfe" "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fold_key(c.name), c.key);
        // The comparison functions must agree with fold_key: a name and its own key are the same
        // name and compare as equal.
        EXPECT_TRUE(same_name(c.name, c.key));
        EXPECT_EQ(compare_folded(c.name, c.key), 0);
    }
}

// Offsets are in bytes. Code that replaces or drops the last character relies on them to avoid
// cutting a sequence in half.
TEST(FoldKey, CharactersAreWholeSequencesOrSingleBytes)
{
    struct Case {
        const char* text;
        std::size_t last;
    };
    // E2 82 lacks its third byte, so the two bytes count singly and the last one starts at 1. In
    // C3 A9 A9 the first two bytes form a character and the stray third starts at 2. Empty text
    // gives 0, the same answer as a single character, so the offset alone does not show that there
    // is a character.
    const Case cases[] = {
        {"a", 0},      {"caf\xc3\xa9", 3},      {"caf\xc3", 3},  {"a\xa9", 1},
        {"\xf0\x90\x90\xa8", 0}, {"\xc3\xa9\xa9", 2}, {"\xe2\x82", 1}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(last_char_start(c.text), c.last);
    }
    EXPECT_EQ(char_at("\xe2\x82\xac", 0).code, U'\u20ac');
    EXPECT_EQ(char_at("\xe2\x82\xac", 0).size, 3u);
    // The third byte is an ASCII letter, not a continuation byte, so the sequence is invalid even
    // though the text is long enough.
    EXPECT_FALSE(char_at("\xe2\x82" "A", 0).valid);
}

TEST(SameName, FoldsAsTheHostDoes)
{
    EXPECT_TRUE(same_name("komu.kvf", "KOMU.KVF"));
    EXPECT_TRUE(same_name("KoMu.KvF", "kOmU.kVf"));
    EXPECT_FALSE(same_name("komu.kvf", "komu.kv1"));
    EXPECT_TRUE(same_name("Donn\xc3\xa9" "es", "DONN\xc3\x89" "ES"));
    EXPECT_TRUE(same_name("\xc3\xa9t\xc3\xa9.kvf", "\xc3\x89T\xc3\x89.KVF"));
    EXPECT_FALSE(same_name("\xe4.kvf", "\xc4.KVF")); // Latin-1 letters compare exactly
    EXPECT_FALSE(same_name("voix\xe9.kvf", "voix\xc3\xa9.kvf")); // Latin-1 is not UTF-8
    EXPECT_FALSE(same_name("stra\xc3\x9f" "e", "STRASSE"));
    EXPECT_FALSE(same_name("a", "ab"));
    EXPECT_FALSE(same_name("\xc3\xa9", "\xc3\xa9\xc3\xa9"));
    // Once folded, the first name is a prefix of the second, and the shorter one sorts first.
    EXPECT_LT(compare_folded("\xc3\xa9", "\xc3\x89\xc3\x89"), 0);
    // Unlike fold_key, upper_ascii changes only the letters a to z, so even a valid accented
    // letter keeps its bytes.
    EXPECT_EQ(upper_ascii("abc\xe4z"), "ABC\xe4Z");
    EXPECT_EQ(upper_ascii("donn\xc3\xa9" "es"), "DONN\xc3\xa9" "ES"); // what the screen shows
}

// Only the last character of the wanted name reaches the result; the rest comes from the model.
// X.KVF like x.119 therefore gives x.11f, not x.kvf. The new character takes the case of the
// model's last letter, found by looking back past digits: Komu.kV9 ends in an upper-case V before
// the digit, so the F stays upper case.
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
        {"DONN\xc3\x89" "ES.KV1", "donn\xc3\xa9" "es.kvf", "donn\xc3\xa9" "es.kv1"},
        {"X.KV1", "x.kv\xc3\xa9", "x.kv1"}, // a last character of two bytes goes whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wanted) + " like " + c.model);
        EXPECT_EQ(spell_like(c.wanted, c.model), c.spelled);
    }
    // The part before the last character is compared with case folded, so komu.kv and KOMU.KV
    // agree here.
    EXPECT_TRUE(differs_only_in_last("komu.kvf", "KOMU.KV1"));
    EXPECT_FALSE(differs_only_in_last("komu.kvf", "KOMX.KV1"));
    // Removing one character from each leaves komu.kv and KOMU.K, so names that differ by a
    // missing character do not qualify.
    EXPECT_FALSE(differs_only_in_last("komu.kvf", "KOMU.KV"));
    EXPECT_TRUE(differs_only_in_last("caf\xc3\xa9.kvf", "CAF\xc3\x89.KV1"));
    EXPECT_TRUE(differs_only_in_last("x.kv\xc3\xa9", "X.KV1"));
    // Here C3 is a lone byte and the 1 is the last character, leaving X.KV plus C3 against x.kv.
    // Removing a single byte from each name instead would leave C3 on both sides and wrongly
    // report a match.
    EXPECT_FALSE(differs_only_in_last("x.kv\xc3\xa9", "X.KV\xc3" "1"));
}

// Whose a hidden name is: the host's name may hold dashes of its own, so a
// scratch name is read from its end, and its process id is what the next
// run of that host waits for.
TEST(LeftoverOf, TellsKindHostProcessAndParkedName)
{
    struct Case {
        const char* name;
        LeftoverKind kind;
        bool this_host;
        const char* process_id;
        const char* parked_from;
    };
    const Case cases[] = {
        {".A.KV9.kcfgup-MY-PC-584-922", LeftoverKind::scratch, true, "584", ""},
        {".A.KV9.kcfgup-OTHER-584-0", LeftoverKind::scratch, false, "584", ""},
        {".A.KV1.kcfgup-park-MY-PC", LeftoverKind::parked, true, "", "A.KV1"},
        {".A.KV1.kcfgup-park-OTHER", LeftoverKind::parked, false, "", "A.KV1"},
        {".A.KV9.kcfgup-MY-PC-58x-0", LeftoverKind::none, false, "", ""},
        {".A.KV9.kcfgup-MY-PC-584", LeftoverKind::none, false, "", ""},
        {"A.KV9.kcfgup-MY-PC-584-0", LeftoverKind::none, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Leftover found = leftover_of(c.name, "MY-PC");
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.this_host, c.this_host);
        EXPECT_EQ(found.process_id, c.process_id);
        EXPECT_EQ(found.parked_from, c.parked_from);
    }
}

// What each stream shows of a name. C0 controls, DEL, and C1 and
// bidirectional controls written in UTF-8 are masked everywhere; an 8-bit
// terminal takes every byte 0x80 to 0x9F as a C1 control, while a file or
// pipe keeps a DOS name's letters (CP437 C, u, e ... U are 0x80 to 0x9A).
TEST(MaskControlBytes, ShowsWhatEachStreamTakesAsText)
{
    struct Case {
        const char* comment;
        std::string text;
        std::string as_bytes;
        std::string on_eight_bit;
    };
    const Case cases[] = {
        {"C0 and DEL", "A\x01" "B\x1b[2J\x7f\n", "A?B?[2J??", "A?B?[2J??"},
        {"CP437 letters", "\x80\x81\x82\x9a.KVF", "\x80\x81\x82\x9a.KVF", "????.KVF"},
        {"raw CSI, CP437 cent", "A\x9b" "1A", "A\x9b" "1A", "A?1A"},
        {"UTF-8 CSI", "A\xc2\x9b" "1A", "A?1A", "A?1A"},
        {"first and last C1", "\xc2\x80\xc2\x9f", "??", "??"},
        {"no-break space", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"lead before DEL", "\xc2\x7f", "\xc2?", "\xc2?"},
        {"lead before a C1", "\xc2\xc2\x9b", "\xc2?", "\xc2?"},
        {"lead at the end", "A\xc2", "A\xc2", "A\xc2"},
        {"s acute holds 9B", "\xc5\x9b", "\xc5\x9b", "\xc5?"},
        {"e acute", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"LRE and RLO", "\xe2\x80\xaa\xe2\x80\xae", "??", "??"},
        {"beside LRE and RLO", "\xe2\x80\xa9\xe2\x80\xaf", "\xe2\x80\xa9\xe2\x80\xaf", "\xe2?\xa9\xe2?\xaf"},
        {"LRI and PDI", "\xe2\x81\xa6\xe2\x81\xa9", "??", "??"},
        {"beside LRI and PDI", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2?\xa5\xe2?\xaa"},
        {"cut sequence", "\xe2\x80", "\xe2\x80", "\xe2?"},
        {"plain", "KOMU.KVF", "KOMU.KVF", "KOMU.KVF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        std::string as_bytes = c.text;
        mask_control_bytes(as_bytes, Screen::bytes);
        EXPECT_EQ(as_bytes, c.as_bytes);
        std::string on_eight_bit = c.text;
        mask_control_bytes(on_eight_bit, Screen::eight_bit_terminal);
        EXPECT_EQ(on_eight_bit, c.on_eight_bit);
    }
}

// The first of LC_ALL, LC_CTYPE and LANG that is set decides.
TEST(LocaleReadsUtf8, TakesTheFirstSetAndAnySpelling)
{
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        bool utf8;
    };
    const Case cases[] = {
        {"", "", "", false},
        {"", "", "en_US.UTF-8", true},
        {"", "", "C.utf8", true},
        {"", "", "de_DE.Utf-8", true},
        {"", "", "en_US.ISO-8859-1", false},
        {"C", "", "en_US.UTF-8", false},
        {"", "POSIX", "en_US.UTF-8", false},
        {"", "en_US.UTF-8", "C", true},
        {"C.UTF-8", "C", "C", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lc_all) + "|" + c.lc_ctype + "|" + c.lang);
        EXPECT_EQ(locale_reads_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8);
    }
}

using test::repeated;

// UTF-16 units, as FAT's long names, exFAT and NTFS count a name; -1 where
// the name splits a UTF-8 sequence.
int utf16_units(std::string_view name)
{
    int units = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (size == 0 || i + size > name.size())
            return -1;
        for (std::size_t k = 1; k < size; ++k)
            if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80)
                return -1;
        units += size == 4 ? 2 : 1;
        i += size;
    }
    return units;
}

std::string with_last_byte(std::string name, char last)
{
    name.back() = last;
    return name;
}

// A parked name keeps within 255 bytes and 255 UTF-16 units; one that must
// be cut still tells the one name it stood under, from that name or from
// the file beside it, and never from a name that shares its start.
TEST(ParkName, CutsOnlyWhatPassesTheLimitAndTellsItsOwnName)
{
    const std::string host = "MY-PC";
    EXPECT_EQ(park_name("A.KV1", host), ".A.KV1.kcfgup-park-MY-PC");
    const std::string fits = std::string(255 - std::string(".X.kcfgup-park-MY-PC").size(), 'a') + "X";
    EXPECT_EQ(park_name(fits, host), "." + fits + ".kcfgup-park-MY-PC");

    const std::string shared = repeated("\xe8\xaa\x9e", 200); // 語
    const std::string names[] = {
        repeated("\xc3\xa9", 125) + ".kv1",     // é: 254 bytes
        repeated("\xe8\xaa\x9e", 240) + ".kvf", // 語: 244 units
        repeated("\xf0\x9d\x84\x9e", 60) + ".KV1", // 𝄞: two units each
        fits + "b",
        shared + "a.kv1",
        shared + "b.kv1",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string parked = park_name(name, host);
        EXPECT_LE(parked.size(), 255u);
        EXPECT_GT(utf16_units(parked), 0);
        EXPECT_LE(utf16_units(parked), 255);
        EXPECT_EQ(park_name(upper_ascii(name), host).size(), parked.size());
        const Leftover left = leftover_of(parked, host);
        EXPECT_EQ(left.kind, LeftoverKind::parked);
        EXPECT_TRUE(left.this_host);
        EXPECT_EQ(left.parked_from, "");
        EXPECT_EQ(parked_from_beside(left, name), name);
        EXPECT_EQ(parked_from_beside(left, upper_ascii(name)), upper_ascii(name));
        EXPECT_EQ(parked_from_beside(left, with_last_byte(name, '8')), name);
        EXPECT_EQ(parked_from_beside(left, with_last_byte(name, '9')), name);
        EXPECT_FALSE(leftover_of(park_name(name, "OTHER"), host).this_host);
        // A file system of shorter names (ecryptfs: 143 bytes).
        const std::string within = park_name(name, host, 120);
        EXPECT_LE(within.size(), 120u);
        EXPECT_EQ(parked_from_beside(leftover_of(within, host), with_last_byte(name, '8')), name);
    }
    const Leftover a = leftover_of(park_name(shared + "a.kv1", host), host);
    const Leftover b = leftover_of(park_name(shared + "b.kv1", host), host);
    EXPECT_NE(a.digest, b.digest);
    EXPECT_EQ(parked_from_beside(a, shared + "b.kvf"), "");
    EXPECT_EQ(parked_from_beside(b, shared + "a.kvf"), "");
    EXPECT_EQ(parked_from_beside(b, shared + "b.kvf"), shared + "b.kv1");
    EXPECT_EQ(parked_from_beside(a, "A.KVF"), "");
    // A name kept whole is its own.
    EXPECT_EQ(parked_from_beside(leftover_of(".A.KV1.kcfgup-park-MY-PC", host), "a.kvf"), "A.KV1");
    EXPECT_EQ(parked_from_beside(leftover_of(".A.KV1.kcfgup-park-MY-PC", host), "B.KVF"), "");
}


// A scratch name keeps within a short limit too, with the serial number
// that follows, and keeps its target's first character, without which no
// run would read it as a scratch name.
TEST(ScratchStem, KeepsWithinTheLimitAndReadsAsAScratchName)
{
    const std::string target = repeated("\xc3\xa9", 30) + ".kv9";
    std::string whole(1, '.');
    whole.append(target).append(".kcfgup-MY-PC-584-");
    EXPECT_EQ(scratch_stem(target, "MY-PC", "584"), whole);
    // Under 31 bytes not even the first character fits.
    for (const std::size_t longest : {60u, 40u, 10u}) {
        SCOPED_TRACE(longest);
        const std::string name = scratch_stem(target, "MY-PC", "584", longest) + "4294967295";
        EXPECT_LE(name.size(), std::max<std::size_t>(longest, 31));
        EXPECT_EQ(name.substr(0, 3), ".\xc3\xa9");
        EXPECT_GT(utf16_units(name), 0);
        const Leftover left = leftover_of(name, "MY-PC");
        EXPECT_EQ(left.kind, LeftoverKind::scratch);
        EXPECT_EQ(left.process_id, "584");
    }
}

// In a folder, a cut parked name is told by the names beside it: the file
// it was the backup of, or its own name where that is taken again, and
// never a name that only shares its start.
TEST(ParkName, ACutNameIsFoundInItsFolderOnlyByItsOwnNames)
{
    const std::string shared = repeated("\xe8\xaa\x9e", 200); // 語
    const std::string own = shared + "a.kv1";
    const Leftover parked = leftover_of(park_name(own, "MY-PC"), "MY-PC");
    struct Case {
        std::vector<std::string> names;
        std::string found;
    };
    const Case cases[] = {
        {{shared + "a.kvf"}, own},
        {{shared + "b.kvf", shared + "b.kv1"}, ""},
        {{shared + "b.kvf", shared + "a.kvf", shared + "b.kv1"}, own},
        {{shared + "a.kvf", shared + "A.KV1", shared + "a.kv9"}, shared + "A.KV1"},
        {{"A.KVF"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        FoldIndex index;
        for (const std::string& name : c.names)
            index_add(index, name, EntryType::regular);
        EXPECT_EQ(name_parked_from(index, parked), c.found);
    }
    EXPECT_EQ(name_parked_from(FoldIndex{}, leftover_of(".A.KV1.kcfgup-park-MY-PC", "MY-PC")), "A.KV1");
}

} // namespace
} // namespace kcfgup::dos
