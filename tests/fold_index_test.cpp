#include "fold_index.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    EXPECT_LE(index.entries.size(), 2u * files); // renames stay in place
    for (int i = 0; i < files; i += 997) {
        EXPECT_EQ(index_find(index, "FILE" + std::to_string(i) + ".KV9").size(), i % 10 == 0 ? 0u : 1u);
    }
    for (int i = 0; i < files; i += 997) {
        const std::string stem = "FILE" + std::to_string(i) + ".KV";
        EXPECT_TRUE(index_find(index, stem + "F").empty());
        ASSERT_EQ(index_find(index, stem + "1").size(), 1u);
        EXPECT_EQ(index_find(index, stem + "1").front(), "file" + std::to_string(i) + ".kv1");
    }
    const DirEntry* entry = index_entry(index, "file5.kv1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, EntryType::regular);
}

TEST(FoldIndex, RenameToAnotherStemKeepsTheType)
{
    FoldIndex index;
    index_add(index, "link.kvf", EntryType::link);
    index_rename(index, "link.kvf", "moved.kvf");
    EXPECT_TRUE(index_find(index, "LINK.KVF").empty());
    const DirEntry* entry = index_entry(index, "moved.kvf");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, EntryType::link);
    index_rename(index, "moved.kvf", "Moved.kv1"); // another case of the stem
    EXPECT_EQ(index_find(index, "MOVED.KV1").front(), "Moved.kv1");
    EXPECT_EQ(index.live_count, 1u);
}

} // namespace
} // namespace kcfgup::dos
