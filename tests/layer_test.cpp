// The platform layer on real files, by the same tests on every host: names,
// case, twins, searches, renames, new files, set-asides and held-back
// output. What a host has no such thing for is skipped with the reason.
#include "dos_services.h"
#include "fault_seam.h"
#include "layer_host.h"
#include "layer_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <utility>

namespace kcfgup::test::host {

void PrintTo(const WritingRoad& road, std::ostream* out) { *out << road.name; }

} // namespace kcfgup::test::host

namespace kcfgup::dos {
namespace {

namespace fs = std::filesystem;
namespace host = test::host;
using test::Bytes;
using test::dos_dir;
using test::LayerScratch;
using test::names_on_disk;
using test::search_all;
using test::text_at;
using test::utf8;
using test::write_file;

// Directories, hidden files and names beyond the pattern's letters are
// passed over; a name outside ASCII keeps all but its ASCII letters.
TEST(Layer, SearchReportsPlainFilesUpperCasedAndSorted)
{
    LayerScratch s;
    write_file(s.path / "b.kef", "b");
    write_file(s.path / "A.KVF", "a");
    write_file(s.path / "Long-Host-Name.kvf", "l");
    write_file(s.path / test::from_utf8("\xC3\xBC" "ber.kvf"), "u");
    write_file(s.path / "readonly.kvf", "r");
    host::make_read_only(s.path / "readonly.kvf");
    const fs::path hidden = host::write_hidden(s.path, "hidden.kvf", "h");
    fs::create_directory(s.path / "dir.kvf");
    write_file(s.path / "LONGNAME.KVFX", "x");
    write_file(s.path / "other.txt", "o");
    const std::string dir = dos_dir(s.path);

    EXPECT_EQ(search_all(dir + "*.K?F"), (std::vector<std::string>{"A.KVF", "B.KEF", "LONG-HOST-NAME.KVF",
                                                                    "READONLY.KVF", "\xC3\xBC" "BER.KVF"}));
    EXPECT_EQ(search_all(dir + "*.KVFX"), (std::vector<std::string>{"LONGNAME.KVFX"}));
    // Found by name all the same, so that no rename takes their names.
    EXPECT_TRUE(exists(dir + upper_ascii(utf8(hidden.filename()))));
    EXPECT_TRUE(is_directory(dir + "DIR.KVF"));
}

TEST(Layer, SearchTakesLinksToFilesOnly)
{
    LayerScratch s;
    write_file(s.path / "b.kef", "b");
    fs::create_directory(s.path / "dir.kvf");
    for (const auto& [target, link] : {std::pair{"b.kef", "link.kvf"}, {"missing", "broken.kvf"},
                                       {"dir.kvf", "dirlink.kvf"}})
        if (const std::string why = host::make_symbolic_link(target, s.path / link); !why.empty())
            GTEST_SKIP() << why;
    EXPECT_EQ(search_all(dos_dir(s.path) + "*.K?F"), (std::vector<std::string>{"B.KEF", "LINK.KVF"}));
}

TEST(Layer, SearchPassesOverFifos)
{
    LayerScratch s;
    write_file(s.path / "a.kvf", "a");
    if (const std::string why = host::make_fifo(s.path / "fifo.kvf"); !why.empty())
        GTEST_SKIP() << why;
    const std::string dir = dos_dir(s.path);
    EXPECT_EQ(search_all(dir + "*.KVF"), (std::vector<std::string>{"A.KVF"}));
    EXPECT_TRUE(exists(dir + "FIFO.KVF"));
}

TEST(Layer, SearchSetIsFixedWhenItBegins)
{
    LayerScratch s;
    write_file(s.path / "a.kvf", "a");
    write_file(s.path / "b.kvf", "b");
    const std::string dir = dos_dir(s.path);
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

TEST(Layer, CaseTwinsAreListedOnceAndNeverPicked)
{
    LayerScratch s;
    write_file(s.path / "komu.kvf", "lower");
    if (const std::string why = host::write_case_twin(s.path / "KOMU.KVF", "upper"); !why.empty())
        GTEST_SKIP() << why;
    write_file(s.path / "solo.kvf", "solo");
    const std::string dir = dos_dir(s.path);

    EXPECT_EQ(search_all(dir + "*.KVF"), (std::vector<std::string>{"KOMU.KVF", "SOLO.KVF"}));
    EXPECT_TRUE(exists(dir + "KOMU.KVF"));
    EXPECT_FALSE(open_read(dir + "KOMU.KVF").has_value());
    EXPECT_FALSE(delete_file(dir + "KOMU.KVF"));
    EXPECT_FALSE(rename_file(dir + "KOMU.KVF", dir + "KOMU.KV1"));
    EXPECT_FALSE(rename_file(dir + "SOLO.KVF", dir + "KOMU.KVF"));
    EXPECT_FALSE(open_write(dir + "KOMU.KVF").has_value());
    EXPECT_EQ(set_aside(dir + "KOMU.KVF", dir + "KOMU.KV1"), SetAside::file_stuck);
    EXPECT_EQ(set_aside(dir + "SOLO.KVF", dir + "KOMU.KVF"), SetAside::backup_stuck);
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"KOMU.KVF", "komu.kvf", "solo.kvf"}));
    EXPECT_EQ(text_at(s.path / "komu.kvf"), "lower");
    EXPECT_EQ(text_at(s.path / "KOMU.KVF"), "upper");
    EXPECT_EQ(text_at(s.path / "solo.kvf"), "solo");
}

// The typed spelling of a directory on the way is the one meant; a file
// typed in the spelling of one of two case twins is refused like either.
TEST(Layer, TypedSpellingOfATwinIsRefused)
{
    LayerScratch s;
    write_file(s.path / "komu.kvf", "lower");
    if (const std::string why = host::write_case_twin(s.path / "KOMU.KVF", "upper"); !why.empty())
        GTEST_SKIP() << why;
    note_typed_path(utf8(s.path / "komu.kvf"));
    const std::string dir = upper_ascii(utf8(s.path)) + "\\";
    EXPECT_FALSE(open_read(dir + "KOMU.KVF").has_value());
    EXPECT_EQ(last_failure().subject, utf8(s.path / "KOMU.KVF"));
    EXPECT_EQ(last_failure().reason, "names differ only in letter case: KOMU.KVF, komu.kvf");
}

TEST(Layer, NewNamesTakeTheSpellingOfTheirSource)
{
    LayerScratch s;
    write_file(s.path / "komu.kvf", "old");
    write_file(s.path / "Mixed.KvF", "mixed");
    write_file(s.path / "UPPER.KVF", "upper");
    const std::string dir = dos_dir(s.path);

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
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"Mixed.Kv1", "Mixed.Kvf", "UPPER.KV1", "UPPER.KVF",
                                                               "komu.kv1", "komu.kvf"}));
    EXPECT_EQ(text_at(s.path / "komu.kvf"), "new");
    EXPECT_EQ(text_at(s.path / "komu.kv1"), "old");
}

TEST(Layer, RenameNeverReplacesInAnyCase)
{
    LayerScratch s;
    write_file(s.path / "a.kv9", "temporary");
    write_file(s.path / "A.kvf", "final");
    write_file(s.path / "b.kvf", "one");
    const std::string dir = dos_dir(s.path);
    EXPECT_FALSE(rename_file(dir + "A.KV9", dir + "A.KVF"));
    EXPECT_EQ(last_failure().subject, utf8(s.path / "a.kv9"));
    EXPECT_EQ(last_failure().other, "A.kvf");
    EXPECT_EQ(last_failure().reason, "File exists");
    // Created behind the index's back: the system refuses, nothing replaced.
    EXPECT_FALSE(exists(dir + "C.KVF"));
    write_file(s.path / "C.KVF", "behind");
    EXPECT_FALSE(rename_file(dir + "B.KVF", dir + "C.KVF"));
    EXPECT_EQ(last_failure().reason, "File exists");
    EXPECT_EQ(text_at(s.path / "a.kv9"), "temporary");
    EXPECT_EQ(text_at(s.path / "A.kvf"), "final");
    EXPECT_EQ(text_at(s.path / "b.kvf"), "one");
    EXPECT_EQ(text_at(s.path / "C.KVF"), "behind");
    // A free name is taken.
    EXPECT_TRUE(rename_file(dir + "A.KV9", dir + "A.KV2"));
    EXPECT_FALSE(exists(dir + "A.KV9"));
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"A.kvf", "C.KVF", "a.kv2", "b.kvf"}));
    EXPECT_EQ(text_at(s.path / "a.kv2"), "temporary");
}

class LayerWriting : public testing::TestWithParam<host::WritingRoad> {
protected:
    void SetUp() override
    {
        clear_faults();
        for (const Call call : GetParam().faults)
            set_fault(call, 0);
    }
    void TearDown() override { clear_faults(); }
};

INSTANTIATE_TEST_SUITE_P(Roads, LayerWriting, testing::ValuesIn(host::writing_roads()),
                         [](const testing::TestParamInfo<host::WritingRoad>& info) { return info.param.name; });

// The name keeps the file it had until the new one is complete; a new file
// dropped leaves nothing behind.
TEST_P(LayerWriting, WrittenFileReachesItsNameOnlyWhole)
{
    LayerScratch s;
    write_file(s.path / "x.kv9", "old");
    const std::string dir = dos_dir(s.path);

    auto out = open_write(dir + "X.KV9");
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(write_record(*out, Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV9"})); // any scratch name is hidden
    ASSERT_TRUE(close_write(*out));
    EXPECT_EQ(text_at(s.path / "x.kv9"), "old");
    ASSERT_TRUE(install_written(*out));
    EXPECT_EQ(text_at(s.path / "x.kv9"), "new");
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kv9"}));

    auto dropped = open_write(dir + "Y.KV9");
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(write_record(*dropped, Bytes{'p'}));
    discard_written(*dropped);
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kv9"}));

    auto fresh = open_write(dir + "Z.KV9"); // a name not taken yet
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(write_record(*fresh, Bytes{'z'}));
    ASSERT_TRUE(close_write(*fresh));
    ASSERT_TRUE(install_written(*fresh));
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"Z.KV9", "x.kv9"}));
    EXPECT_EQ(text_at(s.path / "Z.KV9"), "z");
}

// A link at the name is replaced, never written through.
TEST_P(LayerWriting, WrittenFileReplacesALinkAtItsName)
{
    LayerScratch s;
    const fs::path outside = s.path / "outside";
    write_file(outside, "keep");
    fs::create_directory(s.path / "d");
    if (const std::string why = host::make_symbolic_link(outside, s.path / "d" / "x.kv9"); !why.empty())
        GTEST_SKIP() << why;
    const std::string dir = dos_dir(s.path / "d");

    auto out = open_write(dir + "X.KV9");
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(write_record(*out, Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV9"}));
    ASSERT_TRUE(close_write(*out));
    ASSERT_TRUE(install_written(*out));
    EXPECT_EQ(text_at(s.path / "d" / "x.kv9"), "new");
    EXPECT_FALSE(host::is_symbolic_link(s.path / "d" / "x.kv9"));
    EXPECT_EQ(text_at(outside), "keep");
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"d", "d/x.kv9", "outside"}));
}

// What the new file takes over from its original: the read-only mark, also
// where the data's sync failed first.
TEST(Layer, WrittenFileTakesTheOriginalsReadOnly)
{
    LayerScratch s;
    write_file(s.path / "x.kvf", "original");
    host::make_read_only(s.path / "x.kvf");
    const std::string dir = dos_dir(s.path);
    auto in = open_read(dir + "X.KVF");
    ASSERT_TRUE(in.has_value());
    auto out = open_write(dir + "X.KV9", in->attributes);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(write_record(*out, Bytes{'n', 'e', 'w'}));
    ASSERT_TRUE(close_write(*out));
    OutFile* const batch[] = {&*out};
    set_fault(Call::durable, 1);
    EXPECT_FALSE(make_durable(batch));
    clear_faults();
    EXPECT_EQ(last_failure().subject, utf8(s.path / "x.kv9"));
    EXPECT_EQ(last_failure().reason, "Input/output error");
    ASSERT_TRUE(make_durable(batch));
    ASSERT_TRUE(install_written(*out));
    EXPECT_TRUE(close_read(*in));

    EXPECT_TRUE(host::is_read_only(s.path / "x.kv9"));
    EXPECT_FALSE(host::is_hidden(s.path / "x.kv9"));
    EXPECT_EQ(text_at(s.path / "x.kv9"), "new");
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kv9", "x.kvf"}));
    // A read-only file is deleted as on Linux, where its mode does not guard it.
    EXPECT_TRUE(delete_file(dir + "X.KV9"));
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kvf"}));
}

TEST(Layer, WrittenFileTakesTheOriginalsPermissionBits)
{
    for (const unsigned bits : {0640u, 0604u}) {
        SCOPED_TRACE(testing::Message() << std::oct << bits);
        LayerScratch s;
        write_file(s.path / "x.kvf", "original");
        if (const std::string why = host::set_permission_bits(s.path / "x.kvf", bits); !why.empty())
            GTEST_SKIP() << why;
        const std::string dir = dos_dir(s.path);
        auto in = open_read(dir + "X.KVF");
        ASSERT_TRUE(in.has_value());
        auto out = open_write(dir + "X.KV9", in->attributes);
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(write_record(*out, Bytes{'n'}));
        ASSERT_TRUE(close_write(*out));
        ASSERT_TRUE(install_written(*out));
        EXPECT_TRUE(close_read(*in));
        EXPECT_EQ(host::permission_bits(s.path / "x.kv9"), bits);
    }
}

TEST(Layer, SeamFailsTheNamedCall)
{
    LayerScratch s;
    write_file(s.path / "a.kvf", "a");
    const std::string dir = dos_dir(s.path);
    set_fault(Call::rename, 1);
    EXPECT_FALSE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    EXPECT_EQ(last_failure().reason, "Input/output error");
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    clear_faults();
    EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"a.kv1"}));
}

// A drive stands for the host's one file tree on POSIX and for that drive
// on Windows.
TEST(Layer, ExistsAndIsDirectorySeeDirectoriesAndDrives)
{
    LayerScratch s;
    fs::create_directory(s.path / "Sub");
    write_file(s.path / "file.kvf", "f");
    const std::string dir = dos_dir(s.path);
    for (const std::string name : {"SUB", "SUB\\", "SUB/"}) {
        EXPECT_TRUE(exists(dir + name)) << name;
        EXPECT_TRUE(is_directory(dir + name)) << name;
    }
    EXPECT_TRUE(exists(dir + "FILE.KVF"));
    EXPECT_FALSE(is_directory(dir + "FILE.KVF"));
    EXPECT_FALSE(exists(dir + "NONE"));
    EXPECT_FALSE(is_directory(dir + "NONE"));
    for (const char* drive : {"C:\\", "C:"}) {
        EXPECT_TRUE(exists(drive)) << drive;
        EXPECT_TRUE(is_directory(drive)) << drive;
    }
    EXPECT_FALSE(exists(""));
    EXPECT_FALSE(is_directory(""));
}

using Listing = test::Listing;

const Listing before_set_aside = {{"x.kvf", "original"}, {"x.Kv1", "earlier"}};

// The file is set aside onto a read-only earlier backup spelled otherwise,
// by either road: replaced in one move (the journalling file systems; Wine
// says NTFS of its drives) or parked first (elsewhere; the seam forces it).
void make_pair_of(const LayerScratch& s)
{
    write_file(s.path / "x.kvf", "original");
    write_file(s.path / "x.Kv1", "earlier");
    host::make_read_only(s.path / "x.Kv1");
}

TEST(Layer, SetAsideReplacesTheEarlierBackupUnderItsSpelling)
{
    for (const bool park : {false, true}) {
        SCOPED_TRACE(park ? "parked" : "replaced");
        LayerScratch s;
        make_pair_of(s);
        const std::string dir = dos_dir(s.path);
        EXPECT_EQ(foresee_set_aside(dir + "X.KVF", dir + "X.KV1"), BackupName::taken);
        if (park)
            set_fault(Call::replace, 0);
        EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::replaced);
        clear_faults();
        EXPECT_EQ(test::listing(s.path), (Listing{{"x.Kv1", "original"}})); // nothing parked is left
        EXPECT_FALSE(host::is_hidden(s.path / "x.Kv1"));
        EXPECT_FALSE(exists(dir + "X.KVF"));
        EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV1"}));
    }
}

// Whichever name refuses, both stay as they were, the earlier backup with
// its own read-only mark, and the code tells which one it was.
struct Refusal {
    const char* what;
    const char* refusing; // the file, or the earlier backup, as spelled on disk
    SetAside result;
    const char* reason;
};

void expect_both_names_stay(const LayerScratch& s, const std::string& dir, const Refusal& refusal, SetAside result)
{
    EXPECT_EQ(result, refusal.result);
    EXPECT_EQ(last_failure().subject, utf8(s.path / refusal.refusing));
    EXPECT_EQ(last_failure().reason, refusal.reason);
    EXPECT_EQ(last_failure().other, refusal.result == SetAside::file_stuck ? "x.Kv1" : "");
    EXPECT_EQ(test::listing(s.path), before_set_aside);
    EXPECT_TRUE(host::is_read_only(s.path / "x.Kv1"));
    EXPECT_FALSE(host::is_hidden(s.path / "x.Kv1"));
    EXPECT_TRUE(exists(dir + "X.KVF"));
    EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV1", "X.KVF"}));
}

TEST(Layer, SetAsideThatFailsLeavesBothNames)
{
    struct Case {
        Refusal refusal;
        Call fault;
    };
    const Case cases[] = {
        {{"the move fails", "x.kvf", SetAside::file_stuck, "Input/output error"}, Call::rename},
        {{"the earlier backup cannot go", "x.Kv1", SetAside::backup_stuck, "Input/output error"}, Call::remove},
    };
    for (const Case& c : cases)
        for (const bool park : {false, true}) {
            SCOPED_TRACE(std::string(c.refusal.what) + (park ? ", parking" : ", replacing"));
            LayerScratch s;
            make_pair_of(s);
            const std::string dir = dos_dir(s.path);
            set_fault(c.fault, 1);
            if (park)
                set_fault(Call::replace, 0);
            const SetAside result = set_aside(dir + "X.KVF", dir + "X.KV1");
            clear_faults();
            expect_both_names_stay(s, dir, c.refusal, result);
        }
}

TEST(Layer, SetAsideOfAFileHeldOpenLeavesBothNames)
{
    const Refusal cases[] = {
        {"the file is held open", "x.kvf", SetAside::file_stuck, "Permission denied"},
        {"the earlier backup is held open", "x.Kv1", SetAside::backup_stuck, "Permission denied"},
    };
    for (const Refusal& c : cases)
        for (const bool park : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (park ? ", parking" : ", replacing"));
            LayerScratch s;
            make_pair_of(s);
            const std::string dir = dos_dir(s.path);
            SetAside result = SetAside::done;
            {
                const host::NameHold held(s.path / c.refusing);
                if (!held.why_not().empty())
                    GTEST_SKIP() << held.why_not();
                if (park)
                    set_fault(Call::replace, 0);
                result = set_aside(dir + "X.KVF", dir + "X.KV1");
                clear_faults();
            }
            expect_both_names_stay(s, dir, c, result);
        }
}

// Two names of one file, as a kill inside a link-then-unlink rename leaves
// them: the found name goes, the bytes stay under the backup name.
TEST(Layer, SetAsideOfTwoNamesOfOneFileDropsTheFoundName)
{
    LayerScratch s;
    write_file(s.path / "x.kv1", "original");
    if (const std::string why = host::make_hard_link(s.path / "x.kv1", s.path / "x.kvf"); !why.empty())
        GTEST_SKIP() << why;
    const std::string dir = dos_dir(s.path);
    EXPECT_EQ(foresee_set_aside(dir + "X.KVF", dir + "X.KV1"), BackupName::same_file);
    EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::done);
    EXPECT_EQ(test::listing(s.path), (Listing{{"x.kv1", "original"}}));
    EXPECT_FALSE(exists(dir + "X.KVF"));
}

TEST(Layer, SetAsideRefusesADirectoryAtTheBackupName)
{
    LayerScratch s;
    write_file(s.path / "x.kvf", "original");
    fs::create_directory(s.path / "x.kv1");
    const std::string dir = dos_dir(s.path);
    EXPECT_EQ(foresee_set_aside(dir + "X.KVF", dir + "X.KV1"), BackupName::stuck);
    EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::backup_stuck);
    EXPECT_EQ(last_failure().subject, utf8(s.path / "x.kv1"));
    EXPECT_EQ(last_failure().reason, "Is a directory");
    EXPECT_EQ(test::listing(s.path), (Listing{{"x.kv1", "<dir>"}, {"x.kvf", "original"}}));
}

TEST(Layer, SetAsideRefusesALinkToItsOwnBackup)
{
    LayerScratch s;
    write_file(s.path / "x.kv1", "original");
    if (const std::string why = host::make_symbolic_link("x.kv1", s.path / "x.kvf"); !why.empty())
        GTEST_SKIP() << why;
    const std::string dir = dos_dir(s.path);
    EXPECT_EQ(foresee_set_aside(dir + "X.KVF", dir + "X.KV1"), BackupName::stuck);
    EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::backup_stuck);
    EXPECT_EQ(last_failure().subject, utf8(s.path / "x.kv1"));
    EXPECT_EQ(last_failure().reason, "it is the file being converted: x.kvf links to it");
    EXPECT_EQ(text_at(s.path / "x.kv1"), "original");
    EXPECT_TRUE(host::is_symbolic_link(s.path / "x.kvf"));
}

// Output that is not a terminal is held back, and goes out before a line on
// standard error, before the key is read and when the process ends. The
// child ends without writing out anything still held back.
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
        const host::ChildRun run = host::run_in_child(c.what, c.run);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.expected);
    }
}

} // namespace
} // namespace kcfgup::dos
