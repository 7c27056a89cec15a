// What the pieces of the DOS layer share: the run's state, the resolution
// of DOS paths to host names over the directory indexes, and the failure
// record. Written once over the host wrappers of host.h; what a backend
// keeps of its own sits in its host_state.h.
#pragma once

#include "dos_services.h"
#include "fold_index.h"
#include "host.h"
#include "host_state.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kcfgup::dos {

// A directory as resolved on the host, and whether every component so far
// was spelled as the user typed it.
struct HostDir {
    std::string path;
    bool typed = false;
};

enum class Found { none, one, many };

struct Target {
    std::string host_dir;
    std::string dos_name;
    Found found = Found::none;
    std::string host_name;
    std::string host_path() const { return host::join(host_dir, host_name); }
};

// The last directory a path was resolved in, for the next path there.
struct LastDir {
    std::string dos_prefix; // the path up to and including its last separator
    std::size_t depth = 0;  // the components above the leaf
    HostDir dir;
};

// What a file system was found to refuse, and whether its replacing rename
// survives a power cut, learnt from its own answers (the seam's forced
// refusals teach nothing): after the first rename there each rename goes
// straight to the road that works.
struct Refusals {
    bool no_replace_flag = false;
    bool hard_links = false;
    bool nameless_files = false; // O_TMPFILE
    bool nameless_asked = false; // by the plan, which makes no new file
    std::optional<bool> atomic_replace;
    std::optional<bool> folds_case; // one spelling of a name answers for all
    std::optional<std::size_t> longest_name; // in bytes
};

// A directory the run holds: its lock, and what the host keeps of it.
struct HeldDir {
    std::string path;
    host::DirHold hold;
    bool locked = false;  // against other runs: what they left is theirs no longer
    bool changed = false; // for the closing sync
};

struct FolderVerdict {
    host::Error write = 0; // the permission bits' and the mount's answer
    bool served_elsewhere = false;
};
// The host's answer for a directory, asked once a run.
const FolderVerdict& folder_verdict(const std::string& host_dir);

// All the layer knows of the run, in one place: fresh_layer() is a new
// run's, and reset_layer() gives it back to tests that start clean.
struct LayerState {
    host::RootedPath typed; // the first argument as the user spelled it
    bool has_typed = false;
    std::unordered_map<std::string, HostDir> dirs;      // DOS directory -> host
    std::unordered_map<std::string, FoldIndex> indexes; // host directory -> entries
    std::unordered_set<std::string> unlisted_dirs;      // listing refused: the index knows nothing
    std::optional<LastDir> last_dir;
    unsigned scratch_serial = 0;
    std::string process_id;
    std::string host_name; // in the names of scratch and parked files
    // Host path of a temporary this run named -> the spelling of its final
    // name, where that is not what the temporary's own spelling gives.
    std::unordered_map<std::string, std::string> final_spellings;
    std::unordered_map<std::string, Refusals> refusals; // by host::file_system_key
    // What the host said of a directory's permission, asked once a run: a
    // file server's verdict is the server's, so only that it decides is kept.
    std::unordered_map<std::string, FolderVerdict> folder_verdicts;
    bool look_only = false; // a dry run: no lock, no clean-up, no access times
    bool direct_naming_refused = false; // nameless files are named through /proc alone
    Failure failure;        // why the last service that failed did
    bool parks_to_caller = false; // hand_parks_to_caller() was called
    struct ParkLeft {
        std::string host_dir;
        std::string name;
        std::string parked_from; // host spelling
    };
    std::vector<ParkLeft> parks_left; // what the clean-up left to the caller
    std::vector<HeldDir> held;                                 // the directories the run holds
    std::unordered_map<std::string, std::size_t> held_by_path; // host path -> held
};
LayerState fresh_layer();
LayerState& layer();

// Lists a directory once; afterwards the layer keeps the index current
// through its own creates, renames and deletes.
FoldIndex& index_for(const std::string& host_dir);
// False when the directory could not be listed, so its index knows nothing.
bool listed(const std::string& host_dir);

// A change resolves its name only once the run holds the directory.
enum class Intent { look, change };
std::optional<Target> resolve(std::string_view dos_path, Intent intent = Intent::look);

// Record why a service fails and give false for it to return. The subject
// of a path that did not resolve is the DOS path in host form, spelled as
// the user typed it.
bool failed(std::string subject, host::Error error, std::string other = {});
bool failed_because(std::string subject, std::string reason, std::string other = {});
std::string subject_of(std::string_view dos_path, const std::optional<Target>& target);
// The failure of a lookup that found no single file.
bool not_resolved(std::string_view dos_path, const std::optional<Target>& target);

// The spelling of a name the program creates: modelled on the rename's
// source, else on another entry that differs only in the last character.
std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source);

// Before the run's first search or change in a directory: waits while
// another run holds it, then holds it to the end of the run, and lists it
// afresh. Where the file system cannot lock, says so once and goes on.
void hold_directory(const std::string& host_dir);
// True once the run holds the directory's lock: what dead runs left there
// is theirs no longer.
bool holds_lock(const std::string& host_dir);
// Null where the run does not hold the directory.
const HeldDir* held_dir(const std::string& host_dir);
// Marks a directory for the closing sync.
void note_changed(const std::string& host_dir);
// What runs that died in a directory left there, now that this run holds
// it: its own host's scratch files are removed, parked earlier backups put
// back or removed; each gets a line on standard error. A look only (the
// plans) gives the lines in the conditional and changes nothing.
void clear_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names,
                     bool look_only = false);
// The plans' look at what dead runs left: the directory's lock is tried
// without waiting and let go at once. Where it was free, clear_leftovers
// looks; where another run holds it, what it left is its own.
void foresee_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names);

} // namespace kcfgup::dos
