// The Win32 layer's own: what Windows' matching alone would find, drive
// letters, new files that no search finds until complete, the reasons in the
// Linux build's words, and the long form of every path the system is
// handed.
#include "dos_services.h"
#include "fault_seam.h"
#include "layer_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kcfgup::dos {
namespace {

namespace fs = std::filesystem;
using test::dos_dir;
using test::LayerScratch;
using test::names_on_disk;
using test::search_all;
using test::write_file;

DWORD attributes(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

void set_attribute(const fs::path& path, DWORD attribute)
{
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes(path) | attribute)) << path;
}

std::wstring current_directory()
{
    wchar_t here[MAX_PATH];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, here);
    return std::wstring(here, length);
}

// Back where it was when the test ends, however it ends.
struct InDirectory {
    explicit InDirectory(const fs::path& dir) : saved(current_directory()) { ::SetCurrentDirectoryW(dir.c_str()); }
    ~InDirectory() { ::SetCurrentDirectoryW(saved.c_str()); }
    std::wstring saved;
};

// The C++ library's removal does not take the long form that a folder past
// 260 characters needs.
void remove_long_path_tree(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(find, &found)) {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = dir + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            remove_long_path_tree(path);
        else
            ::DeleteFileW(path.c_str());
    }
    if (find != INVALID_HANDLE_VALUE)
        ::FindClose(find);
    ::RemoveDirectoryW(dir.c_str());
}

// System files are passed over as hidden ones are, and names that Windows'
// own matching would reach only through their 8.3 short names are never
// found.
TEST(WindowsLayer, SearchPassesOverSystemFilesAndShortNames)
{
    LayerScratch s;
    for (const char* name : {"A.KVF", "system.kvf", "LONGNAME.KVFX"})
        write_file(s.path / name, "x");
    set_attribute(s.path / "system.kvf", FILE_ATTRIBUTE_SYSTEM);
    const std::string dir = dos_dir(s.path);
    EXPECT_EQ(search_all(dir + "*.KVF"), (std::vector<std::string>{"A.KVF"}));
    EXPECT_TRUE(exists(dir + "SYSTEM.KVF"));
    // The short name the system gave it (NTFS: LONGNA~1.KVF; Wine makes its
    // own), which Windows' matching would take for *.KVF.
    wchar_t short_path[MAX_PATH];
    const DWORD length = ::GetShortPathNameW((s.path / "LONGNAME.KVFX").c_str(), short_path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const std::string short_name = test::utf8(fs::path(short_path).filename());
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
}

TEST(WindowsLayer, DriveLettersNameTheirDrive)
{
    LayerScratch s;
    write_file(s.path / "x.kvf", "x");
    const std::string full = upper_ascii(test::utf8(s.path));
    ASSERT_GE(full.size(), 3u);
    ASSERT_EQ(full[1], ':') << full;
    EXPECT_TRUE(exists(full + "\\X.KVF"));
    // "C:NAME" is relative to drive C's current directory.
    const InDirectory here(s.path);
    EXPECT_TRUE(exists(full.substr(0, 2) + "X.KVF"));
    EXPECT_EQ(search_all(full.substr(0, 2) + "*.KVF"), (std::vector<std::string>{"X.KVF"}));
}

// What the read of an original with these attributes hands its new file.
FileAttributes attributes_of_original(DWORD attributes)
{
    FileAttributes like;
    like.known = true;
    like.mode = attributes;
    return like;
}

// Whether the system shows a file as it was set: Wine shows every file with
// the archive bit, and a dot name as hidden.
bool shows_as_set(const fs::path& path, DWORD set)
{
    write_file(path, "");
    const bool shown = ::SetFileAttributesW(path.c_str(), set) && attributes(path) == set;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(path);
    return shown;
}

// While it is written, the new file has only a scratch name that no search
// finds, and that tells a later run whose it is. It is made with the
// attributes a new file gets, neither hidden nor read-only, and ends with
// those of its original, set at its install only where they differ.
TEST(WindowsLayer, WrittenFileIsUnfoundUntilCompleteAndEndsWithItsOriginalsAttributes)
{
    struct Case {
        const char* what;
        DWORD original;
    };
    const Case cases[] = {
        {"archive", FILE_ATTRIBUTE_ARCHIVE},
        {"none", FILE_ATTRIBUTE_NORMAL},
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"read-only and archive", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
    };
    bool dot_names_plain = false;
    bool archive_kept = false;
    {
        LayerScratch s;
        dot_names_plain = shows_as_set(s.path / ".probe", FILE_ATTRIBUTE_ARCHIVE);
        archive_kept = shows_as_set(s.path / "probe", FILE_ATTRIBUTE_NORMAL);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerScratch s;
        write_file(s.path / "x.kvf", "original");
        const std::string dir = dos_dir(s.path);
        auto out = open_write(dir + "X.KV9", attributes_of_original(c.original));
        ASSERT_TRUE(out);
        const std::uint8_t bytes[] = {'n', 'e', 'w'};
        ASSERT_TRUE(write_record(*out, bytes));

        const std::vector<std::string> names = names_on_disk(s.path);
        ASSERT_EQ(names.size(), 2u);
        const std::string scratch = names[0] == "x.kvf" ? names[1] : names[0];
        // The computer's name and the process.
        EXPECT_EQ(scratch.rfind(".x.kv9.kcfgup-" + test::machine_name() + "-" +
                                    std::to_string(::GetCurrentProcessId()) + "-",
                                0),
                  0u)
            << scratch;
        const DWORD unwanted = FILE_ATTRIBUTE_READONLY | (dot_names_plain ? FILE_ATTRIBUTE_HIDDEN : 0);
        EXPECT_EQ(attributes(s.path / scratch) & unwanted, 0u);
        EXPECT_EQ(search_all(dir + "*.*"), (std::vector<std::string>{"X.KVF"}));

        ASSERT_TRUE(close_write(*out));
        ASSERT_TRUE(install_written(*out));
        const DWORD shown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | (archive_kept ? FILE_ATTRIBUTE_ARCHIVE : 0);
        EXPECT_EQ(attributes(s.path / "x.kv9") & shown, c.original & shown);
        EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kv9", "x.kvf"}));
        ::SetFileAttributesW((s.path / "x.kv9").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// A name that no file held when the new file was begun, and that another
// program takes before the new file is installed, keeps what that program
// put there; the new file leaves nothing, a read-only one neither.
TEST(WindowsLayer, NameTakenMeanwhileIsNotReplaced)
{
    for (const DWORD original : {DWORD{FILE_ATTRIBUTE_ARCHIVE}, DWORD{FILE_ATTRIBUTE_READONLY}}) {
        SCOPED_TRACE(original);
        LayerScratch s;
        const std::string dir = dos_dir(s.path);
        auto out = open_write(dir + "X.KV9", attributes_of_original(original));
        ASSERT_TRUE(out);
        const std::uint8_t bytes[] = {'n', 'e', 'w'};
        ASSERT_TRUE(write_record(*out, bytes));
        ASSERT_TRUE(close_write(*out));
        write_file(s.path / "x.kv9", "theirs");
        EXPECT_FALSE(install_written(*out));
        discard_written(*out);
        EXPECT_EQ(test::text_at(s.path / "x.kv9"), "theirs");
        EXPECT_EQ(names_on_disk(s.path), (std::vector<std::string>{"x.kv9"}));
    }
}

TEST(WindowsLayer, FailuresGiveTheLinuxBuildsReasons)
{
    LayerScratch s;
    write_file(s.path / "x.kvf", "x");
    const std::string dir = dos_dir(s.path);
    EXPECT_FALSE(open_read(dir + "NONE.KVF"));
    EXPECT_EQ(last_failure().reason, "No such file or directory");
    set_fault(Call::open_read, 1);
    EXPECT_FALSE(open_read(dir + "X.KVF"));
    clear_faults();
    EXPECT_EQ(last_failure().reason, "Input/output error");
    EXPECT_EQ(last_failure().subject, test::utf8(s.path) + "\\x.kvf");
}

// Every host call takes a path as the system would make it of the one
// given, then marked so that its length is not limited: relative paths
// made full, '/', "." and ".." resolved, a trailing dot and blank dropped,
// a share's path in the UNC form, and a path already in the long form
// left as it is.
TEST(WindowsLayer, SystemPathsAreFullAndUnlimited)
{
    LayerScratch s;
    write_file(s.path / "x.kvf", "x");
    fs::create_directory(s.path / "sub");
    const std::wstring here = s.path.wstring();
    const std::string dos = upper_ascii(test::utf8(s.path));
    struct Case {
        std::string given;
        std::wstring handed; // among the paths the system was handed
        std::optional<bool> found; // where it is asked
        std::string typed = {};
    };
    const Case cases[] = {
        {"X.KVF", L"\\\\?\\" + here + L"\\x.kvf", true},
        {".", L"\\\\?\\" + here, true},
        {dos + "/SUB\\..\\.\\X.KVF", L"\\\\?\\" + here + L"\\x.kvf", true},
        {"\\\\?\\" + dos + "\\X.KVF", L"\\\\?\\" + here + L"\\x.kvf", true},
        {"\\\\SERVER\\SHARE\\KOMU\\X.KVF", L"\\\\?\\UNC\\SERVER\\SHARE\\*", false},
        {"//SERVER/SHARE/X.KVF", L"\\\\?\\UNC\\SERVER\\SHARE\\*", false},
        // The typed folder is looked for as Windows reads its name.
        {dos + "\\SUB. \\X.KVF", L"\\\\?\\" + here + L"\\sub", std::nullopt,
         test::utf8(s.path) + "\\sub. \\x.kvf"},
    };
    const InDirectory in_scratch(s.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        reset_layer();
        if (!c.typed.empty())
            note_typed_path(c.typed);
        keep_system_paths(true);
        const bool found = exists(c.given);
        is_directory(c.given);
        const std::vector<std::wstring> handed = system_paths_kept();
        keep_system_paths(false);
        if (c.found) {
            EXPECT_EQ(found, *c.found);
        }
        EXPECT_NE(std::find(handed.begin(), handed.end(), c.handed), handed.end()) << test::utf8(c.handed);
        for (const std::wstring& path : handed) {
            EXPECT_EQ(path.rfind(L"\\\\?\\", 0), 0u) << test::utf8(path);
            EXPECT_EQ(path.find(L'/'), std::wstring::npos) << test::utf8(path);
        }
    }
}

// A folder past 260 characters, named with '/' and ".." as the program
// may be given them: the whole road of a conversion reaches it, and every
// path the system was handed has the unlimited form, made full first.
TEST(WindowsLayer, DeepFolderIsReachedOnEveryCall)
{
    LayerScratch s;
    struct RemovedAtTheEnd {
        std::wstring top;
        ~RemovedAtTheEnd() { remove_long_path_tree(top); }
    } const deep_tree{L"\\\\?\\" + s.path.wstring() + L"\\level0-" + std::wstring(50, L'd')};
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
    const fs::path dir(deep);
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
    EXPECT_EQ(set_aside(dos + "X.KVF", dos + "X.KV1"), SetAside::replaced); // x.kv1 was an earlier backup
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
