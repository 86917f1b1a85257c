#include "core/extraction.h"

#include <spdlog/spdlog.h>

#include "core/detect/detectors.h"
#include "core/llm/engine.h"
#include "core/merger.h"
#include "core/ner/local_ner.h"

namespace nimbrel {

std::vector<Candidate> assemble_candidates(std::u32string_view text, const std::vector<RawFinding>& raw,
                                           std::vector<ModelFinding> model_findings) {
    clean_model_findings(model_findings);
    auto candidates = build_candidates(text, raw, model_findings);
    extend_address_tails(text, candidates);
    drop_places_in_official_names(text, candidates);
    return candidates;
}

ExtractionOutcome extract_for_review(std::u32string_view text, const std::string& engine,
                                     const std::optional<std::string>& model, const StageOneFn& stage_one,
                                     const CannedFn& canned) {
    ExtractionOutcome out;
    const auto raw = stage_one(text);
    std::vector<ModelFinding> model_findings;
    if (engine == "none") {
        model_findings = local_ner::extract_entities(text);
    } else {
        try {
            // Engine "local" with a downloaded embedded model goes through the same dispatcher,
            // which resolves the same model id; its runtime's failure falls back like any other.
            auto result = engine::extract_entities(text, engine, model);
            model_findings = std::move(result.entities);
            out.usage = result.usage.is_object() ? result.usage : nlohmann::ordered_json::object();
        } catch (const std::exception& e) {
            if (canned)
                if (auto found = canned(text)) model_findings = std::move(*found);
            // The offline recognizer never leaves the machine, so it stands in for the failed
            // model: names the rules miss are still found.
            auto offline = local_ner::extract_entities(text);
            model_findings.insert(model_findings.end(), std::make_move_iterator(offline.begin()),
                                  std::make_move_iterator(offline.end()));
            out.usage = nlohmann::ordered_json::object();
            out.used_fallback = true;
            out.fallback_reason = e.what();
            spdlog::warn("Модель не ответила, используются правила и встроенный распознаватель: {}", e.what());
        }
    }
    out.entities = number_entities(assemble_candidates(text, raw, std::move(model_findings)));
    return out;
}

}  // namespace nimbrel
