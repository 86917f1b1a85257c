/*
 * Turns a document and the rule findings into numbered entities, with a local model as judge when
 * one can be created. Rule and recognizer findings are assembled first, then the wide net adds
 * guesses for the judge to confirm. The judge takes over the candidate list and hands back its
 * own, and numbering comes last. When the asker cannot be created or judging reports an error, a
 * result is still returned, marked as a fallback with the reason.
 */
#include "core/llm/judge_pipeline.h"

#include <algorithm>

#include "core/extraction.h"
#include "core/llm/embedded_llm_client.h"
#include "core/merger.h"
#include "core/ner/local_ner.h"
#include "core/wide_net.h"

namespace nimbrel {

JudgePipelineResult extract_with_judge(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                                       const std::string& model_id, const judge::Progress& progress) {
    return extract_with_judge(text, regex_raw, model_id, progress, JudgePipelineHooks{});
}

JudgePipelineResult extract_with_judge(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                                       const std::string& model_id, const judge::Progress& progress,
                                       const JudgePipelineHooks& hooks) {
    std::vector<ModelFinding> model_findings =
        hooks.ner ? hooks.ner(text) : local_ner::extract_entities(text);
    // The same clean-up as engine "none": the judge must not bring back what the rules keep visible.
    std::vector<Candidate> candidates = assemble_candidates(text, regex_raw, model_findings);

    // The wide net receives the spans already covered, so the first assembly has to finish before
    // guesses are requested. The list is assembled again only when there are guesses to add.
    std::vector<Span> taken;
    for (const auto& c : candidates) taken.insert(taken.end(), c.occurrences.begin(), c.occurrences.end());
    const auto guesses = wide_net::suggest(text, taken);
    if (!guesses.empty()) {
        model_findings.insert(model_findings.end(), guesses.begin(), guesses.end());
        candidates = assemble_candidates(text, regex_raw, model_findings);
    }

    JudgePipelineResult out;
    std::unique_ptr<Asker> asker;
    try {
        // Only creation sits inside the try, and only EmbeddedLLMError becomes a fallback here; an
        // error during judging is read from the stats below.
        asker = hooks.make_asker ? hooks.make_asker(model_id) : embedded::make_asker(model_id);
    } catch (const EmbeddedLLMError& e) {
        // Without the model the guesses have nobody to confirm them.
        std::erase_if(candidates, [](const Candidate& c) { return c.role == judge::WIDE_NET_ROLE; });
        out.used_fallback = true;
        out.fallback_reason = e.what();
    }
    if (asker) {
        auto judged = judge::judge_entities(text, std::move(candidates), *asker, judge::MAX_CANDIDATES,
                                            judge::TIME_BUDGET_SECONDS, progress, hooks.clock);
        candidates = std::move(judged.candidates);
        // Read once judging is over, since the judge works through this same asker.
        out.usage["local_completion_tokens"] = asker->tokens();
        out.usage["stop_reason"] = "stop";
        out.usage["judge_sent"] = judged.stats.sent;
        out.usage["judge_rejected"] = judged.stats.rejected;
        out.usage["judge_changed"] = judged.stats.changed;
        if (!judged.stats.error.empty()) {
            out.used_fallback = true;
            out.fallback_reason = judged.stats.error;
        }
        // Moved last, because the counts and the error text above are still read from it.
        out.stats = std::move(judged.stats);
    }
    // Numbering after the judge: removed candidates leave no gaps in the tags.
    out.entities = number_entities(candidates);
    return out;
}

}  // namespace nimbrel
