// Any bytes as a KEF file: no crash, and a converted file keeps its length,
// ends in the character table and converts again to "already 2.3".
#include "fuzz_memory_file.h"
#include "kef_file.h"
#include "program_state.h"
#include "run_control.h"

#include <algorithm>

namespace {

std::int16_t convert(const std::uint8_t* data, std::size_t size)
{
    return kcfgup::fuzz::convert_bytes([](kcfgup::dos::InFile& in) {
        std::string revision;
        kcfgup::convert_kef_body(in, revision);
    }, data, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kcfgup;
    const std::int16_t status = convert(data, size);
    if (status != CS_CONVERTED && status != CS_READ_FAILED && status != CS_ALREADY_23 && status != CS_PRE_22 &&
        status != CS_KEF_TOO_SHORT)
        std::abort();
    if (status == CS_CONVERTED) {
        const auto written = fuzz::memory_output([](dos::OutFile& out) { return write_kef_file(out); });
        if (written.size() != size ||
            !std::equal(kef_char_table.begin(), kef_char_table.end(), written.end() - kef_table_size))
            std::abort();
        kef_image.reset();
        if (convert(written.data(), written.size()) != CS_ALREADY_23)
            std::abort();
    }
    kef_image.reset();
    return 0;
}
