// Letter case on Linux: file systems there keep names as bytes, so the
// case of a UTF-8 name is Unicode's own, from the table generated from its
// character data.
#include "letter_case.h"
#include "upper_case_table.h"

#include <algorithm>

namespace kcfgup::dos::host {

char32_t upper_case(char32_t code)
{
    const auto run = std::upper_bound(upper_runs.begin(), upper_runs.end(), code,
                                      [](char32_t c, const UpperRun& r) { return c < r.first; });
    if (run == upper_runs.begin())
        return code;
    const UpperRun& found = *(run - 1);
    if (code > found.last || (code - found.first) % found.step != 0)
        return code;
    return static_cast<char32_t>(static_cast<std::int32_t>(code) + found.delta);
}

} // namespace kcfgup::dos::host
