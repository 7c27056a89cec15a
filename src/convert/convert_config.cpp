#include "convert_config.h"

#include "conversion_kinds.h"
#include "dos_services.h"
#include "program_state.h"
#include "run_control.h"

#include <algorithm>
#include <array>
#include <optional>

namespace kcfgup {

namespace {

// The reason for a code that the kind's read left.
void explain_read_outcome(const dos::InFile& in, const ConversionKind& kind)
{
    if (conv_status == CS_READ_FAILED) {
        if (dos::last_failure().subject.empty())
            note_failure_text(CS_READ_FAILED, in.host_path + ": cannot read: " + dos::last_failure().reason);
        else
            note_failure(CS_READ_FAILED, "cannot read");
    } else if (conv_status == kind.too_short) {
        std::string reason = in.host_path + ": not converted: ";
        reason.append(kind.length_rule).append(", this one has ").append(with_thousands(in.length.value_or(file_len)));
        note_failure_text(kind.too_short, std::move(reason));
    }
}

// The outcome of one look at a file, taken out of the program-wide
// variables.
struct Checked {
    std::int16_t status = 0;
    std::string reason;
};

// Runs `steps` from a fresh outcome (conv_status at CS_CONVERTED, no
// reason) and hands back what they left. The kinds' buffers go with the
// check, and the reason leaves failure_reason, which report_outcome alone
// prints; conv_status keeps the outcome.
template <typename Steps> Checked checked(Steps&& steps)
{
    conv_status = CS_CONVERTED;
    failure_reason.clear();
    steps();
    release_conversion_buffers();
    Checked outcome{conv_status, std::move(failure_reason)};
    failure_reason.clear();
    return outcome;
}

// What reading the original leaves for its new file, where it was opened
// and closed again; the kind's read sets conv_status on the way.
struct ReadOriginal {
    dos::FileAttributes attributes;
    std::string host_path;
    std::string revision;
    dos::ReadAs read_as;
};

} // namespace

// A file set aside before a link to it is read, as where each new file
// ends its batch (no nameless files), leaves the link leading nowhere
// until the sweep names the new file: the link keeps its name and what it
// leads to, and a later run finds it there.
std::string why_link_finds_nothing(const std::string& path)
{
    const std::string gone = dos::link_meets(path, set_aside_so_far);
    if (gone.empty())
        return {};
    std::string why = dos::host_path_of(path);
    why.append(": cannot open: a symbolic link to ").append(gone);
    why.append(", which this run set aside earlier; the link is left as it is");
    return why;
}

namespace {

std::optional<ReadOriginal> read_original(const std::string& path)
{
    std::optional<dos::InFile> in = dos::open_read(path);
    if (!in) {
        if (std::string why = why_link_finds_nothing(path); !why.empty())
            note_failure_text(CS_OPEN_FAILED, std::move(why));
        else
            note_failure(CS_OPEN_FAILED, "cannot open");
        return std::nullopt;
    }
    const ConversionKind& kind = kind_of(path);
    std::string revision;
    kind.read(*in, revision);
    explain_read_outcome(*in, kind);
    ReadOriginal original{in->attributes, in->host_path, std::move(revision), {in->stamp}};
    if (!dos::close_read(*in)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
        return std::nullopt;
    }
    return original;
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

// The kind's buffer written out in memory, as the new file would hold it.
std::optional<std::vector<std::uint8_t>> conversion_in_memory(const std::string& path)
{
    dos::OutFile memory = dos::in_memory_file();
    if (!kind_of(path).write(memory))
        return std::nullopt;
    return dos::written_in_memory(memory);
}

// A regular file under the temporary name is ours when it holds, byte for
// byte, the conversion the kind's buffer holds now: a run of ours put its
// data on the disk before it gave it that name. A file server that
// confirmed a sync it had not done may leave a torn one of ours after a
// power cut, so the user is told that it may go.
constexpr std::string_view file_to_do =
    "; move it away (or remove it, if a kcfgup run cut off by a power loss left it) and run kcfgup again";

std::string why_file_stays(const std::string& path, const dos::EntryUnder& entry,
                           const std::string& original_host_path)
{
    const std::string stays = entry.host_path + ": left as it is: ";
    const std::string to_do(file_to_do);
    std::optional<dos::InFile> in = dos::open_read(with_last(path, '9'));
    if (!in)
        return stays + "cannot read it to compare it with the conversion of " + original_host_path + ": " +
               dos::last_failure().reason + to_do;
    const std::optional<std::vector<std::uint8_t>> converted = conversion_in_memory(path);
    const bool ours = converted && holds_exactly(*in, *converted);
    dos::close_read(*in);
    return ours ? std::string() : stays + "not the conversion of " + original_host_path + to_do;
}

// What stands under the temporary name and is not ours stays, and the file
// is not converted. Says why, or nothing where the name is free or holds
// the file's own conversion.
std::string why_temporary_stays(const std::string& path, const std::string& original_host_path)
{
    const dos::EntryUnder entry = dos::entry_under(with_last(path, '9'));
    const std::string stays = entry.host_path + ": left as it is: ";
    const std::string to_do = "; move it away and run kcfgup again";
    switch (entry.kind) {
    case dos::EntryKind::none: return {};
    case dos::EntryKind::file: return why_file_stays(path, entry, original_host_path);
    case dos::EntryKind::link: return stays + "a symbolic link, which kcfgup never makes" + to_do;
    case dos::EntryKind::directory: return stays + "a directory" + to_do;
    case dos::EntryKind::other: return stays + "not a regular file" + to_do;
    case dos::EntryKind::twins:
        return entry.host_path + ": left as they are: " + dos::last_failure().reason +
               "; move them away and run kcfgup again";
    case dos::EntryKind::unknown: break;
    }
    return stays + "cannot tell what it is" + to_do;
}

// The temporary name was free at the check and is taken now: by another
// program, as the run holds the directory. A file there is not compared,
// since the kind's buffer went with the first phase.
std::string why_taken_meanwhile(const std::string& path, const std::string& original_host_path)
{
    const dos::EntryUnder entry = dos::entry_under(with_last(path, '9'));
    if (entry.kind != dos::EntryKind::file)
        return why_temporary_stays(path, original_host_path);
    std::string why = entry.host_path + ": left as it is: not the conversion of " + original_host_path;
    return why.append(file_to_do);
}

// Reading, converting and writing; sets conv_status on the way out. No
// name changes here: the new file stays nameless until its data is synced.
void convert_steps(PreparedFile& file)
{
    const std::string& path = file.path;
    const std::optional<ReadOriginal> original = read_original(path);
    if (original && original->revision.size() == 4) {
        file.revision.emplace();
        std::copy(original->revision.begin(), original->revision.end(), file.revision->begin());
    }
    if (original)
        file.read_as = original->read_as;
    if (!original || conv_status != CS_CONVERTED)
        return;

    if (std::string why = why_temporary_stays(path, original->host_path); !why.empty()) {
        note_failure_text(CS_OPEN_FAILED, std::move(why));
        return;
    }
    std::string temporary = path;
    temporary.back() = '9';
    std::optional<dos::OutFile> out = dos::open_write(temporary, original->attributes, original->host_path);
    if (!out) {
        note_failure(CS_OPEN_FAILED, "cannot create");
        return;
    }
    if (!kind_of(path).write(*out)) {
        note_failure(CS_WRITE_FAILED, "cannot write");
        dos::discard_written(*out);
    } else if (!dos::close_write(*out)) {
        note_failure(CS_CLOSE_FAILED, "cannot close");
    } else {
        file.out.emplace(std::move(*out));
    }
}

void note_set_aside_failure(dos::SetAside refused)
{
    if (refused == dos::SetAside::backup_stuck)
        note_failure(CS_DELETE_FAILED, "cannot delete the earlier backup");
    else if (refused == dos::SetAside::changed || refused == dos::SetAside::changed_aside)
        note_failure_text(CS_RENAME_FAILED, dos::last_failure().subject + ": " + dos::last_failure().reason);
    else
        note_failure(CS_RENAME_FAILED, "cannot set aside as");
}

// A revision text that an older file carries: d.dd below 2.20. Any other
// sets the file aside too, as one the program does not know.
bool older_revision(std::string_view revision)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (revision.size() != 4 || !digit(revision[0]) || revision[1] != '.' || !digit(revision[2]) ||
        !digit(revision[3]))
        return false;
    return revision < "2.20";
}

std::string shown_bytes(std::string_view bytes)
{
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F)
            shown += c;
        else
            shown.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 0xF]);
    }
    return shown;
}

// The product looks for the file under its own name only: set aside, it is
// out of the product's sight, which a revision it would know does not say.
void report_unknown_revision(const std::string& original_path, const std::string& backup, std::string_view revision)
{
    dos::warn(original_path + ": revision \"" + shown_bytes(revision) + "\" is not one kcfgup knows; set aside as " +
              dos::host_leaf(dos::host_path_of(backup)) + ", where KOMU no longer finds it; kcfgup --restore " +
              dos::shell_word(original_path) + " puts it back");
}

// What the outcome line does not tell of a file's placing.
enum class Placed { as_reported, backup_replaced };

// The new file takes its temporary name before the original leaves its
// own, so that at every instant one of them holds the file's data; a
// set-aside that fails takes the temporary away again.
Placed place_steps(PreparedFile& file)
{
    const std::string& path = file.path;
    if (conv_status == CS_PRE_22) {
        // No earlier backup is replaced on this road: a taken backup name
        // makes the rename fail.
        const dos::SetAside moved = file.read_as ? dos::move_aside(path, alt_name, *file.read_as)
                                    : dos::rename_file(path, alt_name) ? dos::SetAside::done
                                                                      : dos::SetAside::file_stuck;
        if (moved != dos::SetAside::done)
            note_set_aside_failure(moved);
        return Placed::as_reported;
    }
    if (conv_status != CS_CONVERTED || !file.out)
        return Placed::as_reported;
    std::string temporary = path;
    temporary.back() = '9';
    // What the host tells without trying is asked before the temporary
    // takes its name, so that a set-aside it refuses leaves none.
    if (const dos::SetAside refused = dos::may_set_aside(path, alt_name, &*file.out).refused;
        refused != dos::SetAside::done) {
        note_set_aside_failure(refused);
        dos::discard_written(*file.out);
        return Placed::as_reported;
    }
    if (!dos::install_written(*file.out)) {
        // Another program took the temporary name since the check: what it
        // put there stays, as one found there at the start would.
        if (std::string why = why_taken_meanwhile(path, dos::host_path_of(path)); !why.empty())
            note_failure_text(CS_OPEN_FAILED, std::move(why));
        else
            note_failure(CS_RENAME_FAILED, "cannot name the converted file");
        return Placed::as_reported;
    }
    const dos::SetAside outcome = dos::set_aside(path, alt_name, dos::Asked::already, &*file.read_as);
    if (outcome == dos::SetAside::replaced)
        return Placed::backup_replaced;
    if (outcome != dos::SetAside::done) {
        note_set_aside_failure(outcome);
        // The sweep then meets it, and its own line names it.
        if (!dos::delete_file(temporary))
            failure_reason.append("; the converted file stays as ")
                .append(dos::host_leaf(dos::last_failure().subject))
                .append(": cannot delete it: ")
                .append(dos::last_failure().reason);
    }
    return Placed::as_reported;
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

std::optional<std::vector<std::uint8_t>> conversion_for_temporary(const std::string& temporary,
                                                                  const std::string& backup)
{
    std::optional<std::vector<std::uint8_t>> through = conversion_of(backup);
    // A link's own target may have been converted since: what the run read
    // through the link is in that file's backup now.
    if (const std::string read = read_for(backup); read != backup && !(through && file_holds(temporary, *through)))
        if (auto beside = conversion_of(read); beside && (!through || file_holds(temporary, *beside)))
            through = std::move(beside);
    return through;
}

void finish_earlier_temporary(const std::string& temporary, const std::string& final_name)
{
    std::string backup = temporary;
    backup.back() = '1';
    const std::optional<std::vector<std::uint8_t>> converted = conversion_for_temporary(temporary, backup);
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
    std::string unreadable;
    return file_holds(path, bytes, unreadable);
}

bool file_holds(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& unreadable)
{
    unreadable.clear();
    std::optional<dos::InFile> in = dos::open_read(path);
    if (!in) {
        unreadable = failure_text("cannot open");
        return false;
    }
    const std::optional<std::uint64_t> length = dos::file_length(*in);
    std::vector<std::uint8_t> held(length == bytes.size() ? bytes.size() : 0);
    if (!length || (*length == bytes.size() && !dos::read_record(*in, held)))
        unreadable = dos::last_failure().subject.empty() ? in->host_path + ": cannot read: " + dos::last_failure().reason
                                                         : failure_text("cannot read");
    dos::close_read(*in);
    return unreadable.empty() && length == bytes.size() && held == bytes;
}

Foreseen foresee_reading(const std::string& path)
{
    Foreseen seen;
    if (std::optional<dos::InFile> in = dos::open_read(path)) {
        std::array<std::uint8_t, 4> revision{};
        if (dos::skip_bytes(*in, kind_of(path).revision_offset) && dos::read_record(*in, revision))
            seen.revision.assign(revision.begin(), revision.end());
        dos::close_read(*in);
    }
    Checked outcome = checked([&] { read_original(path); });
    seen.status = outcome.status;
    seen.reason = std::move(outcome.reason);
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
    // The report comes in the second phase; the buffers go now, so that a
    // batch holds no more than its open files.
    Checked outcome = checked([&] { convert_steps(file); });
    file.status = outcome.status;
    file.reason = std::move(outcome.reason);
    return file;
}

void place_config_file(PreparedFile& file)
{
    conv_status = file.status;
    failure_reason = std::move(file.reason);
    alt_name = file.path;
    alt_name.back() = '1';
    // Spelled as on disk while the name still stands.
    const std::string original_path = dos::host_path_of(file.path);
    const std::string_view revision = file.revision ? std::string_view(file.revision->data(), 4) : std::string_view();
    const bool unknown = conv_status == CS_PRE_22 && !older_revision(revision);
    const bool new_file = conv_status == CS_CONVERTED && file.out;
    const Placed placed = place_steps(file);
    file.out.reset();
    if ((new_file && conv_status == CS_CONVERTED) || conv_status == CS_PRE_22)
        set_aside_so_far.push_back(original_path);
    const bool set_aside = conv_status == CS_PRE_22;
    report_outcome(file.path);
    if (placed == Placed::backup_replaced)
        report_backup_replaced(alt_name, original_path);
    if (set_aside && unknown)
        report_unknown_revision(original_path, alt_name, revision);
}

std::optional<std::vector<std::uint8_t>> conversion_of(const std::string& path)
{
    std::string unreadable;
    return conversion_of(path, unreadable);
}

std::optional<std::vector<std::uint8_t>> conversion_of(const std::string& path, std::string& unreadable)
{
    std::optional<std::vector<std::uint8_t>> bytes;
    Checked outcome = checked([&] {
        if (read_original(path) && conv_status == CS_CONVERTED)
            bytes = conversion_in_memory(path);
    });
    // A file too short for its kind's first records reads fine: it does
    // not convert.
    const bool read_failed = outcome.status == CS_OPEN_FAILED || outcome.status == CS_CLOSE_FAILED ||
                             (outcome.status == CS_READ_FAILED && !dos::last_failure().at_end);
    unreadable = read_failed ? std::move(outcome.reason) : std::string();
    return bytes;
}

std::string foresee_temporary(const std::string& path)
{
    if (!dos::exists(with_last(path, '9')))
        return {};
    std::string why;
    checked([&] {
        const std::optional<ReadOriginal> original = read_original(path);
        if (original && conv_status == CS_CONVERTED)
            why = why_temporary_stays(path, original->host_path);
    });
    return why;
}

} // namespace kcfgup
