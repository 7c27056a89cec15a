// Parked files: a file moved out of the way under a hidden name of its own,
// so that what it holds can be compared where no other program looks
// before anything replaces or removes it, and put back where it is not
// what the caller took it for.
#include "renames.h"

#include "fault_seam.h"
#include "inside.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace kcfgup::dos {

namespace {

// The path up to and including its last separator or drive colon: "C:\A\B.TXT" gives "C:\A\",
// "C:B.TXT" gives "C:", and a bare name gives an empty string.
std::string dos_dir_of(std::string_view path)
{
    std::size_t leaf_start = path.size();
    while (leaf_start > 0 && !is_separator(path[leaf_start - 1]) && path[leaf_start - 1] != ':')
        --leaf_start;
    return std::string(path.substr(0, leaf_start));
}

// What the file holds now, read through the host with nothing between
// this and the caller's next step.
bool holds_now(const Target& target, std::span<const std::uint8_t> bytes)
{
    const host::OpenedFile opened = host::open_to_read(target.host_dir, target.host_name, false);
    InFile file; // closes the handle, however this ends
    // The handle is handed over before any check, so each return below closes it.
    Inside::of(file).handle = opened.handle;
    // A length that differs settles the answer without reading a byte, and what is not a regular
    // file never matches.
    if (opened.error != 0 || !opened.regular || opened.length != bytes.size())
        return false;
    std::vector<std::uint8_t> held(bytes.size());
    // A read may bring less than was asked: of 10 bytes, 6 may come first and the other 4 on the
    // next turn. A read of 0 bytes means the file ended before its stated length; without that
    // test the loop would never end. An empty file skips the loop and matches empty bytes.
    for (std::size_t at = 0; at < held.size();) {
        std::size_t got = 0;
        if (host::read_at(opened.handle, at, std::span(held).subspan(at), got) != 0 || got == 0)
            return false;
        at += got;
    }
    return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
}

} // namespace

// Removes a parked file only while it still holds the given bytes. A failed result leaves its
// reason on record; a changed one records nothing and leaves the file where it is.
ParkedRemoval remove_parked(std::string_view parked, std::span<const std::uint8_t> bytes)
{
    const auto target = resolve(parked, Intent::change);
    if (!target || target->found != Found::one) {
        not_resolved(parked, target);
        return ParkedRemoval::failed;
    }
    if (fault_now(Call::remove)) {
        failed(target->host_path(), EIO);
        return ParkedRemoval::failed;
    }
    // Compared as the last step before the removal, to keep the time between the two short. A file
    // that cannot be opened or read counts as changed too.
    if (!holds_now(*target, bytes))
        return ParkedRemoval::changed;
    if (const host::Error error = host::remove_entry(target->host_dir, target->host_name); error != 0) {
        failed(target->host_path(), error);
        return ParkedRemoval::failed;
    }
    // The index follows only once the host has removed the entry, so a failed removal leaves the
    // name listed.
    index_remove(index_for(target->host_dir), target->host_name);
    note_changed(target->host_dir);
    return ParkedRemoval::removed;
}

// Returns the parked file's DOS path, or an empty string with the failure on record.
std::string park_file(std::string_view path)
{
    const auto target = resolve(path, Intent::change);
    if (!target || target->found != Found::one) {
        not_resolved(path, target);
        return {};
    }
    const std::string& dir = target->host_dir;
    FoldIndex& index = index_for(dir);
    const std::string parked = park_name(target->host_name, layer().host_name, longest_name_in(target->host_dir));
    const std::string parked_dos_name = upper_ascii(parked);
    if (fault_now(Call::rename)) {
        failed(target->host_path(), EIO, parked);
        return {};
    }
    // Taken while the file still has its old name, and applied to the new one once the rename is
    // done.
    const host::Shown shown = host::showing(dir, target->host_name);
    if (const host::Error error = rename_unless_taken(dir, target->host_name, {dir, parked, index, parked_dos_name});
        error != 0) {
        // The name is taken on disk by an entry the index lacks. Adding it, type unknown, lets
        // later lookups see it.
        if (error == EEXIST && !index_type(index, parked))
            index_add(index, parked, EntryType::unknown);
        failed(target->host_path(), error, parked);
        return {};
    }
    host::hide(dir, parked, shown);
    index_rename(index, target->host_name, parked);
    note_changed(dir);
    // Built on the caller's own prefix, so the result leads to the same directory when it is
    // passed to remove_parked or unpark_file.
    return dos_dir_of(path) + parked_dos_name;
}

// The reverse of park_file: the destination's directory must resolve and its name must be free
// there.
bool unpark_file(std::string_view parked, std::string_view path)
{
    const auto source = resolve(parked, Intent::change);
    if (!source || source->found != Found::one)
        return not_resolved(parked, source);
    const auto destination = resolve(path, Intent::change);
    if (!destination)
        return failed(source->host_path(), ENOENT);
    // One match and several case twins both count as taken, so the parked file stays parked.
    if (destination->found != Found::none)
        return failed(source->host_path(), EEXIST,
                      destination->found == Found::one ? destination->host_name : destination->dos_name);
    const std::string& dir = source->host_dir;
    FoldIndex& index = index_for(dir);
    // Back under the spelling it had, where it still names the same file.
    const Leftover leftover = leftover_of(source->host_name, layer().host_name);
    // A file parked from "Readme.txt" and sent back to "README.TXT" becomes "Readme.txt" again.
    // For another name, spell_new models the letter case on a name in the destination's directory,
    // or keeps the name as given where it finds no model.
    const std::string spelled = same_name(leftover.parked_from, destination->dos_name)
                                    ? leftover.parked_from
                                    : spell_new(index_for(destination->host_dir), destination->dos_name, "");
    if (fault_now(Call::rename))
        return failed(source->host_path(), EIO, spelled);
    const host::Shown shown = host::showing(dir, source->host_name);
    // Done before the rename, while the file still has its parked name; a failed rename must
    // therefore hide it again.
    host::unhide(dir, source->host_name);
    const host::Error error = rename_unless_taken(dir, source->host_name,
                                                  {destination->host_dir, spelled, index_for(destination->host_dir),
                                                   destination->dos_name},
                                                  nullptr, nullptr, true);
    if (error != 0) {
        host::hide(dir, source->host_name, shown);
        if (error == EEXIST && !index_type(index_for(destination->host_dir), spelled))
            index_add(index_for(destination->host_dir), spelled, EntryType::unknown);
        return failed(source->host_path(), error, spelled);
    }
    // Source and destination may lie in different directories, each with an index of its own.
    index_move(index, source->host_name, index_for(destination->host_dir), spelled);
    note_changed(dir);
    return true;
}

// In park_file's words: the file, and the name it was to take.
Permission may_park(std::string_view path)
{
    const auto target = resolve(path);
    const bool one = target && target->found == Found::one;
    const std::size_t longest = one ? longest_name_in(target->host_dir) : 0;
    const std::string parked = one ? park_name(target->host_name, layer().host_name, longest) : std::string();
    // Where even the cut name is too long for the file system.
    if (one && parked.size() > longest) {
        // Reported here, before may_change_name is asked, since that call is not given the parked
        // name.
        failed(target->host_path(), ENAMETOOLONG, parked);
        return Permission::no;
    }
    const Permission permission = may_change_name(path, NameChange::give_up);
    if (permission == Permission::yes)
        return permission;
    if (one) {
        // Keeps the reason may_change_name recorded, and replaces the names around it with those
        // park_file would report.
        const std::string reason = last_failure().reason;
        failed_because(target->host_path(), reason, parked);
    }
    return permission;
}

void hand_parks_to_caller() { layer().parks_to_caller = true; }

// Hands over the parked files noted for one directory, as DOS paths under the caller's prefix.
// Each is reported once: a second call finds it gone from the list.
std::vector<ParkedFile> parks_left(std::string_view dir_prefix)
{
    std::vector<ParkedFile> found;
    // The "*" only supplies a leaf, so that the prefix resolves to its directory; whether anything
    // matches it does not matter.
    const auto probe = resolve(std::string(dir_prefix) + "*", Intent::look);
    if (!probe)
        return found;
    auto& left = layer().parks_left;
    for (auto at = left.begin(); at != left.end();) {
        if (at->host_dir != probe->host_dir) {
            ++at;
            continue;
        }
        // Both names are copied out before the erase below destroys the entry.
        found.push_back({std::string(dir_prefix) + upper_ascii(at->name),
                         std::string(dir_prefix) + upper_ascii(at->parked_from)});
        at = left.erase(at);
    }
    return found;
}

} // namespace kcfgup::dos
