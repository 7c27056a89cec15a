// Directories held by descriptor and locked with flock, which goes with its
// process, also when it is killed; the backend's own state.
#include "host_tree.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos::host {

namespace {

constexpr long poll_ns = 5'000'000;

long elapsed_ms(const timespec& since)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1'000'000L;
}

} // namespace

DirHold open_directory(const std::string& host_dir)
{
    DirHold dir;
    int& fd = dir.facts.fd;
    fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
        ::close(fd);
        fd = -1;
    }
    dir.device = info.st_dev;
    dir.inode = info.st_ino;
    if (fd >= 0) {
        dir.facts.setgid = (info.st_mode & S_ISGID) != 0;
        dir.facts.gid = static_cast<std::uint32_t>(info.st_gid);
        learn_directory(fd, dir);
    }
    return dir;
}

bool identified(const DirHold& dir) { return dir.facts.fd >= 0; }

bool same_directory(const DirHold& a, const DirHold& b) { return a.device == b.device && a.inode == b.inode; }

void release_directory(DirHold& dir)
{
    if (dir.facts.fd >= 0)
        ::close(dir.facts.fd);
    dir.facts.fd = -1;
}

Error lock_directory(DirHold& dir, int wait_ms)
{
    if (wait_ms == wait_forever) {
        while (::flock(dir.facts.fd, LOCK_EX) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    }
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::flock(dir.facts.fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (elapsed_ms(start) >= wait_ms)
            return EWOULDBLOCK;
        const timespec pause {0, poll_ns};
        ::nanosleep(&pause, nullptr);
    }
}

void unlock_directory(DirHold& dir) { ::flock(dir.facts.fd, LOCK_UN); }

Error may_write(const std::string& host_dir)
{
    return error_unless(::faccessat(AT_FDCWD, host_dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0);
}

HostState& state()
{
    static HostState kept;
    return kept;
}

void held_as(const std::string& host_dir, const DirHold& dir) { state().held.emplace(host_dir, dir.facts); }

void reset_state() { state() = HostState{}; }

const DirFacts* held_facts(const std::string& host_dir)
{
    const auto& held = state().held;
    const auto found = held.find(host_dir);
    return found == held.end() || found->second.fd < 0 ? nullptr : &found->second;
}

AtName at(const std::string& host_dir, std::string_view name)
{
    if (const DirFacts* facts = held_facts(host_dir))
        return {facts->fd, std::string(name)};
    return {AT_FDCWD, join(host_dir, name)};
}

} // namespace kcfgup::dos::host
