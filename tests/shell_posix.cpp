/*
 * Runs shell commands for the POSIX tests and gathers their status and output. Everything goes
 * through shell(): the why_not probes ask it whether a namespace or tool can be had, and
 * Script::run uses it to start a script written beside the test's directory. That script's body
 * can hold lines from Script::kcfgup, which leave three files per run under a name;
 * Script::result(name) reads them back once run has returned.
 */
#include "shell_posix.h"

#include <cstdio>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcfgup::test {

Shell shell(const std::string& command)
{
    Shell result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // The status stays -1 here, so callers that compare with 0 see a failure.
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    // A command ended by a signal gets 128 plus its number, as shells report it: signal 9 gives
    // 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool have_tool(const std::string& tool) { return shell("command -v " + tool).status == 0; }

namespace {

const char* unshare_for(Namespace where)
{
    switch (where) {
    case Namespace::none:
        break;
    case Namespace::mount:
        return "unshare --mount ";
    case Namespace::user_and_mount:
        return "unshare --user --map-root-user --mount ";
    }
    return "";
}

} // namespace

std::string why_not(Namespace where)
{
    if (where == Namespace::mount && ::geteuid() != 0)
        return "a mount namespace of root's needs root";
    // Only a trial tells: the system may refuse unshare even to root, and a missing unshare fails
    // here too.
    if (where != Namespace::none && shell(std::string(unshare_for(where)) + "true").status != 0)
        return "unshare is not allowed here";
    return {};
}

std::string why_not_as_nobody()
{
    if (::geteuid() != 0)
        return "only root can run the program as another user here";
    if (::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr)
        return "no user nobody or group nogroup here";
    if (!have_tool("setpriv"))
        return "no setpriv here";
    return {};
}

std::string read_only_copy(const std::string& from, const std::string& at)
{
    // The tmpfs must stay writable until the copy is done. "/." copies what the directory holds,
    // dot files included, not the directory itself.
    return "mkdir " + at + "\nmount -t tmpfs none " + at + "\ncp -a " + from + "/. " + at + "/\nmount -o remount,ro " +
           at + "\n";
}

std::string Script::kcfgup(const std::string& name, const std::string& args, const std::string& prefix, bool seam) const
{
    const std::string to = (side.path / name).string();
    // Both branches write the status file, and a failure before && or || does not trigger sh -e,
    // so the script goes on after a run that ends with 2.
    return prefix + "'" + (seam ? KCFGUP_SEAM_BIN : KCFGUP_BIN) + "' " + args + " </dev/null >'" + to + "' 2>'" + to +
           ".err' && echo 0 >'" + to + ".status' || echo $? >'" + to + ".status'\n";
}

Shell Script::run(const std::string& body, Namespace where, int timeout_seconds) const
{
    const fs::path script = side.path / "script.sh";
    write_file(script, "set -e\ncd " + quoted(cwd) + "\n" + body);
    const std::string limit = timeout_seconds > 0 ? "timeout " + std::to_string(timeout_seconds) + " " : "";
    // timeout comes first so that its limit covers unshare and the script together.
    return shell(limit + unshare_for(where) + "sh " + quoted(script));
}

RunResult Script::result(const std::string& name) const
{
    RunResult run;
    run.output = text_of(side.path / name);
    run.errors = text_of(side.path / (name + ".err"));
    const std::string status = text_of(side.path / (name + ".status"));
    // No recorded status gives -1, which cannot pass for success.
    run.status = status.empty() ? -1 : std::stoi(status);
    return run;
}

} // namespace kcfgup::test
