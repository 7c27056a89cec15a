// What the POSIX backend asks beyond its shared pieces, answered by the
// calls of POSIX.1-2017 alone: the portable build links this where a Linux
// build links linux/, as a macOS or BSD backend would link its own. No
// nameless files and no rename that refuses a taken name: renames take the
// link-then-unlink road, else the check and the plain rename, and so does
// a new file's scratch name as it takes a free target name. Each new file
// and each changed directory is synced by itself; no access list is carried
// beyond the mode bits; nothing tells a file server's mount apart.
#include "host_tree.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos::host {

int untouched_flag() { return 0; }

void learn_directory(int, DirHold& dir)
{
    dir.facts.default_acl = false;
    dir.syncfs_reaches = false;
}

std::string_view access_list_name() { return {}; }

// POSIX has no attribute that keeps a name in place.
Error describe_opened(int fd, OpenedFile& opened, dev_t& device)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    opened.regular = S_ISREG(info.st_mode);
    if (!opened.regular)
        return 0;
    opened.attributes.known = true;
    opened.attributes.mode = static_cast<std::uint32_t>(info.st_mode);
    opened.attributes.owner = static_cast<std::uint32_t>(info.st_uid);
    opened.attributes.group = static_cast<std::uint32_t>(info.st_gid);
    opened.length = static_cast<std::uint64_t>(info.st_size);
    device = info.st_dev;
    opened.stamp = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), opened.length,
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    return 0;
}

const Capabilities& capabilities()
{
    static constexpr Capabilities record{nullptr, nullptr, nullptr, true, false, true, true};
    return record;
}

// Nothing tells a journalling file system here: the earlier backup is
// parked before a replacing rename.
bool answer(Question question, const std::string&)
{
    switch (question) {
    case Question::leaves_no_trace: return false;
    case Question::twins: return true;
    case Question::replace_survives_power_cut: return false;
    case Question::served_elsewhere: return false;
    case Question::nameless_files: return false;
    }
    return false;
}

std::optional<std::uint64_t> whole_sync_of(const DirHold&) { return std::nullopt; }

std::optional<std::uint64_t> file_system_of(const DirHold&) { return std::nullopt; }

// The directory's own fsync puts its names on the disk; with no descriptor
// of it, everything is synced.
Error sync_file_system(const DirHold& dir)
{
    if (dir.facts.fd < 0) {
        ::sync();
        return 0;
    }
    return error_unless(::fsync(dir.facts.fd) == 0);
}

namespace {

const LeavingRule& leaving_rule(const std::string& host_dir)
{
    auto& rules = state().leaving;
    if (const auto known = rules.find(host_dir); known != rules.end())
        return known->second;
    LeavingRule rule;
    struct stat dir {};
    if (::stat(host_dir.c_str(), &dir) != 0)
        rule.error = errno;
    rule.sticky = (dir.st_mode & S_ISVTX) != 0;
    rule.owner = static_cast<std::uint32_t>(dir.st_uid);
    return rules.emplace(host_dir, rule).first->second;
}

} // namespace

// The sticky rule, after the permission bits that may_write asks: a name
// in a sticky directory leaves it only for its owner, the directory's, or
// root.
Error may_remove_entry(const std::string& host_dir, std::string_view name, const EntryAsRead* as_read)
{
    const LeavingRule& dir = leaving_rule(host_dir);
    if (dir.error != 0)
        return dir.error;
    std::uint32_t owner = 0;
    if (as_read != nullptr) {
        owner = as_read->owner;
    } else {
        const AtName at_name = at(host_dir, name);
        struct stat entry {};
        if (::fstatat(at_name.dir_fd, at_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        owner = static_cast<std::uint32_t>(entry.st_uid);
    }
    const uid_t user = ::geteuid();
    if (dir.sticky && user != 0 && user != owner && user != dir.owner)
        return EPERM;
    return 0;
}

} // namespace kcfgup::dos::host
