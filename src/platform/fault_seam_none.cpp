#include "fault_seam.h"

namespace kcfgup::dos {

bool fault_now(Call) { return false; }

bool sync_skipped() { return false; }

void note_system_path(std::wstring_view) {}

} // namespace kcfgup::dos
