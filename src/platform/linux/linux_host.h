// What the Linux pieces of the POSIX backend share among themselves.
#pragma once

#include "host_tree.h"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace kcfgup::dos::host {

Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to);
Error make_nameless(const std::string& host_dir, const FileAttributes& like, HostHandle& file, bool& complete);
Error name_nameless(HostHandle file, const std::string& host_dir, const std::string& name, bool direct);
bool may_leave_no_trace();
bool replace_survives_power_cut(const std::string& host_dir);
bool served_elsewhere(const std::string& host_dir);

// Immutable or append-only: no name of the file, or in the directory, may
// leave or change.
inline bool keeps_names(const struct statx& file)
{
    return (file.stx_attributes & file.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

} // namespace kcfgup::dos::host
