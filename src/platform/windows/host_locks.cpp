// Directories locked by a named mutex each. Windows gives an abandoned
// mutex to the next waiter when its holder dies, also when it is killed.
// Directories cannot take a byte-range lock, and a lock file would leave a
// name in the user's directory.
#include "host_tree.h"

#include <cerrno>
#include <cstdio>

namespace kcfgup::dos::host {

DirHold open_directory(const std::string& host_dir)
{
    DirHold dir;
    const HANDLE handle = open_existing(host_dir, FILE_READ_ATTRIBUTES);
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

bool identified(const DirHold& dir) { return dir.identified; }

bool same_directory(const DirHold& a, const DirHold& b)
{
    return a.volume == b.volume && a.file_number == b.file_number;
}

void release_directory(DirHold& dir)
{
    if (dir.mutex != nullptr)
        ::CloseHandle(dir.mutex);
    dir.mutex = nullptr;
}

namespace {

// Global names reach runs in other sessions; where the system refuses
// them, the session's own namespace serves.
HANDLE mutex_for(const DirHold& dir)
{
    char name[80];
    std::snprintf(name, sizeof name, "kcfgup-dir-%08lx-%016llx", static_cast<unsigned long>(dir.volume),
                  static_cast<unsigned long long>(dir.file_number));
    for (const char* space : {"Global\\", "Local\\"})
        if (const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide(std::string(space) + name).c_str()))
            return mutex;
    return nullptr;
}

} // namespace

Error lock_directory(DirHold& dir, int wait_ms)
{
    if (dir.mutex == nullptr)
        dir.mutex = mutex_for(dir);
    if (dir.mutex == nullptr)
        return ENOLCK;
    const DWORD result = ::WaitForSingleObject(dir.mutex, wait_ms == wait_forever ? INFINITE : static_cast<DWORD>(wait_ms));
    if (result == WAIT_TIMEOUT)
        return EWOULDBLOCK;
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? 0 : ENOLCK;
}

void unlock_directory(DirHold& dir) { ::ReleaseMutex(dir.mutex); }

// Each new file was flushed before it took a name; the names themselves are
// left to the file system's log, which Windows lets a program flush only
// through an administrator's handle to the volume. There is no file system
// to sync, and nothing fails but the test seam's sync.
std::optional<std::uint64_t> file_system_of(const DirHold&) { return std::nullopt; }

Error sync_file_system(const DirHold&) { return 0; }

// A handle that may add files there answers without a change.
Error may_write(const std::string& host_dir)
{
    const HANDLE handle = open_existing(host_dir, FILE_ADD_FILE);
    if (handle == INVALID_HANDLE_VALUE)
        return errno_of(::GetLastError());
    ::CloseHandle(handle);
    return 0;
}

bool served_elsewhere(const std::string& host_dir) { return host_dir.rfind("\\\\", 0) == 0; }

namespace {

// Kept for as many names as wait in a batch at most: one that is never
// asked again goes when the set grows past that.
std::unordered_set<std::string>& granted() { return state().delete_granted; }

} // namespace

void note_delete_granted(const std::string& host_path)
{
    if (granted().size() >= 2 * largest_batch)
        granted().clear();
    granted().insert(host_path);
}

// Answered once, by the open that read the file, for the step that follows.
bool delete_granted_earlier(const std::string& host_path) { return granted().erase(host_path) != 0; }

// A handle with only the rights that the step's own call needs, closed at
// once: DELETE, and where the layer takes a read-only attribute off first,
// the right to do that too.
Error may_remove_entry(const std::string& host_dir, std::string_view name, const EntryAsRead*)
{
    const std::string path = join(host_dir, name);
    if (delete_granted_earlier(path))
        return 0;
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : errno_of(error);
    }
    const DWORD rights = DELETE | ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ? FILE_WRITE_ATTRIBUTES : 0);
    const HANDLE handle = open_existing(path, rights, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    ::CloseHandle(handle);
    return 0;
}

} // namespace kcfgup::dos::host
