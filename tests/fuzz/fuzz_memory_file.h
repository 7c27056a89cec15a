// In-memory files for the fuzz targets: the converters read and write
// through the platform's streams, here over anonymous memory files.
#pragma once

#include "dos_services.h"
#include "program_state.h"
#include "run_control.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace kcfgup::fuzz {

inline dos::InFile memory_input(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("kcfgup-fuzz-in", 0);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    return dos::InFile(dos::HostHandle{fd});
}

// Runs a kind's read operation over the bytes and gives its outcome.
template <typename Read>
std::int16_t convert_bytes(Read read, const std::uint8_t* data, std::size_t size)
{
    dos::InFile in = memory_input(data, size);
    conv_status = CS_CONVERTED;
    read(in);
    return conv_status;
}

// Runs `write` into a memory file and gives back what reached it.
template <typename Write>
std::vector<std::uint8_t> memory_output(Write write)
{
    dos::OutFile out;
    const int fd = ::memfd_create("kcfgup-fuzz-out", 0);
    out.handle = dos::HostHandle{fd};
    const int reader = ::dup(fd);
    if (fd < 0 || reader < 0 || !write(out) || !dos::close_write(out))
        std::abort();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(reader, 0, SEEK_END)));
    if (::pread(reader, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    ::close(reader);
    return bytes;
}

} // namespace kcfgup::fuzz
