#include "program_state.h"
#include "run_control.h"

#include "dos_services.h"

int main(int argc, char** argv)
{
    kcfgup::dos::start_process();
    kcfgup::run_program(std::vector<std::string>(argv + 1, argv + argc));
    // Like cp and mv: 1 when any file's line carried a code.
    return kcfgup::code_reported ? 1 : 0;
}
