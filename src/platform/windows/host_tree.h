// What the Win32 backend's pieces share: UTF-8 and UTF-16 at the edge, the
// resolved directories, their indexes and the lookup of a DOS path.
#pragma once

#include "dos_services.h"
#include "fold_index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kcfgup::dos::host {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// A host path as every call to the system takes it: absolute, with the
// "\\?\" prefix ("\\?\UNC\" for a share).
std::wstring system_path(std::string_view path);

// Handles sit in the records' int fields: Windows keeps handle values
// within 32 bits so that 32- and 64-bit processes can share them.
inline HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int as_fd(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

// A DOS path as Windows reads it: a root ("", "C:", "\", "C:\" or a
// share's "\\server\share\") and the components below it.
struct WinPath {
    std::string root;
    std::vector<std::string> components;
};
WinPath parse_win_path(std::string_view path);

struct HostDir {
    std::string path;
    bool typed = false;
};

// A directory the run holds, by the named mutex that locks it.
struct HeldDir {
    std::string path;
    HANDLE mutex = nullptr; // null when the directory could not be opened or locked
    bool identified = false;
    DWORD volume = 0;
    std::uint64_t file_number = 0;
    bool locked = false;
    bool changed = false;
};

// How a scratch file goes when its run ends before the file is kept, a
// kill included: with its handle, as the system deletes it.
enum class Doom {
    from_creation, // FILE_FLAG_DELETE_ON_CLOSE, taken back through FileDispositionInfoEx
    just_after,    // FileDispositionInfo once created, where the flag could not be taken back
    never,         // a file that a kill leaves: the test seam's, or where neither is taken
};

struct ScratchState {
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE; // what the file carries once complete
    Doom doom = Doom::never;
};

// All the layer knows of the run, in one place: fresh_layer() is a new
// run's, and reset_layer() gives it back to tests that start clean.
struct LayerState {
    WinPath typed;
    bool has_typed = false;
    std::unordered_map<std::string, HostDir> dirs;      // DOS directory -> host
    std::unordered_map<std::string, FoldIndex> indexes; // host directory -> entries
    unsigned scratch_serial = 0;
    std::string process_id;
    std::string host_name; // in the names of scratch and parked files
    // Names of the last listing of each directory that a dead run may have
    // left there, for the run that takes its lock to judge.
    std::unordered_map<std::string, std::vector<std::string>> leftovers;
    // Host path of a temporary this run named -> the spelling of its final
    // name, where that is not what the temporary's own spelling gives.
    std::unordered_map<std::string, std::string> final_spellings;
    bool look_only = false; // a dry run: no lock and no clean-up
    std::unordered_set<std::string> unlisted_dirs; // listing refused: the index knows nothing
    Failure failure; // why the last service that failed did
    std::vector<HeldDir> held;                                 // the directories the run holds
    std::unordered_map<std::string, std::size_t> held_by_path; // host path -> held
    // By scratch path: the record kept for the program has no field for them.
    std::unordered_map<std::string, ScratchState> scratch_states;
    // What each directory's file system was found to do, asked once.
    std::unordered_map<std::string, bool> case_sensitive;
    std::unordered_map<std::string, bool> atomic_replace;
    std::unordered_map<std::string, bool> takes_back_delete;
};
LayerState fresh_layer();

LayerState& layer();

std::string join(const std::string& dir, std::string_view name);

FoldIndex& index_for(const std::string& host_dir);
bool listed(const std::string& host_dir);
// What runs that died in a directory left there, now that this run holds
// its lock: this computer's scratch files are removed, parked earlier
// backups put back or removed; each gets a line on standard error.
void clear_leftovers(const std::string& host_dir);

enum class Found { none, one, many };

struct Target {
    std::string host_dir;
    std::string dos_name;
    Found found = Found::none;
    std::string host_name;
    std::string host_path() const { return join(host_dir, host_name); }
};

enum class Intent { look, change };
std::optional<Target> resolve(std::string_view dos_path, Intent intent = Intent::look);

void hold_directory(const std::string& host_dir);
void note_changed(const std::string& host_dir);

// The C library's errno values stand for the reasons, in the words the
// Linux build prints, so that both builds explain a failure alike.
int errno_of(DWORD error);
std::string reason_of(int error);
bool failed(std::string subject, int error, std::string other = {});
bool failed_win(std::string subject, DWORD error, std::string other = {});
bool failed_because(std::string subject, std::string reason, std::string other = {});
std::string subject_of(std::string_view dos_path, const std::optional<Target>& target);
bool not_resolved(std::string_view dos_path, const std::optional<Target>& target);

std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source);

DWORD attributes_of(const std::string& host_path); // INVALID_FILE_ATTRIBUTES when absent
bool host_entry_exists(const std::string& path);
// Where Windows' per-directory case sensitivity is on, names that differ
// only in case can stand side by side, as on Linux.
bool case_sensitive(const std::string& host_dir);
// Deletes a file, taking its read-only attribute off first.
bool remove_file(const std::string& host_path);
// Moves a file onto a name that may be taken, a read-only file's too; on
// failure GetLastError() tells why, and `target_refused` says whether the
// taken name's read-only attribute could not be taken off.
bool move_replacing(const std::string& from, const std::string& to, bool* target_refused = nullptr);

// The original's own access entries, kept among its attributes where it
// has any or takes none from its folder, and given to a new file through
// a handle that may write its DACL.
void read_access(HANDLE file, FileAttributes& attributes);
bool give_access(HANDLE file, const FileAttributes& like);

} // namespace kcfgup::dos::host
