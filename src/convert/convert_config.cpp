#include "convert_config.h"

#include "dos_services.h"
#include "kef_file.h"
#include "program_state.h"
#include "run_control.h"
#include "voice_file.h"

#include <array>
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

void convert_body(const std::string& path, dos::InFile& in)
{
    if (is_kef(path))
        convert_kef_body(in);
    else
        convert_voice_body(in);
}

bool write_body(const std::string& path, dos::OutFile& out)
{
    return is_kef(path) ? write_kef_file(out) : write_voice_file(out);
}

void release_buffers()
{
    kef_image.reset();
    voice_record.reset();
}

// What reading the original leaves for its new file, where it was opened
// and closed again; the kind's read sets conv_status on the way.
struct ReadOriginal {
    dos::FileAttributes attributes;
    std::string host_path;
};

std::optional<ReadOriginal> read_original(const std::string& path)
{
    std::optional<dos::InFile> in = dos::open_read(path);
    if (!in) {
        note_failure(CS_OPEN_FAILED, "cannot open");
        return std::nullopt;
    }
    convert_body(path, *in);
    explain_read_outcome(*in);
    ReadOriginal original{in->attributes, in->host_path};
    if (!dos::close_read(*in)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
        return std::nullopt;
    }
    return original;
}

// Reading, converting and writing; sets conv_status on the way out. No
// name changes here: the new file stays nameless until its data is synced.
void convert_steps(PreparedFile& file)
{
    const std::string& path = file.path;
    const std::optional<ReadOriginal> original = read_original(path);
    if (!original || conv_status != CS_CONVERTED)
        return;

    std::string temporary = path;
    temporary.back() = '9';
    std::optional<dos::OutFile> out = dos::open_write(temporary, original->attributes, original->host_path);
    if (!out) {
        note_failure(CS_OPEN_FAILED, "cannot create");
        return;
    }
    if (!write_body(path, *out)) {
        note_failure(CS_WRITE_FAILED, "cannot write");
        dos::discard_written(*out);
    } else if (!dos::close_write(*out)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
    } else {
        file.out.emplace(std::move(*out));
    }
}

// The new file takes its temporary name before the original leaves its
// own, so that at every instant one of them holds the file's data; a
// set-aside that fails takes the temporary away again.
void place_steps(PreparedFile& file)
{
    const std::string& path = file.path;
    if (conv_status == CS_PRE_22) {
        // No earlier backup is replaced on this road: a taken backup name
        // makes the rename fail.
        if (!dos::rename_file(path, alt_name))
            note_failure(CS_RENAME_FAILED, "cannot set aside as");
        return;
    }
    if (conv_status != CS_CONVERTED || !file.out)
        return;
    std::string temporary = path;
    temporary.back() = '9';
    // What the host tells without trying is asked before the temporary
    // takes its name, so that a set-aside it refuses leaves none.
    const dos::SetAside refused = dos::may_set_aside(path, alt_name).refused;
    if (refused != dos::SetAside::done) {
        if (refused == dos::SetAside::backup_stuck)
            note_failure(CS_DELETE_FAILED, "cannot delete the earlier backup");
        else
            note_failure(CS_RENAME_FAILED, "cannot set aside as");
        dos::discard_written(*file.out);
        return;
    }
    if (!dos::install_written(*file.out)) {
        note_failure(CS_RENAME_FAILED, "cannot name the converted file");
        return;
    }
    switch (dos::set_aside(path, alt_name)) {
    case dos::SetAside::done: return;
    case dos::SetAside::backup_stuck: note_failure(CS_DELETE_FAILED, "cannot delete the earlier backup"); break;
    case dos::SetAside::file_stuck: note_failure(CS_RENAME_FAILED, "cannot set aside as"); break;
    }
    dos::delete_file(temporary);
}

// Compares without reading more than the conversion's length.
bool holds_exactly(dos::InFile& in, const std::vector<std::uint8_t>& bytes)
{
    const std::optional<std::uint64_t> length = dos::file_length(in);
    if (!length || *length != bytes.size())
        return false;
    std::vector<std::uint8_t> held(bytes.size());
    return dos::read_record(in, held) && held == bytes;
}

// The temporary's new content goes through the same steps as any new
// file: written whole under no name, synced, then over the temporary.
bool write_again(const std::string& temporary, const std::vector<std::uint8_t>& bytes,
                 const dos::FileAttributes& like)
{
    std::optional<dos::OutFile> out = dos::open_write(temporary, like);
    if (!out) {
        note_failure(CS_OPEN_FAILED, "cannot create");
        return false;
    }
    if (!dos::write_record(*out, bytes)) {
        note_failure(CS_WRITE_FAILED, "cannot write");
        dos::discard_written(*out);
        return false;
    }
    if (!dos::close_write(*out)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
        return false;
    }
    dos::OutFile* const written[] = {&*out};
    if (!dos::make_durable(written)) {
        note_failure(CS_CLOSE_FAILED, "cannot write through to the disk");
        dos::discard_written(*out);
        return false;
    }
    if (!dos::install_written(*out)) {
        note_failure(CS_RENAME_FAILED, "cannot name the converted file");
        return false;
    }
    return true;
}

} // namespace

void finish_earlier_temporary(const std::string& temporary, const std::string& final_name)
{
    std::string backup = temporary;
    backup.back() = '1';
    const std::optional<std::vector<std::uint8_t>> converted = conversion_of(backup);
    conv_status = CS_CONVERTED;
    std::optional<dos::InFile> in = dos::open_read(temporary);
    if (!in) {
        note_failure(CS_OPEN_FAILED, "cannot open");
        report_outcome(final_name);
        return;
    }
    const bool same = converted && holds_exactly(*in, *converted);
    const std::string host_path = in->host_path;
    dos::FileAttributes like = in->attributes;
    dos::close_read(*in);
    if (same) {
        if (!dos::rename_file(temporary, final_name)) {
            note_failure(CS_RENAME_FAILED, "cannot give the final name");
            report_outcome(final_name);
        }
        return;
    }
    if (!converted) {
        note_failure_text(CS_RENAME_FAILED,
                          host_path + ": left as it is: not the conversion of its backup, which does not convert");
        report_outcome(final_name);
        return;
    }
    if (std::optional<dos::InFile> original = dos::open_read(backup)) {
        like = original->attributes;
        dos::close_read(*original);
    }
    if (write_again(temporary, *converted, like) && !dos::rename_file(temporary, final_name))
        note_failure(CS_RENAME_FAILED, "cannot give the final name");
    report_outcome(final_name);
}

bool file_holds(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::optional<dos::InFile> in = dos::open_read(path);
    if (!in)
        return false;
    const bool same = holds_exactly(*in, bytes);
    dos::close_read(*in);
    return same;
}

Foreseen foresee_reading(const std::string& path)
{
    Foreseen seen;
    if (std::optional<dos::InFile> in = dos::open_read(path)) {
        std::array<std::uint8_t, 4> revision{};
        if (dos::skip_bytes(*in, is_kef(path) ? kef_revision_offset : voice_revision_offset) &&
            dos::read_record(*in, revision))
            seen.revision.assign(revision.begin(), revision.end());
        dos::close_read(*in);
    }
    conv_status = CS_CONVERTED;
    failure_reason.clear();
    read_original(path);
    release_buffers();
    seen.status = conv_status;
    seen.reason = std::move(failure_reason);
    failure_reason.clear();
    return seen;
}

bool revision_is(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view revision)
{
    for (std::size_t i = 0; i < revision.size(); ++i)
        if (bytes[offset + i] != static_cast<std::uint8_t>(revision[i]))
            return false;
    return true;
}

PreparedFile convert_config_file(const std::string& path)
{
    PreparedFile file;
    file.path = path;
    conv_status = CS_CONVERTED;
    failure_reason.clear();
    convert_steps(file);
    // The report comes in the second phase; the buffers go now, so that a
    // batch holds no more than its open files.
    release_buffers();
    file.status = conv_status;
    file.reason = std::move(failure_reason);
    failure_reason.clear();
    return file;
}

void place_config_file(PreparedFile& file)
{
    conv_status = file.status;
    failure_reason = std::move(file.reason);
    alt_name = file.path;
    alt_name.back() = '1';
    place_steps(file);
    file.out.reset();
    report_outcome(file.path);
}

std::optional<std::vector<std::uint8_t>> conversion_of(const std::string& path)
{
    conv_status = CS_CONVERTED;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (read_original(path) && conv_status == CS_CONVERTED) {
        dos::OutFile memory;
        memory.in_memory = true;
        if (write_body(path, memory))
            bytes = std::move(memory.pending);
    }
    release_buffers();
    failure_reason.clear();
    return bytes;
}

} // namespace kcfgup
