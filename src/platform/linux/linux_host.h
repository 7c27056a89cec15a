// What the Linux pieces of the POSIX backend share among themselves.
#pragma once

#include "host_tree.h"

#include <string>
#include <string_view>

namespace kcfgup::dos::host {

Error rename_no_replace(const std::string& from_dir, std::string_view from, const std::string& to_dir,
                        std::string_view to);
Error make_nameless(const std::string& host_dir, const FileAttributes& like, HostHandle& file, bool& complete);
Error name_nameless(HostHandle file, const std::string& host_dir, const std::string& name, bool direct);
bool may_leave_no_trace();
bool replace_survives_power_cut(const std::string& host_dir);
bool served_elsewhere(const std::string& host_dir);

} // namespace kcfgup::dos::host
