// Non-PII stoplist: texts that look like entities but name nobody (party labels, countries,
// blank form fields, common nouns, fragments of abbreviations). Used by the merger's noise filter.
#pragma once
#include <string_view>

#include "text/regex.h"

namespace nimbrel {

// Type keys "person", "org", "address" can be noise; "contact" and "id" never are.
bool is_non_pii_term(std::u32string_view text, std::string_view type_key);
// A capitalized single word whose lower-case form occurs elsewhere as a whole word.
bool is_common_noun_mention(std::u32string_view text, std::u32string_view document);
// A short word that the document writes as an abbreviation: a period and a lower-case word follow.
bool is_abbreviation_fragment(std::u32string_view text, std::u32string_view document);

// _PARTY_LABEL_RE (case-insensitive): a contract-party stem plus up to four word characters.
// Apply it as a whole-text match only (`fullmatch`).
const Regex& party_label_re();

}  // namespace nimbrel
