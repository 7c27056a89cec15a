// What a new file takes over from its original: owner, group and bits,
// the access ACL and the user's extended attributes, and the bits a file
// can be created with when the kernel's own choices already give them.
#include "host_tree.h"

#include <array>
#include <cerrno>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kcfgup::dos::host {

namespace {

// The process's ids and umask stay as they are for the whole run.
struct Identity {
    uid_t uid;
    gid_t gid;
    mode_t umask;
};

const Identity& identity()
{
    static const Identity ids = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return Identity{::geteuid(), ::getegid(), mask};
    }();
    return ids;
}

const std::string* extended_value(const FileAttributes& like, std::string_view name)
{
    for (const auto& [key, value] : like.extended)
        if (key == name)
            return &value;
    return nullptr;
}

// What a new file in the directory shows before anything is set: what the
// kernel or the file system gives it (the process's owner, the group the
// directory passes on, the bits it was made with; on exFAT and ntfs-3g
// without its permissions option the mount's, whatever is asked). Asked
// of the run's first new file there, as each later one is made alike;
// none under a default ACL, whose mask is the file's own.
std::optional<GivenAttributes> given_to(int fd, const std::string& host_dir)
{
    const DirFacts* dir = held_facts(host_dir);
    if (dir == nullptr || dir->default_acl)
        return std::nullopt;
    auto& given = state().given;
    if (const auto known = given.find(host_dir); known != given.end())
        return known->second;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    const GivenAttributes shown{static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint32_t>(info.st_gid),
                                static_cast<std::uint32_t>(info.st_mode & 07777)};
    return given.emplace(host_dir, shown).first->second;
}

} // namespace

// As root the owner and group are kept; otherwise the group where the user
// belongs to it. Bits that would reach someone the original did not name
// are dropped: the group's when the group could not be kept, set-user-ID
// when the owner is another; an ACL that names the group is kept only with
// the group, or else the owner's bits alone remain. Set-user-ID and
// set-group-ID, and the ACL, wait for the last write (close_write).
// What the new file shows already is not set again. A call refused leaves
// the file with less, never more: nothing here fails it.
Error take_attributes(NewFile& file, const FileAttributes& like)
{
    const int fd = fd_of(file.handle);
    const Identity& ids = identity();
    const std::optional<GivenAttributes> given = given_to(fd, file.host_dir);
    const auto set_mode = [&](mode_t mode) {
        if (!given || given->mode != mode)
            ::fchmod(fd, mode);
    };
    if (!like.known) {
        set_mode(0666 & ~ids.umask);
        return 0;
    }
    const bool root = ids.uid == 0;
    const bool shown_already = given && given->group == like.group && (!root || given->owner == like.owner);
    const bool group_kept =
        shown_already ||
        ::fchown(fd, root ? static_cast<uid_t>(like.owner) : static_cast<uid_t>(-1), like.group) == 0;
    const bool owner_kept = (root && group_kept) || like.owner == ids.uid;
    mode_t mode = like.mode & 07777;
    if (!group_kept)
        mode &= static_cast<mode_t>(~(S_ISGID | S_IRWXG));
    if (!owner_kept)
        mode &= static_cast<mode_t>(~S_ISUID);
    const std::string* acl = extended_value(like, access_list_name());
    if (acl != nullptr && !group_kept) {
        mode &= static_cast<mode_t>(S_ISUID | S_IRWXU);
        acl = nullptr;
    }
    // Until its ACL is set, a file whose original had one gets its owner's
    // bits only: its group bits stand for the ACL's mask.
    const mode_t special = S_ISUID | S_ISGID;
    set_mode((mode & ~special) & (acl != nullptr ? S_IRWXU : 07777));
    for (const auto& [name, value] : like.extended)
        if (name.rfind("user.", 0) == 0)
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
    if ((mode & special) != 0 || acl != nullptr) {
        file.after_writes.known = true;
        file.after_writes.mode = mode;
        if (acl != nullptr)
            file.after_writes.extended.emplace_back(access_list_name(), *acl);
    }
    return 0;
}

// The ACL first, whose mask the original's group bits repeat; then a mode
// with set-user-ID or set-group-ID. An ACL refused leaves the owner's bits.
void finish_attributes(NewFile& file)
{
    const int fd = fd_of(file.handle);
    const FileAttributes& wanted = file.after_writes;
    auto mode = static_cast<mode_t>(wanted.mode);
    if (const std::string* acl = extended_value(wanted, access_list_name())) {
        if (::fsetxattr(fd, access_list_name().data(), acl->data(), acl->size(), 0) != 0) {
            mode &= static_cast<mode_t>(S_ISUID | S_IRWXU);
            ::fchmod(fd, mode);
        }
    }
    if ((mode & (S_ISUID | S_ISGID)) != 0)
        ::fchmod(fd, mode);
}

// The attributes that travel with the data. One call where there are none,
// and none on a file system that refused to list them once.
void read_extended(int fd, dev_t device, FileAttributes& attributes)
{
    auto& refused = state().without_extended;
    if (refused.count(device) != 0)
        return;
    std::array<char, 4096> names{};
    const ssize_t size = ::flistxattr(fd, names.data(), names.size());
    if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
        refused.insert(device);
    if (size <= 0)
        return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name != access_list_name() && name.rfind("user.", 0) != 0)
            continue;
        std::string value(256, '\0');
        ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) {
            const ssize_t needed = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (needed < 0)
                continue;
            value.resize(static_cast<std::size_t>(needed));
            got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        }
        if (got < 0)
            continue;
        value.resize(static_cast<std::size_t>(got));
        attributes.extended.emplace_back(name, std::move(value));
    }
}

// The bits to create a file with when the kernel's own choices give it just
// what take_attributes would: the model's owner and group, and bits that the
// umask leaves whole. The usual case: it spares an fchown and an fchmod a
// file. None when they must be set after all.
std::optional<std::uint32_t> mode_at_creation(const DirFacts* dir, const FileAttributes& like)
{
    if (dir == nullptr || dir->default_acl)
        return std::nullopt;
    if (!like.known)
        return 0666;
    if (!like.extended.empty())
        return std::nullopt;
    const Identity& ids = identity();
    const gid_t group = dir->setgid ? static_cast<gid_t>(dir->gid) : ids.gid;
    const auto mode = static_cast<mode_t>(like.mode & 07777);
    if (like.owner != ids.uid || like.group != group || (mode & ~0777u) != 0 || (mode & ids.umask) != 0)
        return std::nullopt;
    return mode;
}

} // namespace kcfgup::dos::host
