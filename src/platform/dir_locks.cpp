// Directory locks and the closing sync. A run holds a lock on each
// directory it searches or changes, from its first search there until its
// changes are on disk, so that runs over one directory take turns; the lock
// goes with the process, also when it is killed. It is let go before the
// key prompt, for which another run should not wait.
#include "dos_layer.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>

namespace kcfgup::dos {

namespace {

constexpr int wait_quietly_ms = 1000;

// The same directory under another spelling: a second lock of it would
// wait for this very run.
std::optional<std::size_t> held_already(const HeldDir& dir)
{
    const auto& held = layer().held;
    for (std::size_t i = 0; i < held.size(); ++i)
        if (host::identified(dir.hold) && host::identified(held[i].hold) &&
            host::same_directory(held[i].hold, dir.hold))
            return i;
    return std::nullopt;
}

void keep(HeldDir dir)
{
    LayerState& state = layer();
    if (const auto same = held_already(dir)) {
        host::release_directory(dir.hold);
        state.held_by_path.emplace(dir.path, *same);
        host::held_as(dir.path, state.held[*same].hold);
        return;
    }
    state.held_by_path.emplace(dir.path, state.held.size());
    host::held_as(dir.path, dir.hold);
    state.held.push_back(std::move(dir));
}

// Another run holds it: wait a moment quietly, then say why we wait.
host::Error lock_exclusive(HeldDir& dir)
{
    if (fault_now(Call::lock))
        return ENOLCK;
    const host::Error error = host::lock_directory(dir.hold, wait_quietly_ms);
    if (error != EWOULDBLOCK)
        return error;
    warn(dir.path + ": waiting for another kcfgup run to finish");
    return host::lock_directory(dir.hold, host::wait_forever);
}

} // namespace

void hold_directory(const std::string& host_dir)
{
    if (layer().look_only || layer().held_by_path.count(host_dir) != 0)
        return;
    HeldDir dir{host_dir, host::open_directory(host_dir)};
    // An unreadable directory cannot be listed, so nothing in it is found
    // or changed: it goes without a lock and without a word.
    if (host::identified(dir.hold) && !held_already(dir)) {
        if (const host::Error error = lock_exclusive(dir); error != 0)
            warn(host_dir + ": cannot lock the directory against other kcfgup runs, going on without: " +
                 host::reason_of(error));
        else
            dir.locked = true;
    }
    keep(std::move(dir));
    // What was listed before the lock may be another run's state; listed
    // again under the lock, what dead runs left is cleared.
    layer().indexes.erase(host_dir);
}

void foresee_leftovers(const std::string& host_dir, FoldIndex& index, const std::vector<std::string>& names)
{
    host::DirHold hold = host::open_directory(host_dir);
    if (!host::identified(hold))
        return;
    const host::Error error = host::lock_directory(hold, 0);
    if (error == 0)
        host::unlock_directory(hold);
    host::release_directory(hold);
    if (error == EWOULDBLOCK)
        warn(host_dir + ": another kcfgup run holds the directory; the files it left here are left to it");
    else if (error == 0)
        clear_leftovers(host_dir, index, names, true);
}

const HeldDir* held_dir(const std::string& host_dir)
{
    const LayerState& state = layer();
    const auto found = state.held_by_path.find(host_dir);
    return found == state.held_by_path.end() ? nullptr : &state.held[found->second];
}

bool holds_lock(const std::string& host_dir)
{
    const HeldDir* dir = held_dir(host_dir);
    return dir != nullptr && dir->locked;
}

void note_changed(const std::string& host_dir)
{
    LayerState& state = layer();
    auto found = state.held_by_path.find(host_dir);
    if (found == state.held_by_path.end()) {
        keep(HeldDir{host_dir, host::open_directory(host_dir)});
        found = state.held_by_path.find(host_dir);
    }
    state.held[found->second].changed = true;
}

namespace {

bool sync_changed()
{
    if (sync_skipped())
        return true;
    bool ok = true;
    std::vector<std::uint64_t> synced;
    for (const HeldDir& dir : layer().held) {
        if (!dir.changed)
            continue;
        if (const auto file_system = host::file_system_of(dir.hold)) {
            if (std::find(synced.begin(), synced.end(), *file_system) != synced.end())
                continue;
            synced.push_back(*file_system);
        }
        const host::Error error = fault_now(Call::sync) ? EIO : host::sync_file_system(dir.hold);
        if (error != 0) {
            warn(dir.path + ": cannot write the changes through to the disk: " + host::reason_of(error));
            ok = false;
        }
    }
    return ok;
}

} // namespace

bool finish_changes()
{
    const bool synced = sync_changed();
    for (HeldDir& dir : layer().held)
        if (dir.locked) {
            host::unlock_directory(dir.hold);
            dir.locked = false;
        }
    return synced;
}

const FolderVerdict& folder_verdict(const std::string& host_dir)
{
    auto& verdicts = layer().folder_verdicts;
    if (const auto known = verdicts.find(host_dir); known != verdicts.end())
        return known->second;
    FolderVerdict verdict;
    verdict.write = host::may_write(host_dir);
    verdict.served_elsewhere = verdict.write == 0 && host::answer(host::Question::served_elsewhere, host_dir);
    return verdicts.emplace(host_dir, verdict).first->second;
}

Permission may_change(std::string_view path)
{
    const auto target = resolve(path);
    if (!target) {
        not_resolved(path, target);
        return Permission::no;
    }
    const std::string& dir = target->host_dir;
    const FolderVerdict& verdict = folder_verdict(dir);
    if (verdict.write != 0) {
        failed(dir, verdict.write);
        return Permission::no;
    }
    if (verdict.served_elsewhere) {
        failed_because(dir, "its file server decides what may change there");
        return Permission::unknown;
    }
    return Permission::yes;
}

Permission may_change_name(std::string_view path, NameChange change)
{
    const Permission folder = may_change(path);
    if (folder != Permission::yes || change == NameChange::take)
        return folder;
    const auto target = resolve(path);
    if (target->found != Found::one)
        return folder;
    if (const host::Error error = host::may_remove_entry(target->host_dir, target->host_name); error != 0) {
        failed(target->host_path(), error);
        return Permission::no;
    }
    return Permission::yes;
}

void look_only() { layer().look_only = true; }

void reset_layer()
{
    for (HeldDir& dir : layer().held)
        host::release_directory(dir.hold);
    host::reset_state();
    layer() = fresh_layer();
}

} // namespace kcfgup::dos
