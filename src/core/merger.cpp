/*
 * Merges rule findings and model findings into non-overlapping candidates and numbers them as
 * entities. Findings are filtered for noise and model texts are located in the document; then the
 * spans of all entries compete for the text in a fixed priority order, and an entry that wins no
 * span disappears. Numbering is a separate step that needs only the candidates, so a caller may
 * change the list between the two. Spans are half-open ranges of offsets into the same document
 * text, which must therefore be identical throughout.
 */
#include "core/merger.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/stoplist.h"
#include "text/regex.h"
#include "text/strings.h"

namespace nimbrel {
namespace {

// The capture is lazy and ends at the first closing mark of any listed kind, so the opening and
// closing marks need not be a pair. At least one character must stand between them.
const Regex& org_quote_content_re() {
    static const Regex re(R"([«"„“'](.+?)[»"“”'])");
    return re;
}

struct ModelGroup {
    std::u32string text;
    std::string type;
    std::string role;
    double confidence;
};

// Folds findings with exactly equal text into one group, in order of first appearance. The first
// finding fixes the type, the highest confidence wins, and the first non-empty role is kept. A
// missing confidence counts as 0.7, so a text seen once without a value and once with 0.6 ends at
// 0.7.
std::vector<ModelGroup> group_gigachat(const std::vector<ModelFinding>& findings) {
    std::vector<ModelGroup> groups;
    std::unordered_map<std::u32string, size_t> index;
    for (const auto& f : findings) {
        const double conf = f.confidence.value_or(0.7);
        const auto it = index.find(f.text);
        if (it == index.end()) {
            index.emplace(f.text, groups.size());
            groups.push_back({f.text, f.type, f.role, conf});
            continue;
        }
        ModelGroup& g = groups[it->second];
        g.confidence = std::max(g.confidence, conf);
        if (g.role.empty()) g.role = f.role;
    }
    return groups;
}

// Lower goes first: contacts and ids found by rules claim their text before anything else, even
// against a longer span.
int tier(const Candidate& c) { return c.source == "regex" && (c.type == "contact" || c.type == "id") ? 0 : 1; }

size_t first_start(const Candidate& c) { return c.occurrences.empty() ? 0 : c.occurrences.front().first; }

}  // namespace

// Person, address and org texts are also judged against the document, since a common noun or a
// piece of an abbreviation can look like a name; other types face only the term list.
bool is_noise_candidate(std::u32string_view candidate_text, std::string_view type_key, std::u32string_view document) {
    if (is_non_pii_term(candidate_text, type_key)) return true;
    if (type_key == "person" || type_key == "address" || type_key == "org")
        return is_common_noun_mention(candidate_text, document) || is_abbreviation_fragment(candidate_text, document);
    return false;
}

std::vector<Candidate> build_candidates(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                                        const std::vector<ModelFinding>& gigachat_raw) {
    std::vector<Candidate> entries;
    // Parallel to entries: true when the entry brings its own text, false when the text is to be
    // cut from the document once its spans are settled.
    std::vector<bool> has_text;
    for (const auto& r : regex_raw) {
        if (is_noise_candidate(r.text, r.type, text)) continue;
        Candidate c;
        static_cast<RawFinding&>(c) = r;
        entries.push_back(std::move(c));
        has_text.push_back(true);
    }
    for (const auto& g : group_gigachat(gigachat_raw)) {
        if (is_noise_candidate(g.text, g.type, text)) continue;
        auto occ = find_all(text, g.text);
        // Fuzzy search runs only when the exact text is absent. A model text that neither search
        // can locate is dropped, as it has no span to mark.
        if (occ.empty()) occ = fuzzy_find_all(text, g.text);
        if (occ.empty()) continue;
        std::sort(occ.begin(), occ.end());
        Candidate c;
        c.type = g.type;
        c.role = g.role.empty() ? default_role(g.type) : g.role;
        c.confidence = g.confidence;
        c.occurrences = std::move(occ);
        c.source = "gigachat";
        entries.push_back(std::move(c));
        has_text.push_back(false);
    }

    struct SpanRec {
        size_t start, end, entry;
    };
    std::vector<SpanRec> spans;
    for (size_t i = 0; i < entries.size(); ++i)
        for (const auto& [s, e] : entries[i].occurrences) spans.push_back({s, e, i});
    // The tier compares strings: once per entry, not on every comparison of the sort.
    std::vector<int> tiers(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) tiers[i] = tier(entries[i]);
    // Tier first, then the longer span, then the earlier entry. Rule entries were added first, so
    // they win ties of equal length against model entries.
    std::stable_sort(spans.begin(), spans.end(), [&](const SpanRec& a, const SpanRec& b) {
        const int ta = tiers[a.entry], tb = tiers[b.entry];
        if (ta != tb) return ta < tb;
        const size_t la = a.end - a.start, lb = b.end - b.start;
        if (la != lb) return la > lb;
        return a.entry < b.entry;
    });

    // Claimed spans never overlap, so an ordered map keyed by start finds a conflict in O(log n).
    std::map<size_t, size_t> claimed_by_start;  // start -> end
    std::vector<std::vector<Span>> claimed(entries.size());
    // Two neighbours are enough to check because claimed spans are disjoint. With [5, 10) claimed,
    // [8, 12) is refused since its predecessor ends at 10, past 8, while [10, 12) only touches it
    // and is free.
    auto overlaps_claimed = [&](size_t s, size_t e) {
        auto it = claimed_by_start.lower_bound(s);
        if (it != claimed_by_start.end() && it->first < e) return true;
        if (it != claimed_by_start.begin()) {
            --it;
            if (it->second > s) return true;
        }
        return false;
    };
    for (const auto& sp : spans) {
        // A losing span is dropped whole, never trimmed, but the entry keeps its other spans. If
        // [0, 12) is claimed, an entry with [0, 4) and [30, 34) can still win the second.
        if (overlaps_claimed(sp.start, sp.end)) continue;
        // An empty span blocks nothing, so it stays out of the index.
        if (sp.end > sp.start) claimed_by_start.emplace(sp.start, sp.end);
        claimed[sp.entry].emplace_back(sp.start, sp.end);
    }

    // Corroboration: any span of an entry with another source overlapping a claimed span.
    std::vector<SpanRec> by_start = spans;
    std::sort(by_start.begin(), by_start.end(), [](const SpanRec& a, const SpanRec& b) { return a.start < b.start; });
    // The longest span bounds how far back the scan below must begin. With a maximum of 20 and s =
    // 50, a span starting at 30 ends at 50 at the latest and cannot overlap.
    size_t max_len = 0;
    for (const auto& s : by_start) max_len = std::max(max_len, s.end - s.start);

    std::vector<Candidate> out;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& mine = claimed[i];
        if (mine.empty()) continue;
        // Claims were added in priority order, longer spans first, so document order has to be
        // restored before front() is taken as the first occurrence.
        std::sort(mine.begin(), mine.end());
        Candidate c = std::move(entries[i]);
        if (!has_text[i]) c.text = std::u32string(text.substr(mine.front().first, mine.front().second - mine.front().first));
        c.occurrences = mine;
        bool corroborated = false;
        for (const auto& [s, e] : mine) {
            // Only spans starting in (s - max_len, e) can overlap [s, e).
            const size_t lo = s > max_len ? s - max_len : 0;
            auto it = std::lower_bound(by_start.begin(), by_start.end(), lo,
                                       [](const SpanRec& r, size_t v) { return r.start < v; });
            for (; it != by_start.end() && it->start < e; ++it) {
                if (it->entry == i) continue;
                if (!(it->start < e && s < it->end)) continue;
                const std::string& other_source =
                    it->entry < entries.size() ? entries[it->entry].source : std::string();
                if (other_source != c.source) {
                    corroborated = true;
                    break;
                }
            }
            if (corroborated) break;
        }
        c.corroborated = corroborated;
        out.push_back(std::move(c));
    }
    // Entries stand in source order, rules before model, so they are put into document order here;
    // equal starts keep their relative order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return first_start(a) < first_start(b); });
    return out;
}

// Names that differ only in case or in what surrounds the quotes share a key: LLC «Vector» and
// "VECTOR" both give "vector". Without quotes the whole text is the key, so LLC Vector stays
// separate.
std::u32string canonical_org_key(std::u32string_view text) {
    std::u32string name;
    if (auto m = org_quote_content_re().search(text)) name = m->str(text, 1);
    else name = std::u32string(text);
    return to_lower(strip(name));
}

// Ids count all entities in document order, while seq counts within a type. Organizations with the
// same canonical key share a seq but keep separate ids: A, B, A become e1, e2, e3 with seq 1, 2,
// 1. Sorting pointers leaves the caller's list untouched.
std::vector<Entity> number_entities(const std::vector<Candidate>& entities_data) {
    std::vector<const Candidate*> order;
    order.reserve(entities_data.size());
    for (const auto& c : entities_data) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate* a, const Candidate* b) { return first_start(*a) < first_start(*b); });
    std::map<std::string, int> counters;
    std::map<std::u32string, int> org_numbers;
    std::vector<Entity> out;
    out.reserve(order.size());
    int i = 0;
    for (const Candidate* c : order) {
        ++i;
        int seq;
        if (c->type == "org") {
            const auto key = canonical_org_key(c->text);
            const auto it = org_numbers.find(key);
            if (it != org_numbers.end()) {
                seq = it->second;
            } else {
                // A new map entry starts at zero, so the first number of each type is 1.
                seq = ++counters["org"];
                org_numbers.emplace(key, seq);
            }
        } else {
            seq = ++counters[c->type];
        }
        out.emplace_back("e" + std::to_string(i), type_from_key(c->type), c->text, c->role, c->confidence,
                         c->occurrences, c->source, c->subtype, seq, EntityStatus::PENDING, c->corroborated,
                         c->model_checked, c->bounds_changed);
    }
    return out;
}

std::vector<Entity> merge(std::u32string_view text, const std::vector<RawFinding>& regex_raw,
                          const std::vector<ModelFinding>& gigachat_raw) {
    return number_entities(build_candidates(text, regex_raw, gigachat_raw));
}

}  // namespace nimbrel
