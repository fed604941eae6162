// zentiq-package FILE.dat: lists a firmware package's sections and says which
// one the updater would choose for a controller. See Inspect.h.
#include <iostream>
#include <string>
#include <vector>

#include "inspect/Inspect.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return inspect::Run(args, std::cout, std::cerr);
}
