// What each backend gives the write buffering that both share
// (pending_writes.cpp): the bytes handed to the file, and a write that the
// test seam refuses, each reported as that backend reports its failures.
#pragma once

#include "dos_services.h"

namespace kcfgup::dos::host {

// Writes and clears file.pending; false, with the reason kept, when the
// file did not take it all.
bool flush_pending(OutFile& file);
bool seam_refused_write(const OutFile& file);

} // namespace kcfgup::dos::host
