// What the DOS layer asks of its host: one thin wrapper for each system call
// or small group of calls, written once for POSIX (posix/) and once for
// Win32 (windows/). A wrapper does what it is asked and turns the host's
// error into one error value, an errno number (the Win32 backend maps its
// codes to the number the Linux build would see); what an error means for
// a DOS service is the layer's to decide.
#pragma once

#include "fold_index.h"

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

// Renames and deletes. An entry is named by its host directory and its
// name there.
// A rename that fails where the new name is taken, by the host's own
// means: Linux's RENAME_NOREPLACE, Win32's move without replacing. EINVAL
// where the host has none in that directory, as Linux answers for a file
// system that does not take the flag: so in a case-sensitive Win32
// directory, where the move would refuse the exact spelling alone.
Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to);
// The host's plain rename: POSIX replaces what holds the new name, Win32
// refuses that very spelling.
Error rename_plain(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                   std::string_view to);
// Whether renames may take the link-then-unlink road at all. Win32's move
// without replacing refuses a taken name wherever a link would, so there
// no rename leaves two names on one file.
bool renames_by_link();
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
struct EntryIdentity {
    std::uint64_t device = 0; // the volume
    std::uint64_t number = 0; // the file on it
    std::uint64_t links = 0;
    bool link = false; // a symbolic link, or another reparse point
    bool directory = false;
    bool regular = false; // a plain file: no directory, link or device
};
std::optional<EntryIdentity> identity_of(const std::string& host_dir, std::string_view name, bool follow);
// Whether a replacing rename on the directory's file system leaves the
// name holding the old file or the new, whole, after a power cut.
bool replace_survives_power_cut(const std::string& host_dir);
// What a file system was found to refuse is kept under this key: the
// directory's device on POSIX; on Win32 the directory itself, as its case
// sensitivity is its own.
std::string file_system_key(const std::string& host_dir);
// Parked files are hidden where the host hides files by an attribute
// (Win32); on POSIX their dot name hides them already. showing() is asked
// before a file is parked, as a dot name may count as hidden in itself;
// unhide() gives that back, or without it takes the hiding off.
using Shown = std::optional<std::uint32_t>; // none where there is nothing to give back
Shown showing(const std::string& host_dir, std::string_view name);
void hide(const std::string& host_dir, std::string_view name, Shown shown);
void unhide(const std::string& host_dir, std::string_view name, Shown shown = std::nullopt);

// Files: opening, reading, writing, scratch files and their syncs.

// Directory locks and the closing sync.

} // namespace kcfgup::dos::host
