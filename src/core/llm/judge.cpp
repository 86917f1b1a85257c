/*
 * Puts candidates to a language model one at a time and applies its answers to the list. For each
 * one, a window of words around its first occurrence, plus matching definitions from the document,
 * becomes a question; the reply is reduced to yes, no or unsure with an optional corrected
 * fragment, which is then located in that same window. The records live in one vector that is
 * addressed by index and only grows during the pass, with removals as flags until the result is
 * built. Candidates left unasked by the limit, the time budget or a failure are counted as
 * skipped.
 */
#include "core/llm/judge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/llm/llm_log.h"
#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::judge {

// The type names, the [[ ]] marks and the reply forms must agree with type_label, build_question
// and parse_answer; a change here needs the matching change there.
const std::string SYSTEM_PROMPT =
    "Ты помогаешь юристу обезличивать документ. В тексте кандидат на скрытие обрамлён [[ и ]]. Реши, нужно ли "
    "скрывать именно его.\n"
    "\n"
    "Типы кандидатов:\n"
    "ФИО — фамилия, имя, отчество или инициалы конкретного физического лица. Скрывать НЕ нужно: обозначения ролей "
    "и сторон («Заказчик», «Истец»), названия организаций, обрывки слов, общие слова.\n"
    "организация — название конкретной организации (ООО, ПАО, банк, ИП и т.п.). Скрывать НЕ нужно: обозначения "
    "сторон («Заказчик», «Агент»), общие слова без названия («Общество», «Банк»). Для судов и государственных "
    "органов отвечай НЕ УВЕРЕН.\n"
    "адрес — любое указание адреса или места: город, улица, дом, офис, помещение. Скрывать НЕ нужно то, что "
    "адресом не является (название организации, «РФ», определяемые термины договора).\n"
    "\n"
    "Отвечай без пояснений, строго одной из форм:\n"
    "ДА\n"
    "(скрывать нужно, границы выделены верно)\n"
    "\n"
    "ДА\n"
    "ГРАНИЦА: <фрагмент>\n"
    "(скрывать нужно, но границы неверны: обрезана улица, дом или помещение, либо захвачено лишнее; фрагмент — "
    "дословная часть показанного текста, целиком то, что нужно скрыть)\n"
    "\n"
    "НЕТ\n"
    "(скрывать не нужно)\n"
    "\n"
    "НЕ УВЕРЕН\n"
    "(по этому отрывку решить нельзя)";

namespace {

// Group 1 is the defined label, 2 to 29 characters long: "далее «Заказчик»" gives "Заказчик".
const Regex& definition_re() {
    static const Regex re(
        R"re((?:именуем\w*|далее)\s*(?:в\s+дальнейшем\s*)?[(«"“]\s*([А-ЯЁA-Zа-яёa-z][А-Яа-яЁёA-Za-z \-]{1,28})\s*[)»"”])re",
        Regex::IGNORECASE);
    return re;
}

// Drops decoration before the verdict, so "**ДА" is read as "ДА". The regex has to count Cyrillic
// letters as word characters, or the verdict itself would be stripped.
const Regex& leading_non_word_re() {
    static const Regex re(R"re(^[\W_]+)re");
    return re;
}

const Regex& boundary_re() {
    static const Regex re(R"re(ГРАНИЦА\s*[:：]\s*(.+)$)re", Regex::IGNORECASE);
    return re;
}

bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// Python's str.splitlines: "\r\n" is one break.
std::vector<std::u32string> split_lines(std::u32string_view s) {
    std::vector<std::u32string> out;
    size_t begin = 0, i = 0;
    while (i < s.size()) {
        if (!is_line_break(s[i])) {
            ++i;
            continue;
        }
        out.emplace_back(s.substr(begin, i - begin));
        i += (s[i] == U'\r' && i + 1 < s.size() && s[i + 1] == U'\n') ? 2 : 1;
        begin = i;
    }
    // Text after the last break counts only if there is some: "ДА\n" is one line and an empty
    // string gives none, while "a\n\nb" keeps its empty middle line.
    if (begin < s.size()) out.emplace_back(s.substr(begin));
    return out;
}

// Strips any characters of the set, in any mix, from the chosen ends; a string made only of them
// comes back empty.
std::u32string trim_chars(std::u32string_view s, std::u32string_view chars, bool left = true, bool right = true) {
    size_t b = 0, e = s.size();
    if (left)
        while (b < e && chars.find(s[b]) != std::u32string_view::npos) ++b;
    if (right)
        while (e > b && chars.find(s[e - 1]) != std::u32string_view::npos) --e;
    return std::u32string(s.substr(b, e - b));
}

// substr shortens to what is there, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::u32string_view s, std::u32string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Maximal runs of non-whitespace as (start, end) offsets within `s`.
std::vector<Span> word_runs(std::u32string_view s) {
    std::vector<Span> runs;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size()) break;
        const size_t b = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        runs.emplace_back(b, i);
    }
    return runs;
}

// Counts code points rather than bytes, so the cut cannot split a multi-byte character.
std::string cut_chars(const std::string& utf8, size_t n) {
    const std::u32string s = utf8_to_u32_lossy(utf8);
    return s.size() <= n ? utf8 : u32_to_utf8(s.substr(0, n));
}

std::string default_role_of(std::string_view type_key) { return default_role(type_key); }

// In the default rounding mode exact halves go to the even neighbour: 0.25 becomes 2.5, then 2,
// then 0.2.
double round_tenths(double x) { return std::nearbyint(x * 10.0) / 10.0; }

// One record of the pass: the caller's candidate or one created by a boundary change.
struct Record {
    Candidate c;
    // A flag instead of an erase, because the question order holds indexes into the record vector.
    bool removed = false;
    // Set by a final yes, even one whose new boundary is then refused; a wide-net record survives
    // only with it.
    bool yes = false;
};

}  // namespace

// Must list the same types as context_words and type_label, which throw for others; judge_entities
// filters with this before calling them.
bool is_judged_type(std::string_view t) { return t == "person" || t == "org" || t == "address"; }

int context_words(std::string_view t) {
    if (t == "person") return 8;
    if (t == "org") return 10;
    if (t == "address") return 15;
    throw std::invalid_argument("Unknown judged type: " + std::string(t));
}

std::string type_label(std::string_view t) {
    if (t == "person") return "ФИО";
    if (t == "org") return "организация";
    if (t == "address") return "адрес";
    throw std::invalid_argument("Unknown judged type: " + std::string(t));
}

nlohmann::ordered_json JudgeStats::to_json() const {
    nlohmann::ordered_json j;
    j["sent"] = sent;
    j["approved"] = approved;
    j["rejected"] = rejected;
    j["changed"] = changed;
    j["unsure"] = unsure;
    j["skipped"] = skipped;
    j["error"] = error;
    j["seconds"] = seconds;
    return j;
}

// Clamps the candidate to the text, limits the view to its paragraph, then counts
// whitespace-separated runs outward. With words = 2, "a b c X d e f" around X gives "b c X d e".
// Punctuation glued to the candidate is a run of its own: in "X, d e" the two right-hand runs are
// "," and "d". A blank line inside the candidate cuts nothing, since the searches look only before
// start and from end on.
Span window_bounds(std::u32string_view text, size_t start, size_t end, int words) {
    start = std::min(start, text.size());
    end = std::clamp(end, start, text.size());
    const size_t n = words > 0 ? static_cast<size_t>(words) : 0;

    size_t para_start = 0;
    if (start >= 2) {
        // The last blank line that ends at or before the candidate's start.
        const size_t at = text.substr(0, start).rfind(U"\n\n");
        if (at != std::u32string_view::npos) para_start = at + 2;
    }
    size_t para_end = text.find(U"\n\n", end);
    if (para_end == std::u32string_view::npos) para_end = text.size();

    size_t win_start = para_start;
    // A side with too few runs reaches to the paragraph edge, including whitespace there.
    const auto left = word_runs(text.substr(para_start, start - para_start));
    if (n == 0) win_start = start;
    else if (left.size() > n) win_start = para_start + left[left.size() - n].first;

    size_t win_end = para_end;
    const auto right = word_runs(text.substr(end, para_end - end));
    if (n > 0 && right.size() >= n) win_end = end + right[n - 1].second;
    else if (n == 0) win_end = end;  // no words asked for: the candidate alone
    return {win_start, win_end};
}

// For each defined label, keeps the text just before the definition as its explanation. "ООО
// «Ромашка», далее «Заказчик»" yields the key "заказчик" and the line "«Заказчик» — ООО
// «Ромашка»".
Definitions extract_definitions(std::u32string_view text) {
    Definitions defs;
    for (const Match& m : definition_re().find_all(text)) {
        const std::u32string label = strip(m.str(text, 1));
        const std::u32string key = to_lower(label);
        // The first usable definition of a label wins. One with nothing in front of it is not
        // stored, so a later one can still take the label.
        if (std::any_of(defs.begin(), defs.end(), [&](const auto& d) { return d.first == key; })) continue;

        const size_t at = m.start();
        const size_t nl = at == 0 ? std::u32string_view::npos : text.substr(0, at).rfind(U'\n');
        const size_t line_start = nl == std::u32string_view::npos ? 0 : nl + 1;
        // Looks back at most 90 characters and not past the line start: for a match at 200, a line
        // starting at 150 is read from 150, one starting at 20 from 110.
        const size_t from = std::max(line_start, at >= DEFINITION_LOOK_BACK ? at - DEFINITION_LOOK_BACK : 0);
        std::u32string who(text.substr(from, at - from));
        // A semicolon separates list items, so only the part after the last one belongs to this
        // label.
        const size_t semi = who.rfind(U';');
        if (semi != std::u32string::npos) who = who.substr(semi + 1);
        // A shorter text began at the line start or after a semicolon, so its first word is whole
        // and is kept.
        if (who.size() == DEFINITION_LOOK_BACK) {
            // The look-back may have cut a word in two: drop it.
            const size_t sp = who.find(U' ');
            if (sp != std::u32string::npos) who = who.substr(sp + 1);
        }
        who = trim_chars(who, U" ,");
        if (who.empty()) continue;
        defs.emplace_back(key, U"«" + label + U"» — " + who);
    }
    return defs;
}

// The span must lie within the text, since its offsets are made relative to the window by plain
// subtraction.
Question build_question(std::u32string_view text, std::string_view type_key, Span span, int words,
                        const Definitions& definitions) {
    const auto [ws, we] = window_bounds(text, span.first, span.second, words);
    Question q;
    q.window = std::u32string(text.substr(ws, we - ws));
    q.window_start = ws;
    const size_t cs = span.first - ws, ce = span.second - ws;
    // The marks go only into the question. q.window stays unmarked, so offsets found in it become
    // document offsets by adding window_start.
    const std::u32string marked = q.window.substr(0, cs) + U"[[" + q.window.substr(cs, ce - cs) + U"]]" +
                                  q.window.substr(ce);

    std::vector<std::u32string> lines;
    const std::u32string lowered = to_lower(q.window);
    for (const auto& [label, line] : definitions) {
        if (lines.size() >= DEFINITIONS_PER_QUESTION) break;
        // A substring search on lowercased text, so the label "заказчик" is also found in
        // "Заказчика". Definitions are taken in document order until three have matched.
        if (lowered.find(label) != std::u32string::npos) lines.push_back(line);
    }
    q.question = "Тип: " + type_label(type_key);
    if (!lines.empty()) {
        std::u32string joined;
        for (size_t i = 0; i < lines.size(); ++i) joined += (i ? U"; " : U"") + lines[i];
        q.question += "\nОпределения в документе: " + u32_to_utf8(joined);
    }
    q.question += "\nТекст: " + u32_to_utf8(marked);
    return q;
}

// The first non-empty line decides, by its beginning and regardless of case: "Нет." is a no. A
// missing, empty or unrecognised answer becomes unsure, so it can never remove a candidate.
Verdict parse_answer(const std::optional<std::string>& answer) {
    std::vector<std::u32string> lines;
    for (const auto& l : split_lines(utf8_to_u32_lossy(answer.value_or("")))) {
        std::u32string t = strip(l);
        if (!t.empty()) lines.push_back(std::move(t));
    }
    if (lines.empty()) return {"unsure", std::nullopt};

    std::u32string head = lines[0];
    if (auto m = leading_non_word_re().match(head)) head = head.substr(m->end());
    head = to_upper(head);
    if (starts_with(head, U"НЕ УВЕРЕН") || starts_with(head, U"НЕ ЗНАЮ")) return {"unsure", std::nullopt};
    if (starts_with(head, U"НЕТ")) return {"no", std::nullopt};
    if (!starts_with(head, U"ДА")) return {"unsure", std::nullopt};

    // Lines after the verdict are searched first and the verdict line last, so "ДА ГРАНИЦА: ..."
    // on a single line still works but gives way to a boundary on its own line.
    std::vector<const std::u32string*> order;
    for (size_t i = 1; i < lines.size(); ++i) order.push_back(&lines[i]);
    order.push_back(&lines[0]);
    for (const std::u32string* line : order) {
        if (auto m = boundary_re().search(*line)) return {"yes", strip(m->str(*line, 1))};
    }
    return {"yes", std::nullopt};
}

// Lists the spellings to look for, closest to the model's wording first, because resolve_fragment
// stops at the first one it can place. For "ул. Мира, 5," including its quotes, the list is the
// quoted text, the text without quotes, and then ул. Мира, 5 without the last comma.
std::vector<std::u32string> _fragment_variants(std::u32string_view fragment) {
    std::u32string base(fragment);
    for (const std::u32string_view mark : {std::u32string_view(U"[["), std::u32string_view(U"]]")}) {
        size_t at;
        while ((at = base.find(mark)) != std::u32string::npos) base.erase(at, mark.size());
    }
    base = trim_chars(base, U" \t");

    std::vector<std::u32string> variants;
    if (!base.empty()) variants.push_back(base);
    if (base.size() > 2) {
        static const std::pair<char32_t, char32_t> pairs[] = {
            {U'"', U'"'}, {U'\'', U'\''}, {U'`', U'`'}, {U'“', U'”'}, {U'„', U'“'}, {U'«', U'»'}};
        for (const auto& [open, close] : pairs) {
            if (base.front() == open && base.back() == close) {
                std::u32string inner = trim_chars(base.substr(1, base.size() - 2), U" \t");
                if (!inner.empty()) variants.push_back(std::move(inner));
                break;
            }
        }
    }
    // The count is fixed beforehand so that the loop visits only the variants made above, not the
    // ones it appends.
    const size_t so_far = variants.size();
    for (size_t i = 0; i < so_far; ++i) {
        std::u32string cut = trim_chars(variants[i], U" ,;:", /*left=*/false);
        if (!cut.empty() && std::find(variants.begin(), variants.end(), cut) == variants.end())
            variants.push_back(std::move(cut));
    }
    return variants;
}

// Tries each variant in turn and picks the occurrence that shares the most characters with the
// candidate. c_start and c_end are offsets within the window, as is the result.
std::optional<Span> resolve_fragment(std::u32string_view fragment, std::u32string_view window, size_t c_start,
                                     size_t c_end) {
    const size_t len = c_end - c_start;
    // A cap on how far a correction may grow: a candidate of 20 characters allows 140 (the larger
    // of 50 and 140), one of 100 allows 250. The two rules meet at 80.
    const size_t longest = std::max(static_cast<size_t>(std::floor(2.5 * static_cast<double>(len))), len + 120);
    static constexpr std::u32string_view TRIM = U" \t,.;:«»\"'";
    for (const auto& v : _fragment_variants(fragment)) {
        if (v.size() < 2 || v.size() > longest) continue;
        std::optional<Span> best;
        // Starting at zero with a strict comparison rejects occurrences that only touch the
        // candidate or lie elsewhere; the latter give negative values, hence the signed type. For
        // a candidate at 10 to 20, an occurrence at 0 to 12 scores 2 and one at 15 to 27 scores 5,
        // so the second is taken.
        long best_overlap = 0;
        for (const Span& occ : find_all(window, v)) {
            const long overlap = static_cast<long>(std::min(occ.second, c_end)) -
                                 static_cast<long>(std::max(occ.first, c_start));
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best = occ;
            }
        }
        if (!best) continue;
        const auto at = trim_chars(window.substr(best->first, best->second - best->first), TRIM);
        const auto own = trim_chars(window.substr(c_start, len), TRIM);
        // A difference in edge punctuation or quotes alone is no correction: returning the
        // candidate's own bounds makes the caller approve it unchanged.
        if (at == own) return Span{c_start, c_end};
        return best;
    }
    return std::nullopt;
}

bool _is_protected(const Candidate& c) {
    // High confidence alone is not enough: a candidate from another source at 0.97 is protected
    // only if corroborated.
    return (c.source == "regex" && c.confidence >= PROTECTED_CONFIDENCE) || c.corroborated;
}

JudgeResult judge_entities(std::u32string_view text, std::vector<Candidate> candidates, Asker& asker,
                           int max_candidates, double time_budget, const Progress& progress, const Clock& clock) {
    // The default clock is steady, so changes to the system time cannot stretch or end the budget;
    // only differences between readings are used.
    const Clock now = clock ? clock : [] {
        using namespace std::chrono;
        return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
    };
    const double started = now();
    const Definitions definitions = extract_definitions(text);
    JudgeStats st;

    std::vector<Record> recs;
    recs.reserve(candidates.size());
    for (auto& c : candidates) recs.push_back({std::move(c), false, false});
    const size_t inputs = recs.size();

    std::vector<size_t> order;
    for (size_t i = 0; i < inputs; ++i)
        if (is_judged_type(recs[i].c.type) && !recs[i].c.occurrences.empty()) order.push_back(i);
    // Least certain first, because the limit and the time budget both cut from the end. At equal
    // confidence addresses go first, and the stable sort keeps input order for the rest: org 0.6,
    // address 0.6, person 0.95 are asked as address, org, person.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Candidate &x = recs[a].c, &y = recs[b].c;
        const bool xs = x.confidence >= PROTECTED_CONFIDENCE, ys = y.confidence >= PROTECTED_CONFIDENCE;
        if (xs != ys) return !xs;
        if (x.confidence != y.confidence) return x.confidence < y.confidence;
        const bool xa = x.type == "address", ya = y.type == "address";
        return xa && !ya;
    });
    // A negative maximum counts as zero, which skips every question.
    const size_t limit = static_cast<size_t>(std::max(0, max_candidates));
    if (order.size() > limit) {
        st.skipped = static_cast<int>(order.size() - limit);
        order.resize(limit);
    }
    const int total = static_cast<int>(order.size());

    // One question; a failure is returned as its message.
    auto ask = [&](const Candidate& c, int words, Question& q) -> std::optional<std::string> {
        // Only the first occurrence is shown to the model. q is filled before the call because its
        // window is needed later to place a corrected fragment; an exception from the asker passes
        // on to the try block around the call.
        q = build_question(text, c.type, c.occurrences.front(), words, definitions);
        return asker.ask(SYSTEM_PROMPT, q.question, MAX_ANSWER_TOKENS);
    };
    auto fail = [&](const std::exception& e) { st.error = cut_chars(e.what(), ERROR_TEXT_KEPT); };
    auto report = [&](size_t i) {
        if (progress) progress(static_cast<int>(i + 1), total);
    };

    for (size_t i = 0; i < order.size(); ++i) {
        // Checked only between candidates, so a running question is not interrupted and the pass
        // can overrun the budget. The count adds to those cut by the limit: with 70 candidates, a
        // limit of 60 and a stop at i = 40, skipped is 10 + 20 = 30.
        if (now() - started > time_budget) {
            st.skipped += static_cast<int>(order.size() - i);
            break;
        }
        const size_t idx = order[i];
        // An earlier boundary change may have taken over all its occurrences. Such a record is
        // neither counted nor reported, so progress can jump by more than one.
        if (recs[idx].removed) continue;
        // A copy, because occurrences are erased further down while the old bounds are still being
        // compared.
        const Span span = recs[idx].c.occurrences.front();
        const int words = context_words(recs[idx].c.type);

        Question first;
        Verdict verdict;
        try {
            verdict = parse_answer(ask(recs[idx].c, words, first));
        } catch (const std::exception& e) {
            // Ends the questions but not the call: this candidate and those after it keep their
            // confidence, and the results so far are still returned.
            fail(e);
            st.skipped += static_cast<int>(order.size() - i);
            llm_logger()->warn("Проверка моделью прервана: {}", st.error);
            break;
        }
        // Counts candidates whose first question was answered, not model calls. From here each
        // path adds to exactly one of approved, rejected, changed and unsure, so these four sum to
        // sent.
        st.sent += 1;

        if (verdict.verdict == "no") {
            Question wide;
            Verdict second;
            try {
                // A refusal must be repeated with twice the context, for a person 16 words a side
                // instead of 8, before it can remove anything.
                second = parse_answer(ask(recs[idx].c, words * WIDER_FACTOR, wide));
            } catch (const std::exception& e) {
                fail(e);
                // Unlike a failed first question, this does not end the pass; the refusal is
                // merely left unconfirmed.
                second = {"unsure", std::nullopt};
            }
            verdict = {second.verdict, std::nullopt};  // a boundary counts only from the first answer
            if (verdict.verdict == "no") {
                if (_is_protected(recs[idx].c)) {
                    // Falls through to the unsure branch at the end of the loop, which keeps the
                    // candidate but caps its confidence.
                    verdict.verdict = "unsure";
                } else {
                    recs[idx].removed = true;
                    st.rejected += 1;
                    report(i);
                    continue;
                }
            }
        }

        if (verdict.verdict == "yes") {
            recs[idx].yes = true;
            std::optional<Span> new_span;
            if (verdict.fragment) {
                // Document offsets become window offsets and back: with the window at 100 and the
                // candidate at 120 to 130, cs and ce are 20 and 30, and a fragment found at 15 to
                // 30 stands for 115 to 130.
                const size_t cs = span.first - first.window_start, ce = span.second - first.window_start;
                if (auto r = resolve_fragment(*verdict.fragment, first.window, cs, ce)) {
                    const Span doc{r->first + first.window_start, r->second + first.window_start};
                    if (doc != span) new_span = doc;
                }
            }
            // Also reached when the fragment could not be placed or equals the present bounds. The
            // approval then covers the whole record, including occurrences the model was not
            // shown.
            if (!new_span) {
                Candidate& c = recs[idx].c;
                c.model_checked = true;
                c.confidence = std::max(c.confidence, APPROVED_CONFIDENCE);
                st.approved += 1;
                report(i);
                continue;
            }

            // Occurrences of other live records inside the new bounds are taken over; one that is
            // cut through is a conflict, as is any other occurrence of this candidate in the way.
            bool conflict = false;
            // Only collected during the scan; nothing is erased until the whole scan has passed,
            // so a conflict leaves the other records untouched.
            std::vector<std::pair<size_t, size_t>> taken;  // (record, occurrence index)
            for (size_t r = 0; r < recs.size() && !conflict; ++r) {
                if (r == idx || recs[r].removed) continue;
                const auto& occs = recs[r].c.occurrences;
                for (size_t k = 0; k < occs.size(); ++k) {
                    if (!spans_overlap(occs[k], *new_span)) continue;
                    // For new bounds 100 to 130, an occurrence at 105 to 110 is taken over, while
                    // one at 125 to 140, or one that encloses the bounds, is a conflict.
                    if (occs[k].first >= new_span->first && occs[k].second <= new_span->second) {
                        taken.emplace_back(r, k);
                    } else {
                        conflict = true;
                        break;
                    }
                }
            }
            const auto& own = recs[idx].c.occurrences;
            // Starts at 1 because occurrence 0 is the one being replaced.
            for (size_t k = 1; k < own.size() && !conflict; ++k)
                if (spans_overlap(own[k], *new_span)) conflict = true;

            if (conflict) {
                // The old bounds stay. The yes flag is already set, so even a wide-net candidate
                // remains in the result.
                recs[idx].c.confidence = std::min(recs[idx].c.confidence, PENDING_CAP);
                st.unsure += 1;
                report(i);
                continue;
            }
            // Remove from the back so the indexes stay valid.
            for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
                auto& occs = recs[it->first].c.occurrences;
                occs.erase(occs.begin() + static_cast<long>(it->second));
                // A record that loses only its front occurrence stays live, and a later question
                // about it shows the next one.
                if (occs.empty()) recs[it->first].removed = true;
            }
            // Copied before the first occurrence is erased below, so it inherits the type, source
            // and other fields of the original.
            Record created{recs[idx].c, false, true};
            {
                Candidate& c = recs[idx].c;
                c.occurrences.erase(c.occurrences.begin());
                // Occurrences that keep the old bounds profit from the yes; without any, the new
                // record replaces this one.
                if (!c.occurrences.empty()) {
                    c.model_checked = true;
                    c.confidence = std::max(c.confidence, APPROVED_CONFIDENCE);
                } else {
                    recs[idx].removed = true;
                }
                // Reads the confidence after the possible raise above: a 0.6 candidate with a
                // second occurrence goes to 0.95 and its new record gets 0.85, while one without
                // stays at 0.6.
                created.c.confidence = std::min(c.confidence, PENDING_CAP);
            }
            created.c.text = std::u32string(text.substr(new_span->first, new_span->second - new_span->first));
            created.c.occurrences = {*new_span};
            created.c.bounds_changed = true;
            // The earlier check and corroboration applied to the old bounds, so neither carries
            // over to the new ones.
            created.c.model_checked = false;
            created.c.corroborated = false;
            if (created.c.role == WIDE_NET_ROLE) created.c.role = default_role_of(created.c.type);
            // The question order holds only input indexes, so a created record is not asked about
            // in this pass. The push may move the vector, so no reference into recs may be used
            // across it.
            recs.push_back(std::move(created));
            st.changed += 1;
            report(i);
            continue;
        }

        // Reached by unclear answers, unconfirmed refusals and protected candidates refused twice.
        // A confidence already below the cap is kept.
        recs[idx].c.confidence = std::min(recs[idx].c.confidence, PENDING_CAP);
        st.unsure += 1;
        report(i);
    }

    JudgeResult out;
    // Survivors keep input order, with records created by boundary changes after them. Types that
    // are not judged, and candidates without occurrences, pass through unless they hold the
    // wide-net role.
    for (auto& r : recs) {
        if (r.removed) continue;
        if (r.c.role == WIDE_NET_ROLE) {
            // This also drops wide-net candidates that were never asked about, such as those past
            // the limit or after a failure.
            if (!r.yes) continue;
            r.c.role = default_role_of(r.c.type);
        }
        out.candidates.push_back(std::move(r.c));
    }
    st.seconds = round_tenths(now() - started);
    out.stats = std::move(st);
    return out;
}

}  // namespace nimbrel::judge
