/*
 * Text helpers for UTF-32 strings, with UTF-8 overloads of strip and html_escape that convert,
 * call the UTF-32 version and convert back. Case mapping and letter tests rely on the C library's
 * wide-character functions, so each of them calls ensure_locale first; white space is decided by a
 * fixed list instead. html_unescape finds references with one shared Regex and resolves them
 * through lookup tables built on first use. uuid4_hex stands apart and draws its bytes from
 * OpenSSL.
 */
#include "text/strings.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "text/regex.h"
#include "text/utf.h"

namespace nimbrel {
namespace {
#include "text/html_entities.inc"

// towlower/towupper need a Unicode-aware C locale; set it once.
void ensure_locale() {
    // The setting is process-wide, but limited to LC_CTYPE, so number and date formats are not
    // touched.
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "en_US.UTF-8");
    });
}

}  // namespace

// Independent of the locale. The no-break spaces U+00A0 and U+202F count as white space, while the
// zero-width space U+200B falls just outside the range below.
bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::u32string strip(std::u32string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

// The trimming is done on code points because white space such as U+3000 takes several bytes in
// UTF-8.
std::string strip(std::string_view s) { return u32_to_utf8(strip(utf8_to_u32_lossy(s))); }

std::u32string to_lower(std::u32string_view s) {
    ensure_locale();
    std::u32string out(s);
    for (auto& c : out) {
        // Mapped by hand, so this letter is lowered whatever locale is in force.
        if (c == U'Ё') c = U'ё';
        else c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return out;
}

std::u32string to_upper(std::u32string_view s) {
    ensure_locale();
    std::u32string out(s);
    // Maps one character to one character, so the length stays the same and "ß" cannot become
    // "SS".
    for (auto& c : out) c = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
    return out;
}

bool is_upper_letter(char32_t c) {
    ensure_locale();
    return std::iswupper(static_cast<wint_t>(c));
}
bool is_lower_letter(char32_t c) {
    ensure_locale();
    return std::iswlower(static_cast<wint_t>(c));
}
bool is_letter(char32_t c) {
    ensure_locale();
    return std::iswalpha(static_cast<wint_t>(c));
}

std::vector<std::u32string> split_ws(std::u32string_view s) {
    std::vector<std::u32string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        // Trailing white space leaves i at the end with nothing to take; without this test an
        // empty last piece would be added. " a  b " gives "a" and "b".
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Works on one input character at a time and never looks at its own output, so the '&' of an
// inserted entity is not escaped again. Text that already holds entities does get its '&' escaped.
std::u32string html_escape(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size() + s.size() / 8);
    for (char32_t c : s) {
        switch (c) {
            case U'&': out += U"&amp;"; break;
            case U'<': out += U"&lt;"; break;
            case U'>': out += U"&gt;"; break;
            case U'"': out += U"&quot;"; break;
            case U'\'': out += U"&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string html_escape(std::string_view s) { return u32_to_utf8(html_escape(utf8_to_u32_lossy(s))); }

std::u32string html_unescape(std::u32string_view s) {
    if (s.find(U'&') == std::u32string_view::npos) return std::u32string(s);
    // Built once, under the thread-safe initialisation of local statics, and never deleted, so the
    // tables remain valid during static destruction at exit.
    static const auto* named = [] {
        auto* m = new std::unordered_map<std::u32string, std::u32string>();
        for (const auto& [k, v] : kNamedRefs) m->emplace(std::u32string(k), std::u32string(v));
        return m;
    }();
    static const auto* invalid_refs = [] {
        auto* m = new std::unordered_map<char32_t, char32_t>();
        for (const auto& [k, v] : kInvalidCharrefs) m->emplace(k, v);
        return m;
    }();
    static const auto* invalid_cps = [] {
        auto* m = new std::unordered_set<char32_t>(std::begin(kInvalidCodepoints), std::end(kInvalidCodepoints));
        return m;
    }();
    static const Regex charref(R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))");

    std::u32string out;
    size_t cursor = 0;
    // Text between references is copied unchanged. The cursor moves past the match before it is
    // resolved, so each continue below is complete, and replaced text is not scanned again.
    for (const Match& m : charref.find_all(s)) {
        out.append(s.substr(cursor, m.start() - cursor));
        cursor = m.end();
        const std::u32string ref = m.str(s, 1);
        // Group 1 holds at least one character, and only the numeric alternatives can start with
        // '#'. "&#x;" matches none of them and stays as it is.
        if (ref[0] == U'#') {
            unsigned long long num = 0;
            const bool hex = ref.size() > 1 && (ref[1] == U'x' || ref[1] == U'X');
            bool overflow = false;
            for (size_t i = hex ? 2 : 1; i < ref.size() && ref[i] != U';'; ++i) {
                const char32_t c = ref[i];
                const unsigned d = (c >= U'0' && c <= U'9') ? c - U'0' : (c >= U'a' && c <= U'f') ? c - U'a' + 10 : c - U'A' + 10;
                num = num * (hex ? 16 : 10) + d;
                // The flag stays set once raised, so a very long number that wraps around is still
                // treated as out of range. "#x41;" gives 4 * 16 + 1 = 65, the letter A.
                if (num > 0x10FFFF) overflow = true;
            }
            if (!overflow) {
                // This table comes first because its replacements take precedence over the
                // surrogate and invalid code point rules below.
                const auto it = invalid_refs->find(static_cast<char32_t>(num));
                if (it != invalid_refs->end()) { out.push_back(it->second); continue; }
            }
            if (overflow || (num >= 0xD800 && num <= 0xDFFF)) { out.push_back(U'\uFFFD'); continue; }
            if (invalid_cps->count(static_cast<char32_t>(num))) continue;
            out.push_back(static_cast<char32_t>(num));
            continue;
        }
        const auto it = named->find(ref);
        if (it != named->end()) { out += it->second; continue; }
        // Longest known prefix without its semicolon ("&ampx" is "&x"), as browsers do.
        bool found = false;
        for (size_t len = ref.size() - 1; len > 0; --len) {
            const auto p = named->find(ref.substr(0, len));
            if (p != named->end()) {
                out += p->second;
                out.append(ref.substr(len));
                found = true;
                break;
            }
        }
        if (!found) { out.push_back(U'&'); out += ref; }
    }
    out.append(s.substr(cursor));
    return out;
}

std::string uuid4_hex() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random generator failed");
    // Sets the version and variant bits of a random UUID: the 13th hex digit becomes 4 and the
    // 17th one of 8, 9, a or b. For example 0xFF in b[8] turns into 0xBF. The result has 32 digits
    // and no hyphens.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}

}  // namespace nimbrel
