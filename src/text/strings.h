// Small string helpers shared by every module.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

bool is_space(char32_t c);  // Python's str.isspace
std::u32string strip(std::u32string_view s);
std::string strip(std::string_view s);  // ASCII + Unicode white space of UTF-8 text
std::u32string to_lower(std::u32string_view s);
std::u32string to_upper(std::u32string_view s);
bool is_upper_letter(char32_t c);
bool is_lower_letter(char32_t c);
bool is_letter(char32_t c);
std::vector<std::u32string> split_ws(std::u32string_view s);  // Python's str.split()

// HTML escaping for review markup: & < > " '.
std::u32string html_escape(std::u32string_view s);
std::string html_escape(std::string_view s);
// Decodes character references by the rules of the HTML standard (named, decimal, hex).
std::u32string html_unescape(std::u32string_view s);

// Random version-4 UUID as 32 lowercase hex digits.
std::string uuid4_hex();

}  // namespace nimbrel
