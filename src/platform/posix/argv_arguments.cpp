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
    return {.quoting = "Here the examples are typed kcfgup komu, or quoted, kcfgup 'c:\\komu', which is /komu;\n"
                       "quote a wildcard, so that the shell passes it on: kcfgup 'komu/*.kef'.\n",
            .manual = "man kcfgup tells the rest.",
            .posix_shell = true};
}

} // namespace kcfgup::dos
