// Shell steps of the POSIX tests: a command's status and what it printed,
// and scripts that run the program as root of a namespace of their own, on
// mounts made there, or as another user.
#pragma once

#include "e2e_support.h"

#include <string>
#include <utility>

namespace kcfgup::test {

struct Shell {
    int status = -1;
    std::string output; // standard output and error together
};

Shell shell(const std::string& command);
std::string quoted(const fs::path& path);
bool have_tool(const std::string& tool);

enum class Namespace {
    none,
    mount,          // a mount namespace of root's: loop devices and real file systems
    user_and_mount, // root of a user namespace of its own: tmpfs mounts, also for other users
};

// Empty when a script can run in such a namespace here, else why not.
std::string why_not(Namespace where);

// Empty when a program can run here as user nobody, group nogroup, else
// why not; the command's prefix that runs it so.
std::string why_not_as_nobody();
constexpr const char* as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

// Script lines that copy the directory `from` onto a tmpfs mounted at `at`,
// then make that read-only; in a namespace of its own.
std::string read_only_copy(const std::string& from, const std::string& at);

// A script under sh -e in `cwd`. Its runs of the program leave their screen,
// errors and status beside the script, not in `cwd`.
struct Script {
    explicit Script(fs::path dir) : cwd(std::move(dir)) {}
    // A line that runs the program with `args` and no input, as `prefix`
    // says (variables, as_nobody); result(name) reads what it left.
    std::string kcfgup(const std::string& name, const std::string& args, const std::string& prefix = {},
                       bool seam = false) const;
    Shell run(const std::string& body, Namespace where = Namespace::none, int timeout_seconds = 0) const;
    RunResult result(const std::string& name) const;

    fs::path cwd;
    Scratch side;
};

} // namespace kcfgup::test
