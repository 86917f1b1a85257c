// A whole file's bytes for tests that check what was written.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbrel::testing {

// Empty when the file cannot be read; the caller's comparison then fails with the file named.
inline std::string read_file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace nimbrel::testing
