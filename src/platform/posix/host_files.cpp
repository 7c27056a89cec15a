// The POSIX host's files as the DOS layer asks for them: descriptors read
// and written, hidden scratch files made and named, and their syncs.
#include "host_tree.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos::host {

std::string_view leaf_of(std::string_view host_path) { return host_path.substr(host_path.rfind('/') + 1); }

namespace {

// An open with O_NOFOLLOW refuses a symbolic link so: ELOOP in POSIX,
// EMLINK on FreeBSD.
bool refused_as_link(int error) { return error == ELOOP || error == EMLINK; }

// A dry run leaves access times alone where the host lets the file's owner
// (or root) ask for that; anyone else reads as a run does.
int open_entry(const AtName& entry, int flags, bool look_only)
{
    const int untouched = untouched_flag();
    if (look_only && untouched != 0)
        if (const int fd = ::openat(entry.dir_fd, entry.c_str(), flags | untouched);
            fd >= 0 || refused_as_link(errno))
            return fd;
    return ::openat(entry.dir_fd, entry.c_str(), flags);
}

} // namespace

OpenedFile open_to_read(const std::string& host_dir, std::string_view name, bool look_only)
{
    OpenedFile opened;
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the run.
    const AtName entry = at(host_dir, name);
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Opened without following a link first, so that what the descriptor
    // tells is known to be the entry's own; a link is opened again through.
    int fd = open_entry(entry, flags | O_NOFOLLOW, look_only);
    const bool entry_itself = fd >= 0;
    if (fd < 0 && refused_as_link(errno))
        fd = open_entry(entry, flags, look_only);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    opened.handle = handle_of(fd);
    dev_t device = 0;
    if (const Error error = describe_opened(fd, opened, device); error != 0) {
        opened.error = error;
        return opened;
    }
    if (!opened.regular)
        return opened;
    opened.attributes.entry_itself = entry_itself;
    // Of a link, its own entry: that is what a move of the name moves.
    if (!entry_itself)
        if (const auto own = identity_of(host_dir, name, false))
            opened.stamp = {own->device, own->number, own->length, own->modified};
    read_extended(fd, device, opened.attributes);
    return opened;
}

Error read_at(HostHandle file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got)
{
    ssize_t read;
    do
        read = ::pread(fd_of(file), into.data(), into.size(), static_cast<off_t>(offset));
    while (read < 0 && errno == EINTR);
    got = read > 0 ? static_cast<std::size_t>(read) : 0;
    return error_unless(read >= 0);
}

Error length_of(HostHandle file, std::uint64_t& length)
{
    struct stat info {};
    if (::fstat(fd_of(file), &info) != 0)
        return errno;
    length = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

Error close_file(HostHandle file) { return error_unless(::close(fd_of(file)) == 0); }

Error write_some(HostHandle file, std::span<const std::uint8_t> bytes, std::size_t& written)
{
    ssize_t wrote;
    do
        wrote = ::write(fd_of(file), bytes.data(), bytes.size());
    while (wrote < 0 && errno == EINTR);
    written = wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    return error_unless(wrote >= 0);
}

// A named file stays where a kill leaves it.
Error make_scratch(const std::string& host_dir, const std::string& name, bool& untraced, HostHandle& file)
{
    untraced = false;
    const AtName entry = at(host_dir, name);
    const int fd =
        ::openat(entry.dir_fd, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_mode);
    if (fd < 0)
        return errno;
    file = handle_of(fd);
    return 0;
}

EntryType scratch_type() { return EntryType::regular; }

Error move_to_target(const NewFile& file)
{
    const AtName scratch = at(file.host_dir, file.scratch_name);
    const AtName target = at(file.host_dir, file.target_name);
    return error_unless(::renameat(scratch.dir_fd, scratch.c_str(), target.dir_fd, target.c_str()) == 0);
}

Error keep_moved(const NewFile&) { return 0; }

void close_discarding(HostHandle file) { ::close(fd_of(file)); }

void remove_scratch_file(const std::string& host_dir, const std::string& name)
{
    const AtName scratch = at(host_dir, name);
    ::unlinkat(scratch.dir_fd, scratch.c_str(), 0);
}

Error sync_file(HostHandle file) { return error_unless(::fsync(fd_of(file)) == 0); }

std::optional<std::size_t> open_files_limit()
{
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::size_t>(files.rlim_cur);
}

} // namespace kcfgup::dos::host
