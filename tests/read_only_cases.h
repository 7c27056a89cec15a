// One directory of the cases that a medium refusing every change decides,
// and what a run of "ro /i" from the directory above says of each, staged
// under the name ro. Portable: the Windows build's tests may stage it too.
#pragma once

#include "e2e_support.h"

#include <vector>

namespace kcfgup::test {

struct ReadOnlyCase {
    const char* name; // as staged
    Bytes bytes;
    const char* line;   // on the screen, whole; empty for an entry the run reports no line of
    const char* reason; // on standard error after "kcfgup: "; empty when none
};

// In the order of the screen: the configuration files, the executables,
// then the sweep.
const std::vector<ReadOnlyCase>& read_only_cases();
void stage_read_only_cases(const fs::path& dir);
std::string read_only_screen();
std::string read_only_errors();

} // namespace kcfgup::test
