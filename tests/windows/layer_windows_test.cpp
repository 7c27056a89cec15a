// The Win32 layer on real files: what a search lists, drive letters, renames
// that never replace, and new files that stay hidden until complete.
#include "dos_services.h"
#include "e2e_support.h"
#include "fault_seam.h"

#include <gtest/gtest.h>

#include <cstdio>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kcfgup::dos {
namespace {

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
    EXPECT_EQ(scratch.front(), '.');
    EXPECT_TRUE(attributes(s.path / scratch) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KVF"}));

    ASSERT_TRUE(close_write(*out));
    ASSERT_TRUE(install_written(*out));
    EXPECT_TRUE(close_read(*in));
    const DWORD written = attributes(s.path / "X.KV9");
    EXPECT_TRUE(written & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(written & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(test::as_string(read_file(s.path / "X.KV9")), "new");
    EXPECT_FALSE(test::fs::exists(s.path / scratch));
    // A read-only file is deleted as on Linux, where its mode does not guard it.
    EXPECT_TRUE(delete_file(dir + "X.KV9"));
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

} // namespace
} // namespace kcfgup::dos
