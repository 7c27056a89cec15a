// The DOS file, console and process services the program is written against,
// provided over POSIX or Win32. Paths are DOS paths as the program builds
// them: '\' and '/' separate, an optional drive "X:" stands for the host's
// one file tree on POSIX and for that drive on Windows, and names match
// whatever their letter case on disk, beyond ASCII as the host folds it.
// This layer is the only code that talks to the operating system: written
// once over the host wrappers of host.h, which posix/ (with linux/) and
// windows/ provide.
#pragma once

#include "dos_names.h"
#include "host_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcfgup::dos {

// Process and console.
// The arguments after the program's name, in UTF-8 and as typed: wildcards
// are left for the program to match.
std::vector<std::string> program_arguments(int argc, char** argv);
// Why an argument can name no file on this host, in words for standard
// error; empty where it may name one. On Windows no name holds a '"', and
// one in an argument comes from a quoted name that ends in \".
std::string why_no_path(std::string_view argument);
// What --help says of this host: how its shell passes a wildcard on, and
// where the manual is.
struct HostHelp {
    std::string_view quoting; // whole lines
    std::string_view manual;  // ends the last line
    // A POSIX shell stands before the program: it expands a wildcard that
    // is not quoted and removes backslashes that are not.
    bool posix_shell = false;
};
HostHelp host_help();
void start_process();
// Writes out what print holds back; where standard output failed (or was
// closed at start), says so on standard error and makes a status of 0
// into 1. The process's last word, on every way out.
int finish_output(int status);
[[noreturn]] void end_process(int status);
void clear_screen(); // only when standard output is a terminal
// On standard output: at once on a terminal, else in blocks. Within each
// line, control bytes are shown as '?' as that stream takes them
// (mask_control_bytes, dos_names.h).
void print(std::string_view text);
void flush_output(); // what print holds back, written out now
// One line on standard error, "kcfgup: " first and a line end added;
// control bytes are shown as '?', as on standard output.
void warn(std::string_view text);
// One key, no echo; 0 at the end of input. Only when standard input and
// output are both a terminal: a prompt sent elsewhere asks nobody, and a
// byte of a script's input belongs to the script. `again` is shown once more
// when the run is taken back to the foreground at the prompt.
int read_key(std::string_view again);

// A stop the user asks for: SIGINT, SIGTERM or SIGHUP; on Windows Ctrl-C,
// Ctrl-Break or the console window closing. Until hold_stops() a stop ends
// the run at once, as the host ends it; from then on the first one is kept
// for the run to see, and a second ends the run at once. The layer holds
// stops from the run's first change on.
void hold_stops();
// The kept stop's name ("SIGINT", "Ctrl-C"); empty while none came.
std::string stop_asked();
// A stop from now on ends the run at once; gives the name of the one kept,
// if any, which the run is then to end by.
std::string let_stops_through();
// Ends the process as the kept stop would have: what print holds back is
// written out first.
[[noreturn]] void end_by_stop();
// A word for a command line that the user is told to type: quoted for the
// host's shell where it must be.
std::string shell_word(std::string_view text);

// Why the last service that failed did, in the host's terms.
struct Failure {
    std::string subject; // host path of the file or directory concerned
    std::string other;   // for a rename, the host name it was to take
    std::string reason;  // the system's words
    bool at_end = false; // a read that met the end of the file: no fault of the system's
};
const Failure& last_failure();

// The first argument as the user typed it, before the program upper-cased
// it: where that spelling exists on disk it is the file meant.
void note_typed_path(std::string_view typed);

// Find first, find next. Matches are fixed when the search begins: regular
// files and links to them, never hidden ones, reported with their ASCII
// letters upper-cased, sorted, and case twins once.
struct Inside; // the layer's own way into these types (inside.h)
class Search {
    friend struct Inside;
    struct Kept {
        const struct FoldIndex* index = nullptr; // the directory's entries, which outlive the search
        std::vector<std::uint32_t> records;      // the matches' records there, sorted by name
        // Each match's last character when the search began: a rename that
        // changes only that character rewrites the record in place.
        std::string lasts;
        std::size_t next = 0;
    };
    Kept kept;
};
bool find_first(std::string_view pattern, Search& search, std::string& name);
bool find_next(Search& search, std::string& name);

// The host path of a DOS path, spelled as on disk where it names one
// entry, else as the user typed it; asks the host nothing the run has not
// learnt already.
std::string host_path_of(std::string_view dos_path);
// The same for a folder, looked up as the folders on the way are: its
// typed spelling wins where the disk holds it and no twin.
std::string host_path_of_folder(std::string_view dos_path);
// A DOS path with its last name as a search would give it where it names
// one entry: the disk's spelling, which the fold may match to another
// (exFAT's table leaves some letters that the fold takes up); else as given.
std::string as_found(std::string_view dos_path);
// The name at the end of a host path.
std::string host_leaf(std::string_view host_path);
// The first of `gone` (host paths, as host_path_of gave them) that the
// symbolic link `path` passes through on its chain of links; empty where
// `path` is no link or meets none of them.
std::string link_meets(std::string_view path, const std::vector<std::string>& gone);
// Where `path` is a symbolic link whose own target is another name in its
// folder, that name as a search there gives it, after the folder of
// `path` as given; empty for any other entry, and for a link that leads
// out of its folder.
std::string link_beside(std::string_view path);
// True when a file or directory of that name exists, twins included.
bool exists(std::string_view path);
// True when that name is an existing directory (or a link to one).
bool is_directory(std::string_view path);
// What stands under a name, seen without opening it: a symbolic link is a
// link wherever it leads. For `twins`, last_failure() names them; `unknown`
// where the host would not say.
enum class EntryKind { none, file, link, directory, other, twins, unknown };
struct EntryUnder {
    EntryKind kind = EntryKind::none;
    std::string host_path;
};
EntryUnder entry_under(std::string_view path);
// Never replaces: fails when `to` exists in any letter case.
// Where `to` is a second name of the file under `from`, as a rename cut
// between its link and its unlink leaves it, the name `from` goes, unless
// `second_name_stays` says of that file that it stays under both.
bool rename_file(std::string_view from, std::string_view to,
                 bool (*second_name_stays)(std::string_view from) = nullptr);
bool delete_file(std::string_view path);
// True where `a` and `b` are two names of one regular file, on a host whose
// renames may leave that (rename_file drops the name `from` there).
bool second_name_of(std::string_view a, std::string_view b);

// A file moved out of the way under a hidden name of its own (".NAME.
// kcfgup-park-HOST"), which no search finds, so that what it holds can be
// compared before anything replaces or removes it. Never replaces: gives
// the DOS path of the parked file, or empty with last_failure() saying why.
std::string park_file(std::string_view path);
// The parked file back under `path`, never replacing.
bool unpark_file(std::string_view parked, std::string_view path);
// Removes a parked file only where it still holds exactly `bytes`, read
// again just before the removal: a program may have reached it since the
// caller compared it, through a handle it held open or a FUSE mount's
// cache of the old name in another spelling. For `failed`, last_failure()
// says why.
enum class ParkedRemoval { removed, changed, failed };
ParkedRemoval remove_parked(std::string_view parked, std::span<const std::uint8_t> bytes);

// Files of this host that runs or restores cut off left parked, where the
// names alone cannot tell whether they may go: a restore's parked file
// whose name is taken again, and an earlier backup parked by a run whose
// backup name and found name are two names of one file (a link-then-unlink
// rename cut between its two calls). From this call on, the clean-up under
// a directory's lock leaves those to the caller, who compares bytes: they
// are listed by parks_left for the directory of `dir_prefix`, once.
void hand_parks_to_caller();
struct ParkedFile {
    std::string path;        // DOS path of the parked file
    std::string parked_from; // DOS path of the name it stood under
};
std::vector<ParkedFile> parks_left(std::string_view dir_prefix);

// Moves a file to its backup name, where an earlier backup may stand. The
// earlier backup leaves only once the file is safely under the backup name:
// replaced in one rename where the file system's replacing rename survives
// a power cut whole, else parked under a hidden name of its own first and
// put back if the move fails (a later run finishes a parked step). A name
// that is a symbolic link to its own backup name is refused. Two names of
// one file (a kill inside a link-then-unlink rename) lose the first name.
// With `read`, only the file that was read is moved: where another program
// put another file under its name or rewrote it since, it keeps its name
// (or, where that name was taken once more meanwhile, stays under the
// backup name), and the earlier backup stays.
enum class SetAside {
    done,
    replaced,     // done, and an earlier backup is gone: the file took its place
    backup_stuck, // the earlier backup could not be replaced or moved away
    file_stuck,   // the file could not be moved; the earlier backup stays
    changed,      // not the file that was read: left under its name
    changed_aside, // not the file that was read, and left under the backup name
};
// `asked` where the caller has just had may_set_aside's yes for the move.
enum class Asked { not_yet, already };
// What the read of the file saw of its entry: of a symbolic link, the link.
struct ReadAs {
    FileStamp stamp;
};
SetAside set_aside(std::string_view from, std::string_view to, Asked asked = Asked::not_yet,
                   const ReadAs* read = nullptr);
// The same move where the backup name must be free: it replaces nothing.
SetAside move_aside(std::string_view from, std::string_view to, const ReadAs& read);

// What set_aside(from, to) would meet at the backup name, found without
// changing anything; for `stuck`, last_failure() says why.
enum class BackupName {
    free,      // no file of that name: a rename that replaces nothing
    taken,     // an earlier backup, which the move would replace
    same_file, // two names of the file itself: only the found name goes
    stuck,     // the earlier backup cannot be replaced (set_aside's backup_stuck)
};
BackupName foresee_set_aside(std::string_view from, std::string_view to);

// Whether the run could make and remove names in the directory of `path`,
// as far as the mount and the permission bits tell: `unknown` where a file
// server decides; last_failure() says why for `no` and `unknown`.
enum class Permission { yes, no, unknown };
Permission may_change(std::string_view path);
// The same for one name, and beside the directory's permission what the
// host says of the entry there, asked without opening it to read or write:
// on Linux the immutable and append-only attributes of the entry and its
// directory and the sticky rule, on Windows the step's own right (DELETE).
// Taking a free name asks the directory alone; giving a name up (a rename
// away, a delete) or taking it over from the entry there asks both.
enum class NameChange { take, give_up, replace };
Permission may_change_name(std::string_view path, NameChange change);
// Whether the host would let park_file(path) move the file, asked as
// may_change_name asks a name given up; for `no` and `unknown`
// last_failure() says why in park_file's words.
Permission may_park(std::string_view path);

class OutFile;

// Whether the host would let set_aside(from, to) move the names it moves,
// each asked as may_change_name asks it: the file's own name, and an
// earlier backup's, replaced or parked. For `no`, `refused` is what
// set_aside would give, and last_failure() says why in its words.
// `written`, the new file made from `from` as it was read, lends what that
// read learnt of the entry: a file that changes after it is judged as it
// was then, as one that changes after the check is.
struct SetAsideLeave {
    Permission permission = Permission::yes;
    SetAside refused = SetAside::done;
};
SetAsideLeave may_set_aside(std::string_view from, std::string_view to, const OutFile* written = nullptr);

// From here on the layer only looks, for a dry run: no directory is locked
// and no leftover of an earlier run is cleared, and files are read without
// changing their access times where the system allows.
void look_only();
// Forgets all the layer learnt and lets go of what it holds, as a new run
// would find it; for tests of the layer that run in one process.
void reset_layer();

// After the run's last change: makes every change durable where the host
// lets a program (on Linux one syncfs for each file system it changed; on
// Windows each new file was flushed before it took a name, and the names
// are the file system's log to keep), and lets other runs into its
// directories. False, with a line on standard error, when a sync failed.
bool finish_changes();

// Records are served from a buffer, as a C stream would serve them: one
// read of the file's first block covers a whole voice file.
class InFile {
public:
    InFile() = default;
    InFile(InFile&& other) noexcept;
    InFile& operator=(InFile&&) = delete;
    ~InFile();

    std::string host_path;
    FileAttributes attributes;
    std::optional<std::uint64_t> length; // as found when opened
    FileStamp stamp;                     // of the entry opened: a link's own

private:
    friend struct Inside;
    // Bytes that a read fills: growing the buffer leaves them as they are
    // instead of zeroing a block a file that the read then overwrites.
    template <typename T>
    struct fill_later_allocator : std::allocator<T> {
        fill_later_allocator() = default;
        template <typename U>
        fill_later_allocator(const fill_later_allocator<U>&) noexcept
        {
        }
        template <typename U>
        void construct(U* at) noexcept
        {
            ::new (static_cast<void*>(at)) U;
        }
        template <typename U, typename... Args>
        void construct(U* at, Args&&... args)
        {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    };
    struct Kept {
        HostHandle handle;
        std::uint64_t position = 0;
        std::uint64_t buffer_start = 0;
        std::vector<std::uint8_t, fill_later_allocator<std::uint8_t>> buffer;
    };
    Kept kept;
};

std::optional<InFile> open_read(std::string_view path);
// True only when all of `record` was read.
bool read_record(InFile& file, std::span<std::uint8_t> record);
bool skip_bytes(InFile& file, std::size_t count);
std::optional<std::uint64_t> file_length(InFile& file);
bool close_read(InFile& file);

// A file opened for writing has no name, or a hidden scratch name beside
// its target, and reaches the target name only through install_written, so
// the target name never holds a partial file.
class OutFile {
public:
    OutFile() = default;
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&&) = delete;
    ~OutFile();

private:
    friend struct Inside;
    // What the backend sees of the file, and what the layer keeps beside.
    struct Kept : host::NewFile {
        bool nameless = false;  // no name in any directory until it is installed
        bool in_memory = false; // no file at all: the writes stay in `pending`
        std::vector<std::uint8_t> pending; // what the writes gave and the file has not yet taken
        // The name the file is to end under where the sweep would spell it
        // otherwise: the found name, whose last letter's case no other name
        // keeps (p4.kEf, set aside as p4.kE1, written as p4.kE9).
        std::string final_spelling;
        // What the read of the original learnt of its entry, for the check
        // of its set-aside; none where it read through a link.
        std::optional<EntryAsRead> original;
    };
    Kept kept;
};

// The new file gets the permission bits of `like`, never more, its owner
// and group where the system allows, and its access ACL and user
// attributes, all before it has any name.
// Without a model it gets what a new file gets, 0666 less the umask.
// `spelled_like`, the host path of the file the new one comes from, gives
// the new name its spelling: that name with its last character replaced.
std::optional<OutFile> open_write(std::string_view path, const FileAttributes& like = {},
                                  std::string_view spelled_like = {});
// True only when all of `record` was taken.
bool write_record(OutFile& file, std::span<const std::uint8_t> record);
// Writes out and closes; on failure the scratch file is removed.
bool close_write(OutFile& file);
// Moves the closed file to its target name, replacing what was there; on
// failure the scratch file is removed.
bool install_written(OutFile& file);
// Closes and removes a file that is not to be kept.
void discard_written(OutFile& file);
// A file that is never made: its writes stay in memory, for the program to
// compare with what a file on disk holds.
OutFile in_memory_file();
std::vector<std::uint8_t> written_in_memory(OutFile& file);

// Puts the data of closed, not yet installed files on the disk before any
// of them takes a name: one sync for each file system where that reaches
// the disk, else a flush of each file (FUSE and network mounts, Windows).
// False, with last_failure() set, when any of them may not be on the disk.
bool make_durable(std::span<OutFile* const> files);

// How many new files may wait open for the sync between the phases.
std::size_t files_open_at_once();
// False where a new file could not be made without a name and waits under a
// hidden scratch name: the batch then ends with it. fusefat, for one,
// garbles a directory in which several long names are made, then renamed.
bool may_wait_in_batch(const OutFile& file);
// The same asked before any file is made, for the plan: where the host
// lets named files wait, or a nameless one can be made in the folder of
// `path` (asked once a file system, by making one and closing it).
bool new_file_may_wait(std::string_view path);

// Heap memory for conversion buffers.
bool heap_allows(std::size_t bytes);
std::optional<std::vector<std::uint8_t>> allocate_bytes(std::size_t bytes);

} // namespace kcfgup::dos
