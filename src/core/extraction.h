// The extraction behind "/api/extract", shared with the command line (anonymize, eval): stage one,
// the chosen engine's model findings (or the fallback to stage one alone) and the merge.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel {

using StageOneFn = std::function<std::vector<RawFinding>(std::u32string_view)>;
// Findings to use when the model fails (the demo document's canned answer), or nothing.
using CannedFn = std::function<std::optional<std::vector<ModelFinding>>(std::u32string_view)>;

struct ExtractionOutcome {
    std::vector<Entity> entities;
    nlohmann::ordered_json usage = nlohmann::ordered_json::object();
    bool used_fallback = false;
    std::string fallback_reason;
};

// Engine "none" adds the offline recognizer (its failure reaches the caller); "cloud" and "local"
// ask the engine dispatcher, and any failure there falls back to stage one, `canned` and the
// offline recognizer.
// The candidates every mode starts from: stage-one findings and the model's (party labels,
// country names and places inside court and state-body names left out), located, with addresses
// grown over the building, room or zone that follows them. Engine "none", the judge pipeline
// and the thorough hotkey all build on it, so they leave the same things visible.
std::vector<Candidate> assemble_candidates(std::u32string_view text, const std::vector<RawFinding>& raw,
                                           std::vector<ModelFinding> model_findings);

ExtractionOutcome extract_for_review(std::u32string_view text, const std::string& engine,
                                     const std::optional<std::string>& model, const StageOneFn& stage_one,
                                     const CannedFn& canned = {});

}  // namespace nimbrel
