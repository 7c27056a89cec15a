// Reading and writing files: buffered reads, and new files that carry no
// name, or a hidden scratch name, until they are complete.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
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
        if (written <= 0)
            return false;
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
        ::unlink(join(file.host_dir, file.scratch_name).c_str());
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
bool link_descriptor(int fd, const std::string& path)
{
    static bool empty_path_refused = false;
    bool refused_now = false;
    if (!empty_path_refused && !fault_now(Call::empty_path)) {
        if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM)
            return false;
        refused_now = true;
    }
    if (::linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (refused_now)
        empty_path_refused = true;
    return true;
}

// Gives the file a hidden name of its own beside its target. `make` creates
// the entry at a path and gives the descriptor, or -1 with errno set.
template <typename Make>
bool name_scratch(OutFile& file, Make make)
{
    constexpr std::size_t longest_stem = 200; // leaves room in a 255-byte host name
    std::string stem(1, '.');
    stem.append(file.target_name, 0, longest_stem).append(".kcfgup-").append(layer().process_id).append("-");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string scratch = stem + std::to_string(layer().scratch_serial++);
        const int fd = make(join(file.host_dir, scratch), file);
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

bool flush_pending(OutFile& file)
{
    const bool ok = write_bytes(file.fd, file.pending);
    file.pending.clear();
    return ok;
}

constexpr std::size_t write_buffer_limit = 1 << 16;
constexpr std::size_t read_block = 4096;
constexpr std::size_t first_write_block = 4096; // a whole KEF file of the usual size

} // namespace

InFile::~InFile()
{
    if (fd >= 0)
        ::close(fd);
}

std::optional<InFile> open_read(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found != Found::one)
        return std::nullopt;
    if (fault_now(Call::open_read))
        return std::nullopt;
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the run.
    InFile file(::open(target->host_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    file.length = static_cast<std::uint64_t>(info.st_size);
    return file;
}

bool read_record(InFile& file, std::span<std::uint8_t> record)
{
    if (fault_now(Call::read))
        return false;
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
        file.buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        file.buffer_start = file.position;
        if (got <= 0)
            return false;
    }
    return true;
}

bool skip_bytes(InFile& file, std::size_t count)
{
    if (fault_now(Call::skip))
        return false;
    file.position += count;
    return true;
}

std::optional<std::uint64_t> file_length(InFile& file)
{
    if (fault_now(Call::length))
        return std::nullopt;
    if (!file.length) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0)
            return std::nullopt;
        file.length = static_cast<std::uint64_t>(info.st_size);
    }
    return file.length;
}

bool close_read(InFile& file)
{
    const bool refused = fault_now(Call::close_read);
    const int result = ::close(file.fd);
    file.fd = -1;
    return result == 0 && !refused;
}

OutFile::OutFile(OutFile&& other) noexcept
    : fd(other.fd), anonymous(other.anonymous), replaces(other.replaces), host_dir(std::move(other.host_dir)),
      scratch_name(std::move(other.scratch_name)), target_name(std::move(other.target_name)),
      pending(std::move(other.pending))
{
    other.fd = -1;
    other.scratch_name.clear();
}

OutFile::~OutFile() { remove_scratch(*this); }

std::optional<OutFile> open_write(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found == Found::many)
        return std::nullopt;
    if (fault_now(Call::open_write))
        return std::nullopt;
    OutFile file;
    file.host_dir = target->host_dir;
    file.replaces = target->found == Found::one;
    file.target_name = file.replaces ? target->host_name
                                     : spell_new(index_for(target->host_dir), target->dos_name, "");
    // A file without a name until it is complete; where the file system
    // cannot make one, a hidden scratch name takes its place.
    if (anonymous_files_linkable() && !fault_now(Call::tmpfile)) {
        file.fd = ::open(file.host_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (file.fd >= 0) {
            file.anonymous = true;
            return file;
        }
    }
    const bool named = name_scratch(file, [](const std::string& scratch_path, const OutFile&) {
        return ::open(scratch_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (!named)
        return std::nullopt;
    return file;
}

bool write_record(OutFile& file, std::span<const std::uint8_t> record)
{
    if (fault_now(Call::write))
        return false;
    // One allocation a file, however many small records it is written in.
    if (file.pending.capacity() == 0)
        file.pending.reserve(first_write_block);
    if (record.size() == 1) // the KEF character table goes out a byte at a time
        file.pending.push_back(record.front());
    else
        file.pending.insert(file.pending.end(), record.begin(), record.end());
    return file.pending.size() < write_buffer_limit || flush_pending(file);
}

bool close_write(OutFile& file)
{
    bool ok = flush_pending(file);
    // An anonymous file stays open: it is named through its descriptor.
    if (!file.anonymous) {
        if (::close(file.fd) != 0)
            ok = false;
        file.fd = -1;
    }
    if (fault_now(Call::close_write))
        ok = false;
    if (!ok)
        remove_scratch(file);
    return ok;
}

bool install_written(OutFile& file)
{
    if (fault_now(Call::install)) {
        remove_scratch(file);
        return false;
    }
    const std::string target = join(file.host_dir, file.target_name);
    bool placed = false;
    if (file.anonymous) {
        // linkat never replaces: a name already there is replaced through
        // a hidden scratch name and rename.
        if (!file.replaces) {
            placed = link_descriptor(file.fd, target);
            if (!placed && errno != EEXIST) {
                remove_scratch(file);
                return false;
            }
        }
        if (!placed && !name_scratch(file, [](const std::string& scratch_path, const OutFile& named) {
                return link_descriptor(named.fd, scratch_path) ? named.fd : -1;
            })) {
            remove_scratch(file);
            return false;
        }
    }
    if (!placed && ::rename(join(file.host_dir, file.scratch_name).c_str(), target.c_str()) != 0) {
        remove_scratch(file);
        return false;
    }
    FoldIndex& index = index_for(file.host_dir);
    if (!file.scratch_name.empty())
        index_remove(index, file.scratch_name);
    if (file.replaces)
        index_remove(index, file.target_name);
    index_add(index, file.target_name, EntryType::regular);
    file.scratch_name.clear();
    if (file.anonymous) {
        ::close(file.fd); // its data went out with the writes; nothing is pending
        file.fd = -1;
    }
    return true;
}

void discard_written(OutFile& file) { remove_scratch(file); }

bool heap_allows(std::size_t) { return !fault_now(Call::alloc); }

std::optional<std::vector<std::uint8_t>> allocate_bytes(std::size_t bytes)
{
    if (fault_now(Call::alloc))
        return std::nullopt;
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace kcfgup::dos
