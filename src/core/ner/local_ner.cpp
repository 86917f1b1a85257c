#include "core/ner/local_ner.h"

namespace nimbrel::local_ner {

// The recognizer is not built yet, so the pass finds nothing.
std::vector<ModelFinding> extract_entities(std::u32string_view) { return {}; }

}  // namespace nimbrel::local_ner
