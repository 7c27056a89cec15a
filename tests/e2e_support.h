// Running the built program in a scratch directory and looking at what it
// printed and left on disk.
#pragma once

#include "fixtures.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kcfgup::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed again.
struct Scratch {
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path path;
};

void write_file(const fs::path& path, const Bytes& bytes);
void write_file(const fs::path& path, std::string_view text);
Bytes read_file(const fs::path& path);

struct RunResult {
    std::string output;
    std::string errors;
    int status = -1;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> environment;
    bool seam = false; // run the build with the test seam
    std::string input; // standard input; empty means /dev/null
    long kill_after_us = -1; // SIGKILL the run after this many microseconds
};

RunResult run_kcfgup(const fs::path& cwd, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Every entry of a directory, recursively: the bytes of a file, "-> target"
// for a symbolic link, "<dir>" and "<fifo>" for the others.
std::map<std::string, std::string> listing(const fs::path& dir);

// On a file system that decides the letter case of names itself (named by
// KCFGUP_TEST_FOLD_NAMES=1, as the file-system suite does), listings carry
// names upper-cased, and expectations go through these to match.
std::string as_listed(std::string name);
std::map<std::string, std::string> as_listed(const std::map<std::string, std::string>& files);

// The screen text around a run.
std::string banner();
std::string usage_ending(std::string_view message);
std::string closing(bool executables_saved = false);

} // namespace kcfgup::test
