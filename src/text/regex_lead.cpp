/*
 * Reads the text of a regular expression and works out a list of case-folded words such that every
 * match starts with one of them. Reader walks the pattern once, left to right: alternation calls
 * sequence, sequence calls atom, and a group atom calls alternation again. Each step returns
 * candidate words flagged closed or open, which concat and repeated join. The list may be looser
 * than the pattern but must not miss a possible beginning. leading_words therefore returns nullopt
 * when an empty word is left at the end, or when Unreadable is thrown anywhere in the pattern.
 */
#include "text/regex_lead.h"

#include <algorithm>
#include <cstdint>

#include "text/utf.h"

namespace nimbrel {

// One character folds to exactly one character, so the result is as long as the input and a
// position in folded text is the same position in the source.
std::u32string fold_case(std::u32string_view word) {
    std::u32string out;
    out.reserve(word.size());
    for (char32_t c : word) out.push_back(fold_case(c));
    return out;
}

char32_t fold_case(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
    // U+00D7 is the multiplication sign, which sits among the capitals but has no case; adding 32
    // would merge it with the division sign U+00F7.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1 capitals
    if (c >= 0x410 && c <= 0x42F) return c + 32;             // А..Я
    // This block lies 0x50 below its small letters, not 0x20 like the one above: U+0401 becomes
    // U+0451.
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;           // Ѐ..Џ
    switch (c) {
        case 0x178: return 0xFF;     // Ÿ
        case 0x17F: return U's';     // long s
        case 0x212A: return U'k';    // Kelvin sign
        case 0x212B: return 0xE5;    // Angstrom sign
        case 0x1E9E: return 0xDF;    // capital sharp s
        case 0xB5: return 0x3BC;     // micro sign and mu
        case 0x39C: return 0x3BC;
        case 0x462: return 0x463;    // yat
        case 0xA64A: return 0xA64B;  // monograph uk
        // old Cyrillic letter shapes that case-match the plain letters
        case 0x1C80: return U'в';
        case 0x1C81: return U'д';
        case 0x1C82: return U'о';
        case 0x1C83: return U'с';
        case 0x1C84: return U'т';
        case 0x1C85: return U'т';
        case 0x1C86: return U'ъ';
        case 0x1C87: return 0x463;
        case 0x1C88: return 0xA64B;
        default: return c;
    }
}

namespace {

// A word that long is specific enough; it is not grown further.
constexpr size_t ENOUGH = 6;
// More alternatives than this and the reader gives up growing the words it has.
constexpr size_t MAX_WORDS = 48;
constexpr size_t UNBOUNDED = SIZE_MAX;

// What a piece of the pattern can match begins with one of these. `closed`: the piece's match is
// exactly the word (what follows in the pattern continues it); open: the match goes on unknown.
struct Word {
    std::u32string text;
    bool closed;
    // The flag takes part in the comparison, so dedupe keeps a closed and an open word with the
    // same text side by side; they continue differently in concat.
    bool operator==(const Word&) const = default;
};
using Words = std::vector<Word>;

struct Unreadable {};  // a construct the reader does not know; the pattern gets no words

// The neutral element of concat: joined with any list it leaves that list's words as they are. It
// stands for pieces that take no characters.
Words closed_empty() { return {{U"", true}}; }
// An open empty word cannot be extended. At the start of a pattern it survives to the end and
// makes leading_words give up; after a literal it only stops the growth, so "a." still yields "a".
Words unknown() { return {{U"", false}}; }

// Opening a word is allowed at any time: its text stays a true beginning of the match, and only
// the chance to grow it is lost.
Words opened(Words w) {
    for (auto& x : w) x.closed = false;
    return w;
}

void dedupe(Words& w) {
    Words out;
    for (auto& x : w)
        if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(std::move(x));
    w = std::move(out);
}

// Words for left followed by right. Closed words are extended by each word of right and take over
// its flag; open ones, and those with ENOUGH characters, pass through as open. For "colou?r" the
// closed words "colo" and "colou" are joined with "r" to give "color" and "colour".
Words concat(const Words& left, const Words& right) {
    Words out;
    for (const Word& x : left) {
        if (!x.closed || x.text.size() >= ENOUGH) {
            out.push_back({x.text, false});
            continue;
        }
        for (const Word& y : right) out.push_back({x.text + y.text, y.closed});
    }
    dedupe(out);
    // Too many combinations: right is dropped and the words of left stay as shorter but still
    // correct beginnings. "[a-h][a-h]" would give 64 words, so the eight single letters are kept,
    // opened.
    if (out.size() > MAX_WORDS) {
        Words kept = opened(left);
        dedupe(kept);
        return kept;
    }
    return out;
}

// With min 0 the closed empty word stands for no copy at all, which lets the next piece begin
// there too. In "ab*c", b* gives closed "" and open "b", so the whole pattern yields "ac" and
// "ab".
Words repeated(const Words& atom, size_t min, size_t max) {
    if (max == 0) return closed_empty();
    if (min == 0) {
        Words out = closed_empty();
        const Words once = max == 1 ? atom : opened(atom);
        out.insert(out.end(), once.begin(), once.end());
        dedupe(out);
        return out;
    }
    Words out = atom;
    for (size_t k = 1; k < min; ++k) {
        // Once no word is closed, further copies change nothing. This also bounds large counts:
        // a{1000000} stops soon after "aaaaaa", because concat opens words that have reached
        // ENOUGH.
        if (std::none_of(out.begin(), out.end(), [](const Word& w) { return w.closed; })) break;
        out = concat(out, atom);
    }
    // When max is above min, another copy may or may not follow, so the next piece of the pattern
    // must not be glued on: a{2} gives closed "aa", a{2,} gives open "aa".
    return max > min ? opened(std::move(out)) : out;
}

bool is_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

class Reader {
public:
    explicit Reader(std::u32string_view p) : p_(p) {}

    Words pattern() {
        Words w = alternation();
        // sequence and alternation stop at a ')' without taking it; only group() consumes one. At
        // the top level a leftover ')' therefore shows up as unread input.
        if (i_ != p_.size()) throw Unreadable{};  // an unbalanced ')'
        return w;
    }

private:
    bool at_end() const { return i_ >= p_.size(); }
    // Gives 0 past the end, so looking ahead needs no bounds check. A 0 can also be a real
    // character, which is why loops test at_end() as well.
    char32_t peek(size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : 0; }
    bool starts(std::u32string_view s) const { return p_.substr(i_, s.size()) == s; }

    Words alternation() {
        Words out = sequence();
        while (!at_end() && peek() == U'|') {
            ++i_;
            Words more = sequence();
            out.insert(out.end(), more.begin(), more.end());
        }
        dedupe(out);
        return out;
    }

    Words sequence() {
        Words out = closed_empty();
        while (!at_end() && peek() != U'|' && peek() != U')') {
            // atom() has to consume at least one character or throw, otherwise this loop would not
            // advance.
            Words item = atom();
            size_t min = 1, max = 1;
            if (quantifier(min, max)) item = repeated(item, min, max);
            out = concat(out, item);
        }
        return out;
    }

    // Reads a quantifier after an atom; false (nothing read) when there is none.
    bool quantifier(size_t& min, size_t& max) {
        if (at_end()) return false;
        const char32_t c = peek();
        if (c == U'*') {
            min = 0, max = UNBOUNDED;
            ++i_;
        } else if (c == U'+') {
            min = 1, max = UNBOUNDED;
            ++i_;
        } else if (c == U'?') {
            min = 0, max = 1;
            ++i_;
        } else if (c == U'{') {
            size_t j = i_ + 1;
            auto number = [&](size_t& value) {
                const size_t from = j;
                value = 0;
                while (j < p_.size() && p_[j] >= U'0' && p_[j] <= U'9') {
                    // The cap keeps a long run of digits from overflowing; the digits are still
                    // all consumed.
                    value = std::min<size_t>(value * 10 + (p_[j] - U'0'), 1'000'000);
                    ++j;
                }
                return j > from;
            };
            size_t lo = 0, hi = 0;
            const bool has_lo = number(lo);
            if (j < p_.size() && p_[j] == U'}') {
                if (!has_lo) return false;  // "{}" is a literal brace
                min = max = lo;
            } else if (j < p_.size() && p_[j] == U',') {
                ++j;
                const bool has_hi = number(hi);
                if (j >= p_.size() || p_[j] != U'}') return false;  // a literal brace
                if (!has_lo && !has_hi) throw Unreadable{};       // "{,}": the two engines differ
                min = has_lo ? lo : 0;
                max = has_hi ? hi : UNBOUNDED;
            } else {
                return false;
            }
            // i_ moves only after the whole brace form has been recognised. On the earlier false
            // returns it still points at '{', which the next atom() then reads as a literal.
            i_ = j + 1;
        } else {
            return false;
        }
        if (!at_end() && (peek() == U'?' || peek() == U'+')) ++i_;  // lazy or possessive: same words
        return true;
    }

    Words atom() {
        const char32_t c = peek();
        if (c == U'(') return group();
        if (c == U'[') return char_class();
        if (c == U'\\') return escape();
        ++i_;
        if (c == U'.') return unknown();
        // Anchors take no characters, so the word continues across them: "^ab" gives "ab".
        if (c == U'^' || c == U'$') return closed_empty();
        if (c == U'*' || c == U'+' || c == U'?') throw Unreadable{};  // a quantifier with nothing before it
        return {{std::u32string(1, fold_case(c)), true}};
    }

    Words group() {
        ++i_;  // '('
        bool zero_width = false;
        if (peek() == U'?') {
            ++i_;
            const char32_t k = peek();
            if (k == U':' || k == U'>') {
                ++i_;
            } else if (k == U'=' || k == U'!') {
                ++i_;
                zero_width = true;
            } else if (k == U'<' && (peek(1) == U'=' || peek(1) == U'!')) {
                i_ += 2;
                zero_width = true;
            } else if (k == U'P' && peek(1) == U'<') {
                skip_name(U'>');
            } else if (k == U'<') {
                skip_name(U'>');
            } else if (k == U'P' && peek(1) == U'=') {
                while (!at_end() && peek() != U')') ++i_;
                close();
                return unknown();  // a back reference
            } else if (k == U'#') {
                while (!at_end() && peek() != U')') ++i_;
                close();
                return closed_empty();
            } else {
                // flags: "(?i)" for the rest, "(?i:...)" / "(?-i:...)" for a group
                while (!at_end() && (is_ascii_letter(peek()) || peek() == U'-')) {
                    if (peek() == U'x') throw Unreadable{};  // verbose: white space means nothing
                    // The accepted flags cannot make the list miss a match: i is already covered
                    // by folding, while m and s change only anchors and the dot, which are read
                    // the same either way.
                    if (std::u32string_view(U"aiLmsu-").find(peek()) == std::u32string_view::npos) throw Unreadable{};
                    ++i_;
                }
                if (peek() == U')') {
                    ++i_;
                    return closed_empty();
                }
                if (peek() != U':') throw Unreadable{};
                ++i_;
            }
        }
        // The body of a lookaround is read too, since that is how its closing parenthesis is
        // found, but its words are thrown away. An unreadable construct inside it still rejects
        // the whole pattern.
        Words inner = alternation();
        close();
        return zero_width ? closed_empty() : inner;
    }

    void skip_name(char32_t end) {
        while (!at_end() && peek() != end) ++i_;
        if (at_end()) throw Unreadable{};
        ++i_;
    }

    void close() {
        if (at_end() || peek() != U')') throw Unreadable{};
        ++i_;
    }

    // One character of a class or an escape that stands for one character; nullopt for a class
    // escape (\d, \w …) or one the reader does not spell out.
    std::optional<char32_t> escaped_char(bool in_class) {
        ++i_;  // '\\'
        if (at_end()) throw Unreadable{};
        const char32_t e = p_[i_++];
        switch (e) {
            case U'n': return U'\n';
            case U't': return U'\t';
            case U'r': return U'\r';
            case U'f': return U'\f';
            case U'v': return U'\v';
            case U'a': return U'\a';
            case U'd': case U'D': case U'w': case U'W': case U's': case U'S': return std::nullopt;
            case U'x':
                if (peek() == U'{') {
                    skip_name(U'}');
                } else {
                    // The digits must be consumed although their value is not used; left in place,
                    // they would be read as literals and form false words.
                    for (int k = 0; k < 2 && is_hex(peek()); ++k) ++i_;
                }
                return std::nullopt;
            case U'u':
                for (int k = 0; k < 4 && is_hex(peek()); ++k) ++i_;
                return std::nullopt;
            case U'U':
                for (int k = 0; k < 8 && is_hex(peek()); ++k) ++i_;
                return std::nullopt;
            default: break;
        }
        if (e >= U'0' && e <= U'9') {
            while (peek() >= U'0' && peek() <= U'9') ++i_;  // octal or a back reference
            return std::nullopt;
        }
        if (!in_class && (e == U'b' || e == U'B' || e == U'A' || e == U'Z' || e == U'z' || e == U'G'))
            throw Unreadable{};  // the caller handles these before
        // Inside a class \b also ends up here, since the test above applies only outside one. Any
        // other escaped character, such as \. or \], stands for itself.
        if (is_ascii_letter(e)) throw Unreadable{};  // \p, \N, \k … are not read here
        return e;
    }

    Words escape() {
        const char32_t e = peek(1);
        if (e == U'b' || e == U'B' || e == U'A' || e == U'Z' || e == U'z' || e == U'G') {
            i_ += 2;
            return closed_empty();
        }
        const auto c = escaped_char(false);
        if (!c) return unknown();
        return {{std::u32string(1, fold_case(*c)), true}};
    }

    Words char_class() {
        ++i_;  // '['
        bool negated = false, broad = false;
        if (peek() == U'^') {
            negated = true;
            ++i_;
        }
        std::u32string members;
        bool first = true;
        for (;;) {
            if (at_end()) throw Unreadable{};
            // A ']' directly after "[" or "[^" is a member, not the end: "[]a]" holds ']' and 'a'.
            if (peek() == U']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (peek() == U'[' && peek(1) == U':') throw Unreadable{};  // POSIX class: the engines differ
            std::optional<char32_t> lo;
            if (peek() == U'\\') {
                lo = escaped_char(true);
                if (!lo) {
                    broad = true;
                    continue;
                }
            } else {
                lo = p_[i_++];
            }
            // A '-' just before the closing bracket is a plain member, so "[a-]" holds 'a' and
            // '-'.
            if (peek() == U'-' && peek(1) != U']' && i_ + 1 < p_.size()) {
                ++i_;
                std::optional<char32_t> hi;
                if (peek() == U'\\') {
                    hi = escaped_char(true);
                } else {
                    hi = p_[i_++];
                }
                // The order of the tests matters: hi must exist before it is read, and hi below lo
                // would wrap in the unsigned subtraction. Even a broad class is read on to its ']'
                // so that the position stays right.
                if (!hi || *hi < *lo || *hi - *lo > 8) {
                    broad = true;
                    continue;
                }
                for (char32_t c = *lo; c <= *hi; ++c) members.push_back(fold_case(c));
                continue;
            }
            members.push_back(fold_case(*lo));
        }
        if (negated || broad) return unknown();
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        // Counted after folding and removing duplicates, so "[Aa]" is one member.
        if (members.size() > 8) return unknown();
        Words out;
        for (char32_t c : members) out.push_back({std::u32string(1, c), true});
        return out;
    }

    // A view only: the string given to the constructor must outlive the reader.
    std::u32string_view p_;
    size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::u32string>> leading_words(std::string_view utf8_pattern) {
    const std::u32string p = utf8_to_u32(utf8_pattern);
    Words words;
    try {
        words = Reader(p).pattern();
    } catch (const Unreadable&) {
        return std::nullopt;
    }
    std::vector<std::u32string> out;
    for (Word& w : words) {
        // An open empty word means an unknown beginning, a closed one that the pattern can match
        // without taking a character. Either way no word list can cover all matches.
        if (w.text.empty()) return std::nullopt;  // a match may start with anything
        out.push_back(std::move(w.text));
    }
    // A word that starts with another listed word adds nothing to the scan.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // In sorted order the words that extend a kept word follow it directly, so comparing with the
    // last kept one is enough: from "ab", "abc", "b" the result is "ab", "b".
    std::vector<std::u32string> kept;
    for (const auto& w : out)
        if (kept.empty() || w.compare(0, kept.back().size(), kept.back()) != 0) kept.push_back(w);
    return kept;
}

}  // namespace nimbrel
