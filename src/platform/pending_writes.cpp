#include "pending_writes.h"

#include "fault_seam.h"

namespace kcfgup::dos {

namespace {

constexpr std::size_t write_buffer_limit = 1 << 16;
constexpr std::size_t first_write_block = 4096; // a whole KEF file of the usual size

// Kept out of write_record, whose usual record is one byte that fits:
// inlined, the growth code would cost every byte its register saves.
[[gnu::noinline]] bool add_pending(WriteKept& file, std::span<const std::uint8_t> record)
{
    // One allocation a file, however many small records it is written in.
    if (file.pending.capacity() == 0)
        file.pending.reserve(first_write_block);
    file.pending.insert(file.pending.end(), record.begin(), record.end());
    return file.pending.size() < write_buffer_limit || file.in_memory || flush_pending(file);
}

} // namespace

bool write_record(OutFile& out, std::span<const std::uint8_t> record)
{
    WriteKept& file = Inside::of(out);
    if (fault_now(Call::write))
        return seam_refused_write(file);
    // The KEF character table goes out a byte at a time.
    std::vector<std::uint8_t>& pending = file.pending;
    if (record.size() != 1 || pending.size() == pending.capacity())
        return add_pending(file, record);
    pending.push_back(record.front());
    return pending.size() < write_buffer_limit || file.in_memory || flush_pending(file);
}

} // namespace kcfgup::dos
