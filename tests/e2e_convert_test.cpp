// The per-file procedure end to end: every outcome with the names it leaves
// on disk, on real files and through the test seam where only a fault can
// show it.
#include "build_kind.h"
#include "per_file_rows.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace kcfgup::test {
namespace {

// The roads a file system or kernel may force, through the seam: no nameless
// files (a hidden scratch name instead), nameless files named only through
// /proc, no RENAME_NOREPLACE (link, then unlink).
class PerFileWriting : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Roads, PerFileWriting, testing::Values("", "tmpfile=*", "empty_path=*", "noreplace=*"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string_view road = info.param;
                             return road.empty()              ? "Default"
                                    : road == "tmpfile=*"     ? "ScratchName"
                                    : road == "empty_path=*"  ? "ThroughProc"
                                                              : "LinkThenUnlink";
                         });

RunOptions options_for(const char* faults)
{
    RunOptions options;
    std::string all = faults;
    const std::string road = PerFileWriting::GetParam();
    if (!road.empty())
        all += all.empty() ? road : "," + road;
    if (!all.empty()) {
        options.seam = true;
        options.environment = {{"KCFGUP_FAULTS", all}};
    }
    return options;
}

TEST_P(PerFileWriting, EveryOutcomeLeavesItsNamesOnDisk)
{
    for (const Row& row : rows)
        expect_row_outcome(row, options_for(row.faults));
}

// A link is nothing a run of ours leaves: it stays, and is not written
// through.
TEST_P(PerFileWriting, LinkPlantedAtTheTemporaryNameIsKeptNotWrittenThrough)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "outside", "not yours");
    fs::create_symlink(s.path / "outside", s.path / "komu" / "x.kv9");
    const Bytes old = old_voice("2.20");
    write_file(s.path / "komu" / "x.kvf", old);
    const RunResult run = run_kcfgup(s.path, {"komu"}, options_for(""));
    EXPECT_EQ(run.output, banner() + "KOMU\\X.KVF   not converted.  Code: 3\n" +
                              "KOMU\\X.KVF   not converted.  Code: 5\n" + closing());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "kcfgup: komu/x.kv9: left as it is: a symbolic link, which kcfgup never makes; move it "
                          "away and run kcfgup again\n"
                          "kcfgup: komu/x.kv9: cannot give the final name x.kvf: File exists\n"
                          "kcfgup: komu: summary: 0 converted, 0 set aside, 0 already at 2.30, 2 with a Code "
                          "(Code 3: 1, Code 5: 1); 0 earlier backups replaced\n"
                          "kcfgup: komu/x.kvf: Code 3\n"
                          "kcfgup: komu/x.kvf: Code 5\n");
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/x.kv9", "-> " + (s.path / "outside").string()},
                                        {"komu/x.kvf", as_string(old)},
                                        {"outside", "not yours"}}));
}

// Only the file's own conversion under its temporary name is replaced, on
// every road a new file takes to that name.
TEST_P(PerFileWriting, WhatStandsUnderTheTemporaryNameStaysUnlessItIsTheConversion)
{
    std::string not_here;
    for (const TemporaryRow& row : temporary_rows)
        if (!expect_temporary_outcome(row, options_for("")))
            not_here += std::string(not_here.empty() ? "" : ", ") + row.what;
    if (!not_here.empty())
        GTEST_SKIP() << "this file system cannot hold these under the temporary name, so their rows did not run: "
                     << not_here;
}

// A converted file takes over the original's permission bits, owner and
// group, whatever the umask, on every road a new file can take.
TEST_P(PerFileWriting, ConvertedFileKeepsModeAndOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another owner";
    }
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) {
        GTEST_SKIP() << "no user nobody or group nogroup here";
    }
    struct Case {
        mode_t mode;
        bool give_away;
        mode_t umask = 0;
    };
    // Bits the umask would cut are set after the file is made.
    for (const Case c : {Case{0640, true}, Case{0600, true}, Case{0444, false}, Case{02755, true}, Case{0666, false, 022},
                         Case{0640, false, 027}}) {
        SCOPED_TRACE(c.mode);
        Scratch s;
        const Bytes old = old_kef("2.21");
        const fs::path original = s.path / "x.kef";
        write_file(original, old);
        if (c.give_away) {
            ASSERT_EQ(::chown(original.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
        }
        ASSERT_EQ(::chmod(original.c_str(), c.mode), 0); // after chown, which drops set-group-ID
        const mode_t saved_mask = ::umask(c.umask);
        const RunResult run = run_kcfgup(s.path, {}, options_for(""));
        ::umask(saved_mask);
        EXPECT_EQ(run.output, banner() + "X.KEF        converted to 2.3 format.\n" + closing());
        struct stat converted {};
        ASSERT_EQ(::stat(original.c_str(), &converted), 0);
        EXPECT_EQ(converted.st_mode & 07777, c.mode);
        EXPECT_EQ(converted.st_uid, c.give_away ? nobody->pw_uid : 0u);
        EXPECT_EQ(converted.st_gid, c.give_away ? nogroup->gr_gid : ::getegid());
        EXPECT_EQ(read_file(original), expected_kef_230(old));
    }
}

// What the original's ACL and user attributes said holds for the converted
// file too: no entry lost, no bit gained for the owning group.
TEST_P(PerFileWriting, ConvertedFileKeepsItsAclAndUserAttributes)
{
    SKIP_WITHOUT_LINUX_CALLS("access list carried beyond the mode bits");
    if (!have_tool("setfacl") || !have_tool("getfacl"))
        GTEST_SKIP() << "no setfacl or getfacl here (tools/install-deps check installs acl)";
    if (::getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user nobody here";
    Scratch s;
    const fs::path original = s.path / "x.kvf";
    const Bytes old = old_voice("2.20");
    write_file(original, old);
    ASSERT_EQ(::chmod(original.c_str(), 0600), 0);
    if (shell("setfacl -m u:nobody:rw " + quoted(original)).status != 0)
        GTEST_SKIP() << "this file system takes no ACLs";
    const std::string value = "voice of the left speaker";
    if (::setxattr(original.c_str(), "user.komu.role", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "this file system takes no user attributes";
    const auto acl_of = [](const fs::path& path) {
        const Shell got = shell("getfacl --omit-header " + quoted(path));
        return got.status == 0 ? got.output : "getfacl failed: " + got.output;
    };
    const std::string before = acl_of(original);
    ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;

    const RunResult run = run_kcfgup(s.path, {"x.kvf"}, options_for(""));
    EXPECT_EQ(run.output, banner() + "X.KVF        converted to 2.3 format.\n" + closing());
    EXPECT_EQ(read_file(original), expected_voice_230(old));
    EXPECT_EQ(acl_of(original), before);
    std::string got(64, '\0');
    const ssize_t size = ::getxattr(original.c_str(), "user.komu.role", got.data(), got.size());
    ASSERT_GE(size, 0) << "the user attribute was dropped";
    got.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(got, value);
}

// A write by anyone but root clears set-group-ID: converted by its owner, a
// file keeps it all the same.
TEST_P(PerFileWriting, SetGroupIdSurvivesAConversionByTheOwner)
{
    if (const std::string why = why_not_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    Scratch s;
    const fs::path dir = s.path / "komu";
    fs::create_directory(dir);
    ::chmod(s.path.c_str(), 0755);
    ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    const fs::path original = dir / "x.kef";
    const Bytes old = old_kef("2.20");
    write_file(original, old);
    ASSERT_EQ(::chown(original.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    ASSERT_EQ(::chmod(original.c_str(), 02755), 0);
    const RunOptions options = options_for("");
    std::string environment;
    for (const auto& [name, value] : options.environment)
        environment += name + "='" + value + "' ";
    const Script script(s.path);
    ASSERT_EQ(script.run(script.kcfgup("run", "komu", environment + as_nobody, options.seam)).status, 0);
    const RunResult run = script.result("run");
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    struct stat converted {};
    ASSERT_EQ(::stat(original.c_str(), &converted), 0);
    EXPECT_EQ(converted.st_mode & 07777, 02755u);
    EXPECT_EQ(read_file(original), expected_kef_230(old));
}

TEST(PerFile, ConvertedFilesAreAlreadyCurrentTheSecondTime)
{
    Scratch s;
    const Bytes v = old_voice("2.21", 500, 3);
    const Bytes k = old_kef("1.00", 800, 4);
    write_file(s.path / "lower.kvf", v);
    write_file(s.path / "Mixed.Kef", k);
    const RunResult first = run_kcfgup(s.path, {});
    EXPECT_EQ(first.output, banner() + "LOWER.KVF    converted to 2.3 format.\n" +
                                "MIXED.KEF    converted to 2.3 format.\n" + closing());
    const Listing after_first = listing(s.path);
    EXPECT_EQ(after_first, (Listing{{"Mixed.Ke1", as_string(k)},
                                    {"Mixed.Kef", as_string(expected_kef_230(k))},
                                    {"lower.kv1", as_string(v)},
                                    {"lower.kvf", as_string(expected_voice_230(v))}}));
    const RunResult second = run_kcfgup(s.path, {});
    EXPECT_EQ(second.output, banner() + "LOWER.KVF    not converted: Already 2.3 format file.\n" +
                                 "MIXED.KEF    not converted: Already 2.3 format file.\n" + closing());
    EXPECT_EQ(listing(s.path), after_first);
}

} // namespace
} // namespace kcfgup::test
