// In-memory files for the fuzz targets: the converters read through the
// platform's stream over an anonymous memory file, which the harness opens
// in the layer's place, and write into the layer's in-memory file.
#pragma once

#include "dos_services.h"
#include "inside.h"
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
    dos::InFile in;
    dos::Inside::of(in).handle = dos::HostHandle{fd};
    return in;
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
    dos::OutFile out = dos::in_memory_file();
    if (!write(out))
        std::abort();
    return dos::written_in_memory(out);
}

} // namespace kcfgup::fuzz
