#define PCRE2_CODE_UNIT_WIDTH 32
#include "text/regex.h"

#include <algorithm>
#include <mutex>
#include <new>

#include <pcre2.h>
#include <spdlog/spdlog.h>

#include "text/regex_limits.h"
#include "text/utf.h"

namespace nimbrel {
namespace {

// Large enough for any sane pattern over a long document, small enough that a pathological
// backtracking case ends within a fraction of a second and counts as "no match here".
constexpr uint32_t kMatchLimit = 20'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr size_t kJitStackMax = 8u << 20;

struct ThreadMatchState {
    pcre2_match_context* ctx = nullptr;
    // The same limits, plus the offset limit of a search within a window (set per call).
    pcre2_match_context* window_ctx = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    // Reused by every match of this thread (a fresh one per call costs more than a short match).
    pcre2_match_data* md = nullptr;
    uint32_t md_pairs = 0;
    ThreadMatchState() {
        ctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(ctx, kMatchLimit);
        pcre2_set_depth_limit(ctx, kDepthLimit);
        jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
        if (jit_stack) pcre2_jit_stack_assign(ctx, nullptr, jit_stack);
        window_ctx = pcre2_match_context_copy(ctx);
    }
    ~ThreadMatchState() {
        pcre2_match_data_free(md);
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(window_ctx);
        pcre2_match_context_free(ctx);
    }
};

// A limit hit in the match call just made; and whether the caller reports hits itself (a scan
// over many positions reports them once, not one line per position).
thread_local bool t_limit_hit = false;
thread_local bool t_quiet = false;
thread_local size_t t_last_scan_hits = 0;

// Texts marked checked by a CheckedTextScope of this thread, innermost last.
thread_local std::vector<std::u32string_view> t_checked;

bool is_checked(std::u32string_view text) {
    if (text.empty()) return true;
    for (auto it = t_checked.rbegin(); it != t_checked.rend(); ++it)
        if (text.data() >= it->data() && text.data() + text.size() <= it->data() + it->size()) return true;
    return false;
}

ThreadMatchState& thread_state() {
    thread_local ThreadMatchState state;
    return state;
}

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, 256);
    if (n < 0) return "PCRE2 error " + std::to_string(code);
    return u32_to_utf8(std::u32string_view(reinterpret_cast<const char32_t*>(buf), static_cast<size_t>(n)));
}

}  // namespace

// The translated pattern compiled with LF as the only newline; nullptr with err/erroff set when
// it does not compile.
pcre2_code* compile_translated(const std::u32string& translated, uint32_t options, int& err, PCRE2_SIZE& erroff) {
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &err,
                                  &erroff, cctx);
    pcre2_compile_context_free(cctx);
    return c;
}

struct Regex::Code {
    pcre2_code* code = nullptr;
    // Anchored copies of the pattern, compiled on first use. PCRE2's JIT does not take
    // PCRE2_ANCHORED / PCRE2_ENDANCHORED as match options (such calls fall back to the much slower
    // interpreter), so anchoring is compiled in. The copy for tries at chosen positions also drops
    // the start-up optimisations: their search for a character the match needs further on would
    // read ahead from every position.
    pcre2_code* at_positions = nullptr;
    pcre2_code* whole = nullptr;
    // A copy that honours an offset limit: a search that may only start up to a given position.
    pcre2_code* windowed = nullptr;
    std::once_flag at_positions_once, whole_once, windowed_once;
    std::u32string translated;
    uint32_t options = 0;
    ~Code() {
        pcre2_code_free(code);
        pcre2_code_free(at_positions);
        pcre2_code_free(whole);
        pcre2_code_free(windowed);
    }
    pcre2_code* compile_variant(uint32_t extra) const {
        int err = 0;
        PCRE2_SIZE erroff = 0;
        pcre2_code* c = compile_translated(translated, options | extra, err, erroff);
        if (c && pcre2_jit_compile(c, PCRE2_JIT_COMPLETE) != 0) {
            // Without JIT the match-time options serve as well; keep the one compiled code.
            pcre2_code_free(c);
            c = nullptr;
        }
        return c;
    }
    // nullptr: use `code` with the anchoring passed as match options.
    const pcre2_code* positions_code() {
        std::call_once(at_positions_once, [this] { at_positions = compile_variant(PCRE2_NO_START_OPTIMIZE | PCRE2_ANCHORED); });
        return at_positions;
    }
    const pcre2_code* windowed_code() {
        std::call_once(windowed_once, [this] { windowed = compile_variant(PCRE2_USE_OFFSET_LIMIT); });
        return windowed;
    }
    const pcre2_code* whole_code() {
        std::call_once(whole_once, [this] { whole = compile_variant(PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
        return whole;
    }
};

std::u32string translate_python_pattern(std::u32string_view p) {
    std::u32string out;
    out.reserve(p.size() + 8);
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char32_t c = p[i];
        if (c == U'\\' && i + 1 < p.size()) {
            const char32_t n = p[i + 1];
            if (n == U'Z' && !in_class) {
                out += U"\\z";
            } else if (n == U's') {
                // Python's \s also takes the separators U+001C..U+001F (str.isspace); PCRE2's does not.
                out += in_class ? U"\\s\\x{1c}-\\x{1f}" : U"[\\s\\x{1c}-\\x{1f}]";
            } else if (n == U'S' && !in_class) {
                out += U"[^\\s\\x{1c}-\\x{1f}]";
            } else {
                out.push_back(c);
                out.push_back(n);
            }
            ++i;
            continue;
        }
        if (in_class) {
            if (c == U']') in_class = false;
            out.push_back(c);
            continue;
        }
        if (c == U'[') {
            in_class = true;
            out.push_back(c);
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < p.size() && p[i + 1] == U'^') { out.push_back(U'^'); ++i; }
            if (i + 1 < p.size() && p[i + 1] == U']') { out.push_back(U']'); ++i; }
            continue;
        }
        if (c == U'{' && i + 1 < p.size() && p[i + 1] == U',') {
            size_t j = i + 2;
            while (j < p.size() && p[j] >= U'0' && p[j] <= U'9') ++j;
            if (j > i + 2 && j < p.size() && p[j] == U'}') {
                out += U"{0,";
                ++i;  // skip the comma; digits and brace are copied by the loop
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

Regex::Regex(std::string_view utf8_pattern, unsigned flags) : Regex(utf8_to_u32(utf8_pattern), flags) {}

Regex::Regex(std::u32string_view pattern, unsigned flags) : code_(std::make_unique<Code>()) {
    pattern_ = u32_to_utf8(pattern);
    const std::u32string translated = translate_python_pattern(pattern);
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & VERBOSE) options |= PCRE2_EXTENDED;
    int err = 0;
    PCRE2_SIZE erroff = 0;
    code_->code = compile_translated(translated, options, err, erroff);
    if (!code_->code)
        throw RegexError("pattern does not compile at " + std::to_string(erroff) + ": " + error_text(err) + ": " +
                         pattern_);
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
    code_->translated = translated;
    code_->options = options;
    uint32_t captures = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    group_count_ = captures;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::u32string_view text, size_t pos, unsigned options, bool at_position,
                                size_t last_start) const {
    t_limit_hit = false;
    if (pos > text.size()) return std::nullopt;
    ThreadMatchState& st = thread_state();
    const uint32_t pairs = static_cast<uint32_t>(group_count_) + 1;
    if (!st.md || st.md_pairs < pairs) {
        pcre2_match_data_free(st.md);
        st.md_pairs = std::max<uint32_t>(pairs, 16);
        st.md = pcre2_match_data_create(st.md_pairs, nullptr);
        if (!st.md) throw std::bad_alloc();
    }
    pcre2_match_data* md = st.md;
    if (is_checked(text)) options |= PCRE2_NO_UTF_CHECK;
    const pcre2_code* code = code_->code;
    // An anchored call runs on a copy with the anchoring compiled in, so that the JIT code runs.
    const pcre2_code* anchored = nullptr;
    if (at_position)
        anchored = code_->positions_code();
    else if ((options & PCRE2_ENDANCHORED) && (options & PCRE2_ANCHORED))
        anchored = code_->whole_code();
    if (anchored) {
        code = anchored;
        options &= ~(PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    }
    pcre2_match_context* ctx = st.ctx;
    if (last_start != NO_LIMIT) {
        code = code_->windowed_code();  // the caller checked that there is one
        ctx = st.window_ctx;
        pcre2_set_offset_limit(ctx, last_start);
    }
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, options, md, ctx);
    std::optional<Match> result;
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        Match m;
        m.groups.resize(group_count_ + 1, {-1, -1});
        // Pairs from rc on belong to groups that did not take part (the block is shared, so never
        // trust what an earlier match left there).
        for (size_t g = 0; g <= group_count_ && g < static_cast<size_t>(rc); ++g) {
            if (ov[2 * g] == PCRE2_UNSET) continue;
            m.groups[g] = {static_cast<long>(ov[2 * g]), static_cast<long>(ov[2 * g + 1])};
        }
        result = std::move(m);
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        // A limit hit means "no match here": the caller goes on with the rest of the text.
        // A scan over many positions reports its hits once, not one line per position.
        t_limit_hit = true;
        if (!t_quiet) spdlog::warn("regex aborted ({}): {}", error_text(rc), pattern_.substr(0, 80));
    }
    return result;
}

std::optional<Match> Regex::search(std::u32string_view text, size_t pos) const { return run(text, pos, 0); }

std::optional<Match> Regex::match(std::u32string_view text, size_t pos) const {
    return run(text, pos, PCRE2_ANCHORED, true);
}

std::optional<Match> Regex::fullmatch(std::u32string_view text) const {
    return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// For the length of one scan: its match calls leave the reporting of limit hits to it.
struct QuietScope {
    bool was = t_quiet;
    QuietScope() { t_quiet = true; }
    ~QuietScope() { t_quiet = was; }
};

// What PCRE2's own UTF-32 check accepts: no surrogates, nothing above U+10FFFF.
bool valid_utf32(std::u32string_view text) {
    for (char32_t c : text)
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    return true;
}

// PCRE2 re-validates the whole subject on every call, which makes a scan over many positions
// quadratic: a scan checks its subject once (or knows it checked) and its calls skip the check.
unsigned scan_check_option(std::u32string_view text) {
    return is_checked(text) || valid_utf32(text) ? PCRE2_NO_UTF_CHECK : 0;
}

}  // namespace

std::vector<Match> Regex::find_all(std::u32string_view text, size_t pos) const {
    std::vector<Match> out;
    size_t hits = 0;
    const QuietScope quiet;
    const unsigned no_check = scan_check_option(text);
    bool after_empty = false;
    // After a limit hit in a search from pos, the costly start position is somewhere at or after pos:
    // try the positions one at a time (anchored) until that one is found, skip it, then search again.
    // A detector or the markup scan thus loses only the positions that really are pathological.
    bool walking = false;
    while (pos <= text.size()) {
        std::optional<Match> m;
        if (after_empty) {
            // Python 3.7+: no second empty match at the same place; try a non-empty one there first.
            m = run(text, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED | no_check, true);
            if (!m) {
                if (t_limit_hit) ++hits;
                ++pos;
                after_empty = false;
                continue;
            }
        } else if (walking) {
            m = run(text, pos, PCRE2_ANCHORED | no_check, true);
            if (!m) {
                if (t_limit_hit) {
                    ++hits;
                    walking = false;
                }
                ++pos;
                continue;
            }
            walking = false;
        } else {
            m = run(text, pos, no_check);
            if (!m) {
                if (!t_limit_hit) break;
                walking = true;
                continue;
            }
        }
        const size_t s = m->start(), e = m->end();
        out.push_back(std::move(*m));
        after_empty = (s == e);
        pos = e;
    }
    if (hits > 0)
        spdlog::warn("regex hit its match limit at {} position(s), skipped them: {}", hits, pattern_.substr(0, 80));
    t_last_scan_hits = hits;
    return out;
}

std::vector<Match> Regex::find_all_at(std::u32string_view text, const std::vector<size_t>& starts, size_t pos) const {
    std::vector<Match> out;
    size_t hits = 0;
    const QuietScope quiet;
    const unsigned no_check = scan_check_option(text);
    for (size_t s : starts) {
        if (s < pos) continue;
        if (s > text.size()) break;
        auto m = run(text, s, PCRE2_ANCHORED | no_check, true);
        if (!m) {
            if (t_limit_hit) ++hits;
            continue;
        }
        const size_t e = m->end();
        const bool empty = m->start() == e;
        out.push_back(std::move(*m));
        // An empty match here would be followed by a search for a non-empty one at the same place;
        // patterns with such matches have no fixed starting words and never come here.
        pos = empty ? e + 1 : e;
    }
    if (hits > 0)
        spdlog::warn("regex hit its match limit at {} position(s), skipped them: {}", hits, pattern_.substr(0, 80));
    t_last_scan_hits = hits;
    return out;
}

std::vector<Match> Regex::find_all_in(std::u32string_view text, const std::vector<std::pair<size_t, size_t>>& windows) const {
    if (!code_->windowed_code()) {
        std::vector<size_t> starts;
        for (const auto& [first, last] : windows)
            for (size_t i = first; i <= last; ++i) starts.push_back(i);
        return find_all_at(text, starts);
    }
    std::vector<Match> out;
    size_t hits = 0;
    const QuietScope quiet;
    const unsigned no_check = scan_check_option(text);
    size_t pos = 0;
    for (const auto& [first, last] : windows) {
        if (first > text.size()) break;
        const size_t end = std::min(last, text.size());
        for (pos = std::max(pos, first); pos <= end;) {
            auto m = run(text, pos, no_check, false, end);
            if (!m) {
                if (!t_limit_hit) break;
                // The costly start is somewhere in the rest of the window: try each position alone.
                ++hits;
                for (; pos <= end; ++pos) {
                    m = run(text, pos, PCRE2_ANCHORED | no_check, true);
                    if (m) break;
                }
                if (!m) break;
            }
            const size_t e = m->end();
            const bool empty = m->start() == e;
            out.push_back(std::move(*m));
            // As in find_all_at: the patterns searched this way have no empty matches.
            pos = empty ? e + 1 : e;
        }
    }
    if (hits > 0)
        spdlog::warn("regex hit its match limit in {} window(s), tried their positions one by one: {}", hits,
                     pattern_.substr(0, 80));
    t_last_scan_hits = hits;
    return out;
}

CheckedTextScope::CheckedTextScope(std::u32string_view text) {
    if (is_checked(text) || !valid_utf32(text)) return;  // already covered, or left to PCRE2's check
    t_checked.push_back(text);
    marked_ = true;
}

CheckedTextScope::~CheckedTextScope() {
    if (marked_) t_checked.pop_back();
}

std::u32string Regex::replace_all(std::u32string_view text, std::u32string_view replacement) const {
    std::u32string out;
    size_t cursor = 0;
    for (const Match& m : find_all(text)) {
        out.append(text.substr(cursor, m.start() - cursor));
        out.append(replacement);
        cursor = m.end();
    }
    out.append(text.substr(cursor));
    return out;
}

size_t Regex::group_index(std::string_view name) const {
    const std::u32string n = utf8_to_u32(name);
    const int idx = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (idx < 0) throw RegexError("no group named " + std::string(name) + " in " + pattern_);
    return static_cast<size_t>(idx);
}

std::u32string Regex::escape(std::u32string_view literal) {
    static const std::u32string special = U"()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::u32string out;
    for (char32_t c : literal) {
        if (special.find(c) != std::u32string::npos) out.push_back(U'\\');
        out.push_back(c);
    }
    return out;
}

size_t last_find_all_limit_hits() { return t_last_scan_hits; }

}  // namespace nimbrel
