// Directories held by descriptor and locked with flock, which goes with its
// process, also when it is killed; the closing syncfs of each file system.
#include "host_tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <linux/capability.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kcfgup::dos::host {

namespace {

constexpr long poll_ns = 5'000'000;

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
        // Where the call fails the answer is unknown: count it as an ACL,
        // so that new files there have their bits set explicitly.
        const ssize_t acl = ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
        dir.facts.default_acl = acl > 0 || (acl < 0 && errno != ENODATA && errno != ENOTSUP);
        struct statfs fs {};
        dir.syncfs_reaches = ::fstatfs(fd, &fs) != 0 || !served_elsewhere(fs);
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

std::optional<std::uint64_t> file_system_of(const DirHold& dir)
{
    if (dir.facts.fd < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(dir.device);
}

// With no descriptor to name the file system by, all of them are synced.
Error sync_file_system(const DirHold& dir)
{
    if (dir.facts.fd < 0) {
        ::sync();
        return 0;
    }
    return error_unless(::syncfs(dir.facts.fd) == 0);
}

Error may_write(const std::string& host_dir)
{
    return error_unless(::faccessat(AT_FDCWD, host_dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0);
}

bool served_elsewhere(const std::string& host_dir)
{
    struct statfs fs {};
    return ::statfs(host_dir.c_str(), &fs) == 0 && served_elsewhere(fs);
}

namespace {

constexpr std::uint64_t unchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// Whether an id of the file's is one this user namespace maps: root's
// CAP_FOWNER counts only over files whose owner and group it maps.
bool id_mapped(const char* map_file, std::uint32_t id)
{
    std::FILE* map = std::fopen(map_file, "re");
    if (map == nullptr)
        return true;
    bool mapped = false;
    unsigned long inside = 0, outside = 0, count = 0;
    while (!mapped && std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
        mapped = id >= inside && id - inside < count;
    std::fclose(map);
    return mapped;
}

bool may_own(const struct statx& file)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
    if (::syscall(SYS_capget, &header, caps.data()) != 0 || (caps[0].effective & (1u << CAP_FOWNER)) == 0)
        return false;
    return id_mapped("/proc/self/uid_map", file.stx_uid) && id_mapped("/proc/self/gid_map", file.stx_gid);
}

// The directory's part of the checks, which no change of this run's alters.
const LeavingRule& leaving_rule(const std::string& host_dir)
{
    auto& rules = state().leaving;
    if (const auto known = rules.find(host_dir); known != rules.end())
        return known->second;
    LeavingRule rule;
    struct statx dir {};
    if (::statx(AT_FDCWD, host_dir.c_str(), 0, STATX_MODE | STATX_UID, &dir) != 0)
        rule.error = errno;
    else if ((dir.stx_attributes & dir.stx_attributes_mask & unchangeable) != 0)
        rule.error = EPERM;
    rule.sticky = (dir.stx_mode & S_ISVTX) != 0;
    rule.owner = dir.stx_uid;
    return rules.emplace(host_dir, rule).first->second;
}

} // namespace

// The kernel's own checks of a name that leaves a directory (its
// may_delete), in its order, after the permission bits that may_write asks.
Error may_remove_entry(const std::string& host_dir, std::string_view name)
{
    const LeavingRule& dir = leaving_rule(host_dir);
    if (dir.error != 0)
        return dir.error;
    const AtName at_name = at(host_dir, name);
    struct statx entry {};
    if (::statx(at_name.dir_fd, at_name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID | STATX_GID, &entry) != 0)
        return errno == ENOENT ? 0 : errno;
    if ((entry.stx_attributes & entry.stx_attributes_mask & unchangeable) != 0)
        return EPERM;
    if (dir.sticky && ::geteuid() != entry.stx_uid && ::geteuid() != dir.owner && !may_own(entry))
        return EPERM;
    return 0;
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
