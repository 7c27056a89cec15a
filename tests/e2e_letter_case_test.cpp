// Names beyond ASCII on both builds: a folder and a file typed in another
// letter case than the disk's are found as the host finds them, and keep
// their spelling on disk; the screen shows the typed path upper-cased as
// before, a to z only.
#include "e2e_support.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

std::size_t entries_in(const fs::path& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(LetterCase, FolderAndFileBeyondAsciiAreFoundInAnyCase)
{
    Scratch s;
    const std::string folder = "Donn\xC3\xA9" "es"; // "Données"
    const std::string file = "voix\xC3\xA9.kvf";    // "voixé.kvf"
    const Bytes in_folder = old_voice("2.20", 478, 1);
    const Bytes beside = old_voice("2.21", 478, 2);
    fs::create_directory(s.path / from_utf8(folder));
    write_file(s.path / from_utf8(folder) / "voix.kvf", in_folder);
    write_file(s.path / from_utf8(file), beside);

    RunResult run = run_kcfgup(s.path, {"DONN\xC3\x89" "ES"});
    EXPECT_EQ(run.output, banner() + "DONN\xC3\x89" "ES\\VOIX.KVF converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.status, 0) << run.errors;
    // Typed in lower case, shown as the program upper-cases it.
    run = run_kcfgup(s.path, {"donn\xC3\xA9" "es"});
    EXPECT_EQ(run.output, banner() + "DONN\xC3\xA9" "ES\\VOIX.KVF not converted: Already 2.3 format file.\n" +
                              closing());
    run = run_kcfgup(s.path, {"VOIX\xC3\x89.KVF"});
    EXPECT_EQ(run.output, banner() + "VOIX\xC3\xA9.KVF   converted to 2.3 format.\n" + closing());
    EXPECT_EQ(run.status, 0) << run.errors;

    EXPECT_EQ(read_file(s.path / from_utf8(folder) / "voix.kvf"), expected_voice_230(in_folder));
    EXPECT_EQ(read_file(s.path / from_utf8(folder) / "voix.kv1"), in_folder);
    EXPECT_EQ(read_file(s.path / from_utf8(file)), expected_voice_230(beside));
    EXPECT_EQ(read_file(s.path / from_utf8("voix\xC3\xA9.kv1")), beside);
    EXPECT_EQ(entries_in(s.path), 3u);
    EXPECT_EQ(entries_in(s.path / from_utf8(folder)), 2u);
}

// Wildcards take one character for '?', whatever its length in UTF-8.
TEST(LetterCase, QuestionMarkTakesACharacterBeyondAscii)
{
    Scratch s;
    write_file(s.path / from_utf8("\xCF\x83.kvf"), old_voice("2.20")); // "σ.kvf"
    const RunResult run = run_kcfgup(s.path, {"?.KVF"});
    EXPECT_EQ(run.output, banner() + "\xCF\x83.KVF       converted to 2.3 format.\n" + closing());
    EXPECT_TRUE(fs::exists(s.path / from_utf8("\xCF\x83.kv1")));
}

} // namespace
} // namespace kcfgup::test
