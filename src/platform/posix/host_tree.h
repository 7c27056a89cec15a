// What the POSIX backend's pieces share: the resolved directories, their
// indexes and the lookup of a DOS path on the host.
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

#include <dirent.h>
#include <sys/types.h>

namespace kcfgup::dos::host {

// A directory as resolved on the host, and whether every component so far
// was spelled as the user typed it.
struct HostDir {
    std::string path;
    bool typed = false;
};

struct LayerState;
LayerState& layer();

std::string join(const std::string& dir, std::string_view name);

// Lists a directory once; afterwards the layer keeps the index current
// through its own creates, renames and deletes.
FoldIndex& index_for(const std::string& host_dir);
// What runs that died in a directory left there, now that this run holds
// it: its own host's scratch files are removed, parked earlier backups put
// back or removed; each gets a line on standard error.
void clear_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names);

// False when the directory could not be listed, so its index knows nothing.
bool listed(const std::string& host_dir);

enum class Found { none, one, many };

struct Target {
    std::string host_dir;
    std::string dos_name;
    Found found = Found::none;
    std::string host_name;
    std::string host_path() const { return join(host_dir, host_name); }
};

// A change resolves its name only once the run holds the directory.
enum class Intent { look, change };
std::optional<Target> resolve(std::string_view dos_path, Intent intent = Intent::look);

// Before the run's first search or change in a directory: waits while
// another run holds it, then holds it to the end of the run, and lists it
// afresh. Where the file system cannot lock, says so once and goes on.
void hold_directory(const std::string& host_dir);
// Marks a directory for the closing sync.
void note_changed(const std::string& host_dir);

// What the run learnt of a directory it holds when it took it.
struct DirFacts {
    int fd = -1;            // open to the end of the run
    bool locked = false;    // against other runs: what they left is theirs no longer
    bool setgid = false;    // new files take the directory's group
    std::uint32_t gid = 0;
    bool default_acl = false; // new files' bits come from it, not the umask
};
// Null where the run holds no descriptor of the directory.
const DirFacts* held_facts(const std::string& host_dir);

// A name as the *at calls take it: relative to the descriptor held for its
// directory, which spares the kernel a walk down the path on every call,
// else the whole path from the working directory.
struct AtName {
    int dir_fd;
    std::string name;
    const char* c_str() const { return name.c_str(); }
};
AtName at(const std::string& host_dir, std::string_view name);
bool host_entry_exists(const std::string& host_dir, std::string_view name);
DIR* open_listing(const std::string& host_dir); // through the held descriptor where there is one

// Record why a service fails and give false for it to return. The subject
// of a path that did not resolve is the DOS path in host form.
bool failed(std::string subject, int error, std::string other = {});
bool failed_because(std::string subject, std::string reason, std::string other = {});
std::string subject_of(std::string_view dos_path, const std::optional<Target>& target);
// The failure of a lookup that found no single file.
bool not_resolved(std::string_view dos_path, const std::optional<Target>& target);

// Attributes carried from an original to its new file. take_attributes
// sets what may be set before the writes and leaves in `after_writes` what
// finish_attributes sets after the last one; read_extended reads the ACL
// and user attributes of an open original; mode_at_creation gives the bits
// to create a file with when they are all it needs (none otherwise).
void take_attributes(OutFile& file, const FileAttributes& like);
void finish_attributes(OutFile& file);
void read_extended(int fd, FileAttributes& attributes);
std::optional<std::uint32_t> mode_at_creation(const DirFacts* dir, const FileAttributes& like);

// The spelling of a name the program creates: modelled on the rename's
// source, else on another entry that differs only in the last character.
std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source);

// A directory the run holds: its lock, and what it learnt there.
struct HeldDir {
    std::string path;
    DirFacts facts; // its descriptor is kept open to the end of the run
    dev_t device = 0;
    ino_t inode = 0;
    bool changed = false;
    // syncfs writes out what the kernel holds; a FUSE or network file
    // system's own server may still hold it, so there each file is synced.
    bool syncfs_reaches = true;
};

// What a file system was found to refuse, learnt from its own answers (the
// seam's forced refusals teach nothing), so that after the first rename on
// a device each rename goes straight to the road that works there.
struct Refusals {
    bool no_replace_flag = false;
    bool hard_links = false;
    std::optional<bool> atomic_replace;
};

// The last directory a path was resolved in, for the next path there.
struct LastDir {
    std::string dos_prefix; // the path up to and including its last separator
    std::size_t depth = 0;  // the components above the leaf
    HostDir dir;
};

// All the layer knows of the run, in one place: fresh_layer() is a new
// run's, and reset_layer() gives it back to tests that start clean.
struct LayerState {
    HostPath typed;
    bool has_typed = false;
    std::unordered_map<std::string, HostDir> dirs;      // DOS directory -> host
    std::unordered_map<std::string, FoldIndex> indexes; // host directory -> entries
    unsigned scratch_serial = 0;
    std::string process_id;
    std::string host_name; // in the names of scratch and parked files
    // Host path of a temporary this run named -> the spelling of its final
    // name, where that is not what the temporary's own spelling gives.
    std::unordered_map<std::string, std::string> final_spellings;
    bool look_only = false; // a dry run: no lock, no clean-up, no access times
    std::unordered_set<std::string> unlisted_dirs; // listing refused: the index knows nothing
    std::optional<LastDir> last_dir;
    Failure failure; // why the last service that failed did
    std::vector<HeldDir> held;                            // the directories the run holds
    std::unordered_map<std::string, std::size_t> held_by_path; // host path -> held
    std::unordered_map<std::string, dev_t> devices;       // host directory -> its device
    std::unordered_map<dev_t, Refusals> refusals;         // what each device refused
    bool empty_path_refused = false; // a descriptor is named through /proc alone
};
LayerState fresh_layer();



} // namespace kcfgup::dos::host
