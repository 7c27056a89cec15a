// What the DOS layer asks of its host: one thin wrapper for each system call
// or small group of calls, written once for POSIX (posix/) and once for
// Win32 (windows/). A wrapper does what it is asked and turns the host's
// error into one error value, an errno number (the Win32 backend maps its
// codes to the number the Linux build would see); what an error means for
// a DOS service is the layer's to decide.
#pragma once

#include "fold_index.h"

#include <functional>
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

// Renames and deletes.

// Files: opening, reading, writing, scratch files and their syncs.

// Directory locks and the closing sync.

} // namespace kcfgup::dos::host
