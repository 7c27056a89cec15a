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

std::string with_thousands(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// The reason for a code that the kind's read left.
void explain_read_outcome(const dos::InFile& in)
{
    const std::string length = with_thousands(in.length.value_or(file_len));
    switch (conv_status) {
    case CS_READ_FAILED:
        if (dos::last_failure().subject.empty())
            note_failure_text(CS_READ_FAILED, in.host_path + ": cannot read: " + dos::last_failure().reason);
        else
            note_failure(CS_READ_FAILED, "cannot read");
        break;
    case CS_KEF_TOO_SHORT:
        note_failure_text(CS_KEF_TOO_SHORT, in.host_path + ": not converted: a KEF file has 510 to 32,767 bytes, "
                                                           "this one has " + length);
        break;
    case CS_VOICE_TOO_SHORT:
        note_failure_text(CS_VOICE_TOO_SHORT, in.host_path + ": not converted: a voice file has at least 478 "
                                                             "bytes, this one has " + length);
        break;
    default: break;
    }
}

// Everything up to the report; sets conv_status on the way out.
void convert_steps(std::string& path)
{
    std::optional<dos::InFile> in = dos::open_read(path);
    if (!in) {
        note_failure(CS_OPEN_FAILED, "cannot open");
        return;
    }
    if (is_kef(path))
        convert_kef_body(*in);
    else
        convert_voice_body(*in);
    explain_read_outcome(*in);
    const dos::FileAttributes original = in->attributes;
    if (!dos::close_read(*in)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
        return;
    }

    if (conv_status == CS_PRE_22) {
        // No delete on this road: a taken backup name makes the rename fail.
        if (!dos::rename_file(path, alt_name))
            note_failure(CS_RENAME_FAILED, "cannot set aside as");
        return;
    }
    if (conv_status != CS_CONVERTED)
        return;

    if (dos::exists(alt_name) && !dos::delete_file(alt_name)) {
        note_failure(CS_DELETE_FAILED, "cannot delete the earlier backup");
        return;
    }
    if (!dos::rename_file(path, alt_name)) {
        note_failure(CS_RENAME_FAILED, "cannot set aside as");
        return;
    }

    path.back() = '9';
    std::optional<dos::OutFile> out = dos::open_write(path, original);
    if (!out) {
        note_failure(CS_OPEN_FAILED, "cannot create");
        return;
    }
    const bool written = is_kef(path) ? write_kef_file(*out) : write_voice_file(*out);
    if (!written) {
        note_failure(CS_WRITE_FAILED, "cannot write");
        dos::discard_written(*out);
    } else if (!dos::close_write(*out)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
    } else if (!dos::install_written(*out)) {
        note_failure(CS_RENAME_FAILED, "cannot name the converted file");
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
