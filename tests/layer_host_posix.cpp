// The layer tests' host on POSIX: links, FIFOs and modes are the file
// system's own, and a child is a fork.
#include "layer_host.h"

#include "e2e_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcfgup::test::host {

namespace {

std::string because(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

std::string write_case_twin(const fs::path& path, std::string_view text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return because("this file system keeps no two names that differ only in letter case");
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written ? "" : because("cannot write a case twin");
}

std::string make_symbolic_link(const fs::path& target, const fs::path& link)
{
    return ::symlink(target.c_str(), link.c_str()) == 0 ? "" : because("no symbolic links here");
}

std::string make_hard_link(const fs::path& existing, const fs::path& link)
{
    return ::link(existing.c_str(), link.c_str()) == 0 ? "" : because("no hard links on this file system");
}

std::string make_fifo(const fs::path& path)
{
    return ::mkfifo(path.c_str(), 0644) == 0 ? "" : because("no FIFOs on this file system");
}

bool is_symbolic_link(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

fs::path write_hidden(const fs::path& dir, std::string_view name, std::string_view text)
{
    const fs::path path = dir / ("." + std::string(name));
    write_file(path, text);
    return path;
}

bool is_hidden(const fs::path& path) { return path.filename().string().starts_with('.'); }

void make_read_only(const fs::path& path) { ::chmod(path.c_str(), 0444); }

bool is_read_only(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

std::string set_permission_bits(const fs::path& path, unsigned bits)
{
    return ::chmod(path.c_str(), bits) == 0 ? "" : because("cannot set the permission bits");
}

std::optional<unsigned> permission_bits(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_mode & 07777;
}

// A read-only file goes with its directory's write permission.
void make_removable(const fs::path&) {}

NameHold::NameHold(const fs::path&)
    : why_not_("an open file keeps no name from moving or going on POSIX")
{
}

NameHold::~NameHold() = default;

ChildRun run_in_child(std::string_view, const std::function<void()>& body)
{
    const Scratch side;
    const fs::path out = side.path / "out";
    // The child's exit would write out the C streams it inherits.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
        return {};
    if (child == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int none = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || none < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::dup2(none, 0) < 0)
            std::_Exit(2);
        body();
        std::_Exit(0);
    }
    int status = 0;
    ChildRun run;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.output = text_of(out);
    return run;
}

// A nameless file (O_TMPFILE), one named through /proc where linkat will
// not take AT_EMPTY_PATH, and a hidden scratch name where there is no
// nameless file at all.
std::vector<WritingRoad> writing_roads()
{
    return {{"Nameless", {}},
            {"NamelessThroughProc", {dos::Call::empty_path}},
            {"ScratchName", {dos::Call::tmpfile}}};
}

} // namespace kcfgup::test::host
