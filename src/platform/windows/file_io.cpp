// Writing files: new files written under a hidden scratch name beside their
// target, which reach the target name only complete (reading is in
// file_read.cpp).
#include "host_tree.h"
#include "pending_writes.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>

namespace kcfgup::dos {

namespace {

using namespace host;

// Of the original's attributes, those a converted file takes over.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;

bool write_bytes(HANDLE file, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        constexpr std::size_t most = 1 << 30;
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), most)), &written, nullptr))
            return false;
        if (written == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        bytes = bytes.subspan(written);
    }
    return true;
}

void close_handle(int& fd)
{
    if (fd != -1) {
        ::CloseHandle(as_handle(fd));
        fd = -1;
    }
}

std::unordered_map<std::string, ScratchState>& scratch_states() { return layer().host.scratch_states; }

bool delete_on_close(HANDLE handle, bool doomed)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = doomed ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// The information class as Windows 10 numbers it; MinGW's headers number
// it only for later versions.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Only FILE_DISPOSITION_FLAG_ON_CLOSE reaches the delete-on-close that the
// creation set: FileDispositionInfo leaves it in force.
bool delete_on_close_from_creation(HANDLE handle, bool doomed)
{
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_ON_CLOSE | (doomed ? FILE_DISPOSITION_FLAG_DELETE : 0);
    return ::SetFileInformationByHandle(handle, file_disposition_info_ex, &info, sizeof info) != 0;
}

bool keep(HANDLE handle, Doom doom)
{
    switch (doom) {
    case Doom::from_creation: return delete_on_close_from_creation(handle, false);
    case Doom::just_after: return delete_on_close(handle, false);
    case Doom::never: break;
    }
    return true;
}

void remove_scratch(OutFile& file)
{
    if (file.fd != -1)
        delete_on_close(as_handle(file.fd), true);
    close_handle(file.fd);
    if (!file.scratch_name.empty()) {
        const std::string scratch = join(file.host_dir, file.scratch_name);
        scratch_states().erase(scratch);
        if (attributes_of(scratch) != INVALID_FILE_ATTRIBUTES)
            remove_file(scratch);
        index_remove(index_for(file.host_dir), file.scratch_name);
        file.scratch_name.clear();
    }
}

// Whether a directory's file system takes back a delete-on-close set at
// creation (NTFS since Windows 10 1709 does, Wine 8 does not), asked of the
// first scratch file made there.
std::unordered_map<std::string, bool>& takes_back_by_dir() { return layer().host.takes_back_delete; }

HANDLE create_new(const std::string& path, bool doomed)
{
    return ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | (doomed ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
}

// The first scratch file of a directory asks by setting its delete-on-close
// once more, through the call that would take it back. Where the answer is
// no, the file goes with its handle, and as its name may stay taken for a
// moment, the caller goes on with the next name.
HANDLE create_scratch(const std::string& host_dir, const std::string& path, Doom& doom)
{
    auto& known = takes_back_by_dir();
    const auto found = known.find(host_dir);
    if (doom == Doom::from_creation && found != known.end() && !found->second)
        doom = Doom::just_after;
    const HANDLE handle = create_new(path, doom == Doom::from_creation);
    if (handle == INVALID_HANDLE_VALUE || doom != Doom::from_creation || found != known.end())
        return handle;
    const bool takes_back = delete_on_close_from_creation(handle, true);
    known.emplace(host_dir, takes_back);
    if (takes_back)
        return handle;
    ::CloseHandle(handle);
    doom = Doom::just_after;
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// A hidden name of its own beside the target, created exclusively and
// deleted with its handle, also when the process is killed, until the file
// is complete and kept. The leading dot keeps a file that a kill left out
// of every search, as on Linux, and the next run removes it.
bool name_scratch(OutFile& file, Doom& doom)
{
    const std::string stem = scratch_stem(file.target_name, layer().host_name, layer().process_id);
    const Doom wanted = fault_now(Call::tmpfile) ? Doom::never : Doom::from_creation;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string scratch = stem + std::to_string(layer().scratch_serial++);
        doom = wanted;
        const HANDLE handle = create_scratch(file.host_dir, join(file.host_dir, scratch), doom);
        if (handle != INVALID_HANDLE_VALUE) {
            // A file system that refuses this too leaves a killed run's
            // scratch file, as the seam's does.
            if (doom == Doom::just_after && !delete_on_close(handle, true))
                doom = Doom::never;
            file.fd = as_fd(handle);
            file.scratch_name = std::move(scratch);
            index_add(index_for(file.host_dir), file.scratch_name, EntryType::other);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

std::string target_path(const OutFile& file) { return join(file.host_dir, file.target_name); }

bool seam_fault(const std::string& subject) { return failed(subject, EIO); }

} // namespace

bool host::flush_pending(OutFile& file)
{
    const bool ok = write_bytes(as_handle(file.fd), file.pending);
    const DWORD error = ::GetLastError();
    file.pending.clear();
    return ok || failed_win(target_path(file), error);
}

bool host::seam_refused_write(const OutFile& file) { return seam_fault(target_path(file)); }

namespace {

// What the file is to carry once complete; the mode field holds Windows'
// attributes here, where the Linux build keeps permission bits.
std::uint32_t attributes_wanted(const FileAttributes& like)
{
    const DWORD wanted = like.known ? (like.mode & kept_attributes) : FILE_ATTRIBUTE_ARCHIVE;
    return wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
}

bool set_attributes(HANDLE handle, DWORD attributes)
{
    FILE_BASIC_INFO info{};
    info.FileAttributes = attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) != 0;
}

} // namespace

OutFile::OutFile(OutFile&& other) noexcept
    : fd(other.fd), anonymous(other.anonymous), in_memory(other.in_memory), replaces(other.replaces),
      host_dir(std::move(other.host_dir)),
      scratch_name(std::move(other.scratch_name)), target_name(std::move(other.target_name)),
      pending(std::move(other.pending)), after_writes(std::move(other.after_writes)),
      final_spelling(std::move(other.final_spelling))
{
    other.fd = -1;
    other.scratch_name.clear();
}

OutFile::~OutFile() { remove_scratch(*this); }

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
    OutFile file;
    file.host_dir = target->host_dir;
    file.replaces = target->found == Found::one;
    const std::string_view model = spelled_like.substr(spelled_like.find_last_of("\\/:") + 1);
    file.target_name = file.replaces ? target->host_name
                                     : spell_new(index_for(target->host_dir), target->dos_name, model);
    if (!model.empty() && differs_only_in_last(model, target->dos_name) &&
        spell_like(upper_ascii(model), file.target_name) != model)
        file.final_spelling = model;
    Doom doom = Doom::never;
    if (!name_scratch(file, doom)) {
        failed_win(target_path(file), ::GetLastError());
        return std::nullopt;
    }
    scratch_states()[join(file.host_dir, file.scratch_name)] = {attributes_wanted(like), doom};
    // A list of entries that cannot be set leaves the file unmade: with the
    // folder's entries alone it could let in whom the original kept out.
    if (!give_access(as_handle(file.fd), like)) {
        const DWORD error = ::GetLastError();
        remove_scratch(file);
        failed_win(target_path(file), error);
        return std::nullopt;
    }
    return file;
}

// The file stays open, and doomed, until it is moved to its name.
bool close_write(OutFile& file)
{
    bool ok = flush_pending(file);
    // Thousands of files wait in a batch for the flush: none keeps a block.
    std::vector<std::uint8_t>().swap(file.pending);
    if (fault_now(Call::close_write) && ok)
        ok = seam_fault(target_path(file));
    if (!ok)
        remove_scratch(file);
    return ok;
}

bool install_written(OutFile& file)
{
    if (fault_now(Call::install)) {
        remove_scratch(file);
        return seam_fault(target_path(file));
    }
    const std::string target = target_path(file);
    const std::string scratch = join(file.host_dir, file.scratch_name);
    const HANDLE handle = as_handle(file.fd);
    auto& states = scratch_states();
    const auto found = states.find(scratch);
    const ScratchState state = found == states.end() ? ScratchState{} : found->second;
    if (found != states.end())
        states.erase(found);
    // No longer hidden while it still goes with its handle, so that a kill
    // leaves no hidden temporary. Where nothing stands under the target
    // name, a file deleted with its handle from its creation stays so
    // through the move: a kill before it is kept takes the new name only,
    // and the original still has its own. Otherwise it is kept first, and
    // a kill before the move leaves its scratch file for the next run.
    const bool kept_after_move = state.doom == Doom::from_creation && !file.replaces;
    if (!set_attributes(handle, state.attributes) || (!kept_after_move && !keep(handle, state.doom))) {
        const DWORD error = ::GetLastError();
        remove_scratch(file);
        return failed_win(target, error);
    }
    // A temporary name already taken is replaced, a read-only one too.
    if (!move_replacing(scratch, target)) {
        const DWORD error = ::GetLastError();
        set_attributes(handle, FILE_ATTRIBUTE_HIDDEN);
        remove_scratch(file);
        return failed_win(target, error);
    }
    FoldIndex& index = index_for(file.host_dir);
    index_remove(index, file.scratch_name);
    file.scratch_name.clear();
    if (kept_after_move && !keep(handle, state.doom)) {
        const DWORD error = ::GetLastError();
        close_handle(file.fd); // and the file goes with it
        return failed_win(target, error);
    }
    close_handle(file.fd);
    if (file.replaces)
        index_remove(index, file.target_name);
    index_add(index, file.target_name, EntryType::regular);
    if (!file.final_spelling.empty())
        layer().final_spellings[target] = file.final_spelling;
    note_changed(file.host_dir);
    return true;
}

void discard_written(OutFile& file) { remove_scratch(file); }

// Each file is flushed through its own handle: Windows has no flush of a
// whole volume short of an administrator's handle to it.
bool make_durable(std::span<OutFile* const> files)
{
    if (files.empty())
        return true;
    if (fault_now(Call::durable))
        return seam_fault(target_path(*files.front()));
    if (sync_skipped())
        return true;
    for (const OutFile* file : files)
        if (!::FlushFileBuffers(as_handle(file->fd)))
            return failed_win(target_path(*file), ::GetLastError());
    return true;
}

} // namespace kcfgup::dos
