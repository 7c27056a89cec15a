// What the set-aside shares with renames and deletes: the rename that never
// replaces, and the two names of one file.
#pragma once

#include "dos_layer.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace kcfgup::dos {

Refusals& refusals_for(const std::string& host_dir);
// The longest name the directory's file system takes, which hidden names
// keep within.
std::size_t longest_name_in(const std::string& host_dir);

// The new name of a rename: spelled as the host is to hold it, and the
// index that knows its directory's other spellings.
struct Destination {
    const std::string& host_dir;
    const std::string& spelled;
    const FoldIndex& index;
    std::string_view dos_name;
};

// Takes the road that the destination's file system was found to allow: the
// host's no-replace rename, else a link and an unlink, else a check of
// every spelling and the plain rename. With `kept`, the link road unlinks
// the old name only while it still holds the file that was read, and
// fails with `not_as_read` otherwise, the link left in place; `looked`
// then says that it made that check.
constexpr host::Error not_as_read = -2; // no errno value: never shown
// A hidden name of this run's (`from_ours`: a scratch or parked name) is no
// other program's to take, and goes without that look.
host::Error rename_unless_taken(const std::string& from_dir, const std::string& from, const Destination& to,
                                const ReadAs* kept = nullptr, bool* looked = nullptr, bool from_ours = false);

// rename_file, with rename_unless_taken's `kept`: `renamed` tells the name
// the file was to take, whether the link road looked, and whether it found
// another file under the old name after the link (`stale`: the new name
// then stands, a second name of one of the two).
struct Renamed {
    std::string host_dir;
    std::string host_name;
    bool looked = false;
    bool stale = false;
};
bool rename_named(std::string_view from, std::string_view to, const ReadAs* kept, Renamed* renamed,
                  bool (*second_name_stays)(std::string_view from) = nullptr);

// Whether the entry under `name` is the file the read saw; without `with_time`,
// its modification time is not asked, as after a rename where the file
// system sets it anew (fusefat does).
bool still_as_read(const std::string& host_dir, std::string_view name, const ReadAs& read, bool with_time = true);
// The same of a look already made.
bool is_as_read(const std::optional<host::EntryIdentity>& now, const ReadAs& read, bool with_time = true);
// Where a rename is known to take the link-then-unlink road, whose look
// before the unlink sees the whole stamp.
bool renames_by_link_in(const std::string& host_dir);

bool one_file(const std::optional<host::EntryIdentity>& a, const std::optional<host::EntryIdentity>& b);
// Two names of one plain file, as a kill between the link and the unlink
// of the link-then-unlink road leaves them.
bool same_file(const Target& a, const Target& b);
// The move of `found` to `kept` is done once the found name goes: the
// bytes stay under the other.
bool drop_found_name(const Target& found, const Target& kept);

} // namespace kcfgup::dos
