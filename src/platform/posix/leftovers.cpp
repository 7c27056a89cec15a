// What a run that died left in a directory: scratch files of new files it
// was writing, and earlier backups it had parked. Only a run that holds the
// directory's lock may judge them: the lock goes with its holder, so no live
// run of this host can own them (process IDs are reused, locks are not).
#include "host_tree.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kcfgup::dos {

using host::at;
using host::AtName;

namespace {

bool is_file(const FoldIndex& index, const std::string& name)
{
    const auto type = index_type(index, name);
    return type && (*type == EntryType::regular || *type == EntryType::unknown);
}

bool remove_entry(const std::string& host_dir, FoldIndex& index, const std::string& name)
{
    const AtName entry = at(host_dir, name);
    if (::unlinkat(entry.dir_fd, entry.c_str(), 0) != 0) {
        warn(host::join(host_dir, name) + ": cannot remove what an earlier run left: " + std::strerror(errno));
        return false;
    }
    index_remove(index, name);
    note_changed(host_dir);
    return true;
}

// The set-aside was complete once the backup name is taken again; else the
// parked file is the only earlier backup and goes back under its name.
void finish_parked(const std::string& host_dir, FoldIndex& index, const std::string& name, const Leftover& parked)
{
    if (index_match(index, upper_ascii(parked.parked_from)).count != 0) {
        if (remove_entry(host_dir, index, name))
            warn(host::join(host_dir, name) + ": removed an earlier backup parked by a run that did not finish");
        return;
    }
    const AtName from = at(host_dir, name);
    const AtName to = at(host_dir, parked.parked_from);
    if (::renameat2(from.dir_fd, from.c_str(), to.dir_fd, to.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL || ::renameat(from.dir_fd, from.c_str(), to.dir_fd, to.c_str()) != 0)) {
        warn(host::join(host_dir, name) + ": cannot put back an earlier backup parked by a run that did not finish: " +
             std::strerror(errno));
        return;
    }
    index_rename(index, name, parked.parked_from);
    note_changed(host_dir);
    warn(host::join(host_dir, parked.parked_from) + ": put back an earlier backup parked by a run that did not finish");
}

} // namespace

void clear_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names)
{
    if (!holds_lock(host_dir))
        return;
    for (const std::string& name : names) {
        const Leftover leftover = leftover_of(name, layer().host_name);
        if (!is_file(index, name))
            continue;
        if (!leftover.this_host) {
            warn(host::join(host_dir, name) + (leftover.kind == LeftoverKind::parked
                                             ? ": left an earlier backup parked by a kcfgup run on another computer"
                                             : ": left a scratch file of a kcfgup run on another computer"));
            continue;
        }
        if (leftover.kind == LeftoverKind::parked)
            finish_parked(host_dir, index, name, leftover);
        else if (remove_entry(host_dir, index, name))
            warn(host::join(host_dir, name) + ": removed a scratch file left by an earlier run that did not finish");
    }
}

} // namespace kcfgup::dos
