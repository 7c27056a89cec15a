// Directory locks and the closing flush. A run holds a named mutex for each
// directory it searches or changes, named by the directory's volume and
// file number, from its first search there until its changes are on disk,
// so that runs over one directory take turns. Windows gives an abandoned
// mutex to the next waiter when its holder dies, also when it is killed.
// Directories cannot take a byte-range lock, and a lock file would leave a
// name in the user's directory.
#include "host_tree.h"

#include "fault_seam.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

namespace kcfgup::dos {

namespace host {

namespace {

struct LockState {
    std::vector<HeldDir>& held;
    std::unordered_map<std::string, std::size_t>& by_path;
};

LockState locks() { return {layer().host.held, layer().host.held_by_path}; }

constexpr DWORD wait_quietly_ms = 1000;

HeldDir open_dir(const std::string& host_dir)
{
    HeldDir dir;
    dir.path = host_dir;
    const HANDLE handle = ::CreateFileW(system_path(host_dir).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return dir;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        dir.identified = true;
        dir.volume = info.dwVolumeSerialNumber;
        dir.file_number = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    ::CloseHandle(handle);
    return dir;
}

// Global names reach runs in other sessions; where the system refuses
// them, the session's own namespace serves.
HANDLE mutex_for(const HeldDir& dir)
{
    char name[80];
    std::snprintf(name, sizeof name, "kcfgup-dir-%08lx-%016llx", static_cast<unsigned long>(dir.volume),
                  static_cast<unsigned long long>(dir.file_number));
    for (const char* space : {"Global\\", "Local\\"})
        if (const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide(std::string(space) + name).c_str()))
            return mutex;
    return nullptr;
}

bool acquired(DWORD result) { return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED; }

// 0 when locked, else the errno of a directory that cannot be locked.
int lock_exclusive(HeldDir& dir)
{
    if (fault_now(Call::lock))
        return ENOLCK;
    if (dir.mutex == nullptr)
        dir.mutex = mutex_for(dir);
    if (dir.mutex == nullptr)
        return ENOLCK;
    DWORD result = ::WaitForSingleObject(dir.mutex, wait_quietly_ms);
    if (result == WAIT_TIMEOUT) {
        warn(dir.path + ": waiting for another kcfgup run to finish");
        result = ::WaitForSingleObject(dir.mutex, INFINITE);
    }
    if (!acquired(result))
        return ENOLCK;
    dir.locked = true;
    return 0;
}

std::optional<std::size_t> held_already(const HeldDir& dir)
{
    const auto& held = locks().held;
    for (std::size_t i = 0; i < held.size(); ++i)
        if (dir.identified && held[i].identified && held[i].volume == dir.volume &&
            held[i].file_number == dir.file_number)
            return i;
    return std::nullopt;
}

void keep(HeldDir dir)
{
    LockState state = locks();
    if (const auto same = held_already(dir)) {
        if (dir.mutex != nullptr)
            ::CloseHandle(dir.mutex);
        state.by_path.emplace(dir.path, *same);
        return;
    }
    state.by_path.emplace(dir.path, state.held.size());
    state.held.push_back(std::move(dir));
}

} // namespace


} // namespace host

void hold_directory(const std::string& host_dir)
{
    using namespace host;
    if (layer().look_only)
        return;
    if (locks().by_path.count(host_dir) != 0)
        return;
    HeldDir dir = open_dir(host_dir);
    if (dir.identified && !held_already(dir)) {
        if (const int error = lock_exclusive(dir); error != 0)
            warn(host_dir + ": cannot lock the directory against other kcfgup runs, going on without: " +
                 reason_of(error));
    }
    keep(std::move(dir));
    // What was listed before the lock may be another run's state; listed
    // again under the lock, what dead runs left is cleared.
    layer().indexes.erase(host_dir);
}

void note_changed(const std::string& host_dir)
{
    using namespace host;
    LockState state = locks();
    auto found = state.by_path.find(host_dir);
    if (found == state.by_path.end()) {
        keep(open_dir(host_dir));
        found = state.by_path.find(host_dir);
    }
    state.held[found->second].changed = true;
}

bool holds_lock(const std::string& host_dir)
{
    const auto& state = layer().host;
    const auto found = state.held_by_path.find(host_dir);
    return found != state.held_by_path.end() && state.held[found->second].locked;
}

namespace {

// Each new file was flushed before it took a name; the names themselves are
// left to the file system's log, which Windows lets a program flush only
// through an administrator's handle to the volume. What is left to tell is
// the seam's failed sync, as the Linux build tells its own.
bool report_flushes()
{
    using namespace host;
    if (sync_skipped())
        return true;
    bool ok = true;
    for (const HeldDir& dir : locks().held)
        if (dir.changed && fault_now(Call::sync)) {
            warn(dir.path + ": cannot write the changes through to the disk: " + reason_of(EIO));
            ok = false;
        }
    return ok;
}

} // namespace

bool finish_changes()
{
    const bool flushed = report_flushes();
    for (host::HeldDir& dir : host::locks().held)
        if (dir.locked) {
            ::ReleaseMutex(dir.mutex);
            dir.locked = false;
        }
    return flushed;
}

// The directory's access check answers without a change: a handle that
// may add files there is opened and closed again.
Permission may_change(std::string_view path)
{
    using namespace host;
    const auto target = resolve(path);
    if (!target) {
        not_resolved(path, target);
        return Permission::no;
    }
    const std::string& dir = target->host_dir;
    const HANDLE handle = ::CreateFileW(system_path(dir).c_str(), FILE_ADD_FILE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_win(dir, ::GetLastError());
        return Permission::no;
    }
    ::CloseHandle(handle);
    if (dir.rfind("\\\\", 0) == 0) {
        failed_because(dir, "its file server decides what may change there");
        return Permission::unknown;
    }
    return Permission::yes;
}

void look_only() { layer().look_only = true; }

void reset_layer()
{
    using namespace host;
    for (const HeldDir& dir : layer().host.held)
        if (dir.mutex != nullptr)
            ::CloseHandle(dir.mutex);
    layer() = fresh_layer();
}

} // namespace kcfgup::dos
