// The new files' data on the disk before any of them takes a name: one
// syncfs for each file system where that reaches the disk, else an fsync of
// each file.
#include "host_tree.h"

#include "fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

namespace kcfgup::dos {

using host::join;

bool make_durable(std::span<OutFile* const> files)
{
    if (files.empty())
        return true;
    if (fault_now(Call::durable))
        return failed(join(files.front()->host_dir, files.front()->target_name), EIO);
    std::vector<dev_t> synced;
    for (OutFile* file : files) {
        if (sync_skipped())
            break;
        const HeldDir* dir = held_dir(file->host_dir);
        if (dir == nullptr || dir->hold.facts.fd < 0 || !dir->hold.syncfs_reaches) {
            if (::fsync(file->fd) != 0)
                return failed(join(file->host_dir, file->target_name), errno);
            continue;
        }
        if (std::find(synced.begin(), synced.end(), dir->hold.device) != synced.end())
            continue;
        synced.push_back(dir->hold.device);
        if (::syncfs(dir->hold.facts.fd) != 0)
            return failed(dir->path, errno);
    }
    // A named scratch file is closed before it is renamed: a FUSE server
    // such as fusefat writes a file's entry back on its release, and one
    // moved meanwhile would be written where it no longer is.
    for (OutFile* file : files)
        if (!file->anonymous && file->fd >= 0) {
            const int result = ::close(file->fd);
            file->fd = -1;
            if (result != 0)
                return failed(join(file->host_dir, file->target_name), errno);
        }
    return true;
}

} // namespace kcfgup::dos
