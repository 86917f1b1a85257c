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

const Pattern& define_pattern(std::string name, std::string text, unsigned flags) {
    Regex re(text, flags);
    std::optional<Regex> fast;
    if (const auto variant = ascii_digit_variant(text)) fast.emplace(*variant, flags);
    std::vector<std::u32string> anchor;
    std::shared_ptr<const CharSet> before;
    if (auto spec = anchor_spec(name)) {
        for (const auto& word : spec->words) {
            std::u32string folded;
            for (char32_t c : word) folded.push_back(fold_case(c));
            anchor.push_back(std::move(folded));
        }
        before = std::make_shared<const CharSet>(spec->before);
    }
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto needs = prefilter_needs(name);
    auto lead = flags & Regex::VERBOSE ? std::nullopt : leading_words(text);
    const size_t id = r.patterns.size();
    r.patterns.push_back(Pattern{std::move(name), std::move(text), flags, std::move(re), std::move(fast),
                                 std::move(needs), std::move(lead), std::move(anchor), std::move(before), id});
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
        : covers_(patterns.size()), ends_at_first_(SMALL, 0), pairs_(PAIR_BITS) {
        nodes_.emplace_back();
        std::vector<std::pair<uint64_t, uint32_t>> edges;
        std::vector<std::pair<uint32_t, uint32_t>> ends;  // node, pattern id
        std::unordered_map<uint64_t, uint32_t> built;
        auto add = [&](const std::u32string& word) {
            uint32_t node = 0;
            for (char32_t c : word) {
                auto [it, fresh] = built.try_emplace(key(node, c), static_cast<uint32_t>(nodes_.size()));
                if (fresh) nodes_.emplace_back();
                node = it->second;
            }
            if (word.size() == 1 && word[0] < SMALL) ends_at_first_[word[0]] = 1;
            if (word.size() >= 2) pairs_[pair_bit(word[0], word[1])] = true;
            return node;
        };
        for (const Pattern& p : patterns) {
            if (indexed(p))
                for (const auto& word : *p.lead) nodes_[add(word)].ends.push_back(static_cast<uint32_t>(p.id));
            if (anchored(p))
                for (const auto& word : p.anchor) nodes_[add(word)].anchors.push_back(static_cast<uint32_t>(p.id));
            for (const auto& word : p.needs) {
                std::u32string folded;
                for (char32_t c : word) folded.push_back(fold_case(c));
                nodes_[add(folded)].needs.push_back(static_cast<uint32_t>(p.id));
            }
        }
        size_t size = 64;
        while (size < built.size() * 2) size *= 2;
        table_.assign(size, Slot{EMPTY, 0});
        for (const auto& [k, n] : built) {
            size_t at = slot(k);
            while (table_[at].key != EMPTY) at = (at + 1) & (table_.size() - 1);
            table_[at] = Slot{k, n};
        }
        folds_.resize(SMALL);
        for (char32_t c = 0; c < SMALL; ++c) folds_[c] = fold_case(c);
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
        std::vector<char32_t> folded(text.size());
        for (size_t i = 0; i < text.size(); ++i) folded[i] = text[i] < SMALL ? folds_[text[i]] : fold_case(text[i]);
        for (size_t i = 0; i < folded.size(); ++i) {
            // Most positions are ruled out by their first two characters.
            const char32_t c = folded[i];
            if (c < SMALL && !ends_at_first_[c] &&
                (i + 1 == folded.size() || !pairs_[pair_bit(c, folded[i + 1])]))
                continue;
            uint32_t node = child(0, c);
            for (size_t j = i + 1; node != NONE; ++j) {
                for (uint32_t id : nodes_[node].needs) out.needs_met[id] = 1;
                for (uint32_t id : nodes_[node].anchors) {
                    auto& list = out.anchors_at[id];
                    if (out.anchors_dense[id] || (!list.empty() && list.back() == i)) continue;
                    list.push_back(i);
                    if (list.size() > most) {
                        out.anchors_dense[id] = 1;
                        list = {};
                    }
                }
                for (uint32_t id : nodes_[node].ends) {
                    auto& list = out.at[id];
                    if (out.dense[id] || (!list.empty() && list.back() == i)) continue;
                    list.push_back(i);
                    if (list.size() > most) {
                        out.dense[id] = 1;
                        list = {};
                    }
                }
                if (j >= folded.size()) break;
                node = child(node, folded[j]);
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
    static bool anchored(const Pattern& p) { return !p.anchor.empty() && p.before && !indexed(p); }

private:
    static constexpr uint32_t NONE = UINT32_MAX;
    static constexpr uint64_t EMPTY = UINT64_MAX;
    static constexpr char32_t SMALL = 0x500;  // Latin and Cyrillic: folded by table

    struct Node {
        std::vector<uint32_t> ends;   // pattern ids whose leading word ends here
        std::vector<uint32_t> needs;  // pattern ids whose prefilter word ends here
        std::vector<uint32_t> anchors;  // pattern ids whose anchor word ends here
    };
    struct Slot {
        uint64_t key;
        uint32_t node;
    };

    static constexpr size_t PAIR_BITS = 1 << 16;
    static size_t pair_bit(char32_t a, char32_t b) { return (size_t(a) * 0x9E3779B1u + b) % PAIR_BITS; }

    static uint64_t key(uint32_t node, char32_t c) { return (uint64_t(node) << 21) | c; }
    size_t slot(uint64_t k) const { return size_t((k * 0x9E3779B97F4A7C15ull) >> 40) & (table_.size() - 1); }

    uint32_t child(uint32_t node, char32_t c) const {
        const uint64_t k = key(node, c);
        for (size_t at = slot(k);; at = (at + 1) & (table_.size() - 1)) {
            if (table_[at].key == k) return table_[at].node;
            if (table_[at].key == EMPTY) return NONE;
        }
    }

    size_t covers_;
    std::vector<Node> nodes_;
    std::vector<Slot> table_;  // open addressing: (node, character) -> child
    std::vector<char32_t> folds_;
    std::vector<char> ends_at_first_;  // a one-character word: every occurrence of it is a start
    std::vector<bool> pairs_;          // the first two characters of the longer words (hashed)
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
        if (!LeadIndex::anchored(p)) return nullptr;
        scan_for(p);
        return starts.anchors_dense[p.id] ? nullptr : &starts.anchors_at[p.id];
    }
};

namespace {

// Every position where a match holding an anchor word at one of `hits` can start: the run of
// `before` characters that ends at the word, and the word's own first position. Runs are walked
// once each (a walk stops at the previous hit, whose run it then shares).
std::vector<size_t> starts_before_anchors(std::u32string_view text, const CharSet& before,
                                          const std::vector<size_t>& hits) {
    std::vector<size_t> out;
    size_t done = 0;  // positions below this are listed already
    for (size_t q : hits) {
        if (q > text.size()) break;
        size_t from = q;
        while (from > done && before.contains(text[from - 1])) --from;
        if (from < done) from = done;
        for (size_t i = from; i <= q; ++i) out.push_back(i);
        done = q + 1;
    }
    return out;
}

}  // namespace

SharedDocumentFacts::SharedDocumentFacts(std::u32string_view text) : outer_(t_shared_facts) {
    if (outer_ && outer_->text.data() == text.data() && outer_->text.size() == text.size()) return;
    facts_ = std::make_unique<DocumentFacts>(text);
    t_shared_facts = facts_.get();
}

SharedDocumentFacts::~SharedDocumentFacts() { t_shared_facts = outer_; }

void set_prefilter_enabled(bool on) { prefilter_on = on; }
void set_start_scan_enabled(bool on) { start_scan_on = on; }

PassRunner::PassRunner(std::u32string_view document, bool claiming)
    : doc_(document), checked_(document), claiming_(claiming) {
    const DocumentFacts* shared = t_shared_facts;
    if (shared && shared->text.data() == document.data() && shared->text.size() == document.size()) {
        facts_ = t_shared_facts;
    } else {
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
            if (!hits->empty()) cached_matches_ = re.find_all_at(doc_, starts_before_anchors(doc_, *p->before, *hits));
            return cached_matches_;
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
