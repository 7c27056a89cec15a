// The POSIX layer's own roads: names that no DOS path can hold, and the
// renames that never replace where the file system refuses the no-replace
// flag, or hard links too.
#include "dos_services.h"
#include "fault_seam.h"
#include "build_kind.h"
#include "layer_support.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <string_view>

#include <unistd.h>

namespace kcfgup::dos {
namespace {

namespace fs = std::filesystem;
using test::dos_dir;
using test::LayerScratch;
using test::names_on_disk;
using test::search_all;
using test::text_at;
using test::Bytes;
using test::write_file;

// A name holding a separator or a drive's colon would be read back as
// another path.
TEST(PosixLayer, SearchPassesOverNamesNoDosPathCanHold)
{
    LayerScratch s;
    write_file(s.path / "plain.kvf", "p");
    write_file(s.path / "back\\slash.kvf", "b");
    write_file(s.path / "c:olon.kvf", "c");
    EXPECT_EQ(search_all(dos_dir(s.path) + "*.KVF"), (std::vector<std::string>{"PLAIN.KVF"}));
}

// File systems that refuse RENAME_NOREPLACE: link, then unlink.
TEST(PosixLayer, LinkThenUnlinkNeverReplacesEither)
{
    clear_faults();
    set_fault(Call::noreplace, 0);
    LayerScratch s;
    write_file(s.path / "a.kvf", "a");
    write_file(s.path / "b.kvf", "b");
    const std::string dir = dos_dir(s.path);
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    write_file(s.path / "b.kv1", "taken behind the index's back"); // as spelled from b.kvf
    EXPECT_FALSE(rename_file(dir + "B.KVF", dir + "B.KV1"));
    clear_faults();
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"a.kv1", "b.kv1", "b.kvf"}));
    EXPECT_EQ(text_at(s.path / "b.kv1"), "taken behind the index's back");
    EXPECT_EQ(text_at(s.path / "a.kv1"), "a");
}

// File systems with neither (FAT, exFAT, many FUSE mounts): the new name
// is looked for in every spelling, then renamed.
TEST(PosixLayer, CheckThenRenameNeverReplacesAKnownSpelling)
{
    clear_faults();
    set_fault(Call::noreplace, 0);
    set_fault(Call::hardlink, 0);
    LayerScratch s;
    write_file(s.path / "a.kvf", "a");
    write_file(s.path / "b.kvf", "b");
    write_file(s.path / "c.kvf", "c");
    write_file(s.path / "Mixed.kvf", "m");
    const std::string dir = dos_dir(s.path);
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    // Created behind the index's back, as spelled, upper- and lower-cased.
    write_file(s.path / "b.kv1", "as spelled");
    write_file(s.path / "C.KV1", "upper");
    write_file(s.path / "mixed.kv1", "lower");
    EXPECT_FALSE(rename_file(dir + "B.KVF", dir + "B.KV1"));
    EXPECT_FALSE(rename_file(dir + "C.KVF", dir + "C.KV1"));
    EXPECT_FALSE(rename_file(dir + "MIXED.KVF", dir + "MIXED.KV1"));
    clear_faults();
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"C.KV1", "Mixed.kvf", "a.kv1", "b.kv1", "b.kvf",
                                                               "c.kvf", "mixed.kv1"}));
    EXPECT_EQ(text_at(s.path / "b.kv1"), "as spelled");
    EXPECT_EQ(text_at(s.path / "C.KV1"), "upper");
    EXPECT_EQ(text_at(s.path / "mixed.kv1"), "lower");
}

// A FUSE mount of its own, taken down with the test.
struct FuseMount {
    fs::path below;
    fs::path point;
    std::string failure; // empty when mounted
    explicit FuseMount(const fs::path& dir) : below(dir / "below"), point(dir / "mount")
    {
        fs::create_directory(below);
        fs::create_directory(point);
        const test::Shell mounted = test::shell(std::string(KCFGUP_REFUSING_FS_BIN) + " " + test::quoted(below) + " " +
                                                test::quoted(point));
        if (mounted.status != 0)
            failure = "the refusing FUSE file system does not mount here: " + mounted.output;
    }
    ~FuseMount()
    {
        reset_layer(); // lets go of the directories the run holds there
        if (failure.empty())
            test::shell("fusermount3 -u " + test::quoted(point) + " || fusermount -u " + test::quoted(point) +
                        " || umount -l " + test::quoted(point));
    }
};

void write_new(const std::string& path)
{
    auto out = open_write(path);
    ASSERT_TRUE(out.has_value()) << path;
    ASSERT_TRUE(write_record(*out, Bytes{'n'}));
    ASSERT_TRUE(close_write(*out));
    ASSERT_TRUE(install_written(*out));
}

// FUSE has no nameless files: asked once on the mount, the next files there
// go straight to scratch names, while the local file system beside it is
// still asked for each.
TEST(PosixLayer, NamelessFilesRefusedAreAskedForOnceAFileSystem)
{
    SKIP_WITHOUT_LINUX_CALLS("nameless files (O_TMPFILE)");
    if (std::string_view(KCFGUP_REFUSING_FS_BIN).empty())
        GTEST_SKIP() << "the refusing FUSE file system was not built (libfuse3-dev missing when configuring)";
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "FUSE mounts need root and /dev/fuse";
    LayerScratch s;
    const FuseMount mount(s.path);
    if (!mount.failure.empty())
        GTEST_SKIP() << mount.failure;
    clear_faults();
    const std::string on_mount = dos_dir(mount.point);
    for (const char* name : {"A.KV9", "B.KV9", "C.KV9"})
        write_new(on_mount + name);
    EXPECT_EQ(calls_made(Call::tmpfile), 1u);
    EXPECT_EQ(names_on_disk(mount.below), (std::vector<std::string>{"A.KV9", "B.KV9", "C.KV9"}));
    fs::create_directory(s.path / "local");
    const std::string local = dos_dir(s.path / "local");
    write_new(local + "D.KV9");
    write_new(local + "E.KV9");
    EXPECT_EQ(calls_made(Call::tmpfile), 3u);
    EXPECT_EQ(text_at(s.path / "local" / "E.KV9"), "n");
}

// A kill between link and unlink leaves both names on one file: the move
// is finished by removing the old name, whichever rename it was.
TEST(PosixLayer, RenameBetweenTwoNamesOfOneFileDropsTheOldName)
{
    LayerScratch s;
    write_file(s.path / "x.kvf", "converted");
    fs::create_hard_link(s.path / "x.kvf", s.path / "x.kv9");
    write_file(s.path / "y.kvf", "original");
    fs::create_hard_link(s.path / "y.kvf", s.path / "y.kv1");
    write_file(s.path / "z.kv9", "other file");
    write_file(s.path / "z.kvf", "taken");
    const std::string dir = dos_dir(s.path);
    EXPECT_TRUE(rename_file(dir + "X.KV9", dir + "X.KVF"));
    EXPECT_TRUE(rename_file(dir + "Y.KVF", dir + "Y.KV1"));
    EXPECT_FALSE(rename_file(dir + "Z.KV9", dir + "Z.KVF"));
    EXPECT_FALSE(exists(dir + "X.KV9"));
    EXPECT_FALSE(exists(dir + "Y.KVF"));
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kvf", "y.kv1", "z.kv9", "z.kvf"}));
    EXPECT_EQ(text_at(s.path / "x.kvf"), "converted");
    EXPECT_EQ(text_at(s.path / "y.kv1"), "original");
}

// The command a line on standard error tells the user to type: the shell
// gives back every name as it is, whatever it holds.
TEST(PosixLayer, ShellWordsReachTheCommandAsTheyAre)
{
    for (const std::string word : {"komu", "komu/VOICE220.KVF", "my komu", "it's", "", "$HOME", "a;rm -rf b",
                                   "`id`", "*.KVF", "~", "-n", "tab\there", "c:\\komu", "\"quoted\""}) {
        SCOPED_TRACE(word);
        const std::string typed = shell_word(word);
        const test::Shell echoed = test::shell("printf '%s' " + typed);
        EXPECT_EQ(echoed.status, 0);
        EXPECT_EQ(echoed.output, word);
    }
    EXPECT_EQ(shell_word("komu/VOICE220.KVF"), "komu/VOICE220.KVF") << "a plain path needs no quotes";
}

} // namespace
} // namespace kcfgup::dos
