#include "fold_index.h"

#include "dos_services.h"
#include "letter_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kcfgup::dos {
namespace {

std::vector<std::string> sorted(std::vector<std::string_view> views)
{
    std::vector<std::string> names(views.begin(), views.end());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FoldIndex, FindsByFoldedNameAndKeepsTwinsApart)
{
    FoldIndex index;
    index_add(index, "komu.kvf", EntryType::regular);
    index_add(index, "KOMU.KVF", EntryType::regular);
    index_add(index, "other.kef", EntryType::regular);
    EXPECT_EQ(sorted(index_find(index, "Komu.Kvf")), (std::vector<std::string>{"KOMU.KVF", "komu.kvf"}));
    EXPECT_EQ(sorted(index_find(index, "OTHER.KEF")), (std::vector<std::string>{"other.kef"}));
    EXPECT_TRUE(index_find(index, "missing.kvf").empty());
    EXPECT_EQ(index_match(index, "Komu.Kvf").count, 2u);
    EXPECT_EQ(index_match(index, "OTHER.KEF").count, 1u);
    EXPECT_EQ(index_match(index, "OTHER.KEF").name, "other.kef");
    EXPECT_EQ(index_match(index, "missing.kvf").count, 0u);

    index_remove(index, "KOMU.KVF");
    EXPECT_EQ(sorted(index_find(index, "KOMU.KVF")), (std::vector<std::string>{"komu.kvf"}));
    EXPECT_EQ(index.live_count, 2u);
}

TEST(FoldIndex, FindsNamesBeyondAsciiAsTheHostFoldsThem)
{
    FoldIndex index;
    index_add(index, "Donn\xc3\xa9" "es", EntryType::directory);
    index_add(index, "\xc3\xa9t\xc3\xa9.kvf", EntryType::regular);
    index_add(index, "\xc3\x89T\xc3\x89.KVF", EntryType::regular);
    index_add(index, "voix\xe9.kvf", EntryType::regular); // Latin-1 \xe9 and \xc9
    index_add(index, "VOIX\xc9.KVF", EntryType::regular);
    // As typed in upper case, and as the program upper-cases it (ASCII only).
    for (const char* typed : {"DONN\xc3\x89" "ES", "DONN\xc3\xa9" "ES"}) {
        const FoldMatch match = index_match(index, typed);
        EXPECT_EQ(match.count, 1u) << typed;
        EXPECT_EQ(match.name, "Donn\xc3\xa9" "es") << typed;
    }
    EXPECT_EQ(index_match(index, "\xc3\x89t\xc3\xa9.KVF").count, 2u); // twins
    EXPECT_EQ(index_match(index, "VOIX\xe9.KVF").name, "voix\xe9.kvf");
    EXPECT_EQ(index_match(index, "VOIX\xc9.KVF").name, "VOIX\xc9.KVF");
    EXPECT_EQ(index_match(index, "VOIX\xc3\x89.KVF").count, 0u);

    // The backup beside a name whose last characters are not ASCII.
    index_add(index, "caf\xc3\xa9.kv\xc3\xa9", EntryType::regular);
    EXPECT_EQ(index_least_stem(index, "CAF\xc3\x89.KV1"), "caf\xc3\xa9.kv\xc3\xa9");
    const std::size_t records = index.record_count;
    index_rename(index, "voix\xe9.kvf", "voix\xe9.kv1");
    EXPECT_EQ(index.record_count, records); // in place
    index_rename(index, "caf\xc3\xa9.kv\xc3\xa9", "caf\xc3\xa9.kv1");
    EXPECT_EQ(index_match(index, "CAF\xc3\x89.KV1").name, "caf\xc3\xa9.kv1");
    EXPECT_EQ(index_match(index, "CAF\xc3\x89.KV\xc3\x89").count, 0u);
}

TEST(FoldIndex, FindsEntriesDifferingInTheLastCharacter)
{
    FoldIndex index;
    index_add(index, "komu.kvf", EntryType::regular);
    index_add(index, "komu.kv1", EntryType::regular);
    index_add(index, "komu.kvff", EntryType::regular);
    index_add(index, "komx.kvf", EntryType::regular);
    EXPECT_EQ(sorted(index_find_stem(index, "KOMU.KV9")), (std::vector<std::string>{"komu.kv1", "komu.kvf"}));
    EXPECT_EQ(index_least_stem(index, "KOMU.KV9"), "komu.kv1");
    EXPECT_EQ(index_least_stem(index, "OTHER.KV9"), "");
}

TEST(FoldIndex, StaysCorrectThroughGrowthAndChurn)
{
    FoldIndex index;
    constexpr int files = 20000;
    for (int i = 0; i < files; ++i)
        index_add(index, "file" + std::to_string(i) + ".kvf", EntryType::regular);
    // The run's own churn: every file renamed to its backup name, in place,
    // and a new temporary file beside each; every tenth removed.
    for (int i = 0; i < files; ++i) {
        index_rename(index, "file" + std::to_string(i) + ".kvf", "file" + std::to_string(i) + ".kv1");
        index_add(index, "file" + std::to_string(i) + ".kv9", EntryType::regular);
        if (i % 10 == 0)
            index_remove(index, "file" + std::to_string(i) + ".kv9");
    }
    EXPECT_EQ(index.live_count, static_cast<std::size_t>(2 * files - files / 10));
    EXPECT_LE(index.record_count, 2u * files); // renames stay in place
    for (int i = 0; i < files; i += 997) {
        EXPECT_EQ(index_find(index, "FILE" + std::to_string(i) + ".KV9").size(), i % 10 == 0 ? 0u : 1u);
    }
    for (int i = 0; i < files; i += 997) {
        const std::string stem = "FILE" + std::to_string(i) + ".KV";
        EXPECT_TRUE(index_find(index, stem + "F").empty());
        ASSERT_EQ(index_find(index, stem + "1").size(), 1u);
        EXPECT_EQ(index_find(index, stem + "1").front(), "file" + std::to_string(i) + ".kv1");
    }
    EXPECT_EQ(index_type(index, "file5.kv1"), EntryType::regular);
}

TEST(FoldIndex, RenameToAnotherStemKeepsTheType)
{
    FoldIndex index;
    index_add(index, "link.kvf", EntryType::link);
    index_rename(index, "link.kvf", "moved.kvf");
    EXPECT_TRUE(index_find(index, "LINK.KVF").empty());
    EXPECT_EQ(index_type(index, "moved.kvf"), EntryType::link);
    index_rename(index, "moved.kvf", "Moved.kv1"); // another case of the stem
    EXPECT_EQ(index_find(index, "MOVED.KV1").front(), "Moved.kv1");
    EXPECT_EQ(index.live_count, 1u);
}

std::vector<std::string> search_all(const FoldIndex& index, std::string_view pattern)
{
    Search search;
    index_search(index, pattern, [](std::string_view, EntryType) { return true; }, search);
    std::vector<std::string> names;
    std::string name;
    while (find_next(search, name))
        names.push_back(name);
    return names;
}

TEST(FoldIndex, SearchSortsAsTheFoldedNamesDo)
{
    // Punctuation between the cases ('_' sorts after 'A' but before 'a'),
    // bytes above ASCII, names alike in their first eight bytes, and short
    // names last in the arena, where fewer than eight bytes follow.
    std::vector<std::string> names = {"a.kvf",         "_.kvf",         "[.kvf",      "\xc3\xa9t\xc3\xa9.kvf",
                                      "abcdefgh1.kvf", "ABCDEFGH0.kvf", "abcdefg.kvf", "abcdefgh.kvf",
                                      "Zz.kvf",        "b.kvf"};
    // Characters of one to four bytes in both cases, and bytes that are not
    // UTF-8, so that ASCII heads meet folded keys in the sort.
    const std::vector<std::string> alphabet = {"a", "A", "z", "Z", "0", "9", "_", ".", "~", "-", "[", "`",
                                               "\x80", "\xff", "\xe9", "\xc3\xa9", "\xc3\x89", "\xc3\x9f",
                                               "\xcf\x82", "\xce\xa3", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"};
    std::mt19937 random(12);
    for (int i = 0; i < 3000; ++i) {
        std::string name;
        for (std::size_t n = 1 + random() % 12; n > 0; --n)
            name += alphabet[random() % alphabet.size()];
        names.push_back(name + ".kvf");
    }
    names.push_back("x.kvf");
    FoldIndex index;
    std::vector<std::string> expected;
    for (const std::string& name : names) {
        index_add(index, name, EntryType::regular);
        expected.push_back(fold_key(name));
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<std::string> found;
    for (const std::string& name : search_all(index, "*.KVF")) {
        EXPECT_EQ(name, upper_ascii(name)) << "a name reported with lower-case ASCII";
        found.push_back(fold_key(name));
    }
    EXPECT_EQ(found, expected);
}

TEST(FoldIndex, SearchReportsNamesAsTheyWereWhenItBegan)
{
    FoldIndex index;
    for (const char* name : {"a.kvf", "b.kvf", "c.kvf", "d.kef"})
        index_add(index, name, EntryType::regular);
    Search search;
    index_search(index, "*.KVF", [](std::string_view, EntryType) { return true; }, search);
    std::string name;
    ASSERT_TRUE(find_next(search, name));
    EXPECT_EQ(name, "A.KVF");
    // In place, removed, and enough new entries for the table to be rebuilt.
    index_rename(index, "b.kvf", "B.kv1");
    index_remove(index, "c.kvf");
    for (int i = 0; i < 1000; ++i)
        index_add(index, "new" + std::to_string(i) + ".kvf", EntryType::regular);
    ASSERT_TRUE(find_next(search, name));
    EXPECT_EQ(name, "B.KVF");
    ASSERT_TRUE(find_next(search, name));
    EXPECT_EQ(name, "C.KVF");
    EXPECT_FALSE(find_next(search, name));
    EXPECT_EQ(search_all(index, "?.KV?"), (std::vector<std::string>{"A.KVF", "B.KV1"}));
}

} // namespace
} // namespace kcfgup::dos
