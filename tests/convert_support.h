// Running one kind's read and write operations over a file on disk.
#pragma once

#include <string>
#include "fixtures.h"

#include <cstdint>

namespace kcfgup::test {

enum class Kind { voice, kef };

struct Converted {
    std::int16_t status = -1;
    Bytes output; // the file written, when the status is CS_CONVERTED
    bool written = false;
    std::string revision; // the four bytes the read took for the revision
};

Converted convert_with_kind(Kind kind, const Bytes& input);

} // namespace kcfgup::test
