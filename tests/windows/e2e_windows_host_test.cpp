// The Windows build against what only Windows has: folders deeper than 260
// characters, its own reading of a quoted command line, the manifest in the
// program, and the access entries of a file.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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
    EXPECT_EQ(run.output, banner() + shown + " converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.errors, "");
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

} // namespace
} // namespace kcfgup::test
