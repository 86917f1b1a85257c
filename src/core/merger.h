// Merging of raw (positioned) and model (quoted) findings into non-overlapping, numbered entities.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel {

bool is_noise_candidate(std::u32string_view candidate_text, std::string_view type_key, std::u32string_view document);

std::vector<Candidate> build_candidates(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                                        const std::vector<ModelFinding>& gigachat_raw);
std::vector<Entity> number_entities(const std::vector<Candidate>& entities_data);
std::vector<Entity> merge(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                          const std::vector<ModelFinding>& gigachat_raw);

// Two spellings of one organization ("ООО «Ромашка»", "Общество ... \"Ромашка\"") share a key.
std::u32string canonical_org_key(std::u32string_view text);

}  // namespace nimbrel
