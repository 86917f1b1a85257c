// UTF-8 at the edges, UTF-32 inside: offsets into a document are code points.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel {

struct Utf8Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Utf8Error on malformed input (overlongs, surrogates, truncation).
std::u32string utf8_to_u32(std::string_view s);
// Replaces malformed sequences by U+FFFD instead of failing.
std::u32string utf8_to_u32_lossy(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
bool is_valid_utf8(std::string_view s);

// Short forms used all over the code base.
inline std::u32string U(std::string_view s) { return utf8_to_u32(s); }
inline std::string S(std::u32string_view s) { return u32_to_utf8(s); }

}  // namespace nimbrel
