// What the POSIX backend keeps of a run: the directories it holds, by
// descriptor, and what it learnt of each directory and file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

namespace kcfgup::dos::host {

// What the run learnt of a directory it holds when it took it.
struct DirFacts {
    int fd = -1;            // open to the end of the run
    bool setgid = false;    // new files take the directory's group
    std::uint32_t gid = 0;
    bool default_acl = false; // new files' bits come from it, not the umask
};

// What the run keeps of a directory it holds.
struct DirHold {
    DirFacts facts; // its descriptor is kept open to the end of the run
    dev_t device = 0;
    ino_t inode = 0;
    // syncfs writes out what the kernel holds; a FUSE or network file
    // system's own server may still hold it, so there each file is synced.
    bool syncfs_reaches = true;
};

// What a directory's own attributes say of the names that leave it.
struct LeavingRule {
    int error = 0;      // of the directory's statx, or EPERM where it is immutable or append-only
    bool sticky = false;
    std::uint32_t owner = 0;
};

// What a new file in a directory shows before anything is set on it.
struct GivenAttributes {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
};

struct HostState {
    std::unordered_map<std::string, DirFacts> held;            // held directory, each of its spellings -> its facts
    std::unordered_map<std::string, dev_t> devices;            // host directory -> its device
    std::unordered_map<std::string, LeavingRule> leaving;      // host directory -> its rule, asked once
    std::unordered_map<std::string, GivenAttributes> given;    // held directory -> what its new files show
    std::unordered_set<dev_t> without_extended;                // devices that refused to list extended attributes
};

} // namespace kcfgup::dos::host
