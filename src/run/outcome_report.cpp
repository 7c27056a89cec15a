#include "program_state.h"
#include "run_control.h"

#include "conversion_kinds.h"
#include "dos_services.h"

namespace kcfgup {

namespace {

constexpr std::size_t name_field_width = 12;

} // namespace

std::string format_outcome_line(std::string name, std::int16_t status)
{
    // Configuration files are reported under their final name, whichever
    // derived name the caller holds; executables as they are.
    if (name.size() >= 2 && name[name.size() - 2] != 'X')
        name.back() = 'F';
    dos::mask_control_bytes(name);
    if (name.size() < name_field_width)
        name.append(name_field_width - name.size(), ' ');
    switch (status) {
    case CS_CONVERTED: return name + " converted to 2.3 format.\n";
    case CS_PRE_22: return name + " renamed: Prior to 2.2 format file.\n";
    case CS_ALREADY_23: return name + " not converted: Already 2.3 format file.\n";
    default: return name + " not converted.  Code: " + std::to_string(status) + "\n";
    }
}

void report_outcome(std::string name)
{
    release_conversion_buffers();
    const bool coded = conv_status != CS_CONVERTED && conv_status != CS_PRE_22 && conv_status != CS_ALREADY_23;
    if (coded)
        code_reported = true;
    dos::print(format_outcome_line(std::move(name), conv_status));
    if (coded && !failure_reason.empty())
        dos::warn(failure_reason);
    failure_reason.clear();
}

void print_named_line(std::string name, std::string_view text)
{
    // The text names files too: a backup, a temporary, a final name.
    std::string line = name + ": ";
    line.append(text);
    dos::mask_control_bytes(line);
    line.push_back('\n');
    dos::print(line);
}

std::string failure_text(std::string_view what)
{
    const dos::Failure& failure = dos::last_failure();
    std::string text = failure.subject.empty() ? "" : failure.subject + ": ";
    text.append(what);
    if (!failure.other.empty())
        text.append(" ").append(failure.other);
    return text.append(": ").append(failure.reason);
}

void note_failure(std::int16_t code, std::string_view what) { note_failure_text(code, failure_text(what)); }

void note_failure_text(std::int16_t code, std::string text)
{
    conv_status = code;
    failure_reason = std::move(text);
}

} // namespace kcfgup
