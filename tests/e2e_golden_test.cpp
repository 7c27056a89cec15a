// The whole job over one mixed directory, for several command lines, against
// expectations kept as files in tests/golden/. KCFGUP_UPDATE_GOLDEN=1
// rewrites them after a deliberate change; read the diff before committing.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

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
    write_file(dir / "PANEL221.KE9", "stale temporary, overwritten");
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

Listing read_golden_files(const fs::path& dir)
{
    Listing files;
    for (const auto& [name, content] : listing(dir))
        if (content != "<dir>")
            files[name] = content;
    return files;
}

void write_golden(const fs::path& dir, const RunResult& first, const RunResult& second, const Listing& after)
{
    fs::remove_all(dir);
    fs::create_directories(dir / "files");
    write_file(dir / "stdout", first.output);
    write_file(dir / "status", std::to_string(first.status) + "\n");
    write_file(dir / "second-stdout", second.output);
    for (const auto& [name, content] : after)
        write_file(dir / "files" / name, content);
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
        EXPECT_EQ(after, read_golden_files(golden / "files"));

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

        // The golden files themselves agree with the layouts.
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
