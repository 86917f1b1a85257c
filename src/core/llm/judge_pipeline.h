// The "С ИИ" processing on the embedded model: stage one (rule findings brought by the caller,
// the offline NER pass, the wide net), then the judge, then numbering. The HTTP extraction and
// the thorough clipboard hotkey both call it, so both give the same result for the same model.
// A failing model never fails the call: the result falls back to stage one and says why.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/asker.h"
#include "core/llm/judge.h"
#include "core/models.h"

namespace nimbrel {

struct JudgePipelineResult {
    std::vector<Entity> entities;
    // Empty, or exactly local_completion_tokens, stop_reason, judge_sent, judge_rejected, judge_changed.
    nlohmann::ordered_json usage = nlohmann::ordered_json::object();
    std::optional<judge::JudgeStats> stats;  // absent when the judge did not run
    bool used_fallback = false;
    std::string fallback_reason;
};

// Makes the asker for a model id; throws EmbeddedLLMError when it cannot.
using AskerFactory = std::function<std::unique_ptr<Asker>(const std::string& model_id)>;
// The offline NER pass over the text.
using NerPass = std::function<std::vector<ModelFinding>(std::u32string_view)>;

// model_id: an embedded model already known to be on disk.
JudgePipelineResult extract_with_judge(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                                       const std::string& model_id, const judge::Progress& progress = {});

// The same with the model and the NER pass supplied by the caller (tests, other front ends).
struct JudgePipelineHooks {
    AskerFactory make_asker;  // empty: the embedded model
    NerPass ner;              // empty: the offline recognizer
    judge::Clock clock;       // empty: the monotonic clock
};
JudgePipelineResult extract_with_judge(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                                       const std::string& model_id, const judge::Progress& progress,
                                       const JudgePipelineHooks& hooks);

}  // namespace nimbrel
