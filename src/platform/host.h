// What the DOS layer asks of its host: one thin wrapper for each system call
// or small group of calls, written once for POSIX (posix/) and once for
// Win32 (windows/). A wrapper does what it is asked and turns the host's
// error into one error value, an errno number (the Win32 backend maps its
// codes to the number the Linux build would see); what an error means for
// a DOS service is the layer's to decide.
#pragma once

#include "fold_index.h"
#include "host_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos::host {

using Error = int; // 0 for none

// The system's words for an error.
std::string reason_of(Error error);

// Paths. A DOS path as the host reads it: its root ("" or "/" on POSIX,
// where the drive stands for the one file tree; "", "C:", "\", "C:\" or a
// share's "\\server\share\" on Windows) and the components below it.
struct RootedPath {
    std::string root;
    std::vector<std::string> components;
};
RootedPath parse_path(std::string_view dos_path);
// The host directory a root names: "." for none.
std::string base_of(const std::string& root);
std::string join(const std::string& dir, std::string_view name);
char separator();
// True where no file system of the host could hold such a path.
bool too_long(std::string_view dos_path, const RootedPath& path);

// Who runs: for the names of scratch and parked files.
std::string process_id();
std::string machine_name(); // only characters that every file system takes

// Names and listings.
// Each entry but "." and "..", with its type as the listing tells it;
// false where the directory could not be listed.
bool list_directory(const std::string& host_dir, const std::function<void(std::string_view, EntryType)>& each);
// Any entry of exactly that spelling, as the host answers for it (a
// case-insensitive file system answers for every spelling).
bool entry_exists(const std::string& host_dir, std::string_view name);
// False where names that differ only in case cannot stand side by side, so
// that a spelling the host answers for is the only one.
bool may_hold_twins(const std::string& host_dir);
// A regular file, or a link that leads to one.
bool is_regular_file(const std::string& host_dir, std::string_view name);
bool is_directory(const std::string& host_path);

// The console. Standard output and standard error take bytes, a console
// window text; each write gives the error of a stream that took less.
bool output_is_terminal();
Error write_output(std::string_view text);
void write_error(std::string_view text);
// Readies the process; gives the error of a standard output closed at start.
Error start_process();
// Clears the window where standard output is one, or gives the bytes that
// clear the terminal.
std::string clear_screen();
// One key, with the console in the prompt's modes only while it is read.
int read_key(std::string_view again);

// Renames and deletes.

// Files: opening, reading, writing, scratch files and their syncs.

// Directory locks and the closing sync. What the run keeps of a
// directory it holds is a DirHold (host_state.h).
DirHold open_directory(const std::string& host_dir);
// False where the directory could not be opened and told apart from others.
bool identified(const DirHold& dir);
bool same_directory(const DirHold& a, const DirHold& b);
void release_directory(DirHold& dir);
// Waits up to `wait_ms` for the directory's lock, forever for `wait_forever`:
// 0 once locked, EWOULDBLOCK while another run holds it, else the error of
// a file system that cannot lock.
constexpr int wait_forever = -1;
Error lock_directory(DirHold& dir, int wait_ms);
void unlock_directory(DirHold& dir);
// The file system a directory is on, for one sync of each; none where the
// host syncs no file system as a whole.
std::optional<std::uint64_t> file_system_of(const DirHold& dir);
Error sync_file_system(const DirHold& dir);
// Whether this process may make and remove names in the directory, as far
// as the host can tell without trying.
Error may_write(const std::string& host_dir);
// True where a file server, not this host, decides what may change.
bool served_elsewhere(const std::string& host_dir);

} // namespace kcfgup::dos::host
