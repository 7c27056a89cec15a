#include "program_state.h"
#include "run_control.h"

#include "conversion_kinds.h"
#include "dos_services.h"

namespace kcfgup {

namespace {

constexpr std::size_t name_field_width = 12;
// The files with a code that the summary names; the rest it counts.
constexpr std::size_t coded_named = 10;

OutcomeTally tally;

// Configuration files are reported under their final name, whichever
// derived name the caller holds; executables as they are.
std::string reported_name(std::string name)
{
    if (name.size() >= 2 && name[name.size() - 2] != 'X')
        name.back() = 'F';
    return name;
}

void count_outcome(const std::string& name, std::int16_t status)
{
    switch (status) {
    case CS_CONVERTED: ++tally.converted; return;
    case CS_PRE_22: ++tally.set_aside; return;
    case CS_ALREADY_23: ++tally.already; return;
    default: break;
    }
    ++tally.codes[status];
    if (tally.first_coded.size() < coded_named)
        tally.first_coded.emplace_back(dos::host_path_of(reported_name(name)), status);
}

} // namespace

std::size_t OutcomeTally::coded() const
{
    std::size_t total = 0;
    for (const auto& [code, count] : codes)
        total += count;
    return total;
}

const OutcomeTally& outcome_tally() { return tally; }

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

std::string files(int count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

std::string counts_said(const OutcomeTally& counts)
{
    return with_thousands(counts.converted) + " converted, " + with_thousands(counts.set_aside) + " set aside, " +
           with_thousands(counts.already) + " already at 2.30, " + with_thousands(counts.coded()) + " with a Code";
}

std::string folder_shown()
{
    std::string folder = dir_prefix;
    while (folder.size() > 1 && dos::is_separator(folder.back()) && folder[folder.size() - 2] != ':')
        folder.pop_back();
    return folder.empty() ? "." : dos::host_path_of_folder(folder);
}

void report_backup_replaced(const std::string& backup, std::string_view original_host_path)
{
    ++tally.backups_replaced;
    dos::warn(dos::host_path_of(backup) + ": the earlier backup was replaced by the original of " +
              dos::host_leaf(original_host_path) + "; --restore cannot bring it back");
}

void report_summary()
{
    if (tally.coded() == 0 && tally.set_aside == 0 && tally.backups_replaced == 0)
        return;
    std::string codes;
    for (const auto& [code, count] : tally.codes)
        codes.append(codes.empty() ? " (" : ", ").append("Code " + std::to_string(code) + ": " + with_thousands(count));
    if (!codes.empty())
        codes += ")";
    dos::warn(folder_shown() + ": summary: " + counts_said(tally) + codes + "; " +
              with_thousands(tally.backups_replaced) +
              (tally.backups_replaced == 1 ? " earlier backup" : " earlier backups") + " replaced");
    for (const auto& [path, code] : tally.first_coded)
        dos::warn(path + ": Code " + std::to_string(code));
    if (tally.coded() > tally.first_coded.size())
        dos::warn("and " + with_thousands(tally.coded() - tally.first_coded.size()) + " more with a Code");
}

std::string format_outcome_line(std::string name, std::int16_t status)
{
    name = reported_name(std::move(name));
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

void report_outcome(std::string name, std::string_view path)
{
    release_conversion_buffers();
    const bool coded = carries_code(conv_status);
    if (coded)
        code_reported = true;
    count_outcome(path.empty() ? name : std::string(path), conv_status);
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
