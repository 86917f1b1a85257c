// Inside the offline recognizer: characters, tokens and the per-document state shared by its rule files
// (recognizer_lexicon.cpp: tokens and dictionary readings; recognizer_people.cpp: person rules;
// recognizer_places.cpp: place and address rules; recognizer_orgs.cpp: organization rules;
// recognizer.cpp: the order in which they run and the spans they give). Not for use outside src/core/ner.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ner/recognizer.h"
#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::ner::detail {

// ---- characters -------------------------------------------------------------------------

inline bool is_up(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z';
    if (c >= 0x410 && c <= 0x42F) return true;
    if (c >= 0x430 && c <= 0x45F) return false;
    if (c >= 0x400 && c <= 0x40F) return true;
    return is_upper_letter(c);
}
inline bool is_alpha(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
    if (c >= 0x400 && c <= 0x45F) return true;
    return is_letter(c);
}
inline bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_word_char(char32_t c) { return is_alpha(c) || is_digit(c) || c == 0x301; }
inline bool is_latin(char32_t c) { return c < 0x80 ? is_alpha(c) : (c >= 0xC0 && c < 0x250 && is_alpha(c)); }
inline char32_t lower_of(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c == U'ё' || c == U'Ё') return U'е';
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x430 && c <= 0x45F) return c;
    std::u32string one(1, c);
    return to_lower(one)[0];
}
inline bool is_hyphen(char32_t c) { return c == U'-' || c == 0x2010 || c == 0x2011; }
inline bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x2019; }
inline bool is_open_bracket(char32_t c) {
    return c == U'«' || c == U'"' || c == U'„' || c == U'“' || c == U'(' || c == U'[' || c == U'\'' ||
           c == U'—' || c == U'–' || c == U'-' || c == U'•' || c == U'*';
}
inline bool is_open_quote(char32_t c) { return c == U'«' || c == U'"' || c == U'„' || c == U'“'; }
inline bool is_close_quote(char32_t c) { return c == U'»' || c == U'"' || c == U'“' || c == U'”'; }

// ---- word lists (each defined beside the rules that read it) ---------------------------------

using WordSet = std::unordered_set<std::u32string>;

inline WordSet make_set(std::initializer_list<const char*> words) {
    WordSet s;
    for (const char* w : words) s.insert(U(w));
    return s;
}

const WordSet& abbreviations();
const WordSet& person_triggers();
const WordSet& name_particles();
const WordSet& latin_given_names();
const WordSet& place_triggers();
const WordSet& place_abbreviations();
const WordSet& place_prepositions();
const WordSet& place_heads();
const WordSet& region_words();
const std::vector<std::u32string>& org_heads();
const WordSet& org_forms();

// ---- inflection helpers (recognizer_lexicon.cpp) -------------------------------------------

bool ends_with(std::u32string_view s, std::u32string_view suf);
bool hyphen_prefix(std::u32string_view low);
bool patronymic_like(std::u32string_view low);
uint16_t base_form_flags(const Lexicon& lex, std::u32string_view low);
bool head_match(std::u32string_view low, const std::vector<std::u32string>& heads);

// ---- tokens -----------------------------------------------------------------------------

enum class Kind : uint8_t { Word, Num, Punct };
enum Label : uint8_t { O = 0, PER, LOC, ORG };

struct Tok {
    size_t b = 0, e = 0;
    Kind kind = Kind::Punct;
    bool cap = false, allcaps = false, latin = false, hyph = false;
    bool nl_before = false;  // a line break between the previous token and this one
    bool sent = false;       // first word of a sentence
    bool init = false;       // single capital letter followed by a full stop
    bool fixed = false;      // label set by a phrase rule; later rules leave it alone
    std::u32string low;
    uint16_t lx = 0;
    uint16_t rn = 0;
    bool patr = false;
    Label lab = O;
    char32_t ch = 0;  // the character of a punctuation token
};

inline bool p_strong(const Tok& t) { return (t.lx & LX_PERSON) || t.patr; }
inline bool p_weak(const Tok& t) { return t.rn != 0; }
inline bool is_geo(const Tok& t) { return t.lx & LX_GEOX; }
inline bool is_common(const Tok& t) { return t.lx & LX_COMMON; }
inline bool is_unknown(const Tok& t) { return !(t.lx & LX_DICT) && !t.rn && !t.patr; }

// One document's tokens and labels while the rules run; built and run once per recognize() call.
class Doc {
public:
    Doc(const Lexicon& lex, std::u32string_view text) : lex_(lex), text_(text) {}

    std::vector<NerSpan> run();

private:
    const Lexicon& lex_;
    std::u32string_view text_;
    std::vector<Tok> t_;
    std::vector<std::pair<size_t, size_t>> addr_;  // fixed LOC character ranges (addresses)

    bool word(size_t i) const { return i < t_.size() && t_[i].kind == Kind::Word; }
    bool punct(size_t i, char32_t c) const { return i < t_.size() && t_[i].kind == Kind::Punct && t_[i].ch == c; }
    // Only plain spaces (no line break, no punctuation) between tokens i and i+1.
    bool glued(size_t i) const {
        return i + 1 < t_.size() && !t_[i + 1].nl_before;
    }
    bool adjacent_no_space(size_t i) const { return i + 1 < t_.size() && t_[i].e == t_[i + 1].b; }
    bool sure_person(const Tok& t) const { return p_strong(t) || t.init || (p_weak(t) && !is_common(t)); }

    // the driver (recognizer.cpp)
    void fix(size_t from, size_t to, Label l);
    std::vector<NerSpan> spans() const;
    bool joinable(size_t a, size_t b) const;
    void push(std::vector<NerSpan>& out, size_t b, size_t e, Label l) const;

    // lexicon readings (recognizer_lexicon.cpp)
    void tokenize();
    void mark_sentences();
    bool abbreviation_before(size_t i) const;
    void features();
    bool particle_prefixed(const Tok& t) const;

    // organization rules (recognizer_orgs.cpp)
    void org_quoted();
    void org_phrases();
    bool adj(size_t k) const;
    bool continuation(const std::u32string& low) const;
    static bool org_like(std::u32string_view low);
    bool inner_capital(const Tok& t) const;
    bool acronym_with_ending(const Tok& t) const;
    void quoted_titles();
    void named_after();

    // place and address rules (recognizer_places.cpp)
    void addresses();
    size_t extend_address_left(size_t b) const;
    size_t extend_address_right(size_t e, const Match& last) const;
    bool abbrev_dot(size_t pos) const;
    bool gap_ok(size_t a, size_t b) const;
    bool prep_before(size_t i) const;
    static bool place_like(std::u32string_view low);
    static bool celestial(std::u32string_view low);

    // person rules (recognizer_people.cpp)
    void triggers();
    void force_run(size_t j, Label l, int max_words);
    bool honorific_before(size_t j) const;
    void base_labels();
    static bool adjectival(std::u32string_view low);
    bool adjective_before_noun(size_t i) const;
    bool capitals_around(size_t i) const;
    void smooth_runs();
    bool run_member(size_t k, bool first) const;
    void smooth(size_t b, size_t e);
    bool register_run(const std::vector<size_t>& w) const;
    static std::u32string stem(std::u32string_view low);
    void consistency();
    void set_init(size_t k, Label l);
};

}  // namespace nimbrel::ner::detail
