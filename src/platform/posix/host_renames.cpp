// The POSIX host's renames and deletes, as the DOS layer asks for them:
// through the descriptors of the directories the run holds.
#include "host_tree.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos::host {

Error rename_plain(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                   std::string_view to)
{
    const AtName source = at(from_dir, from);
    const AtName target = at(to_dir, to);
    return error_unless(::renameat(source.dir_fd, source.c_str(), target.dir_fd, target.c_str()) == 0);
}

Error hard_link(const std::string& from_dir, std::string_view from, const std::string& to_dir, std::string_view to)
{
    const AtName source = at(from_dir, from);
    const AtName target = at(to_dir, to);
    return error_unless(::linkat(source.dir_fd, source.c_str(), target.dir_fd, target.c_str(), 0) == 0);
}

Error remove_entry(const std::string& host_dir, std::string_view name)
{
    const AtName entry = at(host_dir, name);
    return error_unless(::unlinkat(entry.dir_fd, entry.c_str(), 0) == 0);
}

// The kernel says which name refused only through the error: a directory
// stands at the taken name, or the name is taken where it may not be.
Error rename_replacing(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                       std::string_view to, bool& taken_side)
{
    const Error error = rename_plain(from_dir, from, to_dir, to);
    taken_side = error == EISDIR || error == ENOTEMPTY || error == EEXIST;
    return error;
}

std::optional<EntryIdentity> identity_of(const std::string& host_dir, std::string_view name, bool follow)
{
    const AtName entry = at(host_dir, name);
    struct stat info {};
    if (::fstatat(entry.dir_fd, entry.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return EntryIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::uint64_t>(info.st_nlink), S_ISLNK(info.st_mode), S_ISDIR(info.st_mode),
                    S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

std::string normal_path(const std::string& host_path)
{
    std::error_code unknown;
    const std::filesystem::path absolute = std::filesystem::absolute(host_path, unknown);
    return (unknown ? std::filesystem::path(host_path) : absolute).lexically_normal().string();
}

// The kernel's own limit of links on one path.
constexpr int most_hops = 40;

std::vector<std::string> link_chain(const std::string& host_dir, std::string_view name)
{
    std::vector<std::string> chain;
    std::filesystem::path at = normal_path(join(host_dir, name));
    for (int hop = 0; hop < most_hops; ++hop) {
        std::error_code not_a_link;
        const std::filesystem::path target = std::filesystem::read_symlink(at, not_a_link);
        if (not_a_link)
            break;
        at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
        chain.push_back(at.string());
    }
    return chain;
}

std::string file_system_key(const std::string& host_dir)
{
    auto& devices = state().devices;
    auto known = devices.find(host_dir);
    if (known == devices.end()) {
        struct stat info {};
        known = devices.emplace(host_dir, ::stat(host_dir.c_str(), &info) == 0 ? info.st_dev : 0).first;
    }
    return std::to_string(known->second);
}

Shown showing(const std::string&, std::string_view) { return std::nullopt; }

void hide(const std::string&, std::string_view, Shown) {}

void unhide(const std::string&, std::string_view, Shown) {}

} // namespace kcfgup::dos::host
