// What a run that died left in a directory: scratch files of new files it
// was writing, and earlier backups it had parked. Only a run that holds the
// directory's lock may judge them: the lock goes with its holder, so no live
// run of this host can own them (process IDs are reused, locks are not). A
// holder killed a moment ago may still hold them, as Windows closes its
// handles after its lock: that is waited out, a bounded time.
#include "dos_layer.h"
#include "renames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace kcfgup::dos {

namespace {

// The type a plain file is listed under. A listing that types hidden files
// as other (Win32's, and parked backups are hidden there) leaves such an
// entry to be asked itself.
std::optional<EntryType> file_type(const std::string& host_dir, const FoldIndex& index, const std::string& name)
{
    const auto type = index_type(index, name);
    if (!type || *type == EntryType::regular || *type == EntryType::unknown)
        return type;
    if (*type != EntryType::other)
        return std::nullopt;
    const auto identity = host::identity_of(host_dir, name, false);
    if (!identity || !identity->regular)
        return std::nullopt;
    return EntryType::regular;
}

bool remove_leftover(const std::string& host_dir, FoldIndex& index, const std::string& name)
{
    if (const host::Error error = host::remove_entry(host_dir, name); error != 0) {
        warn(host::join(host_dir, name) + ": cannot remove what an earlier run left: " + host::reason_of(error));
        return false;
    }
    index_remove(index, name);
    note_changed(host_dir);
    return true;
}

// A run parks only the earlier backup under a backup name; a restore parks
// what stands under a found name or a temporary name.
bool parked_by_restore(const std::string& parked_from)
{
    const char last = ascii_upper(parked_from.back());
    return last == 'F' || last == '9';
}

// The backup name and the found name beside it as two names of one file: a
// link-then-unlink rename cut between its two calls, by a run or a restore.
bool two_names_of_one_file(const std::string& host_dir, const FoldIndex& index, const std::string& backup_name)
{
    std::string found_name = upper_ascii(backup_name);
    const FoldMatch backup = index_match(index, found_name);
    found_name.back() = found_name.back() == 'K' ? 'E' : 'F';
    const FoldMatch found = index_match(index, found_name);
    if (backup.count != 1 || found.count != 1)
        return false;
    const auto identity = host::identity_of(host_dir, backup.name, false);
    return identity && identity->regular && identity->links > 1 &&
           one_file(identity, host::identity_of(host_dir, found.name, false));
}

// The set-aside was complete once the backup name is taken again; else the
// parked file is the only earlier backup and goes back under its name. A
// restore's parked file whose name is taken again may be anyone's: only
// its bytes tell, which a restore compares and a run leaves. A look only
// says which.
void finish_parked(const std::string& host_dir, FoldIndex& index, const std::string& name, const Leftover& parked,
                   EntryType type, bool look_only)
{
    const std::string parked_from = name_parked_from(index, parked);
    if (parked_from.empty()) {
        warn(host::join(host_dir, name) +
             ": left an earlier backup parked by a run that did not finish: no name beside it shows the one it "
             "stood under");
        return;
    }
    const bool by_restore = parked_by_restore(parked_from);
    if (index_match(index, upper_ascii(parked_from)).count != 0) {
        if (by_restore || two_names_of_one_file(host_dir, index, parked_from)) {
            if (layer().parks_to_caller) {
                layer().parks_left.push_back({host_dir, name, parked_from});
                return;
            }
            if (by_restore) {
                warn(host::join(host_dir, name) + ": left as it is: parked by a restore that did not finish, and " +
                     parked_from + " is taken again; kcfgup --restore judges it");
                return;
            }
        }
        if (look_only)
            warn(host::join(host_dir, name) +
                 ": would be removed: an earlier backup parked by a run that did not finish");
        else if (remove_leftover(host_dir, index, name))
            warn(host::join(host_dir, name) + ": removed an earlier backup parked by a run that did not finish");
        return;
    }
    const std::string what = by_restore ? "a file parked by a restore that did not finish"
                                        : "an earlier backup parked by a run that did not finish";
    if (look_only)
        return warn(host::join(host_dir, parked_from) + ": would be put back: " + what);
    host::unhide(host_dir, name);
    // No spelling of the backup name is listed, so a file system without
    // the no-replace flag takes the plain rename.
    const auto rename_no_replace = host::capabilities().rename_no_replace;
    host::Error error =
        rename_no_replace == nullptr ? EINVAL : rename_no_replace(host_dir, name, host_dir, parked_from);
    if (error == EINVAL)
        error = host::rename_plain(host_dir, name, host_dir, parked_from);
    if (error != 0) {
        warn(host::join(host_dir, name) + ": cannot put back " + what + " as " + parked_from + ": " +
             host::reason_of(error));
        return;
    }
    index_remove(index, name);
    index_add(index, parked_from, type);
    note_changed(host_dir);
    warn(host::join(host_dir, parked_from) + ": put back " + what);
}

// How long a run waits in all, a folder, for the runs that left files there.
constexpr auto longest_wait = std::chrono::seconds(10);

// A run of this host killed a moment ago may still hold the files that its
// scratch names show: it is waited for before anything of it is judged, the
// files it parked and the earlier backups it was replacing among them.
void wait_for_ending_runs(const std::string& host_dir, const std::vector<std::string>& names)
{
    const auto deadline = std::chrono::steady_clock::now() + longest_wait;
    std::vector<std::string> asked;
    for (const std::string& name : names) {
        const Leftover leftover = leftover_of(name, layer().host_name);
        const std::string& id = leftover.process_id;
        if (leftover.kind != LeftoverKind::scratch || !leftover.this_host ||
            std::find(asked.begin(), asked.end(), id) != asked.end())
            continue;
        asked.push_back(id);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const host::RunEnd end =
            host::wait_for_run(id, host_dir, name, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (end == host::RunEnd::ended)
            warn(host_dir + ": waited for kcfgup process " + id + ", which left files here, to end");
        else if (end == host::RunEnd::still_running)
            warn(host_dir + ": kcfgup process " + id + ", which left files here, still runs after " +
                 std::to_string(longest_wait.count()) + " seconds; what it holds stays");
    }
}

} // namespace

void clear_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names,
                     bool look_only)
{
    if (!look_only && !holds_lock(host_dir))
        return;
    if (!look_only)
        wait_for_ending_runs(host_dir, names);
    const std::string left = look_only ? ": would be left: " : ": left ";
    for (const std::string& name : names) {
        const Leftover leftover = leftover_of(name, layer().host_name);
        const auto type = file_type(host_dir, index, name);
        if (!type)
            continue;
        if (!leftover.this_host) {
            warn(host::join(host_dir, name) + left +
                 (leftover.kind == LeftoverKind::parked ? "an earlier backup parked by a kcfgup run on another computer"
                                                        : "a scratch file of a kcfgup run on another computer"));
            continue;
        }
        if (leftover.kind == LeftoverKind::parked)
            finish_parked(host_dir, index, name, leftover, *type, look_only);
        else if (look_only)
            warn(host::join(host_dir, name) +
                 ": would be removed: a scratch file left by an earlier run that did not finish");
        else if (remove_leftover(host_dir, index, name))
            warn(host::join(host_dir, name) + ": removed a scratch file left by an earlier run that did not finish");
    }
}

} // namespace kcfgup::dos
