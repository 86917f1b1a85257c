// Helpers for the model-runtime tests: random Qwen3 folders written by tests/tools/tiny_qwen3.py
// and the numpy reference of tests/tools/qwen3_reference.py (Debian's python3 with numpy).
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimbrel_test_paths.h"

namespace rt_test {

inline const char* PYTHON = "/usr/bin/python3";

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; returns its standard output, throws when it fails.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed: " + cmd);
    std::array<char, 65536> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = ::pclose(p);
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd);
    return out;
}

inline std::string tool(const char* name) { return std::string(NIMBREL_SOURCE_DIR) + "/tests/tools/" + name; }

// Writes a random model folder; extra: options of tiny_qwen3.py.
inline void write_model(const std::filesystem::path& dir, int seed, const std::string& extra = "") {
    run(std::string(PYTHON) + " " + quote(tool("tiny_qwen3.py")) + " " + quote(dir.string()) + " --seed " +
        std::to_string(seed) + " " + extra);
}

struct Reference {
    std::vector<double> logits;
    std::vector<int> greedy;
};

inline Reference reference(const std::filesystem::path& dir, const std::vector<int>& ids, int greedy = 0,
                           const std::vector<int>& stops = {}) {
    const std::string out = run(std::string(PYTHON) + " " + quote(tool("qwen3_reference.py")) + " " +
                                quote(dir.string()) + " " + quote(nlohmann::json(ids).dump()) + " --greedy " +
                                std::to_string(greedy) + " --stop " + quote(nlohmann::json(stops).dump()));
    const auto j = nlohmann::json::parse(out);
    Reference r;
    r.logits = j.at("logits").get<std::vector<double>>();
    if (j.contains("greedy")) r.greedy = j["greedy"].get<std::vector<int>>();
    return r;
}

}  // namespace rt_test
