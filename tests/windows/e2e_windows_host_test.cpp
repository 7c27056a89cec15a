// The Windows build against what only Windows has: folders deeper than 260
// characters, its own reading of a quoted command line, the manifest in the
// program, the access entries of a file, and CR LF line ends in output sent
// to a file or a pipe.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

namespace kcfgup::test {
namespace {

using Listing = std::map<std::string, std::string>;

// The test programs carry no manifest: their own calls reach a deep
// folder through the \\?\ form.
fs::path long_form(const fs::path& path) { return fs::path(L"\\\\?\\" + path.wstring()); }

// A folder whose full path is past 300 characters, in components the
// program can name relative to the scratch folder.
std::string make_deep_folder(const Scratch& s)
{
    std::string relative;
    fs::path deep = s.path;
    for (int level = 0; level < 6; ++level) {
        const std::string component = "level" + std::to_string(level) + "-" + std::string(50, 'd');
        relative += (relative.empty() ? "" : "\\") + component;
        deep /= component;
        ::CreateDirectoryW(long_form(deep).c_str(), nullptr);
    }
    return relative;
}

TEST(WindowsHost, FolderDeeperThan260CharactersConverts)
{
    Scratch s;
    const std::string relative = make_deep_folder(s);
    const fs::path deep = long_form(s.path / relative);
    ASSERT_GT(deep.wstring().size(), 300u);
    const Bytes old = old_voice("2.20");
    write_file(deep / "x.kvf", old);
    write_file(deep / "x.kv1", "earlier backup");
    const RunResult run = run_kcfgup(s.path, {relative});
    std::string shown = relative + "\\X.KVF";
    for (char& c : shown)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string screen = shown + " converted to 2.3 format.\n";
    EXPECT_EQ(run.output, banner() + screen + closing());
    OutcomeCounts counts = counts_of_lines(screen);
    counts.backups_replaced = 1;
    EXPECT_EQ(run.errors, backup_replaced_line(relative + "\\x.kv1", "x.kvf") + summary_of(relative, counts));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(listing_of_long_path(deep),
              (Listing{{"x.kv1", as_string(old)}, {"x.kvf", as_string(expected_voice_230(old))}}));
}

// What the manifest says, read from the program as Windows reads it.
TEST(WindowsHost, ProgramCarriesItsManifest)
{
    const HMODULE program = ::LoadLibraryExW(fs::path(KCFGUP_BIN).make_preferred().c_str(), nullptr,
                                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << ::GetLastError();
    const HRSRC found = ::FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no manifest, resource 1 of type RT_MANIFEST";
    const HGLOBAL loaded = ::LoadResource(program, found);
    const std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(program, found));
    ::FreeLibrary(program);
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
}

// Windows' own rules read "with space\" /e as one argument that holds a
// quote. No Windows name holds one: the run stops before any search, with
// the message the command line would get where no such file exists, and
// says how to type the folder.
TEST(WindowsHost, QuotedFolderEndingInBackslashIsRefusedWithWhatToType)
{
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(L"kcfgup \"K:\\with space\\\" /e", &count);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::wstring(words[1]), L"K:\\with space\" /e");
    ::LocalFree(words);

    struct Case {
        std::vector<std::string> args;
        const char* message;
        const char* told;
    };
    const Case cases[] = {
        {{"with space\" /e"}, "File not found.",
         "with space\" /e: a quoted name that ends in \\\" keeps the quote and what follows it; "
         "type \"with space\" /e or \"with space\\\\\" /e"},
        {{"with space\" a.txt"}, "Extension of input is invalid.",
         "with space\" a.txt: a quoted name that ends in \\\" keeps the quote and what follows it; "
         "type \"with space\" a.txt or \"with space\\\\\" a.txt"},
        {{"with space\"", "x"}, "Invalid input switch.",
         "with space\": a quoted name that ends in \\\" keeps the quote and what follows it; "
         "type \"with space\" or \"with space\\\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Scratch s;
        fs::create_directory(s.path / "with space");
        write_file(s.path / "with space" / "a.kef", old_kef("2.20"));
        const Listing before = listing(s.path);
        const RunResult run = run_kcfgup(s.path, c.args);
        EXPECT_EQ(run.output, banner() + usage_ending(c.message));
        EXPECT_EQ(run.errors, "kcfgup: " + std::string(c.told) + "\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(listing(s.path), before);
        // The long options plan the same command line, without the banner.
        for (const char* option : {"--dry-run", "--restore"}) {
            std::vector<std::string> with_option = {option};
            with_option.insert(with_option.end(), c.args.begin(), c.args.end());
            const RunResult planned = run_kcfgup(s.path, with_option);
            EXPECT_EQ(planned.output, usage_ending(c.message)) << option;
            EXPECT_EQ(planned.errors, run.errors) << option;
            EXPECT_EQ(planned.status, 2) << option;
        }
        EXPECT_EQ(listing(s.path), before);
    }
}

// --help speaks of this system's quoting and its manual, not of a shell's
// single quotes and man.
TEST(WindowsHost, HelpTellsTheWindowsWays)
{
    Scratch s;
    const RunResult help = run_kcfgup(s.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    const std::string ending = "\nQuote a name that holds a space, and end it without a backslash: "
                               "kcfgup \"C:\\KOMU files\\*.kef\".\n"
                               "The switches may also be written -e, -v and -i; /i also sets old K_*.EXE aside.\n"
                               "kcfgup --dry-run ... shows what a run would do, and changes nothing;\n"
                               "kcfgup --restore ... puts the originals back (--restore --dry-run shows how).\n"
                               "kcfgup --version prints the version; kcfgup.txt beside kcfgup.exe tells the rest.\n";
    EXPECT_TRUE(help.output.ends_with(ending)) << help.output;
}

// What a run wrote, byte for byte, its standard output and error each a
// file or each a pipe.
struct Written {
    std::string output;
    std::string errors;
};

std::string drained(HANDLE pipe)
{
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    return text;
}

HANDLE inheritable_file(const fs::path& path, bool write)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A pipe whose write end the run inherits and whose read end stays here.
void make_pipe(HANDLE& read, HANDLE& write)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&read, &write, &inherit, 0))
        throw std::runtime_error("cannot make a pipe");
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
}

// The words go on the command line as they stand: none holds a space.
Written run_written(const fs::path& cwd, const std::vector<std::wstring>& args, bool pipes)
{
    const fs::path binary = fs::path(KCFGUP_BIN).make_preferred();
    std::wstring line = L"\"" + binary.wstring() + L"\"";
    for (const std::wstring& arg : args)
        line.append(L" ").append(arg);
    const Scratch side;
    HANDLE output_read = nullptr;
    HANDLE errors_read = nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable_file(L"NUL", false);
    if (pipes) {
        make_pipe(output_read, startup.hStdOutput);
        make_pipe(errors_read, startup.hStdError);
    } else {
        startup.hStdOutput = inheritable_file(side.path / "stdout", true);
        startup.hStdError = inheritable_file(side.path / "stderr", true);
    }
    PROCESS_INFORMATION process{};
    // As for every run here: a start under a busy wine server goes through
    // a moment later.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0)
            ::Sleep(200);
        started = ::CreateProcessW(binary.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(),
                                   &startup, &process);
    }
    ::CloseHandle(startup.hStdInput);
    ::CloseHandle(startup.hStdOutput);
    ::CloseHandle(startup.hStdError);
    Written written;
    if (pipes) {
        std::thread errors([&] { written.errors = started ? drained(errors_read) : ""; });
        written.output = started ? drained(output_read) : "";
        errors.join();
        ::CloseHandle(output_read);
        ::CloseHandle(errors_read);
    }
    if (!started)
        throw std::runtime_error("cannot start " + binary.string());
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    if (!pipes) {
        written.output = text_of(side.path / "stdout");
        written.errors = text_of(side.path / "stderr");
    }
    return written;
}

// Every line ends in CR LF: no LF without its CR, no CR without its LF.
void expect_crlf_lines(const std::string& text)
{
    EXPECT_TRUE(text.ends_with("\r\n")) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool bare_lf = text[at] == '\n' && (at == 0 || text[at - 1] != '\r');
        const bool lone_cr = text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n');
        if (bare_lf || lone_cr) {
            ADD_FAILURE() << (bare_lf ? "a bare LF" : "a CR without its LF") << " at byte " << at << " of:\n"
                          << text;
            return;
        }
    }
}

// DOS wrote CR LF to a file or a pipe, and so does the program, on standard
// output and standard error alike: help, version, a dry run, a run whose
// failed file gets its reason and summary on standard error, a restore. A
// file and a pipe get the same bytes.
TEST(WindowsHost, LinesToAFileOrAPipeEndInCrLf)
{
    struct Step {
        const char* what;
        std::vector<std::wstring> args;
        bool says_errors;
    };
    const Step steps[] = {
        {"help", {L"--help"}, false},
        {"version", {L"--version"}, false},
        {"dry run", {L"--dry-run", L".", L"/i"}, false},
        {"run", {L".", L"/i"}, true},
        {"restore", {L"--restore", L".", L"/i"}, false},
    };
    std::map<std::string, Written> through_files;
    for (const bool pipes : {false, true}) {
        Scratch s;
        write_file(s.path / "a.kvf", old_voice("2.20"));
        write_file(s.path / "D.KEF", old_kef("2.20", 400));
        write_file(s.path / "K_X.EXE", "x");
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.what) + (pipes ? " to pipes" : " to files"));
            const Written written = run_written(s.path, step.args, pipes);
            expect_crlf_lines(written.output);
            if (step.says_errors)
                expect_crlf_lines(written.errors);
            else
                EXPECT_EQ(written.errors, "");
            if (!pipes) {
                through_files[step.what] = written;
                continue;
            }
            EXPECT_EQ(written.output, through_files[step.what].output);
            EXPECT_EQ(written.errors, through_files[step.what].errors);
        }
    }
}

std::string owner_of(const fs::path& path)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    LPWSTR text = nullptr;
    std::string sid;
    if (::ConvertSidToStringSidW(owner, &text)) {
        sid = utf8(fs::path(text));
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return sid;
}

// The DACL in the security descriptor language: "P" for a protected one,
// "ID" on each entry the folder handed down.
std::string access_of(const fs::path& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return "unreadable";
    LPWSTR text = nullptr;
    std::string said;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        said = utf8(fs::path(text));
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return said;
}

bool set_access(const fs::path& path, const std::string& dacl, bool protect)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(from_utf8(dacl).c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const bool made = ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) &&
                      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what, nullptr,
                                              nullptr, list, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return made;
}

// Each entry of `dacl`, as the language writes them.
std::vector<std::string> entries_of(const std::string& dacl)
{
    std::vector<std::string> entries;
    for (std::size_t open = dacl.find('('); open != std::string::npos; open = dacl.find('(', open + 1))
        entries.push_back(dacl.substr(open, dacl.find(')', open) - open + 1));
    return entries;
}

// Whether the system keeps of a DACL what the case sets, shown on a file
// made for it beside one made plainly.
bool keeps_as_set(const fs::path& dir, const std::string& dacl, bool protect)
{
    write_file(dir / "probe", "");
    write_file(dir / "plain", "");
    if (!set_access(dir / "probe", dacl, protect))
        return false;
    const std::string shown = access_of(dir / "probe");
    for (const std::string& entry : entries_of(dacl))
        if (shown.find(entry) == std::string::npos)
            return false;
    const bool kept = shown != access_of(dir / "plain") && (shown.rfind("D:P", 0) == 0) == protect;
    fs::remove(dir / "probe");
    fs::remove(dir / "plain");
    return kept;
}

// The original set aside keeps its descriptor: the converted file is to
// show the same. The entries: the owner's alone, protected from the
// folder's; another group's too; the folder's and one of its own.
TEST(WindowsHost, ConvertedFileKeepsTheOriginalsAccessEntries)
{
    struct Case {
        const char* what;
        std::string own_entries; // after the owner's SID
        bool protect;
    };
    const Case cases[] = {
        {"the owner's alone", "", true},
        {"another group's too", "(A;;FR;;;BU)", true},
        {"the folder's and one of its own", "", false},
    };
    std::string unshown;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        const std::string owner = owner_of(s.path);
        ASSERT_FALSE(owner.empty());
        const std::string dacl = c.protect ? "D:(A;;FA;;;SY)(A;;FA;;;" + owner + ")" + c.own_entries
                                           : "D:(D;;FW;;;BU)";
        if (!keeps_as_set(s.path, dacl, c.protect)) {
            unshown += std::string("; ") + c.what + ": " + dacl;
            continue;
        }
        const fs::path original = s.path / "x.kvf";
        write_file(original, old_voice("2.20"));
        ASSERT_TRUE(set_access(original, dacl, c.protect));
        const std::string before = access_of(original);
        const RunResult run = run_kcfgup(s.path, {});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(access_of(s.path / "x.kv1"), before);
        EXPECT_EQ(access_of(original), before);
    }
    if (!unshown.empty())
        GTEST_SKIP() << "this system does not keep a DACL as set, so a converted file cannot show that it keeps "
                        "one (Wine 8 gives every file the owner's, the system's and everyone's entries of its Unix "
                        "mode bits, none protected)"
                     << unshown;
}

} // namespace
} // namespace kcfgup::test
