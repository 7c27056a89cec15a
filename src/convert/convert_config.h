// The per-file procedure: read and convert, set the old file aside under
// its backup name, write the new one under its temporary name, report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kcfgup {

// `path` ends in 'F'; its second-to-last character chooses the kind.
void convert_config_file(std::string& path);

// True when the four bytes at `offset` read `revision`, byte for byte.
bool revision_is(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view revision);

} // namespace kcfgup
