// Any bytes as a voice file: no crash, and a converted file is 154 bytes that
// convert again to "already 2.3".
#include "fuzz_memory_file.h"
#include "program_state.h"
#include "run_control.h"
#include "voice_file.h"

namespace {

std::int16_t convert(const std::uint8_t* data, std::size_t size)
{
    return kcfgup::fuzz::convert_bytes([](kcfgup::dos::InFile& in) {
        std::string revision;
        kcfgup::convert_voice_body(in, revision);
    }, data, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kcfgup;
    const std::int16_t status = convert(data, size);
    if (status != CS_CONVERTED && status != CS_READ_FAILED && status != CS_ALREADY_23 && status != CS_PRE_22 &&
        status != CS_VOICE_TOO_SHORT)
        std::abort();
    if (status == CS_CONVERTED) {
        const auto written = fuzz::memory_output([](dos::OutFile& out) { return write_voice_file(out); });
        if (written.size() != voice_file_size)
            std::abort();
        voice_record.reset();
        if (convert(written.data(), written.size()) != CS_ALREADY_23)
            std::abort();
    }
    voice_record.reset();
    return 0;
}
