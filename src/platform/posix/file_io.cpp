// Reading and writing files: buffered reads, and new files that carry no
// name, or a hidden scratch name, until they are complete.
#include "host_tree.h"
#include "pending_writes.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace {

using namespace host;

bool write_bytes(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that takes nothing and says nothing means a full disk.
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

void remove_scratch(OutFile& file)
{
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
    if (!file.scratch_name.empty()) {
        const AtName scratch = at(file.host_dir, file.scratch_name);
        ::unlinkat(scratch.dir_fd, scratch.c_str(), 0);
        index_remove(index_for(file.host_dir), file.scratch_name);
        file.scratch_name.clear();
    }
}

// O_TMPFILE files are given a name through /proc/self/fd.
bool anonymous_files_linkable()
{
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Names an anonymous file straight from its descriptor where the kernel
// allows it (older kernels ask for CAP_DAC_READ_SEARCH), which spares the
// walk through /proc; once refused, /proc alone serves for the rest of the run.
bool link_descriptor(int fd, const AtName& name)
{
    bool& empty_path_refused = layer().host.empty_path_refused;
    bool refused_now = false;
    if (!empty_path_refused && !fault_now(Call::empty_path)) {
        if (::linkat(fd, "", name.dir_fd, name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM)
            return false;
        refused_now = true;
    }
    if (::linkat(AT_FDCWD, descriptor_path(fd).c_str(), name.dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (refused_now)
        empty_path_refused = true;
    return true;
}

// Gives the file a hidden name of its own beside its target. `make` creates
// the entry under a name and gives the descriptor, or -1 with errno set.
template <typename Make>
bool name_scratch(OutFile& file, Make make)
{
    // The leading dot keeps a file left by a kill out of every search.
    const std::string stem = scratch_stem(file.target_name, layer().host_name, layer().process_id);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string scratch = stem + std::to_string(layer().scratch_serial++);
        const int fd = make(at(file.host_dir, scratch), file);
        if (fd >= 0) {
            file.fd = fd;
            file.scratch_name = std::move(scratch);
            index_add(index_for(file.host_dir), file.scratch_name, EntryType::regular);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

std::string target_path(const OutFile& file) { return join(file.host_dir, file.target_name); }

bool seam_fault(const std::string& subject) { return failed(subject, EIO); }

} // namespace

bool host::flush_pending(OutFile& file)
{
    const bool ok = write_bytes(file.fd, file.pending);
    file.pending.clear();
    return ok || failed(target_path(file), errno);
}

bool host::seam_refused_write(const OutFile& file) { return seam_fault(target_path(file)); }

namespace {

constexpr mode_t private_mode = 0600; // until the original's bits are taken over
constexpr std::size_t read_block = 4096;

} // namespace

InFile::~InFile()
{
    if (fd >= 0)
        ::close(fd);
}

std::optional<InFile> open_read(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found != Found::one) {
        not_resolved(path, target);
        return std::nullopt;
    }
    std::string host_path = target->host_path();
    if (fault_now(Call::open_read)) {
        seam_fault(host_path);
        return std::nullopt;
    }
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the run.
    const AtName name = at(target->host_dir, target->host_name);
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // A dry run leaves access times alone where the file's owner (or root)
    // may ask for that; anyone else reads as a run does.
    InFile file(layer().look_only ? ::openat(name.dir_fd, name.c_str(), flags | O_NOATIME) : -1);
    if (file.fd < 0)
        file.fd = ::openat(name.dir_fd, name.c_str(), flags);
    if (file.fd < 0) {
        failed(host_path, errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        failed(host_path, errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        failed_because(host_path, "not a regular file");
        return std::nullopt;
    }
    file.host_path = std::move(host_path);
    file.attributes = {true, static_cast<std::uint32_t>(info.st_mode), static_cast<std::uint32_t>(info.st_uid),
                       static_cast<std::uint32_t>(info.st_gid), {}};
    read_extended(file.fd, file.attributes);
    file.length = static_cast<std::uint64_t>(info.st_size);
    return file;
}

bool read_record(InFile& file, std::span<std::uint8_t> record)
{
    if (fault_now(Call::read))
        return seam_fault(file.host_path);
    while (!record.empty()) {
        const std::uint64_t buffered_end = file.buffer_start + file.buffer.size();
        if (file.position >= file.buffer_start && file.position < buffered_end) {
            const auto offset = static_cast<std::size_t>(file.position - file.buffer_start);
            const std::size_t take = std::min(record.size(), file.buffer.size() - offset);
            std::copy_n(file.buffer.begin() + static_cast<std::ptrdiff_t>(offset), take, record.begin());
            file.position += take;
            record = record.subspan(take);
            continue;
        }
        file.buffer.resize(std::max(record.size(), read_block));
        ssize_t got;
        do
            got = ::pread(file.fd, file.buffer.data(), file.buffer.size(), static_cast<off_t>(file.position));
        while (got < 0 && errno == EINTR);
        const int error = errno;
        file.buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        file.buffer_start = file.position;
        if (got < 0)
            return failed(file.host_path, error);
        if (got == 0)
            return failed_because(file.host_path, "the file ends at byte " + std::to_string(file.position));
    }
    return true;
}

bool skip_bytes(InFile& file, std::size_t count)
{
    if (fault_now(Call::skip))
        return seam_fault(file.host_path);
    file.position += count;
    return true;
}

std::optional<std::uint64_t> file_length(InFile& file)
{
    if (fault_now(Call::length)) {
        seam_fault(file.host_path);
        return std::nullopt;
    }
    if (!file.length) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0) {
            failed(file.host_path, errno);
            return std::nullopt;
        }
        file.length = static_cast<std::uint64_t>(info.st_size);
    }
    return file.length;
}

bool close_read(InFile& file)
{
    const bool refused = fault_now(Call::close_read);
    const int result = ::close(file.fd);
    const int error = errno;
    file.fd = -1;
    if (refused)
        return seam_fault(file.host_path);
    return result == 0 || failed(file.host_path, error);
}

OutFile::OutFile(OutFile&& other) noexcept
    : fd(other.fd), anonymous(other.anonymous), in_memory(other.in_memory), replaces(other.replaces),
      host_dir(std::move(other.host_dir)),
      scratch_name(std::move(other.scratch_name)), target_name(std::move(other.target_name)),
      pending(std::move(other.pending)), after_writes(std::move(other.after_writes)),
      final_spelling(std::move(other.final_spelling))
{
    other.fd = -1;
    other.scratch_name.clear();
}

OutFile::~OutFile() { remove_scratch(*this); }

std::optional<OutFile> open_write(std::string_view path, const FileAttributes& like, std::string_view spelled_like)
{
    const auto target = resolve(path, Intent::change);
    if (!target || target->found == Found::many) {
        not_resolved(path, target);
        return std::nullopt;
    }
    if (fault_now(Call::open_write)) {
        seam_fault(subject_of(path, target));
        return std::nullopt;
    }
    OutFile file;
    file.host_dir = target->host_dir;
    file.replaces = target->found == Found::one;
    const std::string_view model = spelled_like.substr(spelled_like.rfind('/') + 1);
    file.target_name = file.replaces ? target->host_name
                                     : spell_new(index_for(target->host_dir), target->dos_name, model);
    if (!model.empty() && differs_only_in_last(model, target->dos_name) &&
        spell_like(upper_ascii(model), file.target_name) != model)
        file.final_spelling = model;
    // A file without a name until it is complete; where the file system
    // cannot make one, a hidden scratch name takes its place.
    if (anonymous_files_linkable() && !fault_now(Call::tmpfile)) {
        // Without a name it is no one's to open, whatever its bits: it may
        // be made with its final ones.
        const std::optional<std::uint32_t> mode = mode_at_creation(held_facts(file.host_dir), like);
        const AtName here = at(file.host_dir, ".");
        file.fd = ::openat(here.dir_fd, here.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(private_mode));
        if (file.fd >= 0) {
            file.anonymous = true;
            if (!mode)
                take_attributes(file, like);
            return file;
        }
    }
    const bool named = name_scratch(file, [](const AtName& scratch, const OutFile&) {
        return ::openat(scratch.dir_fd, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        private_mode);
    });
    if (!named) {
        failed(target_path(file), errno);
        return std::nullopt;
    }
    take_attributes(file, like);
    return file;
}

// The file stays open until it is installed: a nameless file is named
// through its descriptor, and either kind may need an fsync of its own.
bool close_write(OutFile& file)
{
    bool ok = flush_pending(file);
    // Thousands of files wait in a batch for the sync: none keeps a block.
    std::vector<std::uint8_t>().swap(file.pending);
    if (ok && file.after_writes.known)
        finish_attributes(file);
    if (fault_now(Call::close_write) && ok)
        ok = seam_fault(target_path(file));
    if (!ok)
        remove_scratch(file);
    return ok;
}

bool install_written(OutFile& file)
{
    if (fault_now(Call::install)) {
        remove_scratch(file);
        return seam_fault(target_path(file));
    }
    const std::string target = join(file.host_dir, file.target_name);
    const AtName target_name = at(file.host_dir, file.target_name);
    bool placed = false;
    if (file.anonymous) {
        // linkat never replaces: a name already there is replaced through
        // a hidden scratch name and rename.
        if (!file.replaces) {
            placed = link_descriptor(file.fd, target_name);
            if (!placed && errno != EEXIST) {
                const int error = errno;
                remove_scratch(file);
                return failed(target, error);
            }
        }
        if (!placed && !name_scratch(file, [](const AtName& scratch, const OutFile& named) {
                return link_descriptor(named.fd, scratch) ? named.fd : -1;
            })) {
            const int error = errno;
            remove_scratch(file);
            return failed(target, error);
        }
    }
    if (!placed && [&] {
            const AtName scratch = at(file.host_dir, file.scratch_name);
            return ::renameat(scratch.dir_fd, scratch.c_str(), target_name.dir_fd, target_name.c_str());
        }() != 0) {
        const int error = errno;
        remove_scratch(file);
        return failed(target, error);
    }
    FoldIndex& index = index_for(file.host_dir);
    if (!file.scratch_name.empty())
        index_remove(index, file.scratch_name);
    if (file.replaces)
        index_remove(index, file.target_name);
    index_add(index, file.target_name, EntryType::regular);
    if (!file.final_spelling.empty())
        layer().final_spellings[target] = file.final_spelling;
    note_changed(file.host_dir);
    file.scratch_name.clear();
    // Its data is on the disk already, and nothing is pending.
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
    return true;
}

void discard_written(OutFile& file) { remove_scratch(file); }

bool may_wait_in_batch(const OutFile& file) { return file.anonymous; }

bool heap_allows(std::size_t) { return !fault_now(Call::alloc) || failed_because("", std::strerror(ENOMEM)); }

std::optional<std::vector<std::uint8_t>> allocate_bytes(std::size_t bytes)
{
    if (fault_now(Call::alloc)) {
        failed_because("", std::strerror(ENOMEM));
        return std::nullopt;
    }
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        failed_because("", std::strerror(ENOMEM));
        return std::nullopt;
    }
}

} // namespace kcfgup::dos
