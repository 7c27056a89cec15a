// The signals that stop a run, and the status a shell reports for a
// process that one of them ended.
#pragma once

#include <array>
#include <csignal>

namespace kcfgup::dos::host {

constexpr std::array<int, 3> stop_signals = {SIGINT, SIGTERM, SIGHUP};

constexpr int shell_status_of(int signal_number) { return 128 + signal_number; }

} // namespace kcfgup::dos::host
