// What passes between the DOS layer and its host backend: a file as the
// host keeps it open, the attributes a new file takes over, an entry's
// type and identity, and the host fields of a file being written. Neither
// side's state is here, so a backend needs nothing of the layer to fill
// host.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcfgup::dos {

// A file as the host keeps it open: each backend turns the value into its
// own kind (a descriptor, a HANDLE) and back; -1 stands for none on both.
struct HostHandle {
    std::intptr_t value = -1;
    bool open() const { return value != -1; }
};

// What a new file takes over from the file it replaces.
struct FileAttributes {
    bool known = false;
    // Where the read opened the file's own entry and not a link to it:
    // owner and group are the entry's too, and `unchangeable` says whether
    // the file is immutable or append-only, which keeps its name in place.
    bool entry_itself = false;
    bool unchangeable = false;
    std::uint32_t mode = 0; // permission bits; on Windows the file attributes
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // Extended attributes carried over, name and value: the access ACL and
    // the user's own (user.*); security labels are the system's to give.
    // On Windows the DACL, in a security descriptor of its own.
    std::vector<std::pair<std::string, std::string>> extended;
};

// What the read of a file learnt of the entry that is to leave its
// directory (FileAttributes::entry_itself): a check of that leaving takes
// it in place of a look of its own.
struct EntryAsRead {
    bool unchangeable = false;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// What the read of a file saw of it: a later move of its name can tell
// whether the entry is still that file, as another program may have put
// another file there or rewritten this one meanwhile.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t length = 0;
    std::int64_t modified = 0; // in the host's own ticks
    bool operator==(const FileStamp&) const = default;
};

// An entry as a directory listing tells it.
enum class EntryType : std::uint8_t { regular, link, directory, other, unknown };

namespace host {

using Error = int; // 0 for none

// A DOS path as the host reads it: its root ("" or "/" on POSIX, where the
// drive stands for the one file tree; "", "C:", "\", "C:\" or a share's
// "\\server\share\" on Windows) and the components below it.
struct RootedPath {
    std::string root;
    std::vector<std::string> components;
};

// What an entry is, and which file.
struct EntryIdentity {
    std::uint64_t device = 0; // the volume
    std::uint64_t number = 0; // the file on it
    std::uint64_t links = 0;
    bool link = false; // a symbolic link, or another reparse point
    bool directory = false;
    bool regular = false; // a plain file: no directory, link or device
    std::uint64_t length = 0;
    std::int64_t modified = 0;
};

// An existing file opened to read, with its length and what a new file
// takes over from it, or why not.
struct OpenedFile {
    HostHandle handle;
    Error error = 0;
    bool regular = false;
    std::uint64_t length = 0;
    FileAttributes attributes;
    FileStamp stamp;
};

// What a parked file showed before it was hidden: none where there is
// nothing to give back.
using Shown = std::optional<std::uint32_t>;

// A file being written, as the backend sees it: its handle, its directory
// and names there, and what its attributes wait for.
struct NewFile {
    HostHandle handle;
    bool untraced = false; // a kill before it is installed leaves nothing of it
    bool replaces = false; // the target name is taken and will be replaced
    std::string host_dir;
    std::string scratch_name;
    std::string target_name;
    // What is set once the last write is done: a write by anyone but root
    // clears set-user-ID and set-group-ID, and an ACL set before a mode
    // would have its mask rewritten. On Windows the attributes the file is
    // to carry, set as it leaves its hidden scratch name.
    FileAttributes after_writes;
};

// What a host allows, as data: the steps that only some hosts have, and
// how the layer's roads run there. A backend fills one record for the host;
// what depends on the folder, or costs the host a call to learn, is a
// Question (host.h), asked where the layer first needs its answer.
struct Capabilities {
    // A rename that fails where the new name is taken, by the host's own
    // means: Linux's RENAME_NOREPLACE, Win32's move without replacing.
    // EINVAL where the host has none in that directory, as Linux answers
    // for a file system that does not take the flag: so in a case-sensitive
    // Win32 directory, where the move would refuse the exact spelling alone.
    Error (*rename_no_replace)(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                               std::string_view to) = nullptr;
    // A new file with no name in the directory (O_TMPFILE). `complete`
    // where it was made with all it takes over of `like`.
    Error (*make_nameless)(const std::string& host_dir, const FileAttributes& like, HostHandle& file,
                           bool& complete) = nullptr;
    // Gives a nameless file a name: `direct`ly from its handle, else
    // through its path in /proc. Fails where the name is taken.
    Error (*name_nameless)(HostHandle file, const std::string& host_dir, const std::string& name,
                           bool direct) = nullptr;
    // Whether renames may take the link-then-unlink road at all. Win32's
    // move without replacing refuses a taken name wherever a link would, so
    // there no rename leaves two names on one file.
    bool renames_by_link = false;
    // Where a new file that waits for the sync under a scratch name may be
    // one of many waiting in a directory; else it ends the batch.
    bool named_files_may_wait = false;
    // Where a scratch file waits for its move closed (POSIX); else its
    // handle is still needed then (Windows).
    bool scratch_closed_before_move = false;
    // Where a new file's scratch name takes a free target name by the road
    // of a rename that never replaces, as a nameless file takes it by a
    // link (a host without nameless files or RENAME_NOREPLACE); else by the
    // move that replaces.
    bool scratch_named_unless_taken = false;
};

} // namespace host

} // namespace kcfgup::dos
