// What every match of a pattern must begin with: a short list of literal words, found by reading
// the pattern. A scan for those words gives every position where a match can start, so a long
// text need not be tried at each of its characters.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Case folding for the word scan: two characters that a caseless match takes as equal fold to the
// same character (Latin, Latin-1, Cyrillic and the few signs whose case partner is one of those).
char32_t fold_case(char32_t c);
std::u32string fold_case(std::u32string_view word);

// Case-folded words such that every match of the pattern starts with one of them (a lookbehind or
// \b before them does not count: it takes no characters). nullopt when no such list is known:
// a match may start with a broad class, may be empty, or the list would grow too long.
std::optional<std::vector<std::u32string>> leading_words(std::string_view utf8_pattern);

}  // namespace nimbrel
