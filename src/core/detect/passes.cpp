#include "core/detect/passes.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/detect/detectors.h"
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

const Pattern& define_pattern(std::string name, std::string text, unsigned flags) {
    Regex re(text, flags);
    std::optional<Regex> fast;
    if (const auto variant = ascii_digit_variant(text)) fast.emplace(*variant, flags);
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto needs = prefilter_needs(name);
    r.patterns.push_back(Pattern{std::move(name), std::move(text), flags, std::move(re), std::move(fast), std::move(needs)});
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

PassRunner::PassRunner(std::u32string_view document, bool claiming)
    : doc_(document), claiming_(claiming), ascii_digits_(only_ascii_digits(document)) {}

namespace {
std::atomic<bool> prefilter_on{true};
}

void set_prefilter_enabled(bool on) { prefilter_on = on; }

const std::vector<Match>& PassRunner::matches_of(const Pattern* p) {
    if (p != cached_pattern_) {
        cached_pattern_ = p;
        if (!p->needs.empty() && prefilter_on) {
            if (!profile_) profile_.emplace(doc_);
            if (!profile_->may_match(*p)) {
                cached_matches_.clear();
                return cached_matches_;
            }
        }
        const Regex& re = ascii_digits_ && p->ascii_digits ? *p->ascii_digits : p->re;
        cached_matches_ = re.find_all(doc_);
    }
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
