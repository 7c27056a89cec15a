// Reading files: whole records served from a buffer, and the heap for
// conversion buffers.
#include "dos_layer.h"
#include "inside.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace kcfgup::dos {

namespace {

bool seam_fault(const std::string& subject) { return failed(subject, EIO); }

constexpr std::size_t read_block = 4096;

} // namespace

InFile::InFile(InFile&& other) noexcept
    : host_path(std::move(other.host_path)), attributes(other.attributes), length(other.length), stamp(other.stamp),
      kept(std::move(other.kept))
{
    other.kept.handle = {};
}

InFile::~InFile()
{
    if (kept.handle.open())
        host::close_file(kept.handle);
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
    host::OpenedFile opened = host::open_to_read(target->host_dir, target->host_name, layer().look_only);
    InFile file;
    Inside::of(file).handle = opened.handle;
    if (opened.error != 0) {
        failed(host_path, opened.error);
        return std::nullopt;
    }
    if (!opened.regular) {
        failed_because(host_path, "not a regular file");
        return std::nullopt;
    }
    file.host_path = std::move(host_path);
    file.attributes = std::move(opened.attributes);
    file.length = opened.length;
    file.stamp = opened.stamp;
    return file;
}

bool read_record(InFile& in, std::span<std::uint8_t> record)
{
    ReadKept& file = Inside::of(in);
    if (fault_now(Call::read))
        return seam_fault(in.host_path);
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
        std::size_t got = 0;
        const host::Error error = host::read_at(file.handle, file.position, file.buffer, got);
        file.buffer.resize(got);
        file.buffer_start = file.position;
        if (error != 0)
            return failed(in.host_path, error);
        if (got == 0) {
            failed_because(in.host_path, "the file ends at byte " + std::to_string(file.position));
            layer().failure.at_end = true;
            return false;
        }
    }
    return true;
}

bool skip_bytes(InFile& in, std::size_t count)
{
    ReadKept& file = Inside::of(in);
    if (fault_now(Call::skip))
        return seam_fault(in.host_path);
    file.position += count;
    return true;
}

std::optional<std::uint64_t> file_length(InFile& in)
{
    ReadKept& file = Inside::of(in);
    if (fault_now(Call::length)) {
        seam_fault(in.host_path);
        return std::nullopt;
    }
    if (!in.length) {
        std::uint64_t length = 0;
        if (const host::Error error = host::length_of(file.handle, length); error != 0) {
            failed(in.host_path, error);
            return std::nullopt;
        }
        in.length = length;
    }
    return in.length;
}

bool close_read(InFile& in)
{
    ReadKept& file = Inside::of(in);
    const bool refused = fault_now(Call::close_read);
    const host::Error error = host::close_file(file.handle);
    file.handle = {};
    if (refused)
        return seam_fault(in.host_path);
    return error == 0 || failed(in.host_path, error);
}

bool heap_allows(std::size_t) { return !fault_now(Call::alloc) || failed_because("", host::reason_of(ENOMEM)); }

std::optional<std::vector<std::uint8_t>> allocate_bytes(std::size_t bytes)
{
    if (fault_now(Call::alloc)) {
        failed_because("", host::reason_of(ENOMEM));
        return std::nullopt;
    }
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        failed_because("", host::reason_of(ENOMEM));
        return std::nullopt;
    }
}

} // namespace kcfgup::dos
