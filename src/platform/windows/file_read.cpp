// Reading files: whole records served from a buffer, and the heap for
// conversion buffers.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace kcfgup::dos {

namespace {

using namespace host;

bool seam_fault(const std::string& subject) { return failed(subject, EIO); }

// The least a refill asks for, so small records in a row share one read; a longer record enlarges
// the refill to its own size.
constexpr std::size_t read_block = 4096;

} // namespace

// close_read leaves -1 here, so a file closed there is not closed a second time.
InFile::~InFile()
{
    if (fd != -1)
        ::CloseHandle(host::as_handle(fd));
}

std::optional<InFile> open_read(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found != Found::one) {
        not_resolved(path, target);
        return std::nullopt;
    }
    const std::string host_path = target->host_path();
    if (fault_now(Call::open_read)) {
        seam_fault(host_path);
        return std::nullopt;
    }
    // Asked before the open, because CreateFileW without backup semantics refuses a directory with
    // an access error, which would hide the real reason. A failed query has every bit set, the
    // directory bit too, so it is ruled out first and the open reports the error.
    const DWORD attributes = attributes_of(host_path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failed_because(host_path, "not a regular file");
        return std::nullopt;
    }
    const HANDLE handle = ::CreateFileW(system_path(host_path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_win(host_path, ::GetLastError());
        return std::nullopt;
    }
    // From here the handle belongs to file, and each early return below closes it through the
    // destructor.
    InFile file(as_fd(handle));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        failed_because(host_path, "not a regular file");
        return std::nullopt;
    }
    // Asked of the open handle, not the path, so size and attributes belong to the very file that
    // is read even if the name is given to another meanwhile.
    if (!::GetFileInformationByHandle(handle, &info)) {
        failed_win(host_path, ::GetLastError());
        return std::nullopt;
    }
    file.host_path = host_path;
    file.attributes = {true, static_cast<std::uint32_t>(info.dwFileAttributes), 0, 0, {}};
    read_access(handle, file.attributes);
    file.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return file;
}

// Fills the whole record or fails; a failure may leave it partly filled and the position moved on.
// With bytes 0 to 4095 buffered and the position at 4090, a record of 10 takes 6 from the buffer,
// then 4 from a refill at 4096.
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
        // The offset goes with each read, so the handle's own file pointer never matters and a
        // skip needs no seek.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(file.position);
        at.OffsetHigh = static_cast<DWORD>(file.position >> 32);
        DWORD got = 0;
        const bool ok = ::ReadFile(as_handle(file.fd), file.buffer.data(), static_cast<DWORD>(file.buffer.size()),
                                   &got, &at) != 0;
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        // Cut to what arrived, so that buffered_end never covers stale bytes; after a short read
        // the loop simply asks again.
        file.buffer.resize(got);
        file.buffer_start = file.position;
        if (!ok && error != ERROR_HANDLE_EOF)
            return failed_win(file.host_path, error);
        // Without this stop, a record reaching past the end would loop forever.
        if (got == 0)
            return failed_because(file.host_path, "the file ends at byte " + std::to_string(file.position));
    }
    return true;
}

// Moves the position only: a skip inside the buffer costs no read, and one past the end shows at
// the next read_record.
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
    // open_read has already filled this in, so its files answer with their size at opening.
    if (!file.length) {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(as_handle(file.fd), &size)) {
            failed_win(file.host_path, ::GetLastError());
            return std::nullopt;
        }
        file.length = static_cast<std::uint64_t>(size.QuadPart);
    }
    return file.length;
}

bool close_read(InFile& file)
{
    const bool refused = fault_now(Call::close_read);
    const bool closed = ::CloseHandle(as_handle(file.fd)) != 0;
    const DWORD error = ::GetLastError();
    // Cleared even when the close failed, so the destructor does not try the handle again.
    file.fd = -1;
    if (refused)
        return seam_fault(file.host_path);
    return closed || failed_win(file.host_path, error);
}

bool heap_allows(std::size_t) { return !fault_now(Call::alloc) || failed_because("", reason_of(ENOMEM)); }

// The bytes come zeroed, and a size of 0 gives an empty vector, not a failure.
std::optional<std::vector<std::uint8_t>> allocate_bytes(std::size_t bytes)
{
    if (fault_now(Call::alloc)) {
        failed_because("", reason_of(ENOMEM));
        return std::nullopt;
    }
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        failed_because("", reason_of(ENOMEM));
        return std::nullopt;
    }
}

} // namespace kcfgup::dos
