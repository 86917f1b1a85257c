#include "core/markup_scan.h"

#include "text/regex.h"
#include "text/strings.h"

namespace nimbrel {
namespace {

constexpr size_t npos = std::u32string_view::npos;

bool starts_at(std::u32string_view s, size_t pos, std::u32string_view lit) {
    return pos <= s.size() && s.size() - pos >= lit.size() && s.compare(pos, lit.size(), lit) == 0;
}

// \s of the patterns (Unicode white space plus U+001C..U+001F) is exactly is_space.
size_t skip_spaces(std::u32string_view s, size_t pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    return pos;
}

// \w as the regex engine sees it, so \b here agrees with the patterns. Only the one character
// is handed over: the engine checks the whole subject it is given on every call.
bool is_word_at(std::u32string_view s, size_t pos) {
    static const Regex word(R"(\w)");
    return pos < s.size() && word.match(s.substr(pos, 1)).has_value();
}

// name="value" at pos, with the value's range; `nonempty` for [^"]+ rather than [^"]*.
// Each call scans one quote-free stretch that begins right after a quote of a distinct role,
// so the calls of a whole scan touch each character a bounded number of times.
bool attribute(std::u32string_view s, size_t& pos, std::u32string_view name_eq_quote, bool nonempty, Range& value) {
    if (!starts_at(s, pos, name_eq_quote)) return false;
    const size_t v = pos + name_eq_quote.size();
    const size_t q = s.find(U'"', v);
    if (q == npos || (nonempty && q == v)) return false;
    value = {v, q};
    pos = q + 1;
    return true;
}

}  // namespace

std::vector<MarkMatch> scan_finding_marks(std::u32string_view html) {
    std::vector<MarkMatch> out;
    static constexpr std::u32string_view close = U"</mark>";
    // A mark whose inner part starts after the last "</mark>" can never close; knowing where that
    // is keeps every unclosed mark from searching to the end of the text.
    const size_t last_close = html.rfind(close);
    size_t pos = 0;
    while (true) {
        const size_t i = html.find(U"<mark", pos);
        if (i == npos) break;
        pos = i + 1;
        MarkMatch m;
        size_t p = i + 5;
        size_t q = skip_spaces(html, p);
        if (q == p) continue;
        p = q;
        if (!attribute(html, p, U"class=\"", false, m.cls)) continue;
        q = skip_spaces(html, p);
        if (q == p) continue;
        p = q;
        if (!attribute(html, p, U"data-id=\"", true, m.id)) continue;
        q = skip_spaces(html, p);
        if (q == p) continue;
        p = q;
        if (!attribute(html, p, U"data-type=\"", true, m.type)) continue;
        if (p >= html.size() || html[p] != U'>') continue;
        const size_t inner = p + 1;
        if (last_close == npos || last_close < inner) continue;
        const size_t c = html.find(close, inner);  // found: at worst last_close
        m.inner = {inner, c};
        m.whole = {i, c + close.size()};
        out.push_back(m);
        pos = m.whole.end;
    }
    return out;
}

std::vector<Range> scan_paragraphs(std::u32string_view html) {
    std::vector<Range> out;
    size_t pos = 0;
    while (true) {
        const size_t i = html.find(U"<p>", pos);
        if (i == npos) break;
        const size_t c = html.find(U"</p>", i + 3);
        // No closing tag after this opening one: none after any later one either.
        if (c == npos) break;
        out.push_back({i + 3, c});
        pos = c + 4;
    }
    return out;
}

std::u32string strip_tags(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t i = s.find(U'<', pos);
        if (i == npos) break;
        if (i + 1 >= s.size() || s[i + 1] == U'>') {  // "<>" is not a tag
            out.append(s.substr(pos, i + 1 - pos));
            pos = i + 1;
            continue;
        }
        const size_t g = s.find(U'>', i + 1);
        if (g == npos) break;  // no tag can end any more
        out.append(s.substr(pos, i - pos));
        pos = g + 1;
    }
    out.append(s.substr(pos));
    return out;
}

std::vector<Range> scan_mark_ids(std::u32string_view html) {
    std::vector<Range> out;
    static constexpr std::u32string_view attr = U"data-id=\"";
    // Every mark between two '>' shares the same stretch in which [^>]* may run; the id the
    // pattern takes is the rightmost usable data-id in that stretch, found once per stretch.
    size_t stretch_end = npos;   // the '>' (or the text's end) that closes the current stretch
    size_t best = npos;          // rightmost usable data-id start in it, npos when none
    Range best_value{0, 0};
    size_t pos = 0;
    while (true) {
        const size_t i = html.find(U"<mark", pos);
        if (i == npos) break;
        pos = i + 1;
        const size_t after = i + 5;
        if (is_word_at(html, after)) continue;  // \b after "mark"
        // Still inside the current stretch: its end is the first '>' from here too. Looking it
        // up again for every mark would rescan the stretch once per mark.
        size_t gt = stretch_end;
        if (stretch_end == npos || after > stretch_end) {
            gt = html.find(U'>', after);
            if (gt == npos) gt = html.size();
        }
        if (gt != stretch_end) {
            stretch_end = gt;
            best = npos;
            // Search back from the stretch's end to its start (the previous '>'), nearest first.
            const size_t prev_gt = gt == 0 ? npos : html.rfind(U'>', gt - 1);
            const size_t floor = prev_gt == npos ? 0 : prev_gt + 1;
            size_t k = gt;
            while (k > floor) {
                k = html.rfind(attr, k - 1);
                if (k == npos || k < floor) break;
                const bool boundary = k == 0 || !is_word_at(html, k - 1);
                const size_t v = k + attr.size();
                const size_t q = html.find(U'"', v);
                if (boundary && q != npos && q > v) {
                    best = k;
                    best_value = {v, q};
                    break;
                }
                if (k == 0) break;
            }
        }
        // The data-id must begin after "<mark" and its boundary (a word character precedes it
        // when it touches "mark").
        if (best == npos || best < after) continue;
        if (best == after) continue;
        out.push_back(best_value);
        pos = best_value.end + 1;
    }
    return out;
}

}  // namespace nimbrel
