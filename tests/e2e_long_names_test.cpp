// Names near the limit of their file system: the hidden names kcfgup
// gives the files it moves out of the way keep within it, and each still
// names the one file it was moved from.
#include "e2e_support.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

// A listing's names and the reasons' paths, in the host's own separator.
const std::string in_komu = windows_host ? "komu\\" : "komu/";

std::string upper_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A name of 254 bytes: the hidden name its earlier backup is parked under,
// and the one a restore moves the conversion to, would pass the limit of
// 255 bytes whole, and are cut to fit.
TEST(LongNames, ParkedNamesKeepWithinTheLimit)
{
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    const std::string stem = repeated("\xc3\xa9", 125); // é
    const Bytes voice = old_voice("2.20");
    write_file(dir / from_utf8(stem + ".kvf"), voice);
    write_file(dir / from_utf8(stem + ".kv1"), "earlier backup");
    const RunOptions parking = with_faults("replace=*");
    const RunResult run = run_kcfgup(s.path, {"komu"}, parking);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, banner() + "KOMU\\" + stem + ".KVF converted to 2.3 format.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {in_komu + stem + ".kv1", as_string(voice)},
                                        {in_komu + stem + ".kvf", as_string(expected_voice_230(voice))}}));

    const std::string restored = "KOMU\\" + stem + ".KVF: restored from KOMU\\" + stem + ".KV1\n";
    const RunResult plan = run_kcfgup(s.path, {"--restore", "--dry-run", "komu"}, parking);
    EXPECT_EQ(plan.output, "KOMU\\" + stem + ".KVF: would be restored from KOMU\\" + stem +
                               ".KV1\n\n1 file would be restored, 0 left alone.\n");
    const RunResult restore = run_kcfgup(s.path, {"--restore", "komu"}, parking);
    EXPECT_EQ(restore.output, restored + "\n1 file restored, 0 left alone.\n") << restore.errors;
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"}, {in_komu + stem + ".kvf", as_string(voice)}}));
}

// Two long names that share their first 240 bytes, each parked under a cut
// of its name: a run killed at any call leaves each parked earlier backup
// for the next run, which puts it back under its own name, never the
// other's, or removes it where its set-aside was complete, and ends as a
// run that nothing cut.
TEST(LongNames, AKilledRunsParkedBackupGoesBackUnderItsOwnName)
{
    const std::string shared = repeated("\xc3\xa9", 120);
    const std::string names[] = {shared + "a", shared + "b"};
    const auto make = [&](const fs::path& dir) {
        fs::create_directories(dir);
        for (int i = 0; i < 2; ++i) {
            write_file(dir / from_utf8(names[i] + ".kvf"), old_voice("2.20", 478, static_cast<std::uint8_t>(i)));
            write_file(dir / from_utf8(names[i] + ".kv1"), "earlier backup " + std::to_string(i));
        }
    };
    Scratch s;
    const RunOptions parking = unsynced({{"KCFGUP_FAULTS", "replace=*"}});
    make(s.path / "counted" / "komu");
    const unsigned long total = calls_of_a_run(s.path / "counted", {"komu"}, parking);
    Listing expected;
    expected["komu"] = "<dir>";
    for (int i = 0; i < 2; ++i) {
        const Bytes voice = old_voice("2.20", 478, static_cast<std::uint8_t>(i));
        expected[in_komu + names[i] + ".kv1"] = as_string(voice);
        expected[in_komu + names[i] + ".kvf"] = as_string(expected_voice_230(voice));
    }
    EXPECT_EQ(listing(s.path / "counted"), expected);
    int put_back = 0;
    for (unsigned long at = 1; at <= total; at += point_step()) {
        SCOPED_TRACE("killed before call " + std::to_string(at) + " of " + std::to_string(total));
        const fs::path root = s.path / ("kill-" + std::to_string(at));
        make(root / "komu");
        RunOptions killer = parking;
        killer.environment.emplace_back("KCFGUP_KILL_AT", std::to_string(at));
        run_kcfgup(root, {"komu"}, killer);
        std::vector<std::string> said;
        for (const auto& [name, bytes] : listing(root)) {
            if (name.find(".kcfgup-park") == std::string::npos)
                continue;
            const std::string& own = names[bytes == "earlier backup 0" ? 0 : 1];
            EXPECT_TRUE(bytes == "earlier backup 0" || bytes == "earlier backup 1") << name;
            if (fs::exists(root / "komu" / from_utf8(own + ".kv1"))) {
                said.push_back("kcfgup: " + name + ": removed an earlier backup parked by a run that did not finish\n");
            } else {
                said.push_back("kcfgup: " + in_komu + own + ".kv1: put back an earlier backup parked by a run that did not "
                               "finish\n");
                ++put_back;
                // The plan finds the parked file by its cut name too.
                const std::string shown = "KOMU\\" + upper_ascii(own) + ".KV1";
                const RunResult plan = run_kcfgup(root, {"--dry-run", "komu"});
                EXPECT_NE(plan.output.find("would become " + shown + " (replacing the earlier " + shown),
                          std::string::npos)
                    << plan.output;
            }
        }
        const RunResult rerun = run_kcfgup(root, {"komu"}, parking);
        EXPECT_EQ(rerun.status, 0) << rerun.errors;
        for (const std::string& line : said)
            EXPECT_NE(rerun.errors.find(line), std::string::npos) << line << "in\n" << rerun.errors;
        EXPECT_EQ(listing(root), expected);
        fs::remove_all(root);
    }
    EXPECT_GE(put_back, 2);
}

} // namespace
} // namespace kcfgup::test
