// Running one kind's read and write operations over a file on disk.
#pragma once

#include "fixtures.h"

#include <cstdint>

namespace kcfgup::test {

enum class Kind { voice, kef };

struct Converted {
    std::int16_t status = -1;
    Bytes output; // the file written, when the status is CS_CONVERTED
    bool written = false;
};

Converted convert_with_kind(Kind kind, const Bytes& input);

} // namespace kcfgup::test
