// The exit code of a process that a stop ended: STATUS_CONTROL_C_EXIT,
// which the console's default handler gives and a batch file reads as a
// negative %ERRORLEVEL%.
#pragma once

#include <cstdint>

namespace kcfgup::dos::host {

constexpr std::uint32_t control_c_exit = 0xC000013AU;

} // namespace kcfgup::dos::host
