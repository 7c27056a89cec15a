// Real faults inside a user and mount namespace, and hostile names and paths.
#include "read_only_cases.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <cctype>

#include <sys/stat.h>

namespace kcfgup::test {
namespace {

// A real tmpfs is filled up so that some conversions succeed and others run out of space in one
// run. Each file is then judged by the line printed for it: a converted one must have its new
// content and a whole backup, a refused one must be untouched and have neither backup nor
// temporary.
TEST(RealFaults, FullFileSystemKeepsOldFilesAndGoesOn)
{
    if (const std::string why = why_not(Namespace::user_and_mount); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    // 20000 bytes take five pages of 4 KiB and a voice file takes one, so the originals fill 3 * 5
    // + 2 * 1 = 17 of the 19 pages that 76k gives. The last argument differs from file to file, so
    // that content ending up under the wrong name would show.
    const std::map<std::string, Bytes> originals = {
        {"A.KEF", old_kef("2.20", 20000, 1)}, {"B.KVF", old_voice("2.20", 478, 2)},
        {"C.KEF", old_kef("1.00", 20000, 3)}, {"D.KVF", old_voice("2.21", 478, 4)},
        {"E.KEF", old_kef("2.21", 20000, 5)},
    };
    // The originals are staged outside the small file system, because the tmpfs exists only inside
    // the script's mount namespace. For the same reason the script itself copies the result to
    // "after": once the namespace ends, the mount and what it held are gone.
    fs::create_directory(s.path / "stage");
    for (const auto& [name, bytes] : originals)
        write_file(s.path / "stage" / name, bytes);
    // Five pages for each KEF file, one for each voice file, two to spare:
    // a converted voice file fits, a converted KEF file does not.
    const Script script(s.path);
    const Shell done = script.run("mkdir full after\n"
                                  "mount -t tmpfs -o size=76k none full\n"
                                  "cp stage/* full/\n" +
                                      script.kcfgup("run", "full") + "cp -a full/. after/\n",
                                  Namespace::user_and_mount);
    // This status is the script's own. What kcfgup printed is fetched separately, under the label
    // "run" given to script.kcfgup.
    ASSERT_EQ(done.status, 0) << done.output;
    const std::string output = script.result("run").output;
    const Listing after = listing(s.path / "after");
    int failures = 0;
    for (const auto& [name, bytes] : originals) {
        SCOPED_TRACE(name);
        const std::string shown = "FULL\\" + name;
        // The names are five characters long, so the first four plus a digit give the sibling
        // names: A.KEF has the backup A.KE1 and the temporary A.KE9.
        const std::string backup = name.substr(0, 4) + "1";
        const std::string temporary = name.substr(0, 4) + "9";
        EXPECT_EQ(after.count(temporary), 0u);
        // The screen pads a name to 12 bytes and adds one space: "FULL\A.KEF" has 10 bytes, so
        // three spaces follow it.
        if (output.find(shown + "   converted to 2.3 format.\n") != std::string::npos) {
            EXPECT_EQ(after.at(backup), as_string(bytes)); // the old content, whole
            EXPECT_EQ(after.at(name), as_string(name[2] == 'E' ? expected_kef_230(bytes) : expected_voice_230(bytes)));
        } else {
            ++failures;
            // Space can run out at different steps of a conversion, so the test accepts any of
            // these three codes but no other outcome.
            const bool code_2_3_or_4 = output.find(shown + "   not converted.  Code: 2\n") != std::string::npos ||
                                       output.find(shown + "   not converted.  Code: 3\n") != std::string::npos ||
                                       output.find(shown + "   not converted.  Code: 4\n") != std::string::npos;
            EXPECT_TRUE(code_2_3_or_4) << output;
            // Its new file never got a name: the old one stays where it was.
            EXPECT_EQ(after.at(name), as_string(bytes));
            EXPECT_EQ(after.count(backup), 0u);
        }
    }
    // The two bounds keep the test from passing emptily. With no failure the size limit was never
    // met; with five, no file was converted and the branch that checks backups never ran.
    EXPECT_GE(failures, 1) << "the file system was not full";
    EXPECT_LT(failures, 5) << "the run did not go on to files that fit";
    // This goes over the whole listing, not just the originals, since a leftover scratch file
    // would have a name the loop above never asks for.
    for (const auto& [name, content] : after)
        EXPECT_NE(name.front(), '.') << "scratch file left: " << name;
}

// Every change refused for real, each with its own reason, and nothing
// changed.
TEST(RealFaults, ReadOnlyFileSystemChangesNothing)
{
    if (const std::string why = why_not(Namespace::user_and_mount); !why.empty())
        GTEST_SKIP() << why;
    Scratch s;
    stage_read_only_cases(s.path / "stage");
    const Script script(s.path);
    // The copy back to "after" follows kcfgup in the same script, while the read-only tree can
    // still be seen.
    const Shell done = script.run(read_only_copy("stage", "ro") + script.kcfgup("run", "ro /i") + "cp -a ro/. after/\n",
                                  Namespace::user_and_mount);
    ASSERT_EQ(done.status, 0) << done.output;
    const RunResult run = script.result("run");
    EXPECT_EQ(run.output, read_only_screen());
    EXPECT_EQ(run.errors, read_only_errors());
    // The failure is kcfgup's alone: its status is recorded apart from the script's, which was 0
    // above.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listing(s.path / "after"), listing(s.path / "stage"));
}

// One set of files goes through a dry run, a run, a restore dry run and a restore, in that order.
// Each stage needs the disk as the one before left it, so a dry run that changed anything would
// upset the checks after it.
TEST(HostileNames, OddBytesAreKeptOnDiskAndControlBytesNeverPrinted)
{
    Scratch s;
    // Host name, then the name as the line shows it, in its 12-byte field.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"my file.kvf", "MY FILE.KVF "},
        {"quo\"te's.kvf", "QUO\"TE'S.KVF"},
        {"caf\xc3\xa9.kvf", "CAF\xc3\xa9.KVF   "}, // nine bytes
        {"bell\a.kvf", "BELL?.KVF   "},
        {"esc\x1b[2J.kvf", "ESC?[2J.KVF "},
        {"del\x7f.kef", "DEL?.KEF    "},
        {"new\nline.kvf", "NEW?LINE.KVF"},
    };
    std::string expected = banner();
    std::map<std::string, Bytes> originals;
    for (const auto& [name, shown] : names) {
        // The last two letters tell the kinds apart: "ef" ends a .kef name and "vf" a .kvf name.
        // The same test picks the expected conversion further down.
        originals[name] = name.back() == 'f' && name[name.size() - 2] == 'e' ? old_kef("2.20") : old_voice("2.20");
        write_file(s.path / name, originals[name]);
    }
    // Lines come sorted by the upper-cased name.
    std::map<std::string, std::string> lines;
    // The key is the upper-cased name with its control bytes still in it, not the masked text, so
    // the map gives the order of the real names. Only a to z are changed, which leaves the two
    // bytes of the accented letter alone.
    for (const auto& [name, shown] : names) {
        std::string upper = name;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        lines[upper] = shown + " converted to 2.3 format.\n";
    }
    for (const auto& [upper, line] : lines)
        expected += line;
    // The plan and the restore name each file twice, and mask both names.
    std::map<std::string, std::pair<std::string, std::string>> named;
    for (const auto& [name, shown] : names) {
        std::string upper = name;
        // The cast matters because std::toupper is undefined for a negative value, which a byte
        // such as 0xC3 becomes where char is signed.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // These messages do not pad the name, so the field's trailing spaces come off: "BELL?.KVF
        // " gives "BELL?.KVF", and from that the backup "BELL?.KV1".
        const std::string file = shown.substr(0, shown.find_last_not_of(' ') + 1);
        const std::string backup = file.substr(0, file.size() - 1) + "1";
        named[upper] = {file + ": revision 2.20: would be converted; the original would become " + backup + "\n",
                        file + ": restored from " + backup + "\n"};
    }
    std::string planned;
    std::string restored;
    for (const auto& [upper, plan_and_restore] : named) {
        planned += plan_and_restore.first;
        restored += plan_and_restore.second;
    }
    EXPECT_EQ(run_kcfgup(s.path, {"--dry-run"}).output,
              planned + "\n" + std::to_string(names.size()) +
                  " files would be converted, 0 set aside, 0 left alone, 0 would fail with a Code.\n");
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, expected + closing());
    for (const auto& [name, bytes] : originals) {
        std::string backup = name;
        // On disk only the last character changes and the case stays: "my file.kvf" is kept as "my
        // file.kv1", control bytes included.
        backup.back() = '1';
        EXPECT_EQ(read_file(s.path / backup), bytes) << name;
        EXPECT_EQ(read_file(s.path / name), name[name.size() - 2] == 'e' ? expected_kef_230(bytes)
                                                                           : expected_voice_230(bytes))
            << name;
    }
    const std::string closing_line = "\n" + std::to_string(names.size()) + " files restored, 0 left alone.\n";
    std::string planned_restore = restored;
    // Turns the restore's lines into those of its dry run. ": restored" is 10 characters long, and
    // its replacement does not contain that text again, so stepping on by 10 cannot match the same
    // place twice.
    for (std::size_t at = 0; (at = planned_restore.find(": restored", at)) != std::string::npos; at += 10)
        planned_restore.replace(at, 10, ": would be restored");
    // The dry run has to come before the real restore, which uses up the backups it reports on.
    EXPECT_EQ(run_kcfgup(s.path, {"--restore", "--dry-run"}).output,
              planned_restore + "\n" + std::to_string(names.size()) + " files would be restored, 0 left alone.\n");
    const RunResult restore = run_kcfgup(s.path, {"--restore"});
    EXPECT_EQ(restore.output, restored + closing_line);
    for (const auto& [name, bytes] : originals)
        EXPECT_EQ(read_file(s.path / name), bytes) << name;
}

// Bytes a terminal takes as commands, in a name and in a revision text, on
// standard output and standard error sent to files: the C1 control U+009B
// and the right-to-left override U+202E show as '?', while 0x80, 0x9A and a
// lone 0x9B (C, U and the cent sign of a name copied from DOS) stay as the
// DOS program wrote them. The names on disk keep every byte.
TEST(HostileNames, CommandsOfATerminalMaskedInRunPlanAndRestore)
{
    Scratch s;
    // The literal is split before "b" because a hex escape takes in every hex digit that follows,
    // and "b" is one. The revision text below is split before "1A" for the same reason.
    const std::string name = "a\x80\x9a\x9b\xc2\x9b\xe2\x80\xae" "b.kvf";
    const std::string backup = "a\x80\x9a\x9b\xc2\x9b\xe2\x80\xae" "b.kv1";
    // The last letter is left off so that "F" or "1" can be added for the file or its backup. Each
    // masked sequence becomes a single '?', whether it was two bytes long or three.
    const std::string shown = "A\x80\x9a\x9b??B.KV";
    const std::string typed = "a\x80\x9a\x9b??b.kv";
    const Bytes old = old_voice("\xc2\x9b" "1A");
    write_file(s.path / name, old);

    const RunResult plan = run_kcfgup(s.path, {"--dry-run"});
    EXPECT_EQ(plan.output, shown + "F: revision \"?1A\": would be set aside as " + shown +
                               "1\n\n0 files would be converted, 1 set aside, 0 left alone, 0 would fail with a Code.\n");
    EXPECT_EQ(plan.errors, "");

    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + shown + "F  renamed: Prior to 2.2 format file.\n" + closing());
    // Standard error keeps the name's lower case and masks it with '?', but spells out the
    // revision's bytes as \xC2\x9B, so the reader can tell what the file really holds.
    EXPECT_EQ(run.errors, "kcfgup: " + typed + "f: revision \"\\xC2\\x9B1A\" is not one kcfgup knows; set aside as " +
                              typed + "1, where KOMU no longer finds it; kcfgup --restore '" + typed +
                              "f' puts it back\n"
                              "kcfgup: .: summary: 0 converted, 1 set aside, 0 already at 2.30, 0 with a Code; "
                              "0 earlier backups replaced\n");
    // Comparing the whole listing shows that the file was only renamed: its bytes are the same,
    // the old name is gone and nothing else was made.
    EXPECT_EQ(listing(s.path), (Listing{{backup, std::string(old.begin(), old.end())}}));

    const RunResult restore = run_kcfgup(s.path, {"--restore"});
    EXPECT_EQ(restore.output, shown + "F: restored from " + shown + "1\n\n1 file restored, 0 left alone.\n");
    EXPECT_EQ(restore.errors, "");
    EXPECT_EQ(listing(s.path), (Listing{{name, std::string(old.begin(), old.end())}}));
}

TEST(HostileNames, PathOf4000Bytes)
{
    Scratch s;
    fs::path deep;
    // Each round adds a 199-byte component, and 19 of them with their separators make 3799 bytes.
    // The last component is then 4000 - 3799 - 1 = 200 bytes, so each stays under the usual limit
    // of 255 for one name. On Linux, 4096 bytes for a whole path leaves under a hundred for the
    // scratch directory and the file name.
    for (char letter = 'a'; deep.string().size() < 3700; ++letter)
        deep /= std::string(199, letter);
    deep /= std::string(4000 - deep.string().size() - 1, 'z');
    ASSERT_EQ(deep.string().size(), 4000u);
    std::string shown = deep.string();
    for (char& c : shown)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::create_directories(s.path / deep);
    const Bytes old = old_voice("2.20");
    write_file(s.path / deep / "x.kvf", old);
    const RunResult run = run_kcfgup(s.path, {deep.string()});
    // A name longer than the 12-byte field is neither cut nor padded; one space follows it. The
    // slashes inside the argument stay, and only the file name is joined on with a backslash.
    EXPECT_EQ(run.output, banner() + shown + "\\X.KVF converted to 2.3 format.\n" + closing());
    EXPECT_EQ(read_file(s.path / deep / "x.kvf"), expected_voice_230(old));
    EXPECT_EQ(read_file(s.path / deep / "x.kv1"), old);
}

// The two files take different roads. a.kvf is converted, so the link at its backup name has to
// give way to a real file; b.kef is refused with Code 5, so no backup is made and its link stays.
TEST(HostileNames, LinksAtBackupNamesAreRemovedNeverWrittenThrough)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "outside-a", "not yours a");
    write_file(s.path / "outside-b", "not yours b");
    const Bytes a = old_voice("2.20");
    const Bytes b = old_kef("2.10");
    write_file(s.path / "komu" / "a.kvf", a);
    fs::create_symlink(s.path / "outside-a", s.path / "komu" / "a.kv1");
    write_file(s.path / "komu" / "b.kef", b);
    fs::create_symlink(s.path / "outside-b", s.path / "komu" / "b.ke1");
    const RunResult run = run_kcfgup(s.path, {"komu"});
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" +
                              "KOMU\\B.KEF   not converted.  Code: 5\n" + closing());
    // The listing shows a link as "-> " and its target, so plain bytes at komu/a.kv1 prove that a
    // regular file replaced the link. The unchanged outside files prove that nothing was written
    // through either link.
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/a.kv1", as_string(a)},
                                        {"komu/a.kvf", as_string(expected_voice_230(a))},
                                        {"komu/b.ke1", "-> " + (s.path / "outside-b").string()},
                                        {"komu/b.kef", as_string(b)},
                                        {"outside-a", "not yours a"},
                                        {"outside-b", "not yours b"}}));
}

TEST(HostileNames, FileTurnedIntoAFifoAfterTheSearchIsNotOpened)
{
    Scratch s;
    write_file(s.path / "A.KVF", old_voice("2.20"));
    const Bytes b = old_voice("2.21");
    write_file(s.path / "B.KVF", b);
    RunOptions options;
    // The swap thus falls between finding A.KVF and opening it. Opening a FIFO for reading
    // normally blocks until a writer comes, and none ever does here, so a plain open would hang
    // the run.
    options.seam = true;
    // Call 1 locks the directory before the search, call 2 opens A.KVF.
    options.environment = {{"KCFGUP_RUN_AT", "2"}, {"KCFGUP_RUN", "rm A.KVF && mkfifo A.KVF"}};
    const RunResult run = run_kcfgup(s.path, {}, options);
    EXPECT_EQ(run.output, banner() + "A.KVF        not converted.  Code: 3\n" +
                              "B.KVF        converted to 2.3 format.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"A.KVF", "<fifo>"},
                                        {"B.KV1", as_string(b)},
                                        {"B.KVF", as_string(expected_voice_230(b))}}));
}

TEST(HostileNames, DirectoryRenamedBetweenSearchAndConversion)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    const Bytes a = old_voice("2.20");
    const Bytes b = old_kef("2.20");
    write_file(s.path / "komu" / "A.KVF", a);
    write_file(s.path / "komu" / "B.KEF", b);
    // A temporary with no C.KVF beside it: the run is expected to give it that final name with its
    // content as it stands, and to print no line for it. It must happen in the moved directory
    // too.
    write_file(s.path / "komu" / "C.KV9", "stale");
    RunOptions options;
    options.seam = true;
    options.environment = {{"KCFGUP_RUN_AT", "2"}, {"KCFGUP_RUN", "mv komu moved && mkdir komu"}};
    // Searched and locked, the directory is the run's wherever it goes: the
    // job is done there, and nothing reaches a directory put in its place.
    const RunResult run = run_kcfgup(s.path, {"komu"}, options);
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" +
                              "KOMU\\B.KEF   converted to 2.3 format.\n" + closing());
    // The new komu must stay empty, although the screen goes on showing the name KOMU that the run
    // was given.
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"moved", "<dir>"},
                                        {"moved/A.KV1", as_string(a)},
                                        {"moved/A.KVF", as_string(expected_voice_230(a))},
                                        {"moved/B.KE1", as_string(b)},
                                        {"moved/B.KEF", as_string(expected_kef_230(b))},
                                        {"moved/C.KVF", "stale"}}));
}

} // namespace
} // namespace kcfgup::test
