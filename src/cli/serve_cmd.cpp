#include <iostream>

#include "cli/commands.h"

namespace nimbrel::cli {

int serve(const std::vector<std::string>&) {
    std::cerr << "nimbrel serve: not built yet\n";
    return 1;
}

}  // namespace nimbrel::cli
