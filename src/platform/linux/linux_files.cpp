// What Linux adds to the POSIX backend's files and renames: nameless files
// (O_TMPFILE) named through their handle or /proc, the rename that never
// replaces (RENAME_NOREPLACE), reads that leave access times alone
// (O_NOATIME), and what the file system type tells of a replacing rename.
#include "linux_host.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kcfgup::dos::host {

int untouched_flag() { return O_NOATIME; }

// statx of the descriptor in place of fstat, at the same cost: it also
// tells the attributes that the check of the file's set-aside needs.
Error describe_opened(int fd, OpenedFile& opened, dev_t& device)
{
    struct statx info {};
    constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_INO | STATX_MTIME;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, wanted, &info) != 0)
        return errno;
    opened.regular = S_ISREG(info.stx_mode);
    if (!opened.regular)
        return 0;
    opened.attributes.known = true;
    opened.attributes.unchangeable = keeps_names(info);
    opened.attributes.mode = info.stx_mode;
    opened.attributes.owner = info.stx_uid;
    opened.attributes.group = info.stx_gid;
    opened.length = info.stx_size;
    device = makedev(info.stx_dev_major, info.stx_dev_minor);
    opened.stamp = {device, info.stx_ino, info.stx_size,
                    static_cast<std::int64_t>(info.stx_mtime.tv_sec) * 1000000000 + info.stx_mtime.tv_nsec};
    return 0;
}

Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to)
{
    const AtName source = at(from_dir, from);
    const AtName target = at(to_dir, to);
    return error_unless(
        ::renameat2(source.dir_fd, source.c_str(), target.dir_fd, target.c_str(), RENAME_NOREPLACE) == 0);
}

// Journalling file systems and tmpfs; FAT, exFAT, FUSE and network mounts
// are not among them.
bool replace_survives_power_cut(const std::string& host_dir)
{
    constexpr unsigned long ext4 = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, tmpfs = 0x01021994;
    struct statfs fs {};
    const DirFacts* held = held_facts(host_dir);
    const int result = held == nullptr ? ::statfs(host_dir.c_str(), &fs) : ::fstatfs(held->fd, &fs);
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    return result == 0 && (type == ext4 || type == xfs || type == btrfs || type == tmpfs);
}

// O_TMPFILE files are given a name through /proc/self/fd.
bool may_leave_no_trace()
{
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

// Without a name it is no one's to open, whatever its bits: it may be made
// with its final ones.
Error make_nameless(const std::string& host_dir, const FileAttributes& like, HostHandle& file, bool& complete)
{
    const std::optional<std::uint32_t> mode = mode_at_creation(held_facts(host_dir), like);
    const AtName here = at(host_dir, ".");
    const int fd = ::openat(here.dir_fd, here.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(private_mode));
    if (fd < 0)
        return errno;
    file = handle_of(fd);
    complete = mode.has_value();
    return 0;
}

Error name_nameless(HostHandle file, const std::string& host_dir, const std::string& name, bool direct)
{
    const AtName entry = at(host_dir, name);
    const int fd = fd_of(file);
    if (direct)
        return error_unless(::linkat(fd, "", entry.dir_fd, entry.c_str(), AT_EMPTY_PATH) == 0);
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    return error_unless(::linkat(AT_FDCWD, through_proc.c_str(), entry.dir_fd, entry.c_str(), AT_SYMLINK_FOLLOW) == 0);
}

// A scratch file that waits named ends its batch: fusefat garbles a
// directory in which several long names are made, then renamed.
const Capabilities& capabilities()
{
    static constexpr Capabilities record{rename_no_replace, make_nameless, name_nameless, true, false, true, true};
    return record;
}

// Names that differ only in case stand side by side on the file systems
// that matter here; where one folds case, the listing tells.
bool answer(Question question, const std::string& host_dir)
{
    switch (question) {
    case Question::leaves_no_trace: return may_leave_no_trace();
    case Question::twins: return true;
    case Question::replace_survives_power_cut: return replace_survives_power_cut(host_dir);
    case Question::served_elsewhere: return served_elsewhere(host_dir);
    case Question::nameless_files: {
        const AtName here = at(host_dir, ".");
        const int fd = ::openat(here.dir_fd, here.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, private_mode);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    }
    }
    return false;
}

} // namespace kcfgup::dos::host
