// What the Win32 backend keeps of a run: the directories it holds, by
// named mutex, and what each directory's file system was found to do. The
// layer holds a DirHold by value, so nothing here asks for windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kcfgup::dos::host {

// What the run keeps of a directory it holds: the named mutex that locks
// it, named by the directory's volume and file number.
struct DirHold {
    void* mutex = nullptr; // a HANDLE; null until the directory is locked
    bool identified = false;
    std::uint32_t volume = 0; // the volume's serial number
    std::uint64_t file_number = 0;
};

struct HostState {
    // What each directory's file system was found to do, asked once.
    std::unordered_map<std::string, bool> case_sensitive;
    std::unordered_map<std::string, bool> takes_back_delete;
    std::unordered_map<std::string, bool> takes_links;
    // The own part of the access list a new file gets in each directory.
    std::unordered_map<std::string, std::string> new_file_access;
    // Files that opened to be read with the right to delete them, which a
    // check before their set-aside need not ask again.
    std::unordered_set<std::string> delete_granted;
};

} // namespace kcfgup::dos::host
