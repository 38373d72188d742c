// tarnel-softtoken: the control command of the software token store.
#include <iostream>
#include <string>
#include <vector>

#include "softtoken/control_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tarnel::softtoken::RunControlCommand(args, std::cout, std::cerr);
}
