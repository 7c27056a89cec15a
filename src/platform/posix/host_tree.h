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

// The steps of the host's record that only it has, and the answers that
// depend on the folder.
Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to);
Error make_nameless(const std::string& host_dir, const FileAttributes& like, HostHandle& file, bool& complete);
Error name_nameless(HostHandle file, const std::string& host_dir, const std::string& name, bool direct);
bool may_leave_no_trace();
bool replace_survives_power_cut(const std::string& host_dir);
bool served_elsewhere(const std::string& host_dir);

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
