// What the write buffering (pending_writes.cpp) asks of the writing of
// files (file_write.cpp): the bytes handed to the file, and a write that
// the test seam refuses, each recorded as a failed write.
#pragma once

#include "dos_services.h"
#include "inside.h"

namespace kcfgup::dos {

// Writes and clears file.pending; false, with the reason kept, when the
// file did not take it all.
bool flush_pending(WriteKept& file);
bool seam_refused_write(const WriteKept& file);

} // namespace kcfgup::dos
