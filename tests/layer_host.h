// What the platform layer's tests need of the host beyond the layer itself:
// things to put on disk that only some hosts have, and a child process.
// One implementation for each host, chosen by the build. The makers answer
// with an empty string once the thing is made, else with why this host
// cannot make it here, for the test to skip with.
#pragma once

#include "fault_seam.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::test::host {

namespace fs = std::filesystem;

// A file under exactly this spelling beside one whose name differs from it
// only in letter case.
std::string write_case_twin(const fs::path& path, std::string_view text);
// `target` as the link holds it, relative to the link's directory.
std::string make_symbolic_link(const fs::path& target, const fs::path& link);
std::string make_hard_link(const fs::path& existing, const fs::path& link);
std::string make_fifo(const fs::path& path);
bool is_symbolic_link(const fs::path& path);

// A file that no search may list: hidden by its attribute or, where the
// host has none, by a name that starts with a dot. Its path.
fs::path write_hidden(const fs::path& dir, std::string_view name, std::string_view text);
bool is_hidden(const fs::path& path);

// Read-only as the host marks it: no write permission for anyone, or the
// read-only attribute.
void make_read_only(const fs::path& path);
bool is_read_only(const fs::path& path);
std::string set_permission_bits(const fs::path& path, unsigned bits);
std::optional<unsigned> permission_bits(const fs::path& path);
// Takes what keeps the files in `dir` from being removed, so that a
// scratch directory can go.
void make_removable(const fs::path& dir);

// Keeps a file's name from moving or going for as long as it lives, where
// an open file can do that; why_not() says why not otherwise.
class NameHold {
public:
    explicit NameHold(const fs::path& path);
    ~NameHold();
    NameHold(const NameHold&) = delete;
    NameHold& operator=(const NameHold&) = delete;
    const std::string& why_not() const { return why_not_; }

private:
    std::intptr_t handle_ = -1;
    std::string why_not_;
};

// Runs `body` in a child process of the test program, with standard output
// and error both on one file and nothing on standard input; once the body
// returns the child ends as _Exit ends it, writing out nothing still held
// back. `name` tells the child which body of the test is its own.
struct ChildRun {
    int status = -1; // -1 where the child did not exit
    std::string output;
};
ChildRun run_in_child(std::string_view name, const std::function<void()>& body);

// The roads a new file can take to its name, each forced by failing the
// seam's calls named.
struct WritingRoad {
    const char* name;
    std::vector<dos::Call> faults;
};
std::vector<WritingRoad> writing_roads();

} // namespace kcfgup::test::host
