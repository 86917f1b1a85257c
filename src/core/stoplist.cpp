#include "core/stoplist.h"

namespace nimbrel {

// The stoplist's word lists arrive with the detectors; until then nothing counts as noise.
bool is_non_pii_term(std::u32string_view, std::string_view) { return false; }
bool is_common_noun_mention(std::u32string_view, std::u32string_view) { return false; }
bool is_abbreviation_fragment(std::u32string_view, std::u32string_view) { return false; }

}  // namespace nimbrel
