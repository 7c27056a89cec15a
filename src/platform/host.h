// What the DOS layer asks of its host: one thin wrapper for each system call
// or small group of calls, written once for POSIX (posix/, with what only
// Linux has in linux/) and once for Win32 (windows/). A backend needs
// nothing of the layer: what a wrapper works on is passed to it
// (host_types.h) or kept in the backend's own state (host_state.h). A
// wrapper does what it is asked and turns the host's error into one error
// value, an errno number (the Win32 backend maps its codes to the number
// the Linux build would see); what an error means for a DOS service is the
// layer's to decide.
#pragma once

#include "host_state.h"
#include "host_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos::host {

// The system's words for an error.
std::string reason_of(Error error);

// Paths, as a RootedPath (host_types.h) holds them.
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
// The longest name, in bytes, that the file system of `host_dir` takes
// where it says so and that is under 255 (ecryptfs: 143); else 255.
std::size_t longest_name(const std::string& host_dir);
// A run of this program on this host that left files in a folder may still
// be ending when the next run takes the folder's lock: its files then stay
// held until it has. Waits up to `wait_ms` for the process of that id, where
// it runs this program and was started before it made the file `made`.
enum class RunEnd { gone, ended, still_running };
RunEnd wait_for_run(std::string_view process_id, const std::string& host_dir, std::string_view made, int wait_ms);

// Names and listings.
// Each entry but "." and "..", with its type as the listing tells it;
// false where the directory could not be listed. `look_only` leaves the
// directory's access time alone where the host lets the run ask for that.
bool list_directory(const std::string& host_dir, const std::function<void(std::string_view, EntryType)>& each,
                    bool look_only);
// Any entry of exactly that spelling, as the host answers for it (a
// case-insensitive file system answers for every spelling).
bool entry_exists(const std::string& host_dir, std::string_view name);
// A regular file, or a link that leads to one.
bool is_regular_file(const std::string& host_dir, std::string_view name);
bool is_directory(const std::string& host_path);

// The console. Standard output and standard error take bytes, a console
// window text; each write gives the error of a stream that took less.
bool output_is_terminal();
bool input_is_terminal();
// Whether standard output, or standard error, is a terminal that takes each
// byte 0x80 to 0x9F as a C1 control: one whose locale is not UTF-8.
bool output_takes_c1_bytes();
bool errors_take_c1_bytes();
Error write_output(std::string_view text);
void write_error(std::string_view text);
// Readies the process; gives the error of a standard output closed at start.
Error start_process();
// Clears the window where standard output is one, or gives the bytes that
// clear the terminal.
std::string clear_screen();
// One key, with the console in the prompt's modes only while it is read.
int read_key(std::string_view again);
// Stops the user asks for: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C,
// Ctrl-Break and the console window closing. catch_stops() takes them from
// the start, leaving alone one that the process was started to ignore;
// while stops are not held, one ends the process at once, as the host's
// default would. hold_stops() keeps the first for the run to read, and a
// second ends the process at once. A stop is a number of the host's, 0 for
// none.
void catch_stops();
void hold_stops();
int kept_stop();
// Stops end the process at once from now on; gives the one kept, if any.
int release_stops();
std::string stop_name(int stop);
// Ends the process as that stop's default would have.
[[noreturn]] void end_by_stop(int stop);
// For the test seam: a stop as the user would give it, "INT", "TERM" or
// "HUP" (Ctrl-C, Ctrl-Break and the window closing on Windows), delivered
// before the call returns.
void deliver_stop(std::string_view which);
// A word that the host's shell takes as it stands, quoted where it must be.
std::string shell_word(std::string_view text);
// Ends the process as a kill from outside would: no destructor, no buffer
// flushed, no exit handler.
[[noreturn]] void kill_now();

// What the host allows: its record, and the answers that depend on the
// folder or cost a call, each asked where the layer first needs it.
const Capabilities& capabilities();
enum class Question {
    // A new file can be made that a kill leaves nothing of (POSIX without
    // /proc, through which a nameless file gets its name, cannot).
    leaves_no_trace,
    // Names that differ only in case may stand side by side in the folder,
    // so that a spelling the host answers for need not be the only one.
    twins,
    // A replacing rename on the folder's file system leaves the name
    // holding the old file or the new, whole, after a power cut.
    replace_survives_power_cut,
    // A file server, not this host, decides what may change in the folder.
    served_elsewhere,
    // A file with no name can be made in the folder: one is made and
    // closed, which leaves nothing (O_TMPFILE; a FUSE server may refuse).
    nameless_files,
};
bool answer(Question question, const std::string& host_dir);

// Renames and deletes. An entry is named by its host directory and its
// name there.
// The host's plain rename: POSIX replaces what holds the new name, Win32
// refuses that very spelling.
Error rename_plain(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                   std::string_view to);
// A second name for a file; fails where the new name is taken.
Error hard_link(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                std::string_view to);
// Win32 takes a read-only attribute off first.
Error remove_entry(const std::string& host_dir, std::string_view name);
// A rename onto a name that may be taken, a read-only file's too. On
// failure `taken_side` tells whether the taken name refused to go (a
// directory stands there, or the file there cannot be replaced) rather
// than the file being renamed.
Error rename_replacing(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                       std::string_view to, bool& taken_side);
// What an entry is, and which file: with `follow`, the file a symbolic
// link leads to.
std::optional<EntryIdentity> identity_of(const std::string& host_dir, std::string_view name, bool follow);
// Where the entry is a symbolic link: each path its chain of links passes
// through, absolute and lexically normal, the last one a file, missing or
// the limit of hops; empty for any other entry.
std::vector<std::string> link_chain(const std::string& host_dir, std::string_view name);
// A host path, absolute and lexically normal, as link_chain gives them.
std::string normal_path(const std::string& host_path);
// What a file system was found to refuse is kept under this key: the
// directory's device on POSIX; on Win32 the directory itself, as its case
// sensitivity is its own.
std::string file_system_key(const std::string& host_dir);
// Parked files are hidden where the host hides files by an attribute
// (Win32); on POSIX their dot name hides them already. showing() is asked
// before a file is parked, as a dot name may count as hidden in itself;
// unhide() gives that back, or without it takes the hiding off.
Shown showing(const std::string& host_dir, std::string_view name);
void hide(const std::string& host_dir, std::string_view name, Shown shown);
void unhide(const std::string& host_dir, std::string_view name, Shown shown = std::nullopt);

// Files: opening, reading, writing, scratch files and their syncs.
// The name at the end of a host path.
std::string_view leaf_of(std::string_view host_path);
// An existing file opened to read, with its length and what a new file
// takes over from it, or why not. A directory, device or FIFO under the
// name is no file to read: `regular` false, opened or not. `look_only`
// leaves its access time alone where the host lets the run ask for that.
OpenedFile open_to_read(const std::string& host_dir, std::string_view name, bool look_only);
// Fills `into` from `offset` on as far as one read goes: `got` is 0 at the end.
Error read_at(HostHandle file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got);
Error length_of(HostHandle file, std::uint64_t& length);
Error close_file(HostHandle file);
// Writes what one call takes of `bytes`.
Error write_some(HostHandle file, std::span<const std::uint8_t> bytes, std::size_t& written);

// A new hidden file of exactly that name, EEXIST where the name is taken.
// `untraced` asks that it go with its handle until it is kept, a kill
// included (Windows), and comes back false where it does not.
Error make_scratch(const std::string& host_dir, const std::string& name, bool& untraced, HostHandle& file);
// The type a listing gives a hidden scratch file.
EntryType scratch_type();
// What a new file takes over of `like` before its writes; what waits for
// the last one is left in file.after_writes for finish_attributes.
Error take_attributes(NewFile& file, const FileAttributes& like);
void finish_attributes(NewFile& file);
// Moves a closed scratch file to its target name, replacing what is there.
Error move_to_target(const NewFile& file);
// Once moved, a file that went with its handle outlives it from now on.
Error keep_moved(const NewFile& file);
// Closes a file not to be kept: one that goes with its handle goes now.
void close_discarding(HostHandle file);
// Removes a scratch file where it still stands.
void remove_scratch_file(const std::string& host_dir, const std::string& name);

// The sync of the new files before they take their names. The file system
// of a held directory, where one sync of it (sync_file_system) reaches the
// disk; none where each file is synced by itself.
std::optional<std::uint64_t> whole_sync_of(const DirHold& dir);
Error sync_file(HostHandle file);
// How many files the host lets the run keep open; none where it sets no
// limit of its own.
std::optional<std::size_t> open_files_limit();
// The most new files that wait open at once, and the descriptors left free
// for everything else where the host limits them.
constexpr std::size_t largest_batch = 16384;
constexpr std::size_t handles_kept_free = 64;

// Directory locks and the closing sync. What the run keeps of a
// directory it holds is a DirHold (host_state.h).
DirHold open_directory(const std::string& host_dir);
// The run holds the directory under this path: a directory it holds under
// several spellings has one DirHold. The backend's calls there go through it.
void held_as(const std::string& host_dir, const DirHold& dir);
// Forgets what the backend learnt of the run, as a new run finds it; the
// held directories are released first.
void reset_state();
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
// Whether this process may take the entry `name` out of the directory (a
// rename away, a replacing rename onto it, a delete), as far as the host
// tells without trying and without opening the entry to read or write it:
// on POSIX the immutable and append-only attributes of the entry and the
// directory and the sticky rule; on Win32 the DELETE right on the entry.
// 0 where nothing stands under the name; the error the step would meet.
// `as_read`, what the read of the file under that name learnt of it, spares
// the host its own look where the host's check needs no more.
Error may_remove_entry(const std::string& host_dir, std::string_view name, const EntryAsRead* as_read = nullptr);

} // namespace kcfgup::dos::host
