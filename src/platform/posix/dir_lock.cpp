// Directory locks and the closing sync. A run holds an flock on each
// directory it searches or changes, from its first search there until its
// changes are on disk, so that runs over one directory take turns; the lock
// goes with the process, also when it is killed. It is let go before the
// key prompt, for which another run should not wait.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace host {

namespace {

struct LockState {
    std::vector<HeldDir>& held;
    std::unordered_map<std::string, std::size_t>& by_path;
};

LockState locks() { return {layer().host.held, layer().host.held_by_path}; }

constexpr long wait_quietly_ns = 1'000'000'000;
constexpr long poll_ns = 5'000'000;

long elapsed_ns(const timespec& since)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

// 0 when locked, else the errno of a file system that cannot lock.
int lock_exclusive(int fd, const std::string& path)
{
    if (fault_now(Call::lock))
        return ENOLCK;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return errno;
    // Another run holds it: wait a moment quietly, then say why we wait.
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (elapsed_ns(start) < wait_quietly_ns) {
        const timespec pause {0, poll_ns};
        ::nanosleep(&pause, nullptr);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
    }
    warn(path + ": waiting for another kcfgup run to finish");
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

} // namespace

namespace {

bool served_elsewhere(const struct statfs& fs)
{
    constexpr std::array<unsigned long, 8> served = {
        0x65735546, // FUSE
        0x6969,     // NFS
        0xFF534D42, // CIFS
        0xFE534D42, // SMB2
        0x517B,     // SMB
        0x01021997, // 9P
        0x00C36400, // Ceph
        0x5346414F, // AFS
    };
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    return std::find(served.begin(), served.end(), type) != served.end();
}

HeldDir open_dir(const std::string& host_dir)
{
    HeldDir dir;
    dir.path = host_dir;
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
        // Where the call fails the answer is unknown: count it as an ACL,
        // so that new files there have their bits set explicitly.
        const ssize_t acl = ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
        dir.facts.default_acl = acl > 0 || (acl < 0 && errno != ENODATA && errno != ENOTSUP);
        struct statfs fs {};
        dir.syncfs_reaches = ::fstatfs(fd, &fs) != 0 || !served_elsewhere(fs);
    }
    return dir;
}

// The same directory under another spelling: an flock of a second
// descriptor would wait for this very run.
std::optional<std::size_t> held_already(const HeldDir& dir)
{
    const auto& held = locks().held;
    for (std::size_t i = 0; i < held.size(); ++i)
        if (dir.facts.fd >= 0 && held[i].facts.fd >= 0 && held[i].device == dir.device && held[i].inode == dir.inode)
            return i;
    return std::nullopt;
}

void keep(HeldDir dir)
{
    LockState state = locks();
    if (const auto same = held_already(dir)) {
        ::close(dir.facts.fd);
        state.by_path.emplace(dir.path, *same);
        return;
    }
    state.by_path.emplace(dir.path, state.held.size());
    state.held.push_back(std::move(dir));
}

} // namespace

const DirFacts* held_facts(const std::string& host_dir)
{
    const LockState state = locks();
    const auto found = state.by_path.find(host_dir);
    if (found == state.by_path.end() || state.held[found->second].facts.fd < 0)
        return nullptr;
    return &state.held[found->second].facts;
}

AtName at(const std::string& host_dir, std::string_view name)
{
    if (const DirFacts* facts = held_facts(host_dir))
        return {facts->fd, std::string(name)};
    return {AT_FDCWD, join(host_dir, name)};
}

} // namespace host

void hold_directory(const std::string& host_dir)
{
    using namespace host;
    if (layer().look_only)
        return;
    if (locks().by_path.count(host_dir) != 0)
        return;
    HeldDir dir = open_dir(host_dir);
    // An unreadable directory cannot be listed, so nothing in it is found
    // or changed: it goes without a lock and without a word.
    if (dir.facts.fd >= 0 && !held_already(dir)) {
        if (const int error = lock_exclusive(dir.facts.fd, host_dir); error != 0)
            warn(host_dir + ": cannot lock the directory against other kcfgup runs, going on without: " +
                 std::strerror(error));
        else
            dir.facts.locked = true;
    }
    keep(std::move(dir));
    // What was listed before the lock may be another run's state.
    layer().indexes.erase(host_dir);
}

void note_changed(const std::string& host_dir)
{
    using namespace host;
    LockState state = locks();
    auto found = state.by_path.find(host_dir);
    if (found == state.by_path.end()) {
        keep(open_dir(host_dir));
        found = state.by_path.find(host_dir);
    }
    state.held[found->second].changed = true;
}

bool holds_lock(const std::string& host_dir)
{
    const host::DirFacts* facts = host::held_facts(host_dir);
    return facts != nullptr && facts->locked;
}


namespace {

bool sync_changed()
{
    using namespace host;
    if (sync_skipped())
        return true;
    bool ok = true;
    std::vector<dev_t> synced;
    for (const HeldDir& dir : locks().held) {
        if (!dir.changed)
            continue;
        if (dir.facts.fd < 0) {
            // No descriptor to name the file system by: sync them all.
            ::sync();
            continue;
        }
        bool done = false;
        for (const dev_t device : synced)
            done = done || device == dir.device;
        if (done)
            continue;
        synced.push_back(dir.device);
        int error = 0;
        if (fault_now(Call::sync))
            error = EIO;
        else if (::syncfs(dir.facts.fd) != 0)
            error = errno;
        if (error != 0) {
            warn(dir.path + ": cannot write the changes through to the disk: " + std::strerror(error));
            ok = false;
        }
    }
    return ok;
}

} // namespace

bool finish_changes()
{
    const bool synced = sync_changed();
    for (const host::HeldDir& dir : host::locks().held)
        if (dir.facts.fd >= 0)
            ::flock(dir.facts.fd, LOCK_UN);
    return synced;
}

Permission may_change(std::string_view path)
{
    using namespace host;
    const auto target = resolve(path);
    if (!target) {
        not_resolved(path, target);
        return Permission::no;
    }
    const std::string& dir = target->host_dir;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        failed(dir, errno);
        return Permission::no;
    }
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) == 0 && served_elsewhere(fs)) {
        failed_because(dir, "its file server decides what may change there");
        return Permission::unknown;
    }
    return Permission::yes;
}

void look_only() { layer().look_only = true; }

void reset_layer()
{
    using namespace host;
    for (const HeldDir& dir : layer().host.held)
        if (dir.facts.fd >= 0)
            ::close(dir.facts.fd);
    layer() = fresh_layer();
}

} // namespace kcfgup::dos
