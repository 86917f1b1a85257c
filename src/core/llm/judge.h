// The judge: the embedded model rules on one stage-one candidate at a time. It may confirm a
// candidate, correct its boundary (a literal piece of the shown excerpt), leave it to the lawyer
// or, after two refusals over a narrow and a wide excerpt, remove it. It never adds findings.
// Protected candidates (confident rule findings, findings of two sources) are never removed:
// a wrong removal leaks personal data, a wrong confirmation costs the lawyer one click.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/llm/asker.h"
#include "core/models.h"

namespace nimbrel::judge {

// Role of wide-net guesses: they stay in the result only after a ДА.
inline constexpr std::string_view WIDE_NET_ROLE = "~wide-net";
inline constexpr double APPROVED_CONFIDENCE = 0.95;
inline constexpr double PENDING_CAP = 0.85;
inline constexpr double PROTECTED_CONFIDENCE = 0.9;
inline constexpr int MAX_CANDIDATES = 60;
inline constexpr double TIME_BUDGET_SECONDS = 180;
inline constexpr int MAX_ANSWER_TOKENS = 64;
inline constexpr int WIDER_FACTOR = 2;
inline constexpr size_t DEFINITION_LOOK_BACK = 90;
inline constexpr size_t DEFINITIONS_PER_QUESTION = 3;
inline constexpr size_t ERROR_TEXT_KEPT = 200;

// The fine-tuned judge was trained on this exact text.
extern const std::string SYSTEM_PROMPT;

bool is_judged_type(std::string_view type_key);
// Words on each side of the candidate: person 8, org 10, address 15.
int context_words(std::string_view type_key);
// "ФИО", "организация", "адрес".
std::string type_label(std::string_view type_key);

struct JudgeStats {
    int sent = 0;
    int approved = 0;
    int rejected = 0;
    int changed = 0;
    int unsure = 0;
    int skipped = 0;
    std::string error;
    double seconds = 0.0;

    // Keys in the order sent, approved, rejected, changed, unsure, skipped, error, seconds.
    nlohmann::ordered_json to_json() const;
};

using Progress = std::function<void(int done, int total)>;
// Monotonic seconds; tests give a scripted clock.
using Clock = std::function<double()>;

struct JudgeResult {
    std::vector<Candidate> candidates;
    JudgeStats stats;
};

// Candidates in document order. The asker may throw; a failing first question ends the pass.
JudgeResult judge_entities(std::u32string_view text, std::vector<Candidate> candidates, Asker& asker,
                           int max_candidates = MAX_CANDIDATES, double time_budget = TIME_BUDGET_SECONDS,
                           const Progress& progress = {}, const Clock& clock = {});

// The candidate plus up to `words` words on each side, never crossing a blank line.
Span window_bounds(std::u32string_view text, size_t start, size_t end, int words);

// Lowercased label -> "«Label» — who", in document order.
using Definitions = std::vector<std::pair<std::u32string, std::u32string>>;
Definitions extract_definitions(std::u32string_view text);

struct Question {
    std::string question;
    std::u32string window;
    size_t window_start = 0;
};
Question build_question(std::u32string_view text, std::string_view type_key, Span span, int words,
                        const Definitions& definitions);

struct Verdict {
    std::string verdict;  // "yes", "no" or "unsure"
    std::optional<std::u32string> fragment;
};
Verdict parse_answer(const std::optional<std::string>& answer);

std::vector<std::u32string> _fragment_variants(std::u32string_view fragment);
// Bounds within the window, or nothing when no variant overlaps the candidate.
std::optional<Span> resolve_fragment(std::u32string_view fragment, std::u32string_view window, size_t c_start,
                                     size_t c_end);

bool _is_protected(const Candidate& c);

}  // namespace nimbrel::judge
