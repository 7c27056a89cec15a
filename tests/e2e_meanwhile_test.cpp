// Another program changes a file while a run holds it: before each call of
// the run, from the read of the file to the sweep, one of four changes is
// made beside it. Whatever the point, the other program's bytes end under
// the file's own name or under a name that a line names, the original is
// never lost, and a file said converted is the conversion of the backup
// beside it.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kcfgup::test {
namespace {

struct Change {
    const char* name;
    // Run by the shell in the run's working directory; it must succeed.
    const char* command;
};

// Each change leaves what it put in theirs.bin, beside the folder.
constexpr Change changes[] = {
    {"another file renamed over A.KVF", "cp theirs.src t && mv t komu/A.KVF && cp theirs.src theirs.bin"},
    {"A.KVF rewritten in place, same size",
     "if [ -f komu/A.KVF ]; then printf X | dd of=komu/A.KVF bs=1 seek=100 conv=notrunc 2>/dev/null && "
     "cp komu/A.KVF theirs.bin; fi"},
    {"a file put under A.KV9", "printf 'theirs 9' > t && mv t komu/A.KV9 && cp komu/A.KV9 theirs.bin"},
    {"a file put under A.KV1 where it is free",
     "if [ ! -e komu/A.KV1 ]; then printf 'theirs 1' > t && mv -n t komu/A.KV1 && cp komu/A.KV1 theirs.bin; fi"},
};

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Whether a line names the file; a mount that ignores case may spell it
// in its own case.
bool names(const RunResult& run, const std::string& name)
{
    return upper(run.output + run.errors).find(upper(name)) != std::string::npos;
}

// The folder's files by their names upper-cased: the names here are.
Listing files_in(const fs::path& dir)
{
    Listing files;
    for (const auto& [name, held] : listing(dir))
        files[upper(name)] = held;
    return files;
}

std::optional<std::string> name_holding(const Listing& files, const Bytes& bytes)
{
    const std::string wanted(bytes.begin(), bytes.end());
    for (const auto& [name, held] : files)
        if (held == wanted)
            return name;
    return std::nullopt;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The conversion of what A.KV1 holds, under A.KVF or, where a line names
// it, under A.KV9.
bool converted_beside(const Listing& files, const RunResult& run)
{
    if (!files.count("A.KV1"))
        return false;
    const Bytes backup(files.at("A.KV1").begin(), files.at("A.KV1").end());
    const std::string conversion = text(expected_voice_230(backup));
    return (files.count("A.KVF") && files.at("A.KVF") == conversion) ||
           (files.count("A.KV9") && files.at("A.KV9") == conversion && names(run, "A.KV9"));
}

// Where one rename replaces the earlier backup, the look at the file comes
// before it: a rename over the file between the two is the one change that
// goes unseen, and the line about the earlier backup names where it went.
// The seam counts four checks of its own there; the host has no call.
constexpr int points_between_look_and_rename = 4;
bool in_the_replacing_window(const fs::path& root, const RunResult& run)
{
    if (!fs::exists(root / "theirs.bin"))
        return false;
    const Listing files = files_in(root / "komu");
    const std::string theirs = text(read_file(root / "theirs.bin"));
    return files.count("A.KV1") && files.at("A.KV1") == theirs &&
           upper(run.errors).find("KOMU/A.KV1: THE EARLIER BACKUP WAS REPLACED") != std::string::npos;
}

void expect_nothing_lost(const fs::path& root, const Bytes& original, const RunResult& run)
{
    const Listing files = files_in(root / "komu");
    const bool changed = fs::exists(root / "theirs.bin");
    const Bytes theirs = changed ? read_file(root / "theirs.bin") : Bytes{};
    SCOPED_TRACE(run.output + run.errors);
    const bool said_converted = run.output.find("KOMU\\A.KVF   converted") != std::string::npos;
    if (changed) {
        const std::optional<std::string> at = name_holding(files, theirs);
        // Changed before the read, their file is the one converted.
        const bool taken_as_original = at == "A.KV1" && said_converted && converted_beside(files, run);
        const bool replaced_as_earlier = run.errors.find("the earlier backup was replaced") != std::string::npos;
        EXPECT_TRUE((at && (*at == "A.KVF" || names(run, *at) || taken_as_original)) || (!at && replaced_as_earlier))
            << "their bytes " << (at ? "under " + *at : std::string("nowhere"));
    }
    // A rewrite in place makes their bytes the original.
    const bool rewritten = changed && theirs.size() == original.size() && !name_holding(files, original);
    if (!rewritten) {
        EXPECT_TRUE(name_holding(files, original)) << "the original is lost";
    }
    if (said_converted) {
        // After the sweep their file may stand where the conversion went.
        const bool theirs_after = changed && files.count("A.KVF") && files.at("A.KVF") == text(theirs);
        EXPECT_TRUE(converted_beside(files, run) || theirs_after)
            << "said converted, and no conversion of what A.KV1 holds is there";
    }
}

void run_every_point(const std::string& faults, bool with_earlier_backup)
{
    const Bytes original = old_voice("2.20", 478, 1);
    const auto stage = [&](const fs::path& root) {
        fs::create_directory(root / "komu");
        write_file(root / "komu" / "A.KVF", original);
        if (with_earlier_backup)
            write_file(root / "komu" / "A.KV1", "earlier backup");
        write_file(root / "theirs.src", old_voice("2.21", 478, 2));
    };
    Scratch counting;
    stage(counting.path);
    const unsigned long total =
        calls_of_a_run(counting.path, {"komu"}, unsynced({{"KCFGUP_FAULTS", faults}}));
    ASSERT_GT(total, 10u);
    for (const Change& change : changes) {
        if (with_earlier_backup && std::string(change.name).find("A.KV1") != std::string::npos)
            continue;
        int unseen = 0;
        for (unsigned long at = 2; at <= total + 1; at += point_step()) {
            SCOPED_TRACE(std::string(change.name) + " before call " + std::to_string(at));
            Scratch s;
            stage(s.path);
            const RunResult run = run_kcfgup(
                s.path, {"komu"},
                unsynced({{"KCFGUP_FAULTS", faults}, {"KCFGUP_RUN_AT", std::to_string(at)}, {"KCFGUP_RUN", change.command}}));
            ASSERT_NE(run.status, killed_status);
            if (with_earlier_backup && in_the_replacing_window(s.path, run) &&
                ++unseen <= points_between_look_and_rename)
                continue;
            expect_nothing_lost(s.path, original, run);
        }
    }
}

class Meanwhile : public testing::TestWithParam<const char*> {};

TEST_P(Meanwhile, AnotherProgramsChangeIsNeverReportedConverted) { run_every_point(GetParam(), false); }

TEST_P(Meanwhile, AnotherProgramsChangeBesideAnEarlierBackup) { run_every_point(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Roads, Meanwhile, testing::Values("", "tmpfile=*", "noreplace=*", "replace=*"),
                         [](const testing::TestParamInfo<const char*>& road) {
                             const std::string faults = road.param;
                             return faults.empty()              ? std::string("Nameless")
                                    : faults == "tmpfile=*"     ? std::string("ScratchName")
                                    : faults == "noreplace=*"   ? std::string("LinkThenUnlink")
                                                                : std::string("ParkedBackup");
                         });

// A set-aside that fails leaves the new file under the temporary name where
// it cannot be deleted either: the first line says so, and the sweep's line
// names the name it stays under.
TEST(Reasons, ATemporaryThatCannotGoIsNamedInTheFirstLine)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    const Bytes original = old_voice("2.20", 478, 1);
    write_file(s.path / "komu" / "A.KVF", original);
    const RunResult run = run_kcfgup(s.path, {"komu"}, unsynced({{"KCFGUP_FAULTS", "rename=1,remove=1"}}));
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = lines_of(run.errors);
    ASSERT_GE(lines.size(), 2u) << run.errors;
    EXPECT_EQ(lines[0], "kcfgup: komu/A.KVF: cannot set aside as A.KV1: Input/output error; the converted file stays "
                        "as A.KV9: cannot delete it: Input/output error");
    EXPECT_EQ(lines[1], "kcfgup: komu/A.KV9: cannot give the final name A.KVF: File exists");
    EXPECT_EQ(text_of(s.path / "komu" / "A.KVF"), text(original));
}

} // namespace
} // namespace kcfgup::test
