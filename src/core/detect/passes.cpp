#include "core/detect/passes.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <unordered_map>

#include "core/detect/detectors.h"
#include "text/regex_lead.h"
#include "text/strings.h"

namespace nimbrel::detect {
namespace {

struct Registry {
    std::mutex mu;
    std::deque<Pattern> patterns;  // a deque keeps every element's address stable
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::optional<std::string> ascii_digit_variant(std::string_view p) {
    std::string out;
    bool in_class = false, changed = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char n = p[++i];
            if (n == 'd') {
                out += in_class ? "0-9" : "[0-9]";
                changed = true;
            } else if (n == 'D') {
                if (in_class) return std::nullopt;
                out += "[^0-9]";
                changed = true;
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out += c;
            continue;
        }
        out += c;
        if (c == '[') {
            in_class = true;
            // A ']' right after '[' or '[^' is a member, not the end.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
        }
    }
    if (!changed) return std::nullopt;
    return out;
}

bool only_ascii_digits(std::u32string_view text) {
    static const Regex decimal(R"(\d)");
    for (char32_t c : text) {
        if (c < 0x660) continue;  // U+0660 is the first decimal digit outside ASCII

        if (c >= 0x2000 && c <= 0x206F) continue;  // general punctuation: dashes, quotes, spaces
        const char32_t one[1] = {c};
        if (decimal.fullmatch(std::u32string_view(one, 1))) return false;
    }
    return true;
}

CharSet::CharSet(const std::string& char_class) : one_(char_class), small_(SMALL, 0) {
    for (char32_t c = 0; c < SMALL; ++c) small_[c] = slow(c) ? 1 : 0;
}

bool CharSet::slow(char32_t c) const {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    const char32_t one[1] = {c};
    return one_.fullmatch(std::u32string_view(one, 1)).has_value();
}

Anchor::Anchor(const AnchorRule& rule)
    : before(rule.before),
      before_needed(rule.before_needed),
      then_needed(rule.then_needed),
      anywhere(rule.anywhere),
      ascii_digits(rule.ascii_digits) {
    for (const auto& word : rule.words) words.push_back(fold_case(word));
    if (!rule.then.empty()) then.emplace(rule.then);
}

const Pattern& define_pattern(std::string name, std::string text, unsigned flags) {
    Regex re(text, flags);
    std::optional<Regex> fast;
    if (const auto variant = ascii_digit_variant(text)) fast.emplace(*variant, flags);
    std::optional<Anchor> anchor;
    if (const auto rule = anchor_rule(name)) anchor.emplace(*rule);
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto needs = prefilter_needs(name);
    auto lead = flags & Regex::VERBOSE ? std::nullopt : leading_words(text);
    const size_t id = r.patterns.size();
    r.patterns.push_back(Pattern{std::move(name), std::move(text), flags, std::move(re), std::move(fast),
                                 std::move(needs), std::move(lead), std::move(anchor), id});
    return r.patterns.back();
}

std::vector<const Pattern*> detector_patterns() {
    (void)stage_one_regex(U"");
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::vector<const Pattern*> out;
    for (const Pattern& p : r.patterns) out.push_back(&p);
    return out;
}

bool ClaimedSpans::overlaps(Span s) const {
    if (s.first >= s.second || parts_.empty()) return false;
    // The only candidate is the last part starting before s ends.
    auto it = parts_.lower_bound(s.second);
    if (it == parts_.begin()) return false;
    --it;
    return it->second > s.first;
}

void ClaimedSpans::claim(Span s) {
    if (s.first >= s.second) return;
    size_t start = s.first, end = s.second;
    auto it = parts_.upper_bound(start);
    if (it != parts_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = parts_.erase(prev);
        }
    }
    while (it != parts_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = parts_.erase(it);
    }
    parts_.emplace(start, end);
}

namespace {

std::atomic<bool> prefilter_on{true};
std::atomic<bool> start_scan_on{true};

// The leading words and the prefilter's words of all patterns in one trie over case-folded
// characters, so that one pass over a text finds every pattern's possible starts and which
// patterns' words occur at all.
class LeadIndex {
public:
    explicit LeadIndex(const std::deque<Pattern>& patterns)
        : covers_(patterns.size()), anywhere_(patterns.size(), 0), ids_(TABLED, 0) {
        std::vector<std::u32string> words;
        std::vector<std::pair<int, uint32_t>> what;  // per word: list (0 ends, 1 anchors, 2 needs), pattern id
        for (const Pattern& p : patterns) {
            const auto id = static_cast<uint32_t>(p.id);
            if (indexed(p))
                for (const auto& word : *p.lead) words.push_back(word), what.emplace_back(0, id);
            if (anchored(p)) {
                for (const auto& word : p.anchor->words) words.push_back(word), what.emplace_back(1, id);
                anywhere_[id] = p.anchor->anywhere ? 1 : 0;
            }
            for (const auto& word : p.needs) words.push_back(fold_case(word)), what.emplace_back(2, id);
        }
        // Each folded character that occurs in a word gets a small number; every other character is 0.
        std::unordered_map<char32_t, uint16_t> symbol_of;
        for (const auto& word : words)
            for (char32_t c : word) symbol_of.try_emplace(c, static_cast<uint16_t>(symbol_of.size() + 1));
        symbols_ = symbol_of.size() + 1;
        for (char32_t c = 0; c < TABLED; ++c)
            if (auto it = symbol_of.find(fold_case(c)); it != symbol_of.end()) ids_[c] = it->second;
        for (const auto& [c, id] : symbol_of)
            if (c >= TABLED) wide_ids_.emplace(c, id);
        // The trie: the first two levels as tables, deeper ones through a hash of (node, symbol).
        nodes_.emplace_back();
        first_.assign(symbols_, NONE);
        second_.assign(symbols_ * symbols_, NONE);
        std::unordered_map<uint64_t, uint32_t> deeper;
        for (size_t w = 0; w < words.size(); ++w) {
            uint32_t node = 0;
            for (size_t k = 0; k < words[w].size(); ++k) {
                const uint16_t sym = symbol_of.at(words[w][k]);
                uint32_t* slot = nullptr;
                if (k == 0)
                    slot = &first_[sym];
                else if (k == 1)
                    slot = &second_[size_t(symbol_of.at(words[w][0])) * symbols_ + sym];
                if (slot) {
                    if (*slot == NONE) {
                        *slot = static_cast<uint32_t>(nodes_.size());
                        nodes_.emplace_back();
                    }
                    node = *slot;
                    continue;
                }
                auto [it, fresh] = deeper.try_emplace(key(node, sym), static_cast<uint32_t>(nodes_.size()));
                if (fresh) nodes_.emplace_back();
                node = it->second;
            }
            Node& n = nodes_[node];
            const auto [list, id] = what[w];
            (list == 0 ? n.ends : list == 1 ? n.anchors : n.needs).push_back(id);
            n.any = true;
        }
        size_t size = 64;
        while (size < deeper.size() * 2) size *= 2;
        table_.assign(size, Slot{EMPTY, 0});
        for (const auto& [k, n] : deeper) {
            size_t at = slot(k);
            while (table_[at].key != EMPTY) at = (at + 1) & (table_.size() - 1);
            table_[at] = Slot{k, n};
        }
    }

    size_t covers() const { return covers_; }

    // Per pattern id, the ascending positions where one of its words occurs; a pattern whose words
    // occur more often than one character in DENSE gets no list (`dense`): one search costs less.
    struct Starts {
        std::vector<std::vector<size_t>> at;
        std::vector<char> dense;
        std::vector<char> needs_met;  // one of the prefilter's words occurs
        // Per pattern id, where its anchor words begin (ascending), unless they are everywhere.
        std::vector<std::vector<size_t>> anchors_at;
        std::vector<char> anchors_dense;
    };
    static constexpr size_t DENSE = 32;

    Starts scan(std::u32string_view text) const {
        Starts out;
        out.at.resize(covers_);
        out.dense.assign(covers_, 0);
        out.needs_met.assign(covers_, 0);
        out.anchors_at.resize(covers_);
        out.anchors_dense.assign(covers_, 0);
        const size_t most = text.size() / DENSE;
        std::vector<uint16_t> sym(text.size() + 1, 0);  // a 0 after the end stops every walk
        for (size_t i = 0; i < text.size(); ++i) sym[i] = symbol(text[i]);
        const auto note = [&](uint32_t node, size_t i) {
            const Node& n = nodes_[node];
            for (uint32_t id : n.needs) out.needs_met[id] = 1;
            for (uint32_t id : n.anchors)
                add_start(out.anchors_at[id], out.anchors_dense[id], i, anywhere_[id] ? SIZE_MAX : most);
            for (uint32_t id : n.ends) add_start(out.at[id], out.dense[id], i, most);
        };
        for (size_t i = 0; i < text.size(); ++i) {
            const uint16_t a = sym[i];
            if (a == 0) continue;
            const uint32_t one = first_[a];
            if (one == NONE) continue;
            if (nodes_[one].any) note(one, i);
            const uint16_t b = sym[i + 1];
            if (b == 0) continue;
            uint32_t node = second_[size_t(a) * symbols_ + b];
            for (size_t j = i + 2; node != NONE; ++j) {
                if (nodes_[node].any) note(node, i);
                if (sym[j] == 0) break;
                node = child(node, sym[j]);
            }
        }
        return out;
    }

    // Helpers ("_" names) match short strings inside filters, never a whole text; a word of one
    // letter or digit occurs nearly everywhere.
    static bool indexed(const Pattern& p) {
        if (!p.lead || p.name.starts_with("_")) return false;
        return std::none_of(p.lead->begin(), p.lead->end(), [](const std::u32string& w) {
            return w.size() == 1 && (is_letter(w[0]) || (w[0] >= U'0' && w[0] <= U'9'));
        });
    }
    // Patterns narrowed by their anchor words (leading words, where known, narrow better).
    static bool anchored(const Pattern& p) { return p.anchor && !indexed(p); }

private:
    static constexpr uint32_t NONE = UINT32_MAX;
    static constexpr uint64_t EMPTY = UINT64_MAX;
    static constexpr char32_t TABLED = 0x2200;  // Latin, Cyrillic, punctuation, "№": by table

    struct Node {
        std::vector<uint32_t> ends;   // pattern ids whose leading word ends here
        std::vector<uint32_t> needs;  // pattern ids whose prefilter word ends here
        std::vector<uint32_t> anchors;  // pattern ids whose anchor word ends here
        bool any = false;
    };
    struct Slot {
        uint64_t key;
        uint32_t node;
    };

    static void add_start(std::vector<size_t>& list, char& dense, size_t i, size_t most) {
        if (dense || (!list.empty() && list.back() == i)) return;
        list.push_back(i);
        if (list.size() > most) {
            dense = 1;
            list = {};
        }
    }

    uint16_t symbol(char32_t c) const {
        if (c < TABLED) return ids_[c];
        const char32_t f = fold_case(c);
        if (f < TABLED) return ids_[f];
        const auto it = wide_ids_.find(f);
        return it == wide_ids_.end() ? 0 : it->second;
    }

    static uint64_t key(uint32_t node, uint16_t sym) { return (uint64_t(node) << 16) | sym; }
    size_t slot(uint64_t k) const { return size_t((k * 0x9E3779B97F4A7C15ull) >> 40) & (table_.size() - 1); }

    uint32_t child(uint32_t node, uint16_t sym) const {
        const uint64_t k = key(node, sym);
        for (size_t at = slot(k);; at = (at + 1) & (table_.size() - 1)) {
            if (table_[at].key == k) return table_[at].node;
            if (table_[at].key == EMPTY) return NONE;
        }
    }

    size_t covers_;
    std::vector<char> anywhere_;  // per pattern id: its anchor words have no density limit
    std::vector<uint16_t> ids_;                      // character -> symbol, below TABLED
    std::unordered_map<char32_t, uint16_t> wide_ids_;  // folded character -> symbol, from TABLED on
    size_t symbols_ = 1;
    std::vector<Node> nodes_;
    std::vector<uint32_t> first_;         // symbol -> first-level node
    std::vector<uint32_t> second_;        // (first symbol, second symbol) -> second-level node
    std::vector<Slot> table_;             // open addressing: (node, symbol) -> child, deeper levels
};

// The index over every pattern defined so far (rebuilt when a pattern was defined after it).
std::shared_ptr<const LeadIndex> lead_index(size_t pattern_id) {
    static std::mutex mu;
    static std::shared_ptr<const LeadIndex> index;
    Registry& r = registry();
    std::scoped_lock lock(mu, r.mu);
    if (!index || index->covers() <= pattern_id) index = std::make_shared<const LeadIndex>(r.patterns);
    return index;
}

thread_local DocumentFacts* t_shared_facts = nullptr;

}  // namespace

struct DocumentFacts {
    explicit DocumentFacts(std::u32string_view t) : text(t) {}
    std::u32string_view text;
    std::optional<bool> ascii_digits;
    std::shared_ptr<const LeadIndex> index;
    LeadIndex::Starts starts;

    void scan_for(const Pattern& p) {
        if (index && index->covers() > p.id) return;
        index = lead_index(p.id);
        starts = index->scan(text);
    }
    // false: none of the pattern's prefilter words occurs, so it finds nothing
    bool may_match(const Pattern& p) {
        if (p.needs.empty()) return true;
        scan_for(p);
        return starts.needs_met[p.id];
    }
    bool only_ascii() {
        if (!ascii_digits) ascii_digits = only_ascii_digits(text);
        return *ascii_digits;
    }
    // Where a match of `p` can start; nullptr when the pattern is not in the scan or its words
    // are everywhere.
    const std::vector<size_t>* starts_of(const Pattern& p) {
        if (!LeadIndex::indexed(p)) return nullptr;
        scan_for(p);
        return starts.dense[p.id] ? nullptr : &starts.at[p.id];
    }
    // Where the pattern's anchor words begin; nullptr when it has none or they are everywhere.
    const std::vector<size_t>* anchors_of(const Pattern& p) {
        if (!LeadIndex::anchored(p) || (p.anchor->ascii_digits && !only_ascii())) return nullptr;
        scan_for(p);
        return starts.anchors_dense[p.id] ? nullptr : &starts.anchors_at[p.id];
    }
};

namespace {

// This thread's shared facts when they are about exactly `text` (the same characters in memory).
DocumentFacts* shared_facts_of(std::u32string_view text) {
    DocumentFacts* f = t_shared_facts;
    return f && f->text.data() == text.data() && f->text.size() == text.size() ? f : nullptr;
}

// Where a match holding an anchor word at one of `hits` can start: the run of `before`
// characters that ends at the word (and the run of `then` characters before that, when the pattern
// has one), and the word's own first position (inclusive ranges, ascending, disjoint). With one run,
// a walk stops at the previous hit, whose run it then shares; with two, walks may cross, so they go
// on, and a text that would make them too long gets nullopt (search it whole).
std::optional<std::vector<std::pair<size_t, size_t>>> runs_before_anchors(std::u32string_view text,
                                                                          const Anchor& a,
                                                                          const std::vector<size_t>& hits) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t done = 0;  // one run: positions below this are covered already
    size_t budget = 4 * text.size() + 64;
    for (size_t q : hits) {
        if (q >= text.size()) break;
        size_t from = q;
        if (a.before_needed && (q == 0 || !a.before.contains(text[q - 1]))) continue;
        if (!a.then) {
            while (from > done && a.before.contains(text[from - 1])) --from;
            done = q + 1;
        } else {
            const size_t start = from;
            while (from > 0 && a.before.contains(text[from - 1])) --from;
            if (a.then_needed && (from == 0 || !a.then->contains(text[from - 1]))) continue;
            while (from > 0 && a.then->contains(text[from - 1])) --from;
            if (start - from > budget) return std::nullopt;
            budget -= start - from;
        }
        while (!out.empty() && from <= out.back().second + 1) {
            from = std::min(from, out.back().first);
            out.pop_back();
        }
        out.emplace_back(from, q);
    }
    return out;
}

}  // namespace

SharedDocumentFacts::SharedDocumentFacts(std::u32string_view text) : checked_(text), outer_(t_shared_facts) {
    if (shared_facts_of(text)) return;
    facts_ = std::make_unique<DocumentFacts>(text);
    t_shared_facts = facts_.get();
}

SharedDocumentFacts::~SharedDocumentFacts() { t_shared_facts = outer_; }

void set_prefilter_enabled(bool on) { prefilter_on = on; }
void set_start_scan_enabled(bool on) { start_scan_on = on; }

PassRunner::PassRunner(std::u32string_view document, bool claiming)
    : doc_(document), checked_(document), claiming_(claiming), facts_(shared_facts_of(document)) {
    if (!facts_) {
        own_facts_ = std::make_unique<DocumentFacts>(document);
        facts_ = own_facts_.get();
    }
}

PassRunner::~PassRunner() = default;

bool PassRunner::may_match(const Pattern& p) { return facts_->may_match(p); }

const std::vector<Match>& PassRunner::matches_of(const Pattern* p) {
    if (p == cached_pattern_) return cached_matches_;
    cached_pattern_ = p;
    cached_matches_.clear();
    if (!p->needs.empty() && prefilter_on && !facts_->may_match(*p)) return cached_matches_;
    const Regex& re = p->ascii_digits && facts_->only_ascii() ? *p->ascii_digits : p->re;
    if (start_scan_on) {
        // Every match starts with one of the pattern's words: try only where they occur.
        if (const std::vector<size_t>* starts = facts_->starts_of(*p)) {
            if (!starts->empty()) cached_matches_ = re.find_all_at(doc_, *starts);
            return cached_matches_;
        }
        if (const std::vector<size_t>* hits = facts_->anchors_of(*p)) {
            if (hits->empty()) return cached_matches_;
            if (const auto runs = runs_before_anchors(doc_, *p->anchor, *hits)) {
                cached_matches_ = re.find_all_in(doc_, *runs);
                return cached_matches_;
            }
        }
    }
    cached_matches_ = re.find_all(doc_);
    return cached_matches_;
}

void PassRunner::add(const Pass& pass, std::vector<RawFinding>& out) {
    // Value text -> its spans in match order; groups kept in order of first appearance.
    std::vector<std::pair<std::u32string, std::vector<Span>>> groups;
    std::unordered_map<std::u32string, size_t> index;
    for (const Source& src : pass.sources) {
        for (const Match& m : matches_of(src.pattern)) {
            if (!m.matched(src.group)) continue;
            if (src.filter && !src.filter(doc_, m)) continue;
            Span span{m.start(src.group), m.end(src.group)};
            if (src.reshape) span = src.reshape(doc_, span);
            if (span.first >= span.second || span.second > doc_.size()) continue;
            std::u32string value(doc_.substr(span.first, span.second - span.first));
            auto [it, fresh] = index.try_emplace(value, groups.size());
            if (fresh) groups.emplace_back(std::move(value), std::vector<Span>{});
            groups[it->second].second.push_back(span);
        }
    }
    for (auto& [value, spans] : groups) {
        std::vector<Span> free;
        for (const Span& s : spans)
            if (!claiming_ || !claimed_.overlaps(s)) free.push_back(s);
        if (free.empty()) continue;
        std::sort(free.begin(), free.end());
        Verdict v = pass.rule ? pass.rule(doc_, value, free.front()) : Verdict{pass.role, pass.confidence};
        if (claiming_)
            for (const Span& s : free) claimed_.claim(s);
        RawFinding f;
        f.type = pass.type;
        f.subtype = pass.subtype;
        f.text = value;
        f.role = std::move(v.role);
        f.confidence = v.confidence;
        f.occurrences = std::move(free);
        f.source = "regex";
        out.push_back(std::move(f));
    }
}

Span strip_span(std::u32string_view document, Span s) {
    while (s.first < s.second && is_space(document[s.first])) ++s.first;
    while (s.second > s.first && is_space(document[s.second - 1])) --s.second;
    return s;
}

}  // namespace nimbrel::detect
