// Writing files: new files that carry no name, or a hidden scratch name
// beside their target, until they are complete, and the sync that puts
// them on the disk before they take their names.
#include "dos_layer.h"
#include "inside.h"
#include "pending_writes.h"
#include "renames.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>

namespace kcfgup::dos {

namespace {

std::string target_path(const WriteKept& file) { return host::join(file.host_dir, file.target_name); }

bool seam_fault(const std::string& subject) { return failed(subject, EIO); }

host::Error write_bytes(HostHandle file, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        std::size_t written = 0;
        if (const host::Error error = host::write_some(file, bytes, written); error != 0)
            return error;
        // A write that takes nothing and says nothing means a full disk.
        if (written == 0)
            return ENOSPC;
        bytes = bytes.subspan(written);
    }
    return 0;
}

void remove_scratch(WriteKept& file)
{
    if (file.handle.open()) {
        host::close_discarding(file.handle);
        file.handle = {};
    }
    if (!file.scratch_name.empty()) {
        host::remove_scratch_file(file.host_dir, file.scratch_name);
        index_remove(index_for(file.host_dir), file.scratch_name);
        file.scratch_name.clear();
    }
}

// Gives the file a hidden name of its own beside its target. `make` creates
// the entry under a name, or gives EEXIST where that name is taken.
template <typename Make>
host::Error name_scratch(WriteKept& file, Make make)
{
    // The leading dot keeps a file that a kill left out of every search,
    // and the next run removes it.
    const std::string stem =
        scratch_stem(file.target_name, layer().host_name, layer().process_id, longest_name_in(file.host_dir));
    host::Error error = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string scratch = stem + std::to_string(layer().scratch_serial++);
        error = make(scratch);
        if (error == 0) {
            file.scratch_name = std::move(scratch);
            index_add(index_for(file.host_dir), file.scratch_name, host::scratch_type());
            return 0;
        }
        if (error != EEXIST)
            return error;
    }
    return error;
}

// Names a nameless file straight from its handle where the kernel allows it
// (older Linux kernels ask for CAP_DAC_READ_SEARCH), which spares the walk
// through /proc; once refused, /proc alone serves for the rest of the run.
host::Error name_nameless(const WriteKept& file, const std::string& name)
{
    bool& direct_refused = layer().direct_naming_refused;
    bool refused_now = false;
    if (!direct_refused && !fault_now(Call::empty_path)) {
        const host::Error error = host::capabilities().name_nameless(file.handle, file.host_dir, name, true);
        if (error != ENOENT && error != EPERM)
            return error;
        refused_now = true;
    }
    if (const host::Error error = host::capabilities().name_nameless(file.handle, file.host_dir, name, false);
        error != 0)
        return error;
    if (refused_now)
        direct_refused = true;
    return 0;
}

// A file system that has no nameless files says so once (FUSE, FAT; a
// kernel without O_TMPFILE takes it for a directory): the next file there
// goes straight to a scratch name.
bool make_nameless(WriteKept& file, const FileAttributes& like, bool& complete)
{
    const auto make = host::capabilities().make_nameless;
    if (make == nullptr)
        return false;
    const host::Error error = make(file.host_dir, like, file.handle, complete);
    if (error == EOPNOTSUPP || error == EISDIR)
        refusals_for(file.host_dir).nameless_files = true;
    return error == 0;
}

} // namespace

bool flush_pending(WriteKept& file)
{
    const host::Error error = write_bytes(file.handle, file.pending);
    file.pending.clear();
    return error == 0 || failed(target_path(file), error);
}

bool seam_refused_write(const WriteKept& file) { return seam_fault(target_path(file)); }

OutFile::OutFile(OutFile&& other) noexcept : kept(std::move(other.kept))
{
    other.kept.handle = {};
    other.kept.scratch_name.clear();
}

OutFile::~OutFile() { remove_scratch(kept); }

std::optional<OutFile> open_write(std::string_view path, const FileAttributes& like, std::string_view spelled_like)
{
    const auto target = resolve(path, Intent::change);
    if (!target || target->found == Found::many) {
        not_resolved(path, target);
        return std::nullopt;
    }
    if (fault_now(Call::open_write)) {
        seam_fault(subject_of(path, target));
        return std::nullopt;
    }
    OutFile out;
    WriteKept& file = Inside::of(out);
    file.host_dir = target->host_dir;
    file.replaces = target->found == Found::one;
    if (like.entry_itself)
        file.original = EntryAsRead{like.unchangeable, like.owner, like.group};
    const std::string_view model = host::leaf_of(spelled_like);
    file.target_name = file.replaces ? target->host_name
                                     : spell_new(index_for(target->host_dir), target->dos_name, model);
    if (!model.empty() && differs_only_in_last(model, target->dos_name) &&
        spell_like(upper_ascii(model), file.target_name) != model)
        file.final_spelling = model;
    // A file that a kill leaves nothing of: one without a name until it is
    // complete, or one under a hidden scratch name that goes with its
    // handle. Where neither can be made, a hidden scratch name it is.
    const bool untraced = host::answer(host::Question::leaves_no_trace, file.host_dir) &&
                          !refusals_for(file.host_dir).nameless_files && !fault_now(Call::tmpfile);
    bool complete = false;
    if (untraced && make_nameless(file, like, complete)) {
        file.nameless = true;
        file.untraced = true;
    } else if (const host::Error error = name_scratch(file,
                                                      [&](const std::string& scratch) {
                                                          bool gone_with_handle = untraced;
                                                          const host::Error made = host::make_scratch(
                                                              file.host_dir, scratch, gone_with_handle, file.handle);
                                                          file.untraced = made == 0 && gone_with_handle;
                                                          return made;
                                                      });
               error != 0) {
        failed(target_path(file), error);
        return std::nullopt;
    }
    // Access entries that cannot be set leave the file unmade: with the
    // folder's entries alone it could let in whom the original kept out.
    if (!complete) {
        if (const host::Error error = host::take_attributes(file, like); error != 0) {
            remove_scratch(file);
            failed(target_path(file), error);
            return std::nullopt;
        }
    }
    return out;
}

// The file stays open until it is installed: a nameless file is named
// through its handle, and one that goes with its handle goes so till then.
bool close_write(OutFile& out)
{
    WriteKept& file = Inside::of(out);
    bool ok = flush_pending(file);
    // Thousands of files wait in a batch for the sync: none keeps a block.
    std::vector<std::uint8_t>().swap(file.pending);
    if (ok && file.after_writes.known)
        host::finish_attributes(file);
    if (fault_now(Call::close_write) && ok)
        ok = seam_fault(target_path(file));
    if (!ok)
        remove_scratch(file);
    return ok;
}

namespace {

// The host knows better than the index: a name it refuses as taken is.
bool taken_meanwhile(const WriteKept& file, host::Error error)
{
    if (error == EEXIST && !index_type(index_for(file.host_dir), file.target_name))
        index_add(index_for(file.host_dir), file.target_name, EntryType::unknown);
    return failed(target_path(file), error);
}

} // namespace

bool install_written(OutFile& out)
{
    WriteKept& file = Inside::of(out);
    if (fault_now(Call::install)) {
        remove_scratch(file);
        return seam_fault(target_path(file));
    }
    const std::string target = target_path(file);
    bool placed = false;
    // A name that was free when the file was opened and is taken now is
    // another program's file: it stays, and this file goes.
    if (file.nameless) {
        // Naming a file never replaces: a name already there is replaced
        // through a hidden scratch name and a move.
        if (!file.replaces) {
            const host::Error error = name_nameless(file, file.target_name);
            if (error != 0) {
                remove_scratch(file);
                return taken_meanwhile(file, error);
            }
            placed = true;
        }
        if (!placed) {
            if (const host::Error error =
                    name_scratch(file, [&](const std::string& scratch) { return name_nameless(file, scratch); });
                error != 0) {
                remove_scratch(file);
                return failed(target, error);
            }
        }
    } else if (!file.replaces && host::capabilities().scratch_named_unless_taken) {
        if (const host::Error error = rename_unless_taken(file.host_dir, file.scratch_name,
                                                          {file.host_dir, file.target_name, index_for(file.host_dir),
                                                           file.target_name},
                                                          nullptr, nullptr, true);
            error != 0) {
            remove_scratch(file);
            return taken_meanwhile(file, error);
        }
        placed = true;
    }
    if (!placed) {
        if (const host::Error error = host::move_to_target(file); error != 0) {
            remove_scratch(file);
            return failed(target, error);
        }
    }
    FoldIndex& index = index_for(file.host_dir);
    if (!file.scratch_name.empty()) {
        index_remove(index, file.scratch_name);
        file.scratch_name.clear();
    }
    if (const host::Error error = host::keep_moved(file); error != 0) {
        host::close_file(file.handle); // and the file goes with it
        file.handle = {};
        return failed(target, error);
    }
    // Its data is on the disk already, and nothing is pending.
    if (file.handle.open())
        host::close_file(file.handle);
    file.handle = {};
    if (file.replaces)
        index_remove(index, file.target_name);
    index_add(index, file.target_name, EntryType::regular);
    if (!file.final_spelling.empty())
        layer().final_spellings[target] = file.final_spelling;
    note_changed(file.host_dir);
    return true;
}

void discard_written(OutFile& file) { remove_scratch(Inside::of(file)); }

OutFile in_memory_file()
{
    OutFile memory;
    Inside::of(memory).in_memory = true;
    return memory;
}

std::vector<std::uint8_t> written_in_memory(OutFile& file) { return std::move(Inside::of(file).pending); }

bool make_durable(std::span<OutFile* const> files)
{
    if (files.empty())
        return true;
    if (fault_now(Call::durable))
        return seam_fault(target_path(Inside::of(*files.front())));
    std::vector<std::uint64_t> synced;
    for (OutFile* const out : files) {
        const WriteKept* file = &Inside::of(*out);
        if (sync_skipped())
            break;
        const HeldDir* dir = held_dir(file->host_dir);
        const std::optional<std::uint64_t> whole =
            dir == nullptr ? std::nullopt : host::whole_sync_of(dir->hold);
        if (!whole) {
            if (const host::Error error = host::sync_file(file->handle); error != 0)
                return failed(target_path(*file), error);
            continue;
        }
        if (std::find(synced.begin(), synced.end(), *whole) != synced.end())
            continue;
        synced.push_back(*whole);
        if (const host::Error error = host::sync_file_system(dir->hold); error != 0)
            return failed(dir->path, error);
    }
    // A FUSE server such as fusefat writes a file's entry back on its
    // release, and one moved meanwhile would be written where it no longer
    // is: where the host lets it go, a scratch file waits for its move closed.
    if (host::capabilities().scratch_closed_before_move)
        for (OutFile* const out : files) {
            WriteKept* file = &Inside::of(*out);
            if (!file->nameless && file->handle.open()) {
                const host::Error error = host::close_file(file->handle);
                file->handle = {};
                if (error != 0)
                    return failed(target_path(*file), error);
            }
        }
    return true;
}

// New files wait open for the sync between the phases: the more at once,
// the fewer syncs a large run makes.
std::size_t files_open_at_once()
{
    const std::optional<std::size_t> limit = host::open_files_limit();
    if (!limit)
        return host::largest_batch;
    if (*limit <= 2 * host::handles_kept_free)
        return 1;
    return std::min(host::largest_batch, *limit - host::handles_kept_free);
}

// fusefat, for one, garbles a directory in which several long names are
// made, then renamed: where the host says so, a file under a scratch name
// ends its batch.
bool may_wait_in_batch(const OutFile& file)
{
    return Inside::of(file).nameless || host::capabilities().named_files_may_wait;
}

bool new_file_may_wait(std::string_view path)
{
    if (host::capabilities().named_files_may_wait)
        return true;
    const auto target = resolve(path);
    if (!target || host::capabilities().make_nameless == nullptr || fault_now(Call::tmpfile) ||
        !host::answer(host::Question::leaves_no_trace, target->host_dir))
        return false;
    Refusals& refused = refusals_for(target->host_dir);
    if (!refused.nameless_asked) {
        refused.nameless_asked = true;
        if (!host::answer(host::Question::nameless_files, target->host_dir))
            refused.nameless_files = true;
    }
    return !refused.nameless_files;
}

} // namespace kcfgup::dos
