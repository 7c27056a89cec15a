// The whole job over one mixed directory, for several command lines, against
// expectations kept in tests/golden/: the screen of the run and of a second
// run, the exit status, and a manifest of what the run left, each entry's
// name, size and SHA-256, which stand for its bytes. The forms leave mostly
// the same bytes, so no copy of them is kept. KCFGUP_UPDATE_GOLDEN=1
// rewrites the expectations after a deliberate change; read the diff before
// committing.
#include "e2e_support.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kcfgup::test {
namespace {

using Listing = std::map<std::string, std::string>;

const fs::path golden_root = fs::path(KCFGUP_SOURCE_DIR) / "tests" / "golden";

// Every revision of both kinds, upper-, lower- and mixed-case host names, an
// earlier backup, stale temporary files, a taken backup name, executables
// and a file that is none of these.
void make_mixed_directory(const fs::path& dir)
{
    fs::create_directories(dir);
    write_file(dir / "VOICE100.KVF", old_voice("1.00", 478, 1));
    write_file(dir / "voice220.kvf", old_voice("2.20", 600, 2));
    write_file(dir / "voice220.kv1", "earlier backup of voice220");
    write_file(dir / "Voice221.KVF", old_voice("2.21", 478, 3));
    write_file(dir / "VOICE230.KVF", expected_voice_230(old_voice("2.20", 478, 4)));
    write_file(dir / "VOICE210.KVF", old_voice("2.10", 478, 5));
    write_file(dir / "old210.kvf", old_voice("2.10", 478, 6));
    write_file(dir / "old210.kv1", "backup name taken");
    write_file(dir / "SHORT.KVF", old_voice("2.20", 300, 7));
    write_file(dir / "PANEL100.KEF", old_kef("1.00", 510, 8));
    write_file(dir / "panel220.kef", old_kef("2.20", 2000, 9));
    write_file(dir / "PANEL221.KEF", old_kef("2.21", 32767, 10));
    // What a run cut off after naming its temporary leaves: replaced.
    write_file(dir / "PANEL221.KE9", expected_kef_230(old_kef("2.21", 32767, 10)));
    write_file(dir / "PANEL230.KEF", expected_kef_230(old_kef("2.20", 700, 11)));
    write_file(dir / "PANEL210.KEF", old_kef("2.10", 600, 12));
    write_file(dir / "TINY.KEF", old_kef("2.20", 509, 13));
    write_file(dir / "BIG.KEF", old_kef("2.20", 32768, 14));
    write_file(dir / "STALE.KV9", "stale temporary, promoted");
    write_file(dir / "K_MAIN.EXE", "main executable");
    write_file(dir / "k_tool.exe", "tool executable");
    write_file(dir / "README.TXT", "not a configuration file");
}

struct Form {
    const char* name; // folder under tests/golden
    const char* cwd;  // relative to the scratch directory
    std::vector<std::string> args;
};

const Form forms[] = {
    {"no-argument", "komu", {}},
    {"directory", ".", {"komu"}},
    {"star-dot-star", ".", {"komu/*.*"}},
    {"star-switch-e", ".", {"komu/*", "/e"}},
    {"switch-i", ".", {"komu", "/i"}},
};

// Name -> "size digest" for every entry as listing() gives it.
Listing manifest_of(const Listing& entries)
{
    Listing manifest;
    for (const auto& [name, content] : entries)
        manifest[name] = std::to_string(content.size()) + " " + sha256_hex(content);
    return manifest;
}

// One line an entry, "name size digest"; the name may hold spaces.
std::string manifest_text(const Listing& manifest)
{
    std::string text;
    for (const auto& [name, size_and_digest] : manifest)
        text += name + " " + size_and_digest + "\n";
    return text;
}

Listing read_manifest(const fs::path& path)
{
    Listing manifest;
    std::istringstream lines(text_of(path));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t digest = line.rfind(' ');
        const std::size_t size = digest == std::string::npos || digest == 0 ? digest : line.rfind(' ', digest - 1);
        if (size == std::string::npos) {
            ADD_FAILURE() << path << ": a line of no known form: " << line;
            continue;
        }
        manifest[as_listed(line.substr(0, size))] = line.substr(size + 1);
    }
    return manifest;
}

void write_golden(const fs::path& dir, const RunResult& first, const RunResult& second, const Listing& after)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / "stdout", first.output);
    write_file(dir / "status", std::to_string(first.status) + "\n");
    write_file(dir / "second-stdout", second.output);
    write_file(dir / "manifest", manifest_text(manifest_of(after)));
}

TEST(GoldenManifest, DigestsAreSha256)
{
    // Padding in the block of the last bytes, in a block of its own, and
    // many blocks.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(WholeJob, MatchesTheGoldenRuns)
{
    const bool update = std::getenv("KCFGUP_UPDATE_GOLDEN") != nullptr;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        Scratch s;
        make_mixed_directory(s.path / "komu");
        const RunResult first = run_kcfgup(s.path / form.cwd, form.args);
        const Listing after = listing(s.path / "komu");
        const RunResult second = run_kcfgup(s.path / form.cwd, form.args);
        EXPECT_EQ(listing(s.path / "komu"), after) << "the second run changed something";

        const fs::path golden = golden_root / form.name;
        if (update)
            write_golden(golden, first, second, after);
        EXPECT_EQ(first.output, as_string(read_file(golden / "stdout")));
        EXPECT_EQ(std::to_string(first.status) + "\n", as_string(read_file(golden / "status")));
        EXPECT_EQ(second.output, as_string(read_file(golden / "second-stdout")));
        EXPECT_EQ(manifest_text(manifest_of(after)), manifest_text(read_manifest(golden / "manifest")));

        // Each file the first run converted is current the second time.
        std::size_t converted = 0;
        for (std::size_t at = first.output.find(" converted to 2.3 format."); at != std::string::npos;
             at = first.output.find(" converted to 2.3 format.", at + 1)) {
            const std::size_t line_start = first.output.rfind('\n', at) + 1;
            const std::string field = first.output.substr(line_start, at - line_start); // name and fill
            EXPECT_NE(second.output.find(field + " not converted: Already 2.3 format file."), std::string::npos)
                << field;
            ++converted;
        }
        EXPECT_GT(converted, 0u);

        // The conversions agree with the layouts.
        const std::pair<const char*, Bytes> conversions[] = {
            {"VOICE100.KVF", expected_voice_230(old_voice("1.00", 478, 1))},
            {"voice220.kvf", expected_voice_230(old_voice("2.20", 600, 2))},
            {"Voice221.KVF", expected_voice_230(old_voice("2.21", 478, 3))},
            {"PANEL100.KEF", expected_kef_230(old_kef("1.00", 510, 8))},
            {"panel220.kef", expected_kef_230(old_kef("2.20", 2000, 9))},
            {"PANEL221.KEF", expected_kef_230(old_kef("2.21", 32767, 10))},
        };
        for (const auto& [name, bytes] : conversions) {
            std::string shown = name; // all twelve characters: no fill
            for (char& c : shown)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (first.output.find(shown + " converted to 2.3 format.") != std::string::npos) {
                EXPECT_EQ(after.at(as_listed(name)), as_string(bytes)) << name;
            }
        }
    }
}

} // namespace
} // namespace kcfgup::test
