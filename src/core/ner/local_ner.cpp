#include "core/ner/local_ner.h"

#include <string>

#include "core/ner/recognizer.h"
#include "text/strings.h"

namespace nimbrel::local_ner {

namespace {

constexpr double _CONFIDENCE = 0.75;

// _TYPE_MAP: recognizer tag -> type key; organizations are left to the rule-based detectors.
const char* _map_type(const std::string& tag) {
    if (tag == "PER") return "person";
    if (tag == "LOC") return "address";
    return nullptr;
}

}  // namespace

std::vector<ModelFinding> extract_entities(std::u32string_view text) {
    std::vector<ModelFinding> out;
    if (text.empty()) return out;
    for (const auto& span : ner::shared_recognizer().recognize(text)) {
        const char* type = _map_type(span.tag);
        if (!type) continue;
        std::u32string_view piece = span.text;
        if (const size_t nl = piece.find(U'\n'); nl != std::u32string_view::npos) piece = piece.substr(0, nl);
        size_t end = piece.size();
        while (end > 0 && is_space(piece[end - 1])) --end;
        if (end == 0) continue;
        out.push_back(ModelFinding{std::u32string(piece.substr(0, end)), type, "", _CONFIDENCE});
    }
    return out;
}

}  // namespace nimbrel::local_ner
