// The Win32 layer on real files: what a search lists, drive letters, renames
// that never replace, new files that stay hidden until complete, and the
// set-aside of a file onto its earlier backup.
#include "dos_services.h"
#include "e2e_support.h"
#include "fault_seam.h"
#include "windows/host_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kcfgup::dos {
namespace {

// Each test meets the layer as a new run would, with nothing listed, held or
// learnt, also where the whole suite runs in one process.
struct FreshLayer : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { reset_layer(); }
};
const bool fresh_layer_for_each_test = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshLayer);
    return true;
}();

using test::Bytes;
using test::read_file;
using test::Scratch;
using test::write_file;

std::string dos_dir(const Scratch& scratch)
{
    note_typed_path(test::utf8(scratch.path));
    return upper_ascii(test::utf8(scratch.path)) + "\\";
}

std::vector<std::string> search_all(const std::string& pattern)
{
    Search search;
    std::string name;
    std::vector<std::string> names;
    for (bool more = find_first(pattern, search, name); more; more = find_next(search, name))
        names.push_back(name);
    return names;
}

DWORD attributes(const test::fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

// For the scratch directory's removal.
void clear_read_only(const Scratch& s)
{
    for (const auto& entry : test::fs::directory_iterator(s.path))
        ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

std::string computer_name()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &size) ? test::utf8(std::wstring(name, size)) : "localhost";
}

void set_attribute(const test::fs::path& path, DWORD attribute)
{
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes(path) | attribute)) << path;
}

// Hidden and system files, directories and names that Windows' own matching
// would reach only through their 8.3 short names are never found.
TEST(WindowsLayer, SearchMatchesLongNamesOfPlainFilesOnly)
{
    Scratch s;
    for (const char* name : {"b.kvf", "A.KVF", "hidden.kvf", "system.kvf", "LONGNAME.KVFX", "notes.txt"})
        write_file(s.path / name, "x");
    write_file(s.path / test::from_utf8("\xC3\xBC" "ber.kvf"), "x");
    set_attribute(s.path / "hidden.kvf", FILE_ATTRIBUTE_HIDDEN);
    set_attribute(s.path / "system.kvf", FILE_ATTRIBUTE_SYSTEM);
    test::fs::create_directory(s.path / "dir.kvf");
    const std::string dir = dos_dir(s);
    EXPECT_EQ(search_all(dir + "*.KVF"), (std::vector<std::string>{"A.KVF", "B.KVF", "\xC3\xBC" "BER.KVF"}));
    EXPECT_EQ(search_all(dir + "*.KVFX"), (std::vector<std::string>{"LONGNAME.KVFX"}));
    // The short name the system gave it (NTFS: LONGNA~1.KVF; Wine makes its
    // own), which Windows' matching would take for *.KVF.
    wchar_t short_path[MAX_PATH];
    const DWORD length = ::GetShortPathNameW((s.path / "LONGNAME.KVFX").c_str(), short_path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const std::string short_name = test::utf8(test::fs::path(short_path).filename());
        if (short_name != "LONGNAME.KVFX") {
            EXPECT_TRUE(search_all(dir + short_name).empty()) << short_name;
            WIN32_FIND_DATAW found;
            const HANDLE find = ::FindFirstFileW((s.path / "*.KVF").c_str(), &found);
            bool windows_matches_it = false;
            for (bool more = find != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(find, &found))
                windows_matches_it = windows_matches_it || std::wstring(found.cFileName) == L"LONGNAME.KVFX";
            if (find != INVALID_HANDLE_VALUE)
                ::FindClose(find);
            std::printf("short name %s; Windows' own *.KVF %s it\n", short_name.c_str(),
                        windows_matches_it ? "matches" : "does not match");
        }
    }
    // Found by name all the same, so that no rename takes their names.
    EXPECT_TRUE(exists(dir + "HIDDEN.KVF"));
    EXPECT_TRUE(is_directory(dir + "DIR.KVF"));
}

TEST(WindowsLayer, DriveLettersNameTheirDrive)
{
    Scratch s;
    write_file(s.path / "x.kvf", "x");
    const std::string full = upper_ascii(test::utf8(s.path));
    ASSERT_GE(full.size(), 3u);
    ASSERT_EQ(full[1], ':') << full;
    EXPECT_TRUE(exists(full + "\\X.KVF"));
    // "C:NAME" is relative to drive C's current directory.
    wchar_t saved[MAX_PATH];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(s.path.c_str()));
    EXPECT_TRUE(exists(full.substr(0, 2) + "X.KVF"));
    EXPECT_EQ(search_all(full.substr(0, 2) + "*.KVF"), (std::vector<std::string>{"X.KVF"}));
    ::SetCurrentDirectoryW(saved);
}

TEST(WindowsLayer, RenameNeverReplacesInAnyCase)
{
    Scratch s;
    write_file(s.path / "a.kvf", "new");
    write_file(s.path / "a.kv1", "old");
    const std::string dir = dos_dir(s);
    EXPECT_FALSE(rename_file(dir + "A.KVF", dir + "A.KV1"));
    EXPECT_EQ(last_failure().reason, "File exists");
    EXPECT_EQ(test::as_string(read_file(s.path / "a.kvf")), "new");
    EXPECT_EQ(test::as_string(read_file(s.path / "a.kv1")), "old");
    EXPECT_TRUE(rename_file(dir + "A.KVF", dir + "A.KV2"));
    EXPECT_EQ(test::as_string(read_file(s.path / "a.kv2")), "new");
    EXPECT_FALSE(exists(dir + "A.KVF"));
}

// While it is written, the new file has only a hidden scratch name that no
// search finds; it takes the original's read-only and archive attributes.
TEST(WindowsLayer, WrittenFileIsHiddenUntilCompleteAndKeepsAttributes)
{
    Scratch s;
    write_file(s.path / "x.kvf", "original");
    set_attribute(s.path / "x.kvf", FILE_ATTRIBUTE_READONLY);
    const std::string dir = dos_dir(s);
    auto in = open_read(dir + "X.KVF");
    ASSERT_TRUE(in);
    auto out = open_write(dir + "X.KV9", in->attributes);
    ASSERT_TRUE(out);
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(write_record(*out, bytes));

    std::vector<std::string> names;
    for (const auto& entry : test::fs::directory_iterator(s.path))
        names.push_back(test::utf8(entry.path().filename()));
    ASSERT_EQ(names.size(), 2u);
    const std::string scratch = names[0] == "x.kvf" ? names[1] : names[0];
    // The computer's name and the process tell a later run whose it is.
    EXPECT_EQ(scratch.rfind(".x.kv9.kcfgup-" + computer_name() + "-" + std::to_string(::GetCurrentProcessId()) + "-",
                            0),
              0u)
        << scratch;
    EXPECT_TRUE(attributes(s.path / scratch) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KVF"}));

    ASSERT_TRUE(close_write(*out));
    OutFile* const batch[] = {&*out};
    set_fault(Call::durable, 1);
    EXPECT_FALSE(make_durable(batch));
    clear_faults();
    EXPECT_EQ(last_failure().subject, test::utf8(s.path) + "\\x.kv9");
    EXPECT_EQ(last_failure().reason, "Input/output error");
    ASSERT_TRUE(make_durable(batch));
    ASSERT_TRUE(install_written(*out));
    EXPECT_TRUE(close_read(*in));
    const DWORD written = attributes(s.path / "X.KV9");
    EXPECT_TRUE(written & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(written & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(test::as_string(read_file(s.path / "X.KV9")), "new");
    EXPECT_FALSE(test::fs::exists(s.path / scratch));
    // A read-only file is deleted as on Linux, where its mode does not guard it.
    EXPECT_TRUE(delete_file(dir + "X.KV9"));
    clear_read_only(s);
}

using Listing = std::map<std::string, std::string>;

const Listing before_set_aside = {{"x.kvf", "original"}, {"x.Kv1", "earlier"}};

// The file is set aside onto a read-only earlier backup spelled otherwise,
// by either road: replaced in one move (NTFS; Wine says NTFS of its
// drives) or parked first (elsewhere; the seam forces it).
void make_pair_of(const Scratch& s)
{
    write_file(s.path / "x.kvf", "original");
    write_file(s.path / "x.Kv1", "earlier");
    set_attribute(s.path / "x.Kv1", FILE_ATTRIBUTE_READONLY);
}

TEST(WindowsLayer, SetAsideReplacesTheEarlierBackupUnderItsSpelling)
{
    for (const bool park : {false, true}) {
        SCOPED_TRACE(park ? "parked" : "replaced");
        Scratch s;
        make_pair_of(s);
        const std::string dir = dos_dir(s);
        if (park)
            set_fault(Call::replace, 0);
        EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::done);
        clear_faults();
        EXPECT_EQ(test::listing(s.path), (Listing{{"x.Kv1", "original"}})); // nothing parked is left
        EXPECT_FALSE(attributes(s.path / "x.Kv1") & FILE_ATTRIBUTE_HIDDEN);
        EXPECT_FALSE(exists(dir + "X.KVF"));
        EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV1"}));
        clear_read_only(s);
    }
}

// Whichever name refuses, both stay as they were, the earlier backup with
// its own attributes, and the code tells which one it was.
TEST(WindowsLayer, SetAsideThatFailsLeavesBothNames)
{
    struct Case {
        const char* what;
        const char* held_open; // without sharing its deletion, so that it cannot move
        Call fault;
        SetAside result;
        const char* subject;
        const char* reason;
    };
    const Case cases[] = {
        {"the file is held open", "x.kvf", Call::count_, SetAside::file_stuck, "x.kvf", "Permission denied"},
        {"the earlier backup is held open", "x.Kv1", Call::count_, SetAside::backup_stuck, "x.Kv1",
         "Permission denied"},
        {"the move fails", nullptr, Call::rename, SetAside::file_stuck, "x.kvf", "Input/output error"},
        {"the earlier backup cannot go", nullptr, Call::remove, SetAside::backup_stuck, "x.Kv1",
         "Input/output error"},
    };
    for (const Case& c : cases)
        for (const bool park : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (park ? ", parking" : ", replacing"));
            Scratch s;
            make_pair_of(s);
            const std::string dir = dos_dir(s);
            HANDLE held = INVALID_HANDLE_VALUE;
            if (c.held_open != nullptr) {
                held = ::CreateFileW((s.path / c.held_open).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                ASSERT_NE(held, INVALID_HANDLE_VALUE);
            }
            if (c.fault != Call::count_)
                set_fault(c.fault, 1);
            if (park)
                set_fault(Call::replace, 0);
            EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), c.result);
            clear_faults();
            if (held != INVALID_HANDLE_VALUE)
                ::CloseHandle(held);
            EXPECT_EQ(last_failure().subject, test::utf8(s.path) + "\\" + c.subject);
            EXPECT_EQ(last_failure().reason, c.reason);
            EXPECT_EQ(last_failure().other, c.result == SetAside::file_stuck ? "x.Kv1" : "");
            EXPECT_EQ(test::listing(s.path), before_set_aside);
            EXPECT_EQ(attributes(s.path / "x.Kv1") & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
                      static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
            EXPECT_TRUE(exists(dir + "X.KVF"));
            EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KV1", "X.KVF"}));
            clear_read_only(s);
        }
}

TEST(WindowsLayer, SetAsideOfTwoNamesOfOneFileDropsTheFoundName)
{
    Scratch s;
    write_file(s.path / "x.kv1", "original");
    ASSERT_TRUE(::CreateHardLinkW((s.path / "x.kvf").c_str(), (s.path / "x.kv1").c_str(), nullptr));
    const std::string dir = dos_dir(s);
    EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::done);
    EXPECT_EQ(test::listing(s.path), (Listing{{"x.kv1", "original"}}));
}

TEST(WindowsLayer, SetAsideRefusesADirectoryAtTheBackupName)
{
    Scratch s;
    write_file(s.path / "x.kvf", "original");
    test::fs::create_directory(s.path / "x.kv1");
    const std::string dir = dos_dir(s);
    EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::backup_stuck);
    EXPECT_EQ(last_failure().subject, test::utf8(s.path) + "\\x.kv1");
    EXPECT_EQ(last_failure().reason, "Is a directory");
    EXPECT_EQ(test::listing(s.path), (Listing{{"x.kv1", "<dir>"}, {"x.kvf", "original"}}));
}

TEST(WindowsLayer, SetAsideRefusesALinkToItsOwnBackup)
{
    Scratch s;
    write_file(s.path / "x.kv1", "original");
    const bool made = ::CreateSymbolicLinkW((s.path / "x.kvf").c_str(), L"x.kv1",
                                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    if (!made || attributes(s.path / "x.kvf") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no symbolic links here (Wine 8 answers CreateSymbolicLinkW without making one; "
                        "Windows wants developer mode or the privilege)";
    const std::string dir = dos_dir(s);
    EXPECT_EQ(set_aside(dir + "X.KVF", dir + "X.KV1"), SetAside::backup_stuck);
    EXPECT_EQ(last_failure().reason, "it is the file being converted: x.kvf links to it");
    EXPECT_EQ(test::as_string(read_file(s.path / "x.kv1")), "original");
    EXPECT_TRUE(attributes(s.path / "x.kvf") & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WindowsLayer, FailuresGiveTheLinuxBuildsReasons)
{
    Scratch s;
    write_file(s.path / "x.kvf", "x");
    const std::string dir = dos_dir(s);
    EXPECT_FALSE(open_read(dir + "NONE.KVF"));
    EXPECT_EQ(last_failure().reason, "No such file or directory");
    set_fault(Call::open_read, 1);
    EXPECT_FALSE(open_read(dir + "X.KVF"));
    clear_faults();
    EXPECT_EQ(last_failure().reason, "Input/output error");
    EXPECT_EQ(last_failure().subject, test::utf8(s.path) + "\\x.kvf");
}


std::wstring current_directory()
{
    wchar_t here[MAX_PATH];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, here);
    return std::wstring(here, length);
}

// Every host call takes a path as the system would make it of the one
// given, then marked so that its length is not limited.
TEST(WindowsLayer, SystemPathsAreFullAndUnlimited)
{
    const std::wstring here = current_directory();
    struct Case {
        const char* given;
        std::wstring handed;
    };
    const Case cases[] = {
        {"x.kvf", L"\\\\?\\" + here + L"\\x.kvf"},
        {"", L"\\\\?\\" + here},
        {"C:\\komu/sub\\..\\.\\x.kvf", L"\\\\?\\C:\\komu\\x.kvf"},
        {"C:\\komu\\name. ", L"\\\\?\\C:\\komu\\name"},
        {"\\\\server\\share\\komu\\x.kvf", L"\\\\?\\UNC\\server\\share\\komu\\x.kvf"},
        {"//server/share/x.kvf", L"\\\\?\\UNC\\server\\share\\x.kvf"},
        {"\\\\?\\C:\\komu\\x.kvf", L"\\\\?\\C:\\komu\\x.kvf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test::utf8(host::system_path(c.given)), test::utf8(c.handed)) << c.given;
}

// A folder past 260 characters, named with '/' and ".." as the program
// may be given them: the whole road of a conversion reaches it, and every
// path the system was handed has the unlimited form, made full first.
TEST(WindowsLayer, DeepFolderIsReachedOnEveryCall)
{
    Scratch s;
    std::string typed = test::utf8(s.path);
    std::wstring deep = L"\\\\?\\" + s.path.wstring();
    for (int level = 0; level < 6; ++level) {
        const std::string component = "level" + std::to_string(level) + "-" + std::string(50, 'd');
        deep += L"\\" + test::from_utf8(component).wstring();
        ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
        typed += "/" + component + (level == 2 ? "/sub/.." : "");
    }
    ASSERT_TRUE(::CreateDirectoryW((deep.substr(0, deep.find(L"level3")) + L"sub").c_str(), nullptr));
    ASSERT_GT(deep.size(), 300u);
    const test::fs::path dir(deep);
    write_file(dir / "x.kvf", "original");
    write_file(dir / "x.kv1", "earlier");
    note_typed_path(typed);
    const std::string dos = upper_ascii(typed) + "/";

    keep_system_paths(true);
    EXPECT_EQ(search_all(dos + "*.KVF"), (std::vector<std::string>{"X.KVF"}));
    auto in = open_read(dos + "X.KVF");
    ASSERT_TRUE(in);
    auto out = open_write(dos + "X.KV9", in->attributes, in->host_path);
    ASSERT_TRUE(out);
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(write_record(*out, bytes));
    ASSERT_TRUE(close_write(*out));
    OutFile* const batch[] = {&*out};
    ASSERT_TRUE(make_durable(batch));
    ASSERT_TRUE(install_written(*out));
    EXPECT_TRUE(close_read(*in));
    EXPECT_EQ(set_aside(dos + "X.KVF", dos + "X.KV1"), SetAside::done);
    EXPECT_TRUE(rename_file(dos + "X.KV9", dos + "X.KVF"));
    EXPECT_TRUE(finish_changes());
    const std::vector<std::wstring> handed = system_paths_kept();
    keep_system_paths(false);

    EXPECT_EQ(test::listing_of_long_path(dir),
              (std::map<std::string, std::string>{{"x.kv1", "original"}, {"x.kvf", "new"}}));
    std::set<std::wstring> deepest;
    for (const std::wstring& path : handed) {
        EXPECT_EQ(path.rfind(L"\\\\?\\", 0), 0u) << test::utf8(path);
        EXPECT_EQ(path.find(L'/'), std::wstring::npos) << test::utf8(path);
        EXPECT_EQ(path.find(L"\\sub\\"), std::wstring::npos) << test::utf8(path);
        if (path.rfind(deep, 0) == 0)
            deepest.insert(path.substr(deep.size()));
    }
    // The folder itself, the files, the scratch file.
    EXPECT_TRUE(deepest.count(L""));
    EXPECT_TRUE(deepest.count(L"\\x.kvf"));
    EXPECT_TRUE(deepest.count(L"\\x.kv1"));
    EXPECT_TRUE(deepest.count(L"\\x.kv9"));
    std::size_t scratch = 0;
    for (const std::wstring& path : deepest)
        scratch += path.find(L".kcfgup-") != std::wstring::npos;
    EXPECT_GT(scratch, 0u);
}

} // namespace
} // namespace kcfgup::dos
