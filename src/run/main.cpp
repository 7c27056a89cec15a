#include "program_state.h"
#include "run_control.h"

#include "dos_services.h"

int main(int argc, char** argv)
{
    kcfgup::dos::start_process();
    return kcfgup::dos::finish_output(kcfgup::run_program(kcfgup::dos::program_arguments(argc, argv)));
}
