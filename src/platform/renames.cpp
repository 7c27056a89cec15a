// Renames and deletes of DOS names. A rename never replaces: each file
// system is asked once which road it takes (the host's no-replace rename,
// a link and an unlink, or a check of every spelling and a plain rename),
// and the index is kept in step with what the disk holds.
#include "renames.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace kcfgup::dos {

Refusals& refusals_for(const std::string& host_dir) { return layer().refusals[host::file_system_key(host_dir)]; }

std::size_t longest_name_in(const std::string& host_dir)
{
    Refusals& facts = refusals_for(host_dir);
    if (!facts.longest_name)
        facts.longest_name = host::longest_name(host_dir);
    return *facts.longest_name;
}

namespace {

bool refuses_flag(host::Error error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// FAT, exFAT and many FUSE mounts (sshfs, rclone) answer a link with one of
// these: no hard links there at all. EEXIST is the name being taken.
bool refuses_links(host::Error error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EIO;
}

// Reads the directory again: a FUSE mount's cache may still answer for a
// spelling whose file was renamed a moment ago, its listing does not.
bool listing_holds(const std::string& host_dir, std::string_view dos_name)
{
    bool found = false;
    const bool listing = host::list_directory(
        host_dir, [&](std::string_view name, EntryType) { found = found || same_name(name, dos_name); }, false);
    return found || !listing;
}

// Whether the host answers for a name in every spelling, asked once a file
// system: of the case-swapped spelling of the file about to be renamed,
// where no entry the index knows holds it.
bool folds_case(const std::string& from_dir, const std::string& from, const Destination& to)
{
    std::optional<bool>& folds = refusals_for(to.host_dir).folds_case;
    if (!folds && from_dir == to.host_dir) {
        const std::string swapped = with_case_swapped(from);
        if (swapped != from && !index_type(to.index, swapped))
            folds = host::entry_exists(from_dir, swapped);
    }
    return folds.value_or(false);
}

// The last road, for file systems with neither: a check of the new name,
// then the plain rename, which would replace what stands there. The run
// holds the directory's lock and its index knows every name that was
// there, so the check guards only against another program creating the
// name meanwhile. Where the host answers for every spelling (FAT, exFAT)
// one check of the spelling to be taken covers them; elsewhere the upper-
// and lower-case spellings are asked too, as a twin made there meanwhile
// would stand beside the renamed file. Nothing closes the window between
// the check and the rename. Reserving the name with an empty file first
// would leave an empty file under a final name after a kill.
host::Error check_then_rename(const std::string& from_dir, const std::string& from, const Destination& to)
{
    std::vector<std::string> spellings;
    const auto add = [&](std::string_view spelling) {
        if (std::find(spellings.begin(), spellings.end(), spelling) == spellings.end())
            spellings.emplace_back(spelling);
    };
    add(to.spelled);
    if (!folds_case(from_dir, from, to)) {
        add(upper_ascii(to.spelled));
        add(with_case_swapped(upper_ascii(to.spelled)));
    }
    for (std::string_view known : index_find(to.index, to.dos_name))
        add(known);
    for (const std::string& spelling : spellings)
        if (host::entry_exists(to.host_dir, spelling) && listing_holds(to.host_dir, to.dos_name))
            return EEXIST;
    return host::rename_plain(from_dir, from, to.host_dir, to.spelled);
}

} // namespace

bool is_as_read(const std::optional<host::EntryIdentity>& now, const ReadAs& read, bool with_time)
{
    return now && now->device == read.stamp.device && now->number == read.stamp.number &&
           now->length == read.stamp.length && (!with_time || now->modified == read.stamp.modified);
}

bool still_as_read(const std::string& host_dir, std::string_view name, const ReadAs& read, bool with_time)
{
    return is_as_read(host::identity_of(host_dir, name, false), read, with_time);
}

bool renames_by_link_in(const std::string& host_dir)
{
    const Refusals& refused = refusals_for(host_dir);
    const host::Capabilities& host_can = host::capabilities();
    return host_can.renames_by_link && (host_can.rename_no_replace == nullptr || refused.no_replace_flag) &&
           !refused.hard_links;
}

host::Error rename_unless_taken(const std::string& from_dir, const std::string& from, const Destination& to,
                                const ReadAs* kept, bool* looked, bool from_ours)
{
    Refusals& refused = refusals_for(to.host_dir);
    // Where no rename links, the host's own rename and the check are the
    // only roads, and the seam is not asked to force one.
    const host::Capabilities& host_can = host::capabilities();
    const bool links = host_can.renames_by_link;
    const bool forced_no_flag = links && fault_now(Call::noreplace);
    const bool forced_no_links = links && fault_now(Call::hardlink);
    if (host_can.rename_no_replace != nullptr && !refused.no_replace_flag && !forced_no_flag) {
        const host::Error error = host_can.rename_no_replace(from_dir, from, to.host_dir, to.spelled);
        if (!refuses_flag(error))
            return error;
        refused.no_replace_flag = true;
    }
    if (links && !refused.hard_links && !forced_no_links) {
        // A link fails where the new name exists, so nothing is replaced.
        const host::Error error = host::hard_link(from_dir, from, to.host_dir, to.spelled);
        if (error == 0) {
            if (fault_now(Call::unlink)) {
                host::remove_entry(to.host_dir, to.spelled);
                return EIO;
            }
            // Another program may have moved a file of its own onto the old
            // name since the link. Where the file that was read is known,
            // that is a file other than it; else the moved file is safe
            // under the new name, and that one stays. Only the instant
            // between this look and the unlink is left open.
            if (kept != nullptr) {
                if (looked != nullptr)
                    *looked = true;
                if (!still_as_read(from_dir, from, *kept))
                    return not_as_read;
            } else if (!from_ours && !one_file(host::identity_of(from_dir, from, false),
                                 host::identity_of(to.host_dir, to.spelled, false))) {
                std::string line = host::join(from_dir, from);
                line.append(": left as it is: another program put it there while kcfgup moved the file it had there to ");
                warn(line.append(to.spelled));
                return 0;
            }
            const host::Error unlinked = host::remove_entry(from_dir, from);
            if (unlinked != 0)
                host::remove_entry(to.host_dir, to.spelled);
            return unlinked;
        }
        if (!refuses_links(error))
            return error;
        refused.hard_links = true;
    }
    return check_then_rename(from_dir, from, to);
}

bool one_file(const std::optional<host::EntryIdentity>& a, const std::optional<host::EntryIdentity>& b)
{
    return a && b && a->device == b->device && a->number == b->number;
}

bool same_file(const Target& a, const Target& b)
{
    // A symbolic link moved by link-then-unlink has two names too.
    const auto first = host::identity_of(a.host_dir, a.host_name, false);
    return first && (first->regular || first->link) && first->links > 1 &&
           one_file(first, host::identity_of(b.host_dir, b.host_name, false));
}

bool drop_found_name(const Target& found, const Target& kept)
{
    if (fault_now(Call::rename))
        return failed(found.host_path(), EIO, kept.host_name);
    if (const host::Error error = host::remove_entry(found.host_dir, found.host_name); error != 0)
        return failed(found.host_path(), error, kept.host_name);
    index_remove(index_for(found.host_dir), found.host_name);
    note_changed(found.host_dir);
    return true;
}

bool rename_named(std::string_view from, std::string_view to, const ReadAs* kept, Renamed* renamed,
                  bool (*second_name_stays)(std::string_view from))
{
    const auto source = resolve(from, Intent::change);
    if (!source || source->found != Found::one)
        return not_resolved(from, source);
    const auto destination = resolve(to, Intent::change);
    if (!destination)
        return failed(source->host_path(), ENOENT);
    if (destination->found == Found::many)
        return failed(source->host_path(), EEXIST, destination->dos_name);
    if (destination->found == Found::one) {
        // Both names on one file: a kill between the link and the unlink
        // of the link-then-unlink road.
        if (!host::capabilities().renames_by_link || !same_file(*source, *destination) ||
            (second_name_stays != nullptr && second_name_stays(from)))
            return failed(source->host_path(), EEXIST, destination->host_name);
        return drop_found_name(*source, *destination);
    }
    FoldIndex& source_index = index_for(source->host_dir);
    FoldIndex& destination_index = index_for(destination->host_dir);
    const bool same_dir = source->host_dir == destination->host_dir;
    std::string spelled = spell_new(destination_index, destination->dos_name,
                                    same_dir ? std::string_view(source->host_name) : "");
    auto& finals = layer().final_spellings;
    if (const auto final_name = finals.find(source->host_path()); final_name != finals.end()) {
        if (same_dir && same_name(final_name->second, destination->dos_name))
            spelled = final_name->second;
        finals.erase(final_name);
    }
    if (fault_now(Call::rename))
        return failed(source->host_path(), EIO, spelled);
    bool looked = false;
    const host::Error error =
        rename_unless_taken(source->host_dir, source->host_name,
                            {destination->host_dir, spelled, destination_index, destination->dos_name}, kept, &looked);
    if (renamed != nullptr)
        *renamed = {destination->host_dir, spelled, looked, error == not_as_read};
    if (error == not_as_read) {
        index_add(destination_index, spelled, EntryType::unknown);
        note_changed(destination->host_dir);
        return false;
    }
    if (error != 0) {
        // The host knows better than the index: record what it showed.
        if (error == EEXIST && !index_type(destination_index, spelled))
            index_add(destination_index, spelled, EntryType::unknown);
        if (error == ENOENT && !host::entry_exists(source->host_dir, source->host_name))
            index_remove(source_index, source->host_name);
        return failed(source->host_path(), error, spelled);
    }
    index_move(source_index, source->host_name, destination_index, spelled);
    note_changed(source->host_dir);
    if (!same_dir)
        note_changed(destination->host_dir);
    return true;
}

bool rename_file(std::string_view from, std::string_view to, bool (*second_name_stays)(std::string_view from))
{
    return rename_named(from, to, nullptr, nullptr, second_name_stays);
}

bool second_name_of(std::string_view a, std::string_view b)
{
    const Failure kept = layer().failure;
    const auto first = resolve(a);
    const auto second = resolve(b);
    layer().failure = kept;
    return host::capabilities().renames_by_link && first && second && first->found == Found::one &&
           second->found == Found::one && same_file(*first, *second);
}

bool delete_file(std::string_view path)
{
    const auto target = resolve(path, Intent::change);
    if (!target || target->found != Found::one)
        return not_resolved(path, target);
    if (fault_now(Call::remove))
        return failed(target->host_path(), EIO);
    if (const host::Error error = host::remove_entry(target->host_dir, target->host_name); error != 0) {
        if (error == ENOENT)
            index_remove(index_for(target->host_dir), target->host_name);
        return failed(target->host_path(), error);
    }
    index_remove(index_for(target->host_dir), target->host_name);
    note_changed(target->host_dir);
    return true;
}

} // namespace kcfgup::dos
