// The arguments as the C runtime hands them over, where they already are
// the bytes the user typed.
#include "dos_services.h"

namespace kcfgup::dos {

std::vector<std::string> program_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// Any byte but '/' may stand in a name here, a '"' too.
std::string why_no_path(std::string_view) { return {}; }

HostHelp host_help()
{
    return {"Quote a wildcard, so that the shell passes it on: kcfgup 'komu/*.kef'.\n", "man kcfgup tells the rest."};
}

} // namespace kcfgup::dos
