// Writes the bundled sample files: one voice file and one KEF file of each
// revision the program knows, one older than 2.20 and one KEF file too short.
#include "fixtures.h"

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace kcfgup::test;

namespace {

void write(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint8_t byte : bytes)
        out.put(static_cast<char>(byte));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_samples DIRECTORY\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    write(dir / "VOICE100.KVF", old_voice("1.00", 478, 1));
    write(dir / "VOICE220.KVF", old_voice("2.20", 520, 2));
    write(dir / "VOICE221.KVF", old_voice("2.21", 478, 3));
    write(dir / "VOICE230.KVF", expected_voice_230(old_voice("2.20", 478, 4)));
    write(dir / "VOICE210.KVF", old_voice("2.10", 478, 5));
    write(dir / "PANEL100.KEF", old_kef("1.00", 1024, 6));
    write(dir / "PANEL220.KEF", old_kef("2.20", 2000, 7));
    write(dir / "PANEL221.KEF", old_kef("2.21", 510, 8));
    write(dir / "PANEL230.KEF", expected_kef_230(old_kef("2.20", 700, 9)));
    write(dir / "PANEL210.KEF", old_kef("2.10", 600, 10));
    write(dir / "SHORT.KEF", old_kef("2.20", 400, 11));
    return 0;
}
