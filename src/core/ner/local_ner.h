// Offline NER pass: person and location mentions of the whole document as model findings.
#pragma once
#include <string_view>
#include <vector>

#include "core/models.h"
#include "core/ner/recognizer.h"

namespace nimbrel::local_ner {

// Findings in document order: {text, "person"|"address", role "", confidence 0.75}.
// Throws std::runtime_error when the recognizer's lexicon cannot be loaded.
std::vector<ModelFinding> extract_entities(std::u32string_view text);

// The same pass over spans a recognizer gave: PER -> "person", LOC -> "address", any other tag
// dropped; each text cut at its first line break and stripped of trailing white space.
std::vector<ModelFinding> findings_from_spans(const std::vector<ner::NerSpan>& spans);

// Loads the shared recognizer now, so the service pays the cost at start-up, not on the first document.
void preload();

}  // namespace nimbrel::local_ner
