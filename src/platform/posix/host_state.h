// What the POSIX backend keeps of a run beside the shared layer state: the
// directories it holds, by descriptor, and the device of each directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace kcfgup::dos::host {

// What the run learnt of a directory it holds when it took it.
struct DirFacts {
    int fd = -1;            // open to the end of the run
    bool locked = false;    // against other runs: what they left is theirs no longer
    bool setgid = false;    // new files take the directory's group
    std::uint32_t gid = 0;
    bool default_acl = false; // new files' bits come from it, not the umask
};

// A directory the run holds: its lock, and what it learnt there.
struct HeldDir {
    std::string path;
    DirFacts facts; // its descriptor is kept open to the end of the run
    dev_t device = 0;
    ino_t inode = 0;
    bool changed = false;
    // syncfs writes out what the kernel holds; a FUSE or network file
    // system's own server may still hold it, so there each file is synced.
    bool syncfs_reaches = true;
};

struct HostState {
    std::vector<HeldDir> held;                                 // the directories the run holds
    std::unordered_map<std::string, std::size_t> held_by_path; // host path -> held
    std::unordered_map<std::string, dev_t> devices;            // host directory -> its device
    bool empty_path_refused = false; // a descriptor is named through /proc alone
};

} // namespace kcfgup::dos::host
