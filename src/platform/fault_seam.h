// Test seam of the platform layer. The shared layer asks fault_now() just
// before it calls the host wrapper that a Call stands for, so a fault named
// by its Call and the nth such call fails the same step on both hosts. The
// shipped program links a version that never fails, the test builds link
// one that fails the calls a test names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup::dos {

enum class Call {
    open_read,
    read,
    skip,
    length,
    close_read,
    open_write,
    write,
    close_write,
    install,
    rename,
    remove,
    alloc,
    tmpfile,   // failing it makes the file to be written under a scratch name
               // (on Windows: one not deleted with its handle)
    noreplace, // failing it makes renames take the link-then-unlink road
    hardlink,  // failing it too makes them check the new name, then rename
    lock,      // failing it is a file system that cannot lock (ENOLCK)
    sync,      // failing it is a sync that reports an I/O error
    empty_path, // failing it makes nameless files be named through /proc
    durable,    // failing it is a sync of the new files that reports an I/O error
    replace,    // failing it makes a set-aside park the earlier backup, as on FAT
    unlink,     // the unlink after the link of a link-then-unlink rename
    count_
};

// Counts the call; true when this call is to fail.
bool fault_now(Call call);

// True only in the test seam, when KCFGUP_SKIP_SYNC is set: test runs that
// are not about durability skip the closing sync, a flush of the whole
// file system that would dominate their time.
bool sync_skipped();

// The Windows backend shows the seam every path it hands the system, in
// the form handed over; the test seam keeps them while a test asks it to.
void note_system_path(std::wstring_view path);

// Test control, present in the test seam only. `nth` counts from 1; 0 makes
// every call of that kind fail.
void set_fault(Call call, unsigned nth);
void clear_faults();
unsigned calls_made(Call call);
void keep_system_paths(bool keep); // forgets what was kept
const std::vector<std::wstring>& system_paths_kept();

} // namespace kcfgup::dos
