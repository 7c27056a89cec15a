// Command lines as users type them, on both hosts: what each prints on
// standard output and standard error, its exit status, and that none of
// these changes a file.
#include "e2e_support.h"
#include "fixtures.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

const std::string options_reason = ": not an option; the options are --dry-run, --restore, --help and --version";
const std::string switches_reason = ": not an option; the switches /E, /V and /I (or -e, -v, -i) follow a name";
const std::string backslashes_eaten =
    "; the shell removes backslashes that are not quoted: quote the path, as in 'c:\\komu\\old', or write / for \\";

std::string dry_run_of_komu(std::string_view shown)
{
    return std::string(shown) + "A.KVF: revision 2.20: would be converted; the original would become " +
           std::string(shown) + "A.KV1\n\n1 file would be converted, 0 set aside, 0 left alone, 0 would fail with a "
                                "Code.\n";
}

// A drive that names the current directory on this host: any letter on
// POSIX, the scratch directory's own under Windows.
std::string current_drive(const fs::path& scratch)
{
    const char letter = utf8(scratch).front();
    return windows_host ? std::string(1, static_cast<char>(letter | 0x20)) : "c";
}

std::string upper(const std::string& drive) { return std::string(1, static_cast<char>(drive[0] & ~0x20)); }

struct Row {
    std::vector<std::string> args;
    std::string output;
    std::string errors;
    int status;
};

std::vector<Row> rows(const std::string& drive, const std::string& help)
{
    const std::string not_found = banner() + usage_ending("File not found.");
    const std::string expanded =
        windows_host ? ""
                     : "; the shell expanded a wildcard into 2 names (shell\\PANEL22A.KEF, shell\\PANEL22B.KEF): "
                       "quoted, a wildcard reaches kcfgup, which matches it itself and in any letter case; look "
                       "first with kcfgup --dry-run";
    const std::string eaten = windows_host ? "" : backslashes_eaten;
    return {
        // A first word like an option keeps the DOS screen, and its reason
        // says what it was probably meant as.
        {{"--bogus"}, not_found, "--bogus" + options_reason, 2},
        {{"--dry"}, not_found, "--dry" + options_reason, 2},
        {{"--Help"}, not_found, "--Help" + options_reason, 2},
        {{"-x"}, not_found, "-x" + switches_reason, 2},
        {{"--restore", "--restore"},
         usage_ending("File not found."),
         "--restore: given twice; each option is taken once",
         2},
        // After "--" it is a name like any other.
        {{"--", "-x"}, not_found, ".: no file matches -X.K?F, and no directory -x exists", 2},
        // The long options wherever they stand.
        {{"komu", "--dry-run"}, dry_run_of_komu("KOMU\\"), "", 0},
        {{"komu", "--restore", "--dry-run"}, "No backup found: nothing to restore.\n", "", 0},
        {{"komu", "--help"}, help, "", 0},
        {{"--dry-run", "-h"}, help, "", 0},
        {{"/?"}, help, "", 0},
        {{"-h"}, help, "", 0},
        {{"komu", "/e", "--version"}, std::string("kcfgup ") + KCFGUP_VERSION + "\n", "", 0},
        // A wildcard the shell expanded: no pattern wider than the user's
        // is offered.
        {{"shell\\PANEL22A.KEF", "shell\\PANEL22B.KEF"}, banner() + usage_ending("Invalid input switch."),
         "shell\\PANEL22B.KEF: not a switch; the switches are /E, /V and /I" + expanded, 2},
        // c:\komu\old and c:\komu typed unquoted in a POSIX shell.
        {{drive + ":komuold"}, not_found,
         (windows_host ? upper(drive) + ":" : ".") + ": no file matches KOMUOLD.K?F, and no directory " + drive +
             ":komuold exists" + eaten,
         2},
        {{drive + ":komu.txt"}, banner() + usage_ending("Extension of input is invalid."),
         drive + ":komu.txt: the extension must be .KEF, .KVF or .*" + eaten, 2},
        {{"--dry-run", drive + ":komu"}, dry_run_of_komu(upper(drive) + ":KOMU\\"),
         windows_host ? "" : drive + ":komu: the folder taken is komu" + eaten, 0},
    };
}

TEST(CommandLine, SaysWhatItDidNotUnderstandAndChangesNothing)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "A.KVF", old_voice("2.20"));
    fs::create_directory(s.path / "shell");
    write_file(s.path / "shell" / "PANEL22A.KEF", old_kef("2.20"));
    write_file(s.path / "shell" / "PANEL22B.KEF", old_kef("2.20"));
    const Listing before = listing(s.path);
    const std::string help = run_kcfgup(s.path, {"--help"}).output;
    ASSERT_TRUE(help.starts_with(banner() + usage_ending("").substr(2) + "\n")) << help;
    for (const Row& row : rows(current_drive(s.path), help)) {
        std::string trace;
        for (const std::string& arg : row.args)
            trace.append("[").append(arg).append("]");
        SCOPED_TRACE(trace);
        const RunResult run = run_kcfgup(s.path, row.args);
        EXPECT_EQ(run.output, row.output);
        EXPECT_EQ(run.errors, row.errors.empty() ? "" : "kcfgup: " + row.errors + "\n");
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(listing(s.path), before);
    }
}

// c:\komu typed unquoted in a POSIX shell converts ./komu, and says so once.
TEST(CommandLine, ADriveWithoutASeparatorSaysWhichFolderItTook)
{
    Scratch s;
    fs::create_directory(s.path / "komu");
    write_file(s.path / "komu" / "A.KVF", old_voice("2.20"));
    const std::string drive = current_drive(s.path);
    const RunResult run = run_kcfgup(s.path, {drive + ":komu"});
    const std::string shown = upper(drive) + ":KOMU\\A.KVF";
    EXPECT_EQ(run.output, banner() + shown + " converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.errors,
              windows_host ? "" : "kcfgup: " + drive + ":komu: the folder taken is komu" + backslashes_eaten + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(s.path / "komu" / "A.KVF"), expected_voice_230(old_voice("2.20")));
    EXPECT_EQ(read_file(s.path / "komu" / "A.KV1"), old_voice("2.20"));
}

} // namespace
} // namespace kcfgup::test
