#include "convert_support.h"

#include "dos_services.h"
#include "e2e_support.h"
#include "kef_file.h"
#include "program_state.h"
#include "run_control.h"
#include "voice_file.h"

namespace kcfgup::test {

Converted convert_with_kind(Kind kind, const Bytes& input)
{
    Scratch scratch;
    write_file(scratch.path / "in.bin", input);
    dos::note_typed_path(scratch.path.string());
    const std::string dir = dos::upper_ascii(scratch.path.string()) + "\\";

    Converted result;
    auto in = dos::open_read(dir + "IN.BIN");
    if (!in)
        return result;
    conv_status = CS_CONVERTED;
    if (kind == Kind::kef)
        convert_kef_body(*in, result.revision);
    else
        convert_voice_body(*in, result.revision);
    dos::close_read(*in);
    result.status = conv_status;
    if (conv_status == CS_CONVERTED) {
        auto out = dos::open_write(dir + "OUT.BIN");
        result.written = out && (kind == Kind::kef ? write_kef_file(*out) : write_voice_file(*out)) &&
                         dos::close_write(*out) && dos::install_written(*out);
        if (result.written)
            result.output = read_file(scratch.path / "OUT.BIN");
    }
    voice_record.reset();
    kef_image.reset();
    return result;
}

} // namespace kcfgup::test
