// Offline NER pass: person and location mentions of the whole document as model findings.
#pragma once
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel::local_ner {

// Findings in document order: {text, "person"|"address", role "", confidence 0.75}.
std::vector<ModelFinding> extract_entities(std::u32string_view text);

}  // namespace nimbrel::local_ner
