#include <iostream>

#include "cli/commands.h"

namespace nimbrel::cli {

int ner(const std::vector<std::string>&) {
    std::cerr << "nimbrel ner: the recognizer is not built yet\n";
    return 1;
}

}  // namespace nimbrel::cli
