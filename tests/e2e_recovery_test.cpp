// The order that keeps every old file: an earlier backup that stays when the
// set-aside cannot be done, a link that leads to its own backup name, the
// rerun that finishes what a cut-off run left, and large runs in batches.
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::test {
namespace {

// In a sticky directory open to all, a user may move only their own files:
// the file to be set aside belongs to someone else, its earlier backup (the
// user's only older copy) to the user. On both roads, replacing the backup
// in one rename and parking it first, the earlier backup must survive.
TEST(EarlierBackup, StaysWhenTheFileCannotBeSetAside)
{
    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    for (const bool parked : {false, true}) {
        SCOPED_TRACE(parked ? "earlier backup parked" : "earlier backup replaced in one rename");
        Scratch s;
        const fs::path dir = s.path / "komu";
        fs::create_directory(dir);
        ::chmod(s.path.c_str(), 0755);
        ::chmod(dir.c_str(), 01777);
        write_file(dir / "X.KVF", old_voice("2.20"));
        write_file(dir / "X.KV1", old_voice("2.20", 600, 9));
        write_file(dir / "K_A.EXE", "executable");
        write_file(dir / "K_A.EXK", "older executable");
        for (const char* name : {"X.KVF", "K_A.EXE"})
            ASSERT_EQ(::chown((dir / name).c_str(), 1234, 1234), 0);
        for (const char* name : {"X.KV1", "K_A.EXK"})
            ASSERT_EQ(::chown((dir / name).c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
        const Listing before = listing(s.path);
        const Script script(s.path);
        const std::string prefix = std::string(parked ? "KCFGUP_FAULTS=replace=* " : "") + as_nobody;
        ASSERT_EQ(script.run(script.kcfgup("run", "komu /i", prefix, parked)).status, 0);
        const RunResult run = script.result("run");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, banner() + "KOMU\\X.KVF   not converted.  Code: 5\n" +
                                  "KOMU\\K_A.EXE not converted.  Code: 5\n" + closing(false));
        EXPECT_EQ(run.errors, "kcfgup: komu/X.KVF: cannot set aside as X.KV1: Operation not permitted\n"
                              "kcfgup: komu/K_A.EXE: cannot set aside as K_A.EXK: Operation not permitted\n"
                              "kcfgup: komu: summary: 0 converted, 0 set aside, 0 already at 2.30, 2 with a Code "
                              "(Code 5: 2); 0 earlier backups replaced\n"
                              "kcfgup: komu/X.KVF: Code 5\n"
                              "kcfgup: komu/K_A.EXE: Code 5\n");
        EXPECT_EQ(listing(s.path), before);
    }
}

// Setting aside a link to its own backup name would delete the bytes it
// leads to and leave the backup name pointing at itself.
TEST(EarlierBackup, ALinkToItsOwnBackupNameIsRefused)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    write_file(dir / "X.KV1", old_voice("2.20"));
    fs::create_symlink("X.KV1", dir / "X.KVF");
    write_file(dir / "K_A.EXK", "executable");
    fs::create_symlink("K_A.EXK", dir / "K_A.EXE");
    const Listing before = listing(s.path);
    const RunResult run = run_kcfgup(s.path, {"komu", "/i"});
    EXPECT_EQ(run.output, banner() + "KOMU\\X.KVF   not converted.  Code: 6\n" + "K_A.EXE      not converted.  Code: 6\n" +
                              "KOMU\\K_A.EXE not converted.  Code: 5\n" + closing(false));
    EXPECT_EQ(run.errors,
              "kcfgup: komu/X.KV1: cannot delete the earlier backup: it is the file being converted: X.KVF links to it\n"
              "kcfgup: komu/K_A.EXK: cannot delete the earlier backup: it is the file being converted: K_A.EXE links "
              "to it\n"
              "kcfgup: komu/K_A.EXE: cannot set aside as K_A.EXK: File exists\n"
              "kcfgup: komu: summary: 0 converted, 0 set aside, 0 already at 2.30, 3 with a Code "
              "(Code 5: 1, Code 6: 2); 0 earlier backups replaced\n"
              "kcfgup: komu/X.KVF: Code 6\n"
              // The screen's line names the executable without its folder;
              // the summary names it where it is.
              "kcfgup: komu/K_A.EXE: Code 6\n"
              "kcfgup: komu/K_A.EXE: Code 5\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listing(s.path), before);
}

// What a run cut off between its set-asides and its sweep leaves: the
// original under its backup name, and a temporary that is its conversion,
// part of it, or something else. One run finishes the job, also where its
// search finds nothing else.
TEST(Rerun, FinishesTemporariesLeftBesideTheirBackups)
{
    const Bytes voice = old_voice("2.20", 600, 3);
    const std::string converted = as_string(expected_voice_230(voice));
    const Bytes older = old_voice("2.10", 478, 4);
    struct Case {
        const char* what;
        Bytes backup;
        std::string temporary;
        const char* line; // empty when the sweep says nothing
        int status;
        std::string final_bytes; // empty when the temporary stays
    };
    const Case cases[] = {
        {"a complete conversion", voice, converted, "", 0, converted},
        {"a torn conversion", voice, converted.substr(0, 40), "converted to 2.3 format.", 0, converted},
        {"an empty file", voice, "", "converted to 2.3 format.", 0, converted},
        {"beside a backup that does not convert", older, "someone's file", "not converted.  Code: 5", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        const fs::path dir = s.path / "komu";
        fs::create_directory(dir);
        write_file(dir / "voice.kv1", c.backup);
        write_file(dir / "voice.kv9", c.temporary);
        const RunResult run = run_kcfgup(s.path, {"komu", "/v"});
        const std::string line = *c.line ? std::string("KOMU\\VOICE.KVF ") + c.line + "\n" : "";
        EXPECT_EQ(run.output, banner() + line + closing());
        EXPECT_EQ(run.status, c.status);
        Listing expected = {{"komu", "<dir>"}, {"komu/voice.kv1", as_string(c.backup)}};
        if (c.final_bytes.empty())
            expected["komu/voice.kv9"] = c.temporary;
        else
            expected["komu/voice.kvf"] = c.final_bytes;
        EXPECT_EQ(listing(s.path), expected);
    }
}

// Scratch files and parked backups of runs that died: this host's are
// finished once the run holds the directory, another host's only named.
TEST(Rerun, ClearsWhatDeadRunsOfThisHostLeft)
{
    const std::string host = machine_name();
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    const Bytes voice = old_voice("2.20");
    const Bytes current = expected_voice_230(voice);
    write_file(dir / "A.KVF", voice);
    write_file(dir / (".A.KV9.kcfgup-" + host + "-999999-3"), "half a file");
    write_file(dir / ".B.KV9.kcfgup-another-host-12-0", "another host's");
    write_file(dir / "C.KV1", "C set aside");
    write_file(dir / (".C.KV1.kcfgup-park-" + host), "C's earlier backup");
    write_file(dir / (".D.KE1.kcfgup-park-" + host), "D's only backup");
    write_file(dir / "D.KEF", current);
    const RunResult run = run_kcfgup(s.path, {"komu"});
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" +
                              "KOMU\\D.KEF   not converted.  Code: 7\n" + closing());
    const std::string errors = run.errors;
    for (const std::string& said :
         {"kcfgup: komu/.A.KV9.kcfgup-" + host + "-999999-3: removed a scratch file left by an earlier run that did not finish\n",
          std::string("kcfgup: komu/.B.KV9.kcfgup-another-host-12-0: left a scratch file of a kcfgup run on another "
                      "computer\n"),
          "kcfgup: komu/.C.KV1.kcfgup-park-" + host + ": removed an earlier backup parked by a run that did not finish\n",
          std::string("kcfgup: komu/D.KE1: put back an earlier backup parked by a run that did not finish\n")})
        EXPECT_NE(errors.find(said), std::string::npos) << said << "in\n" << errors;
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/.B.KV9.kcfgup-another-host-12-0", "another host's"},
                                        {"komu/A.KV1", as_string(voice)},
                                        {"komu/A.KVF", as_string(expected_voice_230(voice))},
                                        {"komu/C.KV1", "C set aside"},
                                        {"komu/D.KE1", "D's only backup"},
                                        {"komu/D.KEF", as_string(current)}}));
}

// The same for a parked backup whose run died just after parking it: the
// rerun puts it back and converts the file as a first run would.
TEST(Rerun, AParkedBackupGoesBackBeforeTheFileIsSetAside)
{
    const std::string host = machine_name();
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    const Bytes voice = old_voice("2.21");
    write_file(dir / "X.KVF", voice);
    write_file(dir / "X.KV9", as_string(expected_voice_230(voice)));
    write_file(dir / (".x.kv1.kcfgup-park-" + host), "earlier backup");
    const RunResult run = run_kcfgup(s.path, {"komu"}, with_faults("replace=*"));
    EXPECT_EQ(run.output, banner() + "KOMU\\X.KVF   converted to 2.3 format.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/X.KVF", as_string(expected_voice_230(voice))},
                                        {"komu/x.kv1", as_string(voice)}}));
}

// Only plain files are what a dead run leaves: a directory, a pipe and a
// link under this host's leftover names stay, each with its backup name
// free for a put-back that must not happen.
TEST(Rerun, LeavesWhatIsNoPlainFileUnderALeftoverName)
{
    const std::string host = machine_name();
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    const Bytes voice = old_voice("2.20");
    write_file(dir / "A.KVF", voice);
    write_file(dir / "outside", "not a backup");
    const std::string scratch_dir = ".A.KV9.kcfgup-" + host + "-999999-3";
    const std::string parked_pipe = ".P.KV1.kcfgup-park-" + host;
    const std::string parked_link = ".L.KV1.kcfgup-park-" + host;
    fs::create_directory(dir / scratch_dir);
    ASSERT_EQ(::mkfifo((dir / parked_pipe).c_str(), 0644), 0);
    fs::create_symlink("outside", dir / parked_link);
    const RunResult run = run_kcfgup(s.path, {"komu"});
    EXPECT_EQ(run.output, banner() + "KOMU\\A.KVF   converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/" + scratch_dir, "<dir>"},
                                        {"komu/" + parked_pipe, "<fifo>"},
                                        {"komu/" + parked_link, "-> outside"},
                                        {"komu/A.KV1", as_string(voice)},
                                        {"komu/A.KVF", as_string(expected_voice_230(voice))},
                                        {"komu/outside", "not a backup"}}));
}

// With few descriptors a run goes in batches of files, each written, synced
// and named before the next: the lines and the files are those of one batch.
TEST(Batches, ARunWithFewDescriptorsGivesTheSameLinesAndFiles)
{
    Scratch one;
    Scratch many;
    for (const fs::path& root : {one.path, many.path}) {
        fs::create_directory(root / "komu");
        for (int i = 0; i < 300; ++i)
            write_file(root / "komu" / ("V" + std::to_string(1000 + i) + ".KVF"),
                       old_voice("2.20", 478, static_cast<std::uint8_t>(i)));
    }
    const RunResult whole = run_kcfgup(one.path, {"komu"});
    const Script script(many.path);
    ASSERT_EQ(script.run("ulimit -n 200\n" + script.kcfgup("run", "komu")).status, 0);
    const RunResult batched = script.result("run");
    EXPECT_EQ(batched.output, whole.output);
    EXPECT_EQ(batched.errors, "");
    EXPECT_EQ(batched.status, 0);
    EXPECT_EQ(listing(many.path), listing(one.path));
}

} // namespace
} // namespace kcfgup::test
