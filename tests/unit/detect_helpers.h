// Small helpers for detector tests: findings looked up by their UTF-8 text.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/models.h"
#include "text/utf.h"

namespace nimbrel::testing {

inline const RawFinding* find_by_text(const std::vector<RawFinding>& found, const std::string& text) {
    const std::u32string t = utf8_to_u32(text);
    for (const auto& f : found)
        if (f.text == t) return &f;
    return nullptr;
}

// "text | role | confidence" per finding, for readable failure messages.
inline std::string describe(const std::vector<RawFinding>& found) {
    std::string out;
    for (const auto& f : found)
        out += "\n  [" + u32_to_utf8(f.text) + "] " + f.role + " " + std::to_string(f.confidence);
    return out.empty() ? " (nothing)" : out;
}

inline std::vector<std::string> texts(const std::vector<RawFinding>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(u32_to_utf8(f.text));
    return out;
}

// Code-point offset of the first occurrence of `needle` in `hay`.
inline size_t cp_offset(const std::string& hay, const std::string& needle) {
    const size_t byte = hay.find(needle);
    EXPECT_NE(byte, std::string::npos) << needle;
    return utf8_to_u32(hay.substr(0, byte)).size();
}

}  // namespace nimbrel::testing
