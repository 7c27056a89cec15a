// What the POSIX backend's pieces share: the held directories'
// descriptors, the backend's own state and the attributes carried to new
// files.
#pragma once

#include "host.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>

namespace kcfgup::dos::host {

// The error of a call that reports it in errno.
inline Error error_unless(bool done) { return done ? 0 : errno; }

// What the backend keeps of the run (host_state.h).
HostState& state();

// Null where the run holds no descriptor of the directory.
const DirFacts* held_facts(const std::string& host_dir);

// A name as the *at calls take it: relative to the descriptor held for its
// directory, which spares the kernel a walk down the path on every call,
// else the whole path from the working directory.
struct AtName {
    int dir_fd;
    std::string name;
    const char* c_str() const { return name.c_str(); }
};
AtName at(const std::string& host_dir, std::string_view name);
DIR* open_listing(const std::string& host_dir); // through the held descriptor where there is one

// What the system adds to POSIX.1-2017, where the backend's pieces ask for
// it: linux/ on Linux; plain_host.cpp, with the POSIX calls alone, in the
// portable build. Each also fills the host's record and answers its
// questions (host.h), and gives the syncs and the checks of a name that
// leaves a directory.
// The open flag that leaves access times alone (O_NOATIME), 0 where none.
int untouched_flag();
// What a held directory's file system tells beside stat: a default ACL,
// and whether one sync of the whole file system reaches the disk.
void learn_directory(int fd, DirHold& dir);
// What an open descriptor tells of its file: whether it is regular, and
// for a regular file its length, mode, owner and group and whether it is
// immutable or append-only; `device`, the file system it lies on.
Error describe_opened(int fd, OpenedFile& opened, dev_t& device);
// The extended attribute that holds a file's access ACL; empty where no
// access list is carried beyond the mode bits. A literal: it ends in a NUL.
std::string_view access_list_name();

// The bits a new file is made with until the original's are taken over.
constexpr mode_t private_mode = 0600;

// The descriptor a handle stands for.
inline int fd_of(HostHandle file) { return static_cast<int>(file.value); }
inline HostHandle handle_of(int fd) { return {fd}; }

// Attributes carried from an original to its new file, beside
// take_attributes and finish_attributes: read_extended reads the ACL and
// user attributes of an open original on `device`; mode_at_creation gives the bits to
// create a file with when they are all it needs (none otherwise).
void read_extended(int fd, dev_t device, FileAttributes& attributes);
std::optional<std::uint32_t> mode_at_creation(const DirFacts* dir, const FileAttributes& like);

} // namespace kcfgup::dos::host
