// Non-PII stoplist: texts that look like entities but name nobody (party labels, countries,
// blank form fields, common nouns, fragments of abbreviations). Used by the merger's noise filter.
#pragma once
#include <string_view>

namespace nimbrel {

bool is_non_pii_term(std::u32string_view text, std::string_view type_key);
bool is_common_noun_mention(std::u32string_view text, std::u32string_view document);
bool is_abbreviation_fragment(std::u32string_view text, std::u32string_view document);

}  // namespace nimbrel
