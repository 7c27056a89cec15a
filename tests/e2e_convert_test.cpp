// The per-file procedure end to end: every outcome with the names it leaves
// on disk, on real files and through the test seam where only a fault can
// show it.
#include "e2e_support.h"
#include "per_file_rows.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace kcfgup::test {
namespace {

using Listing = std::map<std::string, std::string>;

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
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        const Bytes old = old_voice(row.revision, row.length);
        const std::string earlier = "earlier backup";
        write_file(s.path / "X.KVF", old);
        if (row.earlier_backup)
            write_file(s.path / "X.KV1", earlier);

        const RunResult run = run_kcfgup(s.path, {"x.kvf"}, options_for(row.faults));
        EXPECT_EQ(run.output, banner() + "X.KVF        " + row.line + "\n" + closing());
        EXPECT_EQ(run.status, std::string_view(row.line).find("Code") == std::string_view::npos ? 0 : 1);
        // The reason names the file as the disk spells it.
        EXPECT_EQ(as_listed(run.errors), as_listed(*row.reason ? "kcfgup: " + std::string(row.reason) + "\n" : ""));

        Listing expected;
        if (row.found == Found::original)
            expected["X.KVF"] = as_string(old);
        if (row.found == Found::converted)
            expected["X.KVF"] = as_string(expected_voice_230(old));
        if (row.backup == Backup::old_file)
            expected["X.KV1"] = as_string(old);
        if (row.backup == Backup::as_before && row.earlier_backup)
            expected["X.KV1"] = earlier;
        EXPECT_EQ(listing(s.path), as_listed(expected)); // no temporary or scratch file left
    }
}

TEST_P(PerFileWriting, LinkPlantedAtTheTemporaryNameIsReplacedNotWrittenThrough)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "outside", "not yours");
    fs::create_symlink(s.path / "outside", s.path / "komu" / "x.kv9");
    const Bytes old = old_voice("2.20");
    write_file(s.path / "komu" / "x.kvf", old);
    const RunResult run = run_kcfgup(s.path, {"komu"}, options_for(""));
    EXPECT_EQ(run.output, banner() + "KOMU\\X.KVF   converted to 2.3 format.\n" + closing());
    EXPECT_EQ(listing(s.path), (Listing{{"komu", "<dir>"},
                                        {"komu/x.kv1", as_string(old)},
                                        {"komu/x.kvf", as_string(expected_voice_230(old))},
                                        {"outside", "not yours"}}));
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
    if (std::system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") != 0)
        GTEST_SKIP() << "no setfacl or getfacl here (tools/install-deps check installs acl)";
    if (::getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user nobody here";
    Scratch s;
    const fs::path original = s.path / "x.kvf";
    const Bytes old = old_voice("2.20");
    write_file(original, old);
    ASSERT_EQ(::chmod(original.c_str(), 0600), 0);
    const std::string quoted = "'" + original.string() + "'";
    if (std::system(("setfacl -m u:nobody:rw " + quoted + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system takes no ACLs";
    const std::string value = "voice of the left speaker";
    if (::setxattr(original.c_str(), "user.komu.role", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "this file system takes no user attributes";
    const auto acl_of = [&](const fs::path& path) {
        const std::string out = (s.path / "acl").string();
        const int status = std::system(("getfacl --omit-header '" + path.string() + "' >'" + out + "' 2>&1").c_str());
        return status == 0 ? text_of(out) : "getfacl failed: " + text_of(out);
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
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another owner need root to make";
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "no user nobody, group nogroup or setpriv here";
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
    std::string environment;
    for (const auto& [name, value] : options_for("").environment)
        environment += name + "='" + value + "' ";
    const std::string binary = options_for("").seam ? KCFGUP_SEAM_BIN : KCFGUP_BIN;
    const std::string command = "cd '" + s.path.string() + "' && " + environment +
                                "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + binary +
                                "' komu </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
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
