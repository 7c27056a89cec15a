// What Linux adds to the POSIX backend's directories: the file system type
// of a mount that a server decides for, one syncfs of each file system,
// the default ACL new files take their bits from, and the kernel's own
// checks of a name that leaves a directory (statx attributes, CAP_FOWNER).
#include "linux_host.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <linux/capability.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kcfgup::dos::host {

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

} // namespace

std::string_view access_list_name() { return "system.posix_acl_access"; }

// Where the call fails the answer is unknown: count it as an ACL, so that
// new files there have their bits set explicitly.
void learn_directory(int fd, DirHold& dir)
{
    const ssize_t acl = ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
    dir.facts.default_acl = acl > 0 || (acl < 0 && errno != ENODATA && errno != ENOTSUP);
    struct statfs fs {};
    dir.syncfs_reaches = ::fstatfs(fd, &fs) != 0 || !served_elsewhere(fs);
}

bool served_elsewhere(const std::string& host_dir)
{
    struct statfs fs {};
    return ::statfs(host_dir.c_str(), &fs) == 0 && served_elsewhere(fs);
}

// syncfs through the descriptor of a directory the run holds, where the
// kernel's writing out reaches the disk.
std::optional<std::uint64_t> whole_sync_of(const DirHold& dir)
{
    if (dir.facts.fd < 0 || !dir.syncfs_reaches)
        return std::nullopt;
    return static_cast<std::uint64_t>(dir.device);
}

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

namespace {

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

bool may_own(std::uint32_t owner, std::uint32_t group)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
    if (::syscall(SYS_capget, &header, caps.data()) != 0 || (caps[0].effective & (1u << CAP_FOWNER)) == 0)
        return false;
    return id_mapped("/proc/self/uid_map", owner) && id_mapped("/proc/self/gid_map", group);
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
    else if (keeps_names(dir))
        rule.error = EPERM;
    rule.sticky = (dir.stx_mode & S_ISVTX) != 0;
    rule.owner = dir.stx_uid;
    return rules.emplace(host_dir, rule).first->second;
}

} // namespace

// The kernel's own checks of a name that leaves a directory (its
// may_delete), in its order, after the permission bits that may_write asks.
Error may_remove_entry(const std::string& host_dir, std::string_view name, const EntryAsRead* as_read)
{
    const LeavingRule& dir = leaving_rule(host_dir);
    if (dir.error != 0)
        return dir.error;
    EntryAsRead entry;
    if (as_read != nullptr) {
        entry = *as_read;
    } else {
        const AtName at_name = at(host_dir, name);
        struct statx looked {};
        if (::statx(at_name.dir_fd, at_name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID | STATX_GID, &looked) != 0)
            return errno == ENOENT ? 0 : errno;
        entry = {keeps_names(looked), looked.stx_uid, looked.stx_gid};
    }
    if (entry.unchangeable)
        return EPERM;
    if (dir.sticky && ::geteuid() != entry.owner && ::geteuid() != dir.owner && !may_own(entry.owner, entry.group))
        return EPERM;
    return 0;
}

} // namespace kcfgup::dos::host
