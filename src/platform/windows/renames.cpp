// Renames and deletes of DOS names, keeping the directory index in step
// with what the disk holds.
#include "host_tree.h"

#include "fault_seam.h"

#include <cerrno>
#include <string>
#include <vector>

namespace kcfgup::dos {

namespace {

using namespace host;

struct Destination {
    const std::string& host_dir;
    const std::string& spelled;
    const FoldIndex& index;
    std::string_view dos_name;
};

// MoveFileExW without MOVEFILE_REPLACE_EXISTING fails where the name is
// taken in any case, except in a case-sensitive directory: there every
// spelling known is asked first, and another program may still take one
// between the check and the move.
bool rename_no_replace(const std::string& from, const Destination& to)
{
    if (case_sensitive(to.host_dir)) {
        std::vector<std::string> spellings = {upper_ascii(to.spelled), with_case_swapped(upper_ascii(to.spelled))};
        for (std::string_view known : index_find(to.index, to.dos_name))
            spellings.emplace_back(known);
        for (const std::string& spelling : spellings)
            if (spelling != to.spelled && host_entry_exists(join(to.host_dir, spelling))) {
                ::SetLastError(ERROR_ALREADY_EXISTS);
                return false;
            }
    }
    return ::MoveFileExW(wide(from).c_str(), wide(join(to.host_dir, to.spelled)).c_str(), 0) != 0;
}

} // namespace

bool rename_file(std::string_view from, std::string_view to)
{
    const auto source = resolve(from, Intent::change);
    if (!source || source->found != Found::one)
        return not_resolved(from, source);
    const auto destination = resolve(to, Intent::change);
    if (!destination)
        return failed(source->host_path(), ENOENT);
    if (destination->found == Found::many)
        return failed(source->host_path(), EEXIST, destination->dos_name);
    if (destination->found == Found::one)
        return failed(source->host_path(), EEXIST, destination->host_name);
    FoldIndex& source_index = index_for(source->host_dir);
    FoldIndex& destination_index = index_for(destination->host_dir);
    const bool same_dir = source->host_dir == destination->host_dir;
    const std::string spelled = spell_new(destination_index, destination->dos_name,
                                          same_dir ? std::string_view(source->host_name) : "");
    if (fault_now(Call::rename))
        return failed(source->host_path(), EIO, spelled);
    if (!rename_no_replace(source->host_path(),
                           {destination->host_dir, spelled, destination_index, destination->dos_name})) {
        const int error = errno_of(::GetLastError());
        if (error == EEXIST && !index_type(destination_index, spelled))
            index_add(destination_index, spelled, EntryType::unknown);
        if (error == ENOENT && !host_entry_exists(source->host_path()))
            index_remove(source_index, source->host_name);
        return failed(source->host_path(), error, spelled);
    }
    index_move(source_index, source->host_name, destination_index, spelled);
    note_changed(source->host_dir);
    if (!same_dir)
        note_changed(destination->host_dir);
    return true;
}

bool delete_file(std::string_view path)
{
    const auto target = resolve(path, Intent::change);
    if (!target || target->found != Found::one)
        return not_resolved(path, target);
    if (fault_now(Call::remove))
        return failed(target->host_path(), EIO);
    if (!remove_file(target->host_path())) {
        const int error = errno_of(::GetLastError());
        if (error == ENOENT)
            index_remove(index_for(target->host_dir), target->host_name);
        return failed(target->host_path(), error);
    }
    index_remove(index_for(target->host_dir), target->host_name);
    note_changed(target->host_dir);
    return true;
}

} // namespace kcfgup::dos
