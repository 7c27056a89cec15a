// SHA-256, for manifests that stand for a file's bytes.
#pragma once

#include <string>
#include <string_view>

namespace kcfgup::test {

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace kcfgup::test
