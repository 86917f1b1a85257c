// A cheap pre-check of JSON text before a parser builds a value from it. Values nested
// thousands of levels deep exhaust the stack of code that copies or destroys them
// recursively, so outside input is refused before any value exists.
#pragma once
#include <cstddef>
#include <string_view>

namespace nimbrel {

// Nesting that any request or answer of this system needs is far below this.
inline constexpr size_t MAX_JSON_DEPTH = 256;

// The deepest nesting of arrays and objects in `text`, counting brackets outside strings.
// Stops counting once `limit` is exceeded (returns limit + 1), so a hostile input costs one pass.
size_t json_nesting_depth(std::string_view text, size_t limit = MAX_JSON_DEPTH);

inline bool json_nesting_ok(std::string_view text, size_t limit = MAX_JSON_DEPTH) {
    return json_nesting_depth(text, limit) <= limit;
}

}  // namespace nimbrel
