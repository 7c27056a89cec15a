// The built program run over real directories: command lines, searches,
// executables, the final sweep and names on disk.
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::test {
namespace {

// A voice file already at 2.30: found, reported, left alone.
const std::string current_voice = "KOMU Voice File Revision 2.30\x1a";

// With no argument the current directory is searched for *.K?F. The three exit statuses these
// tests tell apart are 0 for a run without failures, 1 when a file could not be handled, and 2, as
// here, when the run ends before it works on a file. The screen text goes to standard output and
// the reason, with its "kcfgup: " prefix, to standard error.
TEST(Run, NoArgumentsAndNothingThere)
{
    Scratch s;
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + usage_ending("File not found."));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errors, "kcfgup: .: no file matches *.K?F\n");
}

TEST(Run, EarlyEndsChangeNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
        std::string reason;
    };
    const Case cases[] = {
        {{"x.txt"}, "Extension of input is invalid.", "x.txt: the extension must be .KEF, .KVF or .*"},
        {{"data", "/q"}, "Invalid input switch.", "/q: not a switch; the switches are /E, /V and /I"},
        {{"data", "/e", "x"}, "Too many command line arguments.",
         "3 arguments given; a name and one switch are taken"},
        {{"data\\*.kef", "/I"}, "File not found.", "data: no file matches *.KEF"},
        {{"data", "/i"}, "File not found.", "data: no file matches *.K?F"}, // executables but no configuration file
        // What does not exist is named as typed.
        {{"nowhere\\*.kef"}, "File not found.", "nowhere: cannot search for *.KEF: No such file or directory"},
        {{"NoSuchDir"}, "File not found.", ".: no file matches NOSUCHDIR.K?F, and no directory NoSuchDir exists"},
        {{"data/" + std::string(300, 'n') + ".kvf"}, "File not found.",
         "data/" + std::string(300, 'n') + ".kvf: File name too long"},
        // A shell's expansion of *.KEF: the second name is no switch, and
        // since both exist, a hint says what was likely meant.
        {{"data\\NONE.KEF", "data\\KIT.KEF"}, "Invalid input switch.",
         "data\\KIT.KEF: not a switch; the switches are /E, /V and /I"},
        {{"shell\\A.KEF", "shell\\KIT.KEF"}, "Invalid input switch.",
         "shell\\KIT.KEF: not a switch; the switches are /E, /V and /I; the shell expanded a wildcard into 2 names "
         "(shell\\A.KEF, shell\\KIT.KEF): quoted, a wildcard reaches kcfgup, which matches it itself and in any "
         "letter case; look first with kcfgup --dry-run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Scratch s;
        fs::create_directory(s.path / "data");
        write_file(s.path / "data" / "K_ABC.EXE", "exe");
        write_file(s.path / "data" / "X.KV9", "stale");
        write_file(s.path / "data" / "x.kvx", "other");
        fs::create_directory(s.path / "shell");
        write_file(s.path / "shell" / "A.KEF", "shell expanded 1");
        write_file(s.path / "shell" / "KIT.KEF", "shell expanded 2");
        const Listing before = listing(s.path);
        const RunResult run = run_kcfgup(s.path, c.args);
        EXPECT_EQ(run.output, banner() + usage_ending(c.message));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.errors, "kcfgup: " + c.reason + "\n");
        EXPECT_EQ(listing(s.path), before); // no sweep, no executable touched
    }
}

// An executable is set aside by changing the last letter of its name to K, in the case of the
// letter it replaces: k_low.exe becomes k_low.exk. An earlier backup gives way to the new one.
// closing(true) is the ending expected once an executable has been set aside; closing(false) is
// the one for a /i run that set none aside.
TEST(Run, SwitchISetsExecutablesAside)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    // A configuration file has to be found first, or the run would end with "File not found." and
    // leave the executables as they are.
    write_file(s.path / "komu" / "A.KVF", current_voice);
    write_file(s.path / "komu" / "K_ABC.EXE", "abc");
    write_file(s.path / "komu" / "k_low.exe", "low");
    // Both names exist beforehand. Afterwards K_OLD.EXK must hold "new exe", so the "old backup"
    // bytes are gone and K_OLD.EXE is free.
    write_file(s.path / "komu" / "K_OLD.EXE", "new exe");
    write_file(s.path / "komu" / "K_OLD.EXK", "old backup");
    // Without the underscore the name does not fit K_*.EXE, so it stays even under /i.
    write_file(s.path / "komu" / "KABC.EXE", "not ours");
    const RunResult run = run_kcfgup(s.path, {"komu", "/i"});
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   not converted: Already 2.3 format file.\n" + closing(true));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/A.KVF", current_voice},
                                        {"komu/K_ABC.EXK", "abc"},
                                        {"komu/KABC.EXE", "not ours"},
                                        {"komu/K_OLD.EXK", "new exe"},
                                        {"komu/k_low.exk", "low"}}));
}

// A.KVF keeps the run from ending early, so what is tested is the closing text of a complete /I
// run that met no executable.
TEST(Run, SwitchIWithoutExecutablesSaysNothingOfThem)
{
    Scratch s;
    write_file(s.path / "A.KVF", current_voice);
    const RunResult run = run_kcfgup(s.path, {"*.*", "/I"});
    EXPECT_EQ(run.output, banner() + "A.KVF        not converted: Already 2.3 format file.\n" + closing(false));
}

TEST(Run, SweepPromotesTemporaryFilesAndNeverReplaces)
{
    Scratch s;
    write_file(s.path / "A.KVF", current_voice);
    write_file(s.path / "A.KV9", "stale, final name taken");
    write_file(s.path / "B.KV9", "stale");
    write_file(s.path / "c.ke9", "stale kef");
    write_file(s.path / "X.KA9", "any middle letter");
    const RunResult run = run_kcfgup(s.path, {});
    // A.KVF shows up twice: first from the search, then from the sweep, which reports A.KV9 under
    // the final name it could not get.
    EXPECT_EQ(run.output, banner() + "A.KVF        not converted: Already 2.3 format file.\n" +
                              "A.KVF        not converted.  Code: 5\n" + closing());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listing(s.path), (Listing{{"A.KV9", "stale, final name taken"},
                                        {"A.KVF", current_voice},
                                        {"B.KVF", "stale"},
                                        {"X.KAF", "any middle letter"},
                                        {"c.kef", "stale kef"}}));
}

// X.KAF fits *.K?F, so the search succeeds and the exit status is 0 instead of 2. Its middle
// letter is neither E nor V, so no line is printed for it and its bytes stay as they are.
TEST(Run, OtherMiddleLettersArePassedOverButCountAsFound)
{
    Scratch s;
    write_file(s.path / "X.KAF", "a");
    write_file(s.path / "X.KXF", "x");
    const RunResult run = run_kcfgup(s.path, {"*.*", "/I"});
    EXPECT_EQ(run.output, banner() + closing(false)); // X.KXF does not count as an executable
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(listing(s.path), (Listing{{"X.KAF", "a"}, {"X.KXF", "x"}}));
}

TEST(Run, HiddenAndNonRegularEntriesAreNeverFound)
{
    Scratch s;
    write_file(s.path / ".hidden.kvf", "2.20 maybe");
    write_file(s.path / ".stale.kv9", "hidden temporary");
    // By name this directory, the pipe and the link below all fit *.K?F, so it is their kind that
    // must keep them out. Opening the pipe to read would also block, as nothing ever writes to it.
    fs::create_directory(s.path / "dir.kvf");
    ::mkfifo((s.path / "fifo.kvf").c_str(), 0644);
    // The link leads nowhere, so there is no regular file behind it to convert.
    fs::create_symlink("nowhere", s.path / "broken.kvf");
    const Listing before = listing(s.path);
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + usage_ending("File not found."));
    EXPECT_EQ(listing(s.path), before);
}

// Matching ignores case, so KOMU finds the directory Komu, and -I does what /I does. The screen
// shows names in capitals, while on disk a new name keeps the found spelling: k_mixed.Exe becomes
// k_mixed.Exk. The temporary stays because lower.kvf already holds its final name.
TEST(Run, NamesAreMatchedInAnyCaseAndKeepTheirSpelling)
{
    Scratch s;
    fs::create_directory(s.path / "Komu");
    write_file(s.path / "Komu" / "lower.kvf", current_voice);
    write_file(s.path / "Komu" / "lower.kv9", "stale");
    write_file(s.path / "Komu" / "k_mixed.Exe", "exe");
    const RunResult run = run_kcfgup(s.path, {"KOMU", "-I"});
    EXPECT_EQ(run.output, banner() + "KOMU\\LOWER.KVF not converted: Already 2.3 format file.\n" +
                              "KOMU\\LOWER.KVF not converted.  Code: 5\n" + closing(true));
    EXPECT_EQ(listing(s.path), (Listing{{"Komu", "<dir>"},
                                        {"Komu/k_mixed.Exk", "exe"},
                                        {"Komu/lower.kv9", "stale"},
                                        {"Komu/lower.kvf", current_voice}}));
}

// Every name a file passes through is its found name with the last
// character replaced, whatever its siblings are called; the converted file
// ends under the found name itself.
TEST(Run, DerivedNamesKeepTheFoundSpelling)
{
    struct Case {
        const char* found;
        const char* sibling; // another file of the same stem, or empty
        const char* backup;
    };
    // The siblings share the stem in another case and end in something other than F, so a backup
    // name borrowed from one would be spelled wrongly: komu.kvf beside KOMU.KV0 must give
    // komu.kv1, not KOMU.KV1.
    const Case cases[] = {
        {"komu.kvf", "KOMU.KV0", "komu.kv1"}, {"komu.kvf", "Komu.kvb", "komu.kv1"},
        {"komu.kvf", "komu.KV2", "komu.kv1"}, {"setup.keF", "", "setup.ke1"},
        {"p4.kEf", "", "p4.kE1"},             {"Mixed.KvF", "MIXED.KV5", "Mixed.Kv1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        Scratch s;
        // The last character but one is the middle letter, and setting bit 0x20 makes an ASCII
        // capital small. In "p4.kEf" it is index 4, 'E' (0x45), which becomes 'e' (0x65), so a KEF
        // file is written; "Mixed.KvF" gives 'v' and a voice file.
        const bool kef = (c.found[std::strlen(c.found) - 2] | 0x20) == 'e';
        const Bytes old = kef ? old_kef("2.20") : old_voice("2.20");
        write_file(s.path / c.found, old);
        // The original bytes move to the backup name and the conversion takes over the found name,
        // so a run that swapped the two would fail here.
        Listing expected = {{c.backup, as_string(old)},
                            {c.found, as_string(kef ? expected_kef_230(old) : expected_voice_230(old))}};
        if (*c.sibling) {
            write_file(s.path / c.sibling, "sibling");
            expected[c.sibling] = "sibling";
        }
        const RunResult run = run_kcfgup(s.path, {});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(listing(s.path), expected);
    }
}

TEST(Run, CaseTwinsAreReportedOnceAndLeftAlone)
{
    Scratch s;
    write_file(s.path / "twin.kvf", "one");
    write_file(s.path / "TWIN.KVF", "two");
    write_file(s.path / "twin.kv9", "stale");
    write_file(s.path / "Twin.Kv9", "stale twin");
    const Listing before = listing(s.path);
    const RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + "TWIN.KVF     not converted.  Code: 3\n" +
                              "TWIN.KVF     not converted.  Code: 5\n" + closing());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "kcfgup: TWIN.KVF: cannot open: names differ only in letter case: TWIN.KVF, twin.kvf\n"
                          "kcfgup: TWIN.KV9: cannot give the final name: names differ only in letter case: "
                          "Twin.Kv9, twin.kv9\n"
                          "kcfgup: .: summary: 0 converted, 0 set aside, 0 already at 2.30, 2 with a Code "
                          "(Code 3: 1, Code 5: 1); 0 earlier backups replaced\n"
                          "kcfgup: TWIN.KVF: Code 3\n"
                          "kcfgup: TWIN.KVF: Code 5\n");
    EXPECT_EQ(listing(s.path), before);
}

// Bytes that are not UTF-8 (Latin-1 from old media) match as they did,
// a to z folded and nothing else: two Latin-1 spellings are two files. Two
// UTF-8 spellings of one name beyond ASCII are twins.
TEST(Run, Latin1NamesConvertAsBeforeAndTwinsBeyondAsciiAreRefused)
{
    Scratch s;
    const Bytes lower = old_voice("2.20", 478, 1);
    const Bytes upper = old_voice("2.21", 478, 2);
    write_file(s.path / "voix\xe9.kvf", lower);
    write_file(s.path / "VOIX\xc9.KVF", upper);
    write_file(s.path / "\xc3\xa9t\xc3\xa9.kvf", "one");      // "été.kvf"
    write_file(s.path / "\xc3\x89T\xc3\x89.KVF", "two");      // "ÉTÉ.KVF"
    RunResult run = run_kcfgup(s.path, {});
    EXPECT_EQ(run.output, banner() + "VOIX\xc9.KVF    converted to 2.3 format.\n" +
                              "VOIX\xe9.KVF    converted to 2.3 format.\n" +
                              "\xc3\x89T\xc3\x89.KVF    not converted.  Code: 3\n" + closing());
    EXPECT_EQ(run.errors, "kcfgup: \xc3\x89T\xc3\x89.KVF: cannot open: names differ only in letter case: "
                          "\xc3\x89T\xc3\x89.KVF, \xc3\xa9t\xc3\xa9.kvf\n"
                          "kcfgup: .: summary: 2 converted, 0 set aside, 0 already at 2.30, 1 with a Code "
                          "(Code 3: 1); 0 earlier backups replaced\n"
                          "kcfgup: \xc3\x89T\xc3\x89.KVF: Code 3\n");
    run = run_kcfgup(s.path, {"voix\xe9.kvf"});
    EXPECT_EQ(run.output, banner() + "VOIX\xe9.KVF    not converted: Already 2.3 format file.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"VOIX\xc9.KV1", as_string(upper)},
                                        {"VOIX\xc9.KVF", as_string(expected_voice_230(upper))},
                                        {"voix\xe9.kv1", as_string(lower)},
                                        {"voix\xe9.kvf", as_string(expected_voice_230(lower))},
                                        {"\xc3\x89T\xc3\x89.KVF", "two"},
                                        {"\xc3\xa9t\xc3\xa9.kvf", "one"}}));
}

// Typed in the spelling of one twin, the file is refused as either would be:
// neither is set aside, and no conversion is left without its file.
TEST(Run, CaseTwinsTypedByNameAreLeftAlone)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "x.kvf", old_voice("2.20"));
    write_file(s.path / "komu" / "X.KVF", old_voice("2.21"));
    const Listing before = listing(s.path);
    const RunResult run = run_kcfgup(s.path, {"komu/x.kvf"});
    EXPECT_EQ(run.output, banner() + "KOMU/X.KVF   not converted.  Code: 3\n" + closing());
    EXPECT_EQ(run.errors, "kcfgup: komu/X.KVF: cannot open: names differ only in letter case: X.KVF, x.kvf\n"
                          "kcfgup: komu: summary: 0 converted, 0 set aside, 0 already at 2.30, 1 with a Code "
                          "(Code 3: 1); 0 earlier backups replaced\n"
                          "kcfgup: komu/X.KVF: Code 3\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listing(s.path), before);
}

TEST(Run, ExecutableWhoseBackupCannotBeDeleted)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "A.KVF", current_voice);
    write_file(s.path / "komu" / "K_ABC.EXE", "new");
    write_file(s.path / "komu" / "K_ABC.EXK", "old");
    const Listing before = listing(s.path);
    const RunResult run = run_kcfgup(s.path, {"komu", "/I"}, with_faults("remove=1"));
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   not converted: Already 2.3 format file.\n" +
                              "K_ABC.EXE    not converted.  Code: 6\n" +
                              "KOMU\\K_ABC.EXE not converted.  Code: 5\n" + closing(false));
    EXPECT_EQ(run.errors, "kcfgup: komu/K_ABC.EXK: cannot delete the earlier backup: Input/output error\n"
                          "kcfgup: komu/K_ABC.EXE: cannot set aside as K_ABC.EXK: File exists\n"
                          "kcfgup: komu: summary: 0 converted, 0 set aside, 1 already at 2.30, 2 with a Code "
                          "(Code 5: 1, Code 6: 1); 0 earlier backups replaced\n"
                          "kcfgup: komu/K_ABC.EXE: Code 6\n"
                          "kcfgup: komu/K_ABC.EXE: Code 5\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listing(s.path), before);
}

// Input from a file is nobody typing: the prompt is shown and nothing is
// read, so what comes after the run in a script gets all of it.
TEST(Run, ReadsNoKeyFromInputThatIsNotATerminal)
{
    Scratch s;
    write_file(s.path / "A.KVF", current_voice);
    write_file(s.path / "keys", "xyz");
    const int keys = ::open((s.path / "keys").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keys, 0);
    RunOptions options;
    options.input_fd = keys;
    const RunResult run = run_kcfgup(s.path, {}, options);
    // The run shares the file's offset with this process.
    EXPECT_EQ(::lseek(keys, 0, SEEK_CUR), 0) << "the run read its input";
    ::close(keys);
    EXPECT_EQ(run.output, banner() + "A.KVF        not converted: Already 2.3 format file.\n" + closing());
    EXPECT_EQ(run.status, 0);
}

// The directory is joined to the file name with the separators as typed, even a doubled one. The
// rows can share one directory because a file already at 2.30 is left alone, so no run changes
// what the next one sees.
TEST(Run, TrailingSeparatorGetsNoSecondOne)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "A.KVF", current_voice);
    struct Case {
        std::vector<std::string> args;
        // The name is given with its padding to 12 characters. "./KOMU//A.KVF" has 13, so it gets
        // none and is followed by the single space that the test adds.
        const char* shown;
    };
    const Case cases[] = {
        {{"komu/"}, "KOMU/A.KVF  "},
        {{"komu\\", "/i"}, "KOMU\\A.KVF  "},
        {{"./komu//"}, "./KOMU//A.KVF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const RunResult run = run_kcfgup(s.path, c.args);
        EXPECT_EQ(run.output, banner() + c.shown + " not converted: Already 2.3 format file.\n" + closing());
    }
}

TEST(Run, ShellExpandedWildcardTouchesNothing)
{
    Scratch s;
    const Bytes ab = old_kef("2.20");
    write_file(s.path / "AB.KEF", ab);
    write_file(s.path / "KIT.KEF", ab);
    write_file(s.path / "K_MAIN.EXE", "exe");
    const Listing before = listing(s.path);
    const RunResult run = run_kcfgup(s.path, {"AB.KEF", "KIT.KEF"});
    EXPECT_EQ(run.output, banner() + usage_ending("Invalid input switch."));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errors, "kcfgup: KIT.KEF: not a switch; the switches are /E, /V and /I; the shell expanded a "
                          "wildcard into 2 names (AB.KEF, KIT.KEF): quoted, a wildcard reaches kcfgup, which matches "
                          "it itself and in any letter case; look first with kcfgup --dry-run\n");
    EXPECT_EQ(listing(s.path), before);
}

// A name with a dot in it, or one made of dots, could be taken for a file name with a bad
// extension, like x.txt. If a directory of that name exists, in any case, it is searched instead,
// and the switch then picks the kind of file.
TEST(Run, AnExistingDirectoryIsThatDirectory)
{
    struct Case {
        const char* cwd; // under the scratch directory
        std::vector<std::string> args;
        std::string lines;
    };
    // Pads the name to 12 characters and adds a space, as the program does. The maximum keeps
    // resize from cutting longer names: ".\A.KEF" grows from 7 to 12, while "KOMU.OLD\A.KEF" keeps
    // its 14.
    const auto line = [](std::string name) {
        name.resize(std::max<std::size_t>(name.size(), 12), ' ');
        return name + " not converted: Already 2.3 format file.\n";
    };
    const Case cases[] = {
        {"komu.old", {"."}, line(".\\A.KEF") + line(".\\B.KVF")},
        {"komu.old/sub", {".."}, line("..\\A.KEF") + line("..\\B.KVF")},
        {"", {"komu.old"}, line("KOMU.OLD\\A.KEF") + line("KOMU.OLD\\B.KVF")},
        {"", {"komu.old", "/e"}, line("KOMU.OLD\\A.KEF")},
        {"", {"Komu.Old", "-v"}, line("KOMU.OLD\\B.KVF")},
        {"", {"komu.old", "/i"}, line("KOMU.OLD\\A.KEF") + line("KOMU.OLD\\B.KVF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " in " + c.cwd);
        Scratch s;
        fs::create_directories(s.path / "komu.old" / "sub");
        // Written with revision 2.30, so the file counts as current and every row can expect the
        // same "Already 2.3" line.
        Bytes current = old_kef("2.30");
        write_file(s.path / "komu.old" / "a.kef", current);
        write_file(s.path / "komu.old" / "b.kvf", current_voice);
        const RunResult run = run_kcfgup(s.path / c.cwd, c.args);
        EXPECT_EQ(run.output, banner() + c.lines + closing());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "");
    }
}

// A '"' is a character of names here, which the Windows build refuses.
TEST(Run, AQuoteInANameIsPartOfTheName)
{
    Scratch s;
    fs::create_directory(s.path / "with space\"");
    const Bytes old = old_voice("2.20");
    write_file(s.path / "with space\"" / "x.kvf", old);
    const RunResult run = run_kcfgup(s.path, {"with space\""});
    EXPECT_EQ(run.output, banner() + "WITH SPACE\"\\X.KVF converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(s.path / "with space\"" / "x.kvf"), expected_voice_230(old));
}

// AB exists but is no directory, so "ab" is taken as the stem of a file name and completed to
// AB.K?F. That finds AB.KVF, and AB itself, which lacks an extension, must keep its bytes.
TEST(Run, APlainFileIsANameNotADirectory)
{
    Scratch s;
    write_file(s.path / "AB", "a plain file");
    const Bytes old = old_voice("2.20");
    write_file(s.path / "AB.KVF", old);
    const RunResult run = run_kcfgup(s.path, {"ab"});
    EXPECT_EQ(run.output, banner() + "AB.KVF       converted to 2.3 format.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"AB", "a plain file"},
                                        {"AB.KV1", as_string(old)},
                                        {"AB.KVF", as_string(expected_voice_230(old))}}));
}

// A question mark at the end of the stem may also stand for no character, as in DOS, so A? fits
// "a" and "ab" but not "abc".
TEST(Run, TrailingQuestionMarksAlsoFindShorterNames)
{
    Scratch s;
    const Bytes old = old_voice("2.20");
    write_file(s.path / "a.kvf", old);
    write_file(s.path / "ab.kvf", current_voice);
    // This file is current and would stay unchanged even if it were found, so it is the missing
    // third line of output that proves it was passed over.
    write_file(s.path / "abc.kvf", current_voice);
    const RunResult run = run_kcfgup(s.path, {"A?.KVF"});
    EXPECT_EQ(run.output, banner() + "A.KVF        converted to 2.3 format.\n" +
                              "AB.KVF       not converted: Already 2.3 format file.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"a.kv1", as_string(old)},
                                        {"a.kvf", as_string(expected_voice_230(old))},
                                        {"ab.kvf", current_voice},
                                        {"abc.kvf", current_voice}}));
}

TEST(Run, HelpAndVersionChangeNothing)
{
    Scratch s;
    write_file(s.path / "A.KVF", old_voice("2.20"));
    const Listing before = listing(s.path);
    const std::string usage = usage_ending("").substr(2);
    // After the DOS text, what this system asks of the user.
    const std::string this_system = "\n"
                                    "Here the examples are typed kcfgup komu, or quoted, kcfgup 'c:\\komu', which "
                                    "is /komu;\n"
                                    "quote a wildcard, so that the shell passes it on: kcfgup 'komu/*.kef'.\n"
                                    "The switches may also be written -e, -v and -i; /i also sets old K_*.EXE aside.\n"
                                    "kcfgup --dry-run ... shows what a run would do, and changes nothing;\n"
                                    "kcfgup --restore ... puts the originals back (--restore --dry-run shows how).\n"
                                    "kcfgup --version prints the version; man kcfgup tells the rest.\n";
    for (const std::string ask : {"--help", "-h", "/?"}) {
        SCOPED_TRACE(ask);
        const RunResult run = run_kcfgup(s.path, {ask});
        EXPECT_EQ(run.output, banner() + usage + this_system);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "");
    }
    const RunResult version = run_kcfgup(s.path, {"--version"});
    EXPECT_EQ(version.output, std::string("kcfgup ") + KCFGUP_VERSION + "\n");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(listing(s.path), before);
}

// Standard output that fails, or was closed at start, never stops the work
// on disk and never passes for success: the run finishes, then says why on
// standard error and exits 1.
TEST(Run, FailedOrClosedStandardOutputIsReportedAfterTheWork)
{
    // Writing to /dev/full fails with "No space left on device", which makes a full disk easy to
    // stage, but not every system has that device.
    if (shell("test -w /dev/full").status != 0)
        GTEST_SKIP() << "no /dev/full here";
    struct Case {
        const char* what;
        const char* args;
        const char* redirection; // of standard output
        const char* reason;
        bool converts;
    };
    // The pipe row also shows that the program outlives the broken pipe: ended by SIGPIPE, it
    // would leave 141 (128 + 13) in the status file instead of 1, and no message.
    const Case cases[] = {
        {"a full device", "komu", ">/dev/full", "No space left on device", true},
        {"a closed descriptor", "komu", ">&-", "Bad file descriptor", true},
        {"a pipe whose reader has gone", "komu", "| true", "Broken pipe", true},
        {"the version on a full device", "--version", ">/dev/full", "No space left on device", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        fs::create_directory(s.path / "komu");
        const Bytes old = old_voice("2.20", 478, 1);
        // Enough files that the screen text outgrows a pipe's first read.
        for (int i = 0; i < 40; ++i)
            write_file(s.path / "komu" / ("V" + std::to_string(i) + ".KVF"), old);
        // The braces let the redirection cover the program while its exit status is written to a
        // file inside them; after "| true" the shell would otherwise report the status of true.
        // The echo commands have their own redirection, so they work even with standard output
        // closed. Input from /dev/null answers the key prompt with end of file.
        const std::string body = "{ '" KCFGUP_BIN "' " + std::string(c.args) +
                                 " </dev/null 2>err && echo 0 >status || echo $? >status; } " + c.redirection + "\n";
        const Shell done = Script(s.path).run(body);
        // This says that the script itself ran through; the program's own exit status is read from
        // the file further down.
        ASSERT_EQ(done.status, 0) << body << done.output;
        // The whole of standard error is compared, so the failed output must be reported once and
        // nothing else may be said about the 40 files.
        EXPECT_EQ(text_of(s.path / "err"), std::string("kcfgup: standard output: ") + c.reason + "\n");
        EXPECT_EQ(text_of(s.path / "status"), "1\n");
        // Where a conversion was asked for, all 40 files must be complete although the output
        // failed early; the --version row must leave them old.
        const Bytes expected = c.converts ? expected_voice_230(old) : old;
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(read_file(s.path / "komu" / ("V" + std::to_string(i) + ".KVF")), expected) << i;
    }
}

} // namespace
} // namespace kcfgup::test
