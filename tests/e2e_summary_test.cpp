// What a run says on standard error beside its screen: the summary of a run
// in which something went wrong, a file set aside whose revision kcfgup does
// not know, and an earlier backup that is gone.
#include "shell_posix.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

std::string too_short_reason(const std::string& path)
{
    return "kcfgup: " + path + ": not converted: a voice file has at least 478 bytes, this one has 100\n";
}

// Many files with a code: the first ten are named, the rest counted, after
// every line of the run and before its closing lines.
TEST(Summary, NamesTheFirstTenFilesWithACodeAndCountsTheRest)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directories(dir);
    write_file(dir / "A1.KVF", old_voice("2.20"));
    write_file(dir / "A2.KVF", old_voice("1.00"));
    write_file(dir / "NEW.KVF", old_voice("2.30"));
    write_file(dir / "OLD.KVF", old_voice("2.10"));
    std::string screen = "KOMU\\A1.KVF  converted to 2.3 format.\n"
                         "KOMU\\A2.KVF  converted to 2.3 format.\n"
                         "KOMU\\NEW.KVF not converted: Already 2.3 format file.\n"
                         "KOMU\\OLD.KVF renamed: Prior to 2.2 format file.\n";
    std::string reasons;
    std::string named;
    for (int i = 1; i <= 12; ++i) {
        const std::string name = std::string(i < 10 ? "S0" : "S") + std::to_string(i) + ".KVF";
        write_file(dir / name, old_voice("2.20", 100));
        screen += "KOMU\\" + name + " not converted.  Code: 8\n";
        reasons += too_short_reason("komu/" + name);
        if (i <= 10)
            named += "kcfgup: komu/" + name + ": Code 8\n";
    }
    const RunResult run = run_kcfgup(s.path, {"komu"});
    EXPECT_EQ(run.output, banner() + screen + closing());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, reasons +
                              "kcfgup: komu: summary: 2 converted, 1 set aside, 1 already at 2.30, 12 with a Code "
                              "(Code 8: 12); 0 earlier backups replaced\n" +
                              named + "kcfgup: and 2 more with a Code\n");

    // Nothing went wrong in the second run: no summary.
    for (int i = 1; i <= 12; ++i)
        fs::remove(dir / (std::string(i < 10 ? "S0" : "S") + std::to_string(i) + ".KVF"));
    fs::remove(dir / "OLD.KV1");
    write_file(dir / "B.KVF", old_voice("2.21"));
    const RunResult quiet = run_kcfgup(s.path, {"komu"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.errors, "");
}

// A revision that is not d.dd below 2.20 sets the file aside as any older
// one, and the user is told where it went and how to put it back; the
// command told, typed into a shell, does that.
TEST(Summary, AnUnknownRevisionIsToldWithTheCommandThatPutsItBack)
{
    struct Case {
        std::string revision;
        std::string shown; // empty where it is an older revision, which gets no line
    };
    const Case cases[] = {
        {"2.40", "2.40"},           {"3.00", "3.00"},         {"    ", "    "},
        {"\x01\xfe" "A.", "\\x01\\xFEA."}, {"1.50", ""},   {"0.99", ""},
        {"2.1x", "2.1x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.empty() ? c.revision : c.shown);
        Scratch s;
        const fs::path dir = s.path / "my fut's";
        fs::create_directories(dir);
        const Bytes original = old_voice(c.revision, 600);
        write_file(dir / "Future.kvf", original);
        const RunResult run = run_kcfgup(s.path, {"my fut's"});
        EXPECT_EQ(run.output, banner() + "MY FUT'S\\FUTURE.KVF renamed: Prior to 2.2 format file.\n" + closing());
        EXPECT_EQ(run.status, 0);
        const std::string told =
            c.shown.empty() ? ""
                            : "kcfgup: my fut's/Future.kvf: revision \"" + c.shown +
                                  "\" is not one kcfgup knows; set aside as Future.kv1, where KOMU no longer finds "
                                  "it; kcfgup --restore 'my fut'\\''s/Future.kvf' puts it back\n";
        EXPECT_EQ(run.errors, told +
                                  "kcfgup: my fut's: summary: 0 converted, 1 set aside, 0 already at 2.30, 0 with a "
                                  "Code; 0 earlier backups replaced\n");
        EXPECT_EQ(listing(dir), (Listing{{"Future.kv1", as_string(original)}}));
        if (told.empty())
            continue;
        const std::string command = told.substr(told.find("; kcfgup --restore ") + 2);
        const Shell restore = shell("cd " + quoted(s.path) + " && " + KCFGUP_BIN +
                                    command.substr(std::string("kcfgup").size(),
                                                   command.size() - std::string("kcfgup").size() -
                                                       std::string(" puts it back\n").size()));
        EXPECT_EQ(restore.status, 0) << restore.output;
        EXPECT_EQ(listing(dir), (Listing{{"Future.kvf", as_string(original)}})) << restore.output;
    }
}

// An earlier backup that the run replaces is gone for good: the run says so,
// for a configuration file and for an old executable alike.
TEST(Summary, AReplacedEarlierBackupIsTold)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directories(dir);
    write_file(dir / "voice220.kvf", old_voice("2.20"));
    write_file(dir / "voice220.kv1", "the user's own backup");
    write_file(dir / "K_MAIN.EXE", "new program");
    write_file(dir / "K_MAIN.EXK", "older program");
    const RunResult run = run_kcfgup(s.path, {"komu", "/i"});
    EXPECT_EQ(run.output, banner() + "KOMU\\VOICE220.KVF converted to 2.3 format.\n" + closing(true));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors,
              backup_replaced_line("komu/voice220.kv1", "voice220.kvf") +
                  backup_replaced_line("komu/K_MAIN.EXK", "K_MAIN.EXE") +
                  "kcfgup: komu: summary: 1 converted, 0 set aside, 0 already at 2.30, 0 with a Code; 2 earlier "
                  "backups replaced\n");
}

} // namespace
} // namespace kcfgup::test
