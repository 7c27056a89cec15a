// What the build under test links beside the POSIX backend's shared
// pieces: Linux's own calls (src/platform/linux/), or in the portable build
// the POSIX calls alone. Tests of what only Linux gives skip there.
#pragma once

#include <gtest/gtest.h>

namespace kcfgup::test {

constexpr bool linux_calls = KCFGUP_LINUX_CALLS != 0;

} // namespace kcfgup::test

#define SKIP_WITHOUT_LINUX_CALLS(what)                                                                              \
    if (!kcfgup::test::linux_calls)                                                                                \
    GTEST_SKIP() << "the portable build has no " << what
