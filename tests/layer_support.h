// What the platform layer's tests share on every host: a scratch
// directory under its DOS name, a whole search, the names on disk and
// what a file holds.
#pragma once

#include "e2e_support.h"

#include <string>
#include <vector>

namespace kcfgup::test {

// A scratch directory that goes whatever its files carry (read-only
// attributes on Windows).
struct LayerScratch : Scratch {
    ~LayerScratch();
};

// The directory as the program would name it: upper-cased, with the
// user's spelling noted as the typed argument.
std::string dos_dir(const fs::path& dir);
std::vector<std::string> search_all(const std::string& pattern);
// Each entry under `dir`, recursively, sorted, '/' between directories.
std::vector<std::string> names_on_disk(const fs::path& dir);
// A file's bytes as text.
std::string text_at(const fs::path& path);

} // namespace kcfgup::test
