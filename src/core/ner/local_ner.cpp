#include "core/ner/local_ner.h"

#include <string>

#include "text/strings.h"

namespace nimbrel::local_ner {

namespace {

constexpr double _CONFIDENCE = 0.75;

// _TYPE_MAP: recognizer tag -> type key. Organizations are dropped: the recognizer also tags
// courts and state bodies, which are no personal data, and the rule-based detectors cover companies.
const char* _map_type(const std::string& tag) {
    if (tag == "PER") return "person";
    if (tag == "LOC") return "address";
    return nullptr;
}

}  // namespace

std::vector<ModelFinding> findings_from_spans(const std::vector<ner::NerSpan>& spans) {
    std::vector<ModelFinding> out;
    for (const auto& span : spans) {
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

std::vector<ModelFinding> extract_entities(std::u32string_view text) {
    if (text.empty()) return {};
    return findings_from_spans(ner::shared_recognizer().recognize(text));
}

void preload() { (void)ner::shared_recognizer(); }

}  // namespace nimbrel::local_ner
