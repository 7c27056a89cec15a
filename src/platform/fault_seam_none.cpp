#include "fault_seam.h"

namespace kcfgup::dos {

bool fault_now(Call) { return false; }

} // namespace kcfgup::dos
