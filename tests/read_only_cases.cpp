#include "read_only_cases.h"

namespace kcfgup::test {

// The new files cannot be created, so nothing is set aside; the one file
// that needs no change gives its own reason.
const std::vector<ReadOnlyCase>& read_only_cases()
{
    static const std::vector<ReadOnlyCase> cases = {
        {"A.KVF", old_voice("2.20"), "RO\\A.KVF     not converted.  Code: 3", "ro/A.KV9: cannot create: Read-only file system"},
        {"B.KEF", old_kef("1.00"), "RO\\B.KEF     not converted.  Code: 3", "ro/B.KE9: cannot create: Read-only file system"},
        {"C.KVF", old_voice("2.10"), "RO\\C.KVF     not converted.  Code: 5",
         "ro/C.KVF: cannot set aside as C.KV1: Read-only file system"},
        {"D.KEF", old_kef("2.21"), "RO\\D.KEF     not converted.  Code: 3", "ro/D.KE9: cannot create: Read-only file system"},
        {"D.KE1", as_bytes("earlier backup"), "", ""},
        {"E.KVF", old_voice("2.20", 100), "RO\\E.KVF     not converted.  Code: 8",
         "ro/E.KVF: not converted: a voice file has at least 478 bytes, this one has 100"},
        {"G.KVF", expected_voice_230(old_voice("2.20")), "RO\\G.KVF     not converted: Already 2.3 format file.", ""},
        {"K_ABC.EXE", as_bytes("exe"), "RO\\K_ABC.EXE not converted.  Code: 5",
         "ro/K_ABC.EXE: cannot set aside as K_ABC.EXK: Read-only file system"},
        {"F.KV9", as_bytes("stale"), "RO\\F.KVF     not converted.  Code: 5",
         "ro/F.KV9: cannot give the final name F.KVF: Read-only file system"},
    };
    return cases;
}

void stage_read_only_cases(const fs::path& dir)
{
    fs::create_directories(dir);
    for (const ReadOnlyCase& c : read_only_cases())
        write_file(dir / c.name, c.bytes);
}

std::string read_only_screen()
{
    std::string screen = banner();
    for (const ReadOnlyCase& c : read_only_cases())
        if (*c.line)
            screen += std::string(c.line) + "\n";
    return screen + closing(false); // the executable stays where it was
}

std::string read_only_errors()
{
    std::string errors;
    for (const ReadOnlyCase& c : read_only_cases())
        if (*c.reason)
            errors += "kcfgup: " + std::string(c.reason) + "\n";
    // The summary names each file as the disk does: the lines without
    // their "RO\", under ro/.
    std::string in_ro;
    for (const ReadOnlyCase& c : read_only_cases())
        if (*c.line)
            in_ro += std::string(c.line).substr(3) + "\n";
    return errors + summary_of("ro", counts_of_lines(in_ro, "ro/"));
}

} // namespace kcfgup::test
