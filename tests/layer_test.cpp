// The platform layer on real files: names, case, twins, searches, renames.
#include "dos_services.h"
#include "e2e_support.h"
#include "fault_seam.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcfgup::dos {
namespace {

// Each test meets the layer as a new run would, with nothing listed, held or
// learnt, also where the whole suite runs in one process.
struct FreshLayer : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { reset_layer(); }
};
const bool fresh_layer_for_each_test = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshLayer);
    return true;
}();

using test::Bytes;
using test::read_file;
using test::Scratch;
using test::write_file;

// The scratch directory as the program would name it: upper-cased, with the
// user's spelling noted as the typed argument.
std::string dos_dir(const Scratch& scratch)
{
    note_typed_path(scratch.path.string());
    return upper_ascii(scratch.path.string()) + "\\";
}

std::vector<std::string> search_all(const std::string& pattern)
{
    Search search;
    std::string name;
    std::vector<std::string> names;
    for (bool more = find_first(pattern, search, name); more; more = find_next(search, name))
        names.push_back(name);
    return names;
}

std::vector<std::string> names_on_disk(const Scratch& scratch)
{
    std::vector<std::string> names;
    for (const auto& [name, content] : test::listing(scratch.path))
        names.push_back(name);
    return names;
}

TEST(Layer, SearchReportsRegularFilesUpperCasedSortedAndTwinsOnce)
{
    Scratch s;
    write_file(s.path / "komu.kvf", "a");
    write_file(s.path / "KOMU.KVF", "b");
    write_file(s.path / "b.kef", "c");
    write_file(s.path / "Long-Host-Name.kvf", "d");
    write_file(s.path / "readonly.kvf", "e");
    ::chmod((s.path / "readonly.kvf").c_str(), 0444);
    write_file(s.path / ".hidden.kvf", "f");
    test::fs::create_directory(s.path / "dir.kvf");
    ::mkfifo((s.path / "fifo.kvf").c_str(), 0644);
    test::fs::create_symlink("b.kef", s.path / "link.kvf");
    test::fs::create_symlink("missing", s.path / "broken.kvf");
    test::fs::create_symlink("dir.kvf", s.path / "dirlink.kvf");
    write_file(s.path / "back\\slash.kvf", "g");
    write_file(s.path / "c:olon.kvf", "h");
    write_file(s.path / "other.txt", "i");

    EXPECT_EQ(search_all(dos_dir(s) + "*.K?F"),
              (std::vector<std::string>{"B.KEF", "KOMU.KVF", "LINK.KVF", "LONG-HOST-NAME.KVF", "READONLY.KVF"}));
}

TEST(Layer, SearchSetIsFixedWhenItBegins)
{
    Scratch s;
    write_file(s.path / "a.kvf", "a");
    write_file(s.path / "b.kvf", "b");
    const std::string dir = dos_dir(s);
    Search search;
    std::string name;
    ASSERT_TRUE(find_first(dir + "*.K?F", search, name));
    EXPECT_EQ(name, "A.KVF");
    ASSERT_TRUE(rename_file(dir + "B.KVF", dir + "C.KVF"));
    write_file(s.path / "d.kvf", "d");
    ASSERT_TRUE(find_next(search, name));
    EXPECT_EQ(name, "B.KVF");
    EXPECT_FALSE(find_next(search, name));
}

TEST(Layer, CaseTwinsExistButAreNeverPicked)
{
    Scratch s;
    write_file(s.path / "komu.kvf", "lower");
    write_file(s.path / "KOMU.KVF", "upper");
    write_file(s.path / "solo.kvf", "solo");
    const std::string dir = dos_dir(s);

    EXPECT_TRUE(exists(dir + "KOMU.KVF"));
    EXPECT_FALSE(open_read(dir + "KOMU.KVF").has_value());
    EXPECT_FALSE(delete_file(dir + "KOMU.KVF"));
    EXPECT_FALSE(rename_file(dir + "KOMU.KVF", dir + "KOMU.KV1"));
    EXPECT_FALSE(rename_file(dir + "SOLO.KVF", dir + "KOMU.KVF"));
    EXPECT_FALSE(open_write(dir + "KOMU.KVF").has_value());
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"KOMU.KVF", "komu.kvf", "solo.kvf"}));
}

// The typed spelling of a directory on the way is the one meant; a file
// typed in the spelling of one of two case twins is refused like either.
TEST(Layer, TypedSpellingOfATwinIsRefused)
{
    Scratch s;
    write_file(s.path / "komu.kvf", "lower");
    write_file(s.path / "KOMU.KVF", "upper");
    note_typed_path((s.path / "komu.kvf").string());
    const std::string dir = upper_ascii(s.path.string()) + "\\";
    EXPECT_FALSE(open_read(dir + "KOMU.KVF").has_value());
    EXPECT_NE(last_failure().reason.find("names differ only in letter case"), std::string::npos)
        << last_failure().reason;
}

TEST(Layer, NewNamesTakeTheSpellingOfTheirSource)
{
    Scratch s;
    write_file(s.path / "komu.kvf", "old");
    write_file(s.path / "Mixed.KvF", "mixed");
    write_file(s.path / "UPPER.KVF", "upper");
    const std::string dir = dos_dir(s);

    ASSERT_TRUE(rename_file(dir + "KOMU.KVF", dir + "KOMU.KV1"));
    ASSERT_TRUE(rename_file(dir + "MIXED.KVF", dir + "MIXED.KV1"));
    ASSERT_TRUE(rename_file(dir + "UPPER.KVF", dir + "UPPER.KV1"));
    for (const char* name : {"KOMU.KV9", "MIXED.KV9", "UPPER.KV9"}) {
        auto out = open_write(dir + name);
        ASSERT_TRUE(out.has_value()) << name;
        ASSERT_TRUE(write_record(*out, Bytes{'n', 'e', 'w'}));
        ASSERT_TRUE(close_write(*out));
        ASSERT_TRUE(install_written(*out));
    }
    ASSERT_TRUE(rename_file(dir + "KOMU.KV9", dir + "KOMU.KVF"));
    ASSERT_TRUE(rename_file(dir + "MIXED.KV9", dir + "MIXED.KVF"));
    ASSERT_TRUE(rename_file(dir + "UPPER.KV9", dir + "UPPER.KVF"));
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"Mixed.Kv1", "Mixed.Kvf", "UPPER.KV1", "UPPER.KVF",
                                                          "komu.kv1", "komu.kvf"}));
    EXPECT_EQ(test::as_string(read_file(s.path / "komu.kvf")), "new");
    EXPECT_EQ(test::as_string(read_file(s.path / "komu.kv1")), "old");
}

// File systems that refuse RENAME_NOREPLACE: link, then unlink.
TEST(Layer, LinkThenUnlinkNeverReplacesEither)
{
    clear_faults();
    set_fault(Call::noreplace, 0);
    Scratch s;
    write_file(s.path / "a.kvf", "a");
    write_file(s.path / "b.kvf", "b");
    const std::string dir = dos_dir(s);
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    write_file(s.path / "b.kv1", "taken behind the index's back"); // as spelled from b.kvf
    EXPECT_FALSE(rename_file(dir + "B.KVF", dir + "B.KV1"));
    clear_faults();
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"a.kv1", "b.kv1", "b.kvf"}));
    EXPECT_EQ(test::as_string(read_file(s.path / "b.kv1")), "taken behind the index's back");
    EXPECT_EQ(test::as_string(read_file(s.path / "a.kv1")), "a");
}

// File systems with neither (FAT, exFAT, many FUSE mounts): the new name
// is looked for in every spelling, then renamed.
TEST(Layer, CheckThenRenameNeverReplacesAKnownSpelling)
{
    clear_faults();
    set_fault(Call::noreplace, 0);
    set_fault(Call::hardlink, 0);
    Scratch s;
    write_file(s.path / "a.kvf", "a");
    write_file(s.path / "b.kvf", "b");
    write_file(s.path / "c.kvf", "c");
    write_file(s.path / "Mixed.kvf", "m");
    const std::string dir = dos_dir(s);
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    // Created behind the index's back, as spelled, upper- and lower-cased.
    write_file(s.path / "b.kv1", "as spelled");
    write_file(s.path / "C.KV1", "upper");
    write_file(s.path / "mixed.kv1", "lower");
    EXPECT_FALSE(rename_file(dir + "B.KVF", dir + "B.KV1"));
    EXPECT_FALSE(rename_file(dir + "C.KVF", dir + "C.KV1"));
    EXPECT_FALSE(rename_file(dir + "MIXED.KVF", dir + "MIXED.KV1"));
    clear_faults();
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"C.KV1", "Mixed.kvf", "a.kv1", "b.kv1", "b.kvf", "c.kvf",
                                                          "mixed.kv1"}));
    EXPECT_EQ(test::as_string(read_file(s.path / "b.kv1")), "as spelled");
    EXPECT_EQ(test::as_string(read_file(s.path / "C.KV1")), "upper");
    EXPECT_EQ(test::as_string(read_file(s.path / "mixed.kv1")), "lower");
}

// A kill between link and unlink leaves both names on one file: the move
// is finished by removing the old name, whichever rename it was.
TEST(Layer, RenameBetweenTwoNamesOfOneFileDropsTheOldName)
{
    Scratch s;
    write_file(s.path / "x.kvf", "converted");
    test::fs::create_hard_link(s.path / "x.kvf", s.path / "x.kv9");
    write_file(s.path / "y.kvf", "original");
    test::fs::create_hard_link(s.path / "y.kvf", s.path / "y.kv1");
    write_file(s.path / "z.kv9", "other file");
    write_file(s.path / "z.kvf", "taken");
    const std::string dir = dos_dir(s);
    EXPECT_TRUE(rename_file(dir + "X.KV9", dir + "X.KVF"));
    EXPECT_TRUE(rename_file(dir + "Y.KVF", dir + "Y.KV1"));
    EXPECT_FALSE(rename_file(dir + "Z.KV9", dir + "Z.KVF"));
    EXPECT_FALSE(exists(dir + "X.KV9"));
    EXPECT_FALSE(exists(dir + "Y.KVF"));
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"x.kvf", "y.kv1", "z.kv9", "z.kvf"}));
    EXPECT_EQ(test::as_string(read_file(s.path / "x.kvf")), "converted");
    EXPECT_EQ(test::as_string(read_file(s.path / "y.kv1")), "original");
}

TEST(Layer, RenameNeverReplacesInAnyCase)
{
    Scratch s;
    write_file(s.path / "a.kv9", "temporary");
    write_file(s.path / "A.kvf", "final");
    write_file(s.path / "b.kvf", "one");
    const std::string dir = dos_dir(s);
    EXPECT_FALSE(rename_file(dir + "A.KV9", dir + "A.KVF"));
    // Created behind the index's back: the kernel refuses, nothing replaced.
    EXPECT_FALSE(exists(dir + "C.KVF"));
    write_file(s.path / "C.KVF", "behind");
    EXPECT_FALSE(rename_file(dir + "B.KVF", dir + "C.KVF"));
    EXPECT_EQ(test::as_string(read_file(s.path / "a.kv9")), "temporary");
    EXPECT_EQ(test::as_string(read_file(s.path / "A.kvf")), "final");
    EXPECT_EQ(test::as_string(read_file(s.path / "C.KVF")), "behind");
}

// The road forced through the seam: none, nameless files named through
// /proc, or a hidden scratch name in place of a nameless file.
class LayerWriting : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Roads, LayerWriting, testing::Values("Nameless", "NamelessThroughProc", "ScratchName"),
                         [](const testing::TestParamInfo<const char*>& info) { return info.param; });

TEST_P(LayerWriting, WrittenFileReachesItsNameOnlyWhole)
{
    clear_faults();
    if (std::string_view(GetParam()) == "NamelessThroughProc")
        set_fault(Call::empty_path, 0);
    if (std::string_view(GetParam()) == "ScratchName")
        set_fault(Call::tmpfile, 0);
    Scratch s;
    const std::string outside = (s.path / "outside").string();
    write_file(outside, "keep");
    test::fs::create_directory(s.path / "d");
    test::fs::create_symlink(outside, s.path / "d" / "x.kv9");
    note_typed_path((s.path / "d").string());
    const std::string dir = upper_ascii((s.path / "d").string()) + "\\";

    auto out = open_write(dir + "X.KV9");
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(write_record(*out, Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV9"})); // scratch is hidden
    ASSERT_TRUE(close_write(*out));
    ASSERT_TRUE(install_written(*out));
    EXPECT_EQ(test::as_string(read_file(s.path / "d" / "x.kv9")), "new");
    EXPECT_FALSE(test::fs::is_symlink(s.path / "d" / "x.kv9"));
    EXPECT_EQ(test::as_string(read_file(outside)), "keep");

    auto dropped = open_write(dir + "Y.KV9");
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(write_record(*dropped, Bytes{'p'}));
    discard_written(*dropped);
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"d", "d/x.kv9", "outside"}));

    auto fresh = open_write(dir + "Z.KV9"); // a name not taken yet
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(write_record(*fresh, Bytes{'z'}));
    ASSERT_TRUE(close_write(*fresh));
    ASSERT_TRUE(install_written(*fresh));
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"d", "d/Z.KV9", "d/x.kv9", "outside"}));
    clear_faults();
}

TEST(Layer, SeamFailsTheNamedCall)
{
    Scratch s;
    write_file(s.path / "a.kvf", "a");
    const std::string dir = dos_dir(s);
    set_fault(Call::rename, 1);
    EXPECT_FALSE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    clear_faults();
    EXPECT_EQ(names_on_disk(s), (std::vector<std::string>{"a.kv1"}));
}

TEST(Layer, ExistsSeesDirectoriesAndDrives)
{
    Scratch s;
    test::fs::create_directory(s.path / "Sub");
    const std::string dir = dos_dir(s);
    EXPECT_TRUE(exists(dir + "SUB"));
    EXPECT_TRUE(exists(dir + "SUB\\"));
    EXPECT_FALSE(exists(dir + "NONE"));
    EXPECT_TRUE(exists("C:\\"));
    EXPECT_TRUE(exists("C:"));
    EXPECT_FALSE(exists(""));
}

// Output that is not a terminal is held back, and goes out before a line on
// standard error, before the key is read and when the process ends. Each
// case runs in a child with standard output and error on one file, and ends
// it with _exit, which writes out nothing that is still held back.
TEST(Layer, HeldBackOutputGoesOutBeforeErrorsTheKeyAndTheEnd)
{
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"error line", [] { print("one\n"); warn("two"); print("three\n"); }, "one\nkcfgup: two\n"},
        {"key", [] { print("press\n"); read_key("again\n"); print("after\n"); }, "press\n"},
        {"end", [] { print("last\n"); end_process(0); }, "last\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        const std::string out = (s.path / "out").string();
        // The child's exit writes out the C streams it inherits.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int none = ::open("/dev/null", O_RDONLY);
            if (fd < 0 || none < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::dup2(none, 0) < 0)
                ::_exit(2);
            c.run();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(test::as_string(read_file(s.path / "out")), c.expected);
    }
}

} // namespace
} // namespace kcfgup::dos
