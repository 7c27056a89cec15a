#include "convert_config.h"

#include "dos_services.h"
#include "kef_file.h"
#include "program_state.h"
#include "run_control.h"
#include "voice_file.h"

#include <optional>

namespace kcfgup {

namespace {

bool is_kef(std::string_view path) { return path.size() >= 2 && path[path.size() - 2] == 'E'; }

// Everything up to the report; sets conv_status on the way out.
void convert_steps(std::string& path)
{
    std::optional<dos::InFile> in = dos::open_read(path);
    if (!in) {
        conv_status = CS_OPEN_FAILED;
        return;
    }
    if (is_kef(path))
        convert_kef_body(*in);
    else
        convert_voice_body(*in);
    if (!dos::close_read(*in)) {
        conv_status = CS_CLOSE_FAILED;
        return;
    }

    if (conv_status == CS_PRE_22) {
        // No delete on this road: a taken backup name makes the rename fail.
        if (!dos::rename_file(path, alt_name))
            conv_status = CS_RENAME_FAILED;
        return;
    }
    if (conv_status != CS_CONVERTED)
        return;

    if (dos::exists(alt_name) && !dos::delete_file(alt_name)) {
        conv_status = CS_DELETE_FAILED;
        return;
    }
    if (!dos::rename_file(path, alt_name)) {
        conv_status = CS_RENAME_FAILED;
        return;
    }

    path.back() = '9';
    std::optional<dos::OutFile> out = dos::open_write(path);
    if (!out) {
        conv_status = CS_OPEN_FAILED;
        return;
    }
    const bool written = is_kef(path) ? write_kef_file(*out) : write_voice_file(*out);
    if (!written) {
        conv_status = CS_WRITE_FAILED;
        dos::discard_written(*out);
    } else if (!dos::close_write(*out)) {
        conv_status = CS_CLOSE_FAILED;
    } else if (!dos::install_written(*out)) {
        conv_status = CS_RENAME_FAILED;
    }
}

} // namespace

bool revision_is(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view revision)
{
    for (std::size_t i = 0; i < revision.size(); ++i)
        if (bytes[offset + i] != static_cast<std::uint8_t>(revision[i]))
            return false;
    return true;
}

void convert_config_file(std::string& path)
{
    conv_status = CS_CONVERTED;
    alt_name = path;
    alt_name.back() = '1';
    convert_steps(path);
    report_outcome(path);
}

} // namespace kcfgup
