// Offline recognizer, lexicon readings: the text cut into tokens and sentences, each capitalized word
// read in the dictionary (names, surnames, patronymics, places, common words), case forms of listed names.
#include <algorithm>
#include <array>
#include <optional>

#include "core/ner/recognizer_rules.h"

namespace nimbrel::ner::detail {

// Abbreviations after which a full stop does not end the sentence.
const WordSet& abbreviations() {
    // Entries are lower case and without the dot, the form abbreviation_before builds for its
    // lookup.
    static const WordSet s = make_set(
        {"г", "гг", "гор", "ул", "пр", "просп", "пер", "д", "дер", "кв", "корп", "стр", "обл", "респ", "пос",
         "с", "им", "т", "е", "др", "см", "ст", "ч", "п", "пп", "тел", "руб", "коп", "млн", "млрд", "тыс", "гр",
         "н", "ред", "изд", "англ", "нем", "фр", "лат", "ок", "ср", "рис", "табл", "зам", "нач", "ген", "тов",
         "проф", "доц", "акад", "св", "оф", "пом", "эт", "наб", "пл", "ш", "мкр", "лит", "р", "вл", "пгт",
         "mr", "mrs", "ms", "dr", "st", "jr", "sr", "г-н", "г-жа", "адм", "ж", "р-н", "нар", "ин", "уд"});
    return s;
}

bool ends_with(std::u32string_view s, std::u32string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Only the part before the first hyphen is looked up, so "экс-министр" is tested as "экс"; a word
// without a hyphen never matches.
bool hyphen_prefix(std::u32string_view low) {
    static const WordSet s = make_set({"экс", "вице", "лже", "псевдо", "анти", "пост", "квази", "обер", "унтер",
                                       "штаб", "контр", "супер", "мега", "мини", "интернет", "веб", "онлайн"});
    const size_t h = low.find_first_of(U"-‐‑");
    return h != std::u32string_view::npos && s.count(std::u32string(low.substr(0, h)));
}

bool patronymic_like(std::u32string_view low) {
    // The endings are stems crossed with case endings, built once: "ович" + "ем" covers
    // "петровичем", "овн" + "а" covers "петровна". The test goes by spelling alone and does not
    // ask the dictionary.
    static const std::vector<std::u32string> endings = [] {
        std::vector<std::u32string> out;
        for (const char* stem : {"ович", "евич", "ьич"})
            for (const char* e : {"", "а", "у", "ем", "е"}) out.push_back(U(std::string(stem) + e));
        for (const char* stem : {"овн", "евн", "ичн"})
            for (const char* e : {"а", "ы", "е", "у", "ой", "ою"}) out.push_back(U(std::string(stem) + e));
        return out;
    }();
    // Shorter words are refused, so a bare ending such as "ович" does not pass.
    if (low.size() < 6) return false;
    for (const auto& e : endings)
        if (ends_with(low, e)) return true;
    return false;
}

// Base forms a case form may come from, for the name lists that hold base forms only.
uint16_t base_form_flags(const Lexicon& lex, std::u32string_view low) {
    struct Rule {
        std::u32string ending;
        std::vector<std::u32string> bases;
    };
    // Order matters, because the search stops at the first rule that finds a listed base: longer
    // endings stand before their own tails, "ому" before "у" and "ую" before "ю". An empty base
    // means the name is the word without its ending.
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> out;
        auto add = [&](const char* e, std::initializer_list<const char*> bases) {
            Rule r{U(e), {}};
            for (const char* b : bases) r.bases.push_back(U(b));
            out.push_back(std::move(r));
        };
        add("ого", {"ий", "ой", "ый"});
        add("его", {"ий"});
        add("ому", {"ий", "ой", "ый"});
        add("ему", {"ий"});
        add("ыми", {"ый"});
        add("ым", {"", "ый"});
        add("им", {"", "ий"});
        add("ом", {"", "о"});
        add("ем", {"й", "ь", ""});
        add("ой", {"а", "ая", "ой", "ий"});
        add("ою", {"а"});
        add("ей", {"я", "ь", "а"});
        add("ую", {"ая"});
        add("ы", {"а"});
        add("и", {"а", "я", "ь", "й"});
        add("а", {"", "о"});
        add("я", {"й", "ь"});
        add("у", {"", "а", "о"});
        add("ю", {"й", "ь", "я"});
        add("е", {"", "а", "я", "й", "ь", "о"});
        return out;
    }();
    uint16_t f = 0;
    if (low.size() < 3) return 0;
    std::u32string base;
    for (const auto& r : rules) {
        // At least two letters must remain before the ending, so "ого" applies from five letters
        // up.
        if (low.size() <= r.ending.size() + 1 || !ends_with(low, r.ending)) continue;
        for (const auto& b : r.bases) {
            // Every base of the rule is tried and the flags are joined: "толстого" asks for
            // "толстий", "толстой" and "толстый".
            base.assign(low.substr(0, low.size() - r.ending.size()));
            base += b;
            // Only the two list bits are taken; the other flags describe the base form, not the
            // case form in the text.
            f |= lex.flags(base) & (LX_RN_NAME | LX_RN_SURN);
        }
        if (f) break;
    }
    return f;
}

bool head_match(std::u32string_view low, const std::vector<std::u32string>& heads) {
    for (const auto& h : heads) {
        // A head is the unchanging start of a word, with at most three letters of ending after it.
        // The size test comes first, because the subtraction is unsigned.
        if (low.size() >= h.size() && low.substr(0, h.size()) == h && low.size() - h.size() <= 3) {
            // "союз" must not swallow "союзник", "суд" not "судья".
            std::u32string_view rest = low.substr(h.size());
            // For this head only the listed case endings pass: "судом" leaves "ом" and matches,
            // "судья" leaves "ья" and goes on to the next head.
            if (h == U"суд" && !(rest.empty() || rest == U"а" || rest == U"у" || rest == U"ом" || rest == U"е" ||
                                 rest == U"ы" || rest == U"ов" || rest == U"ам" || rest == U"ами" || rest == U"ах"))
                continue;
            // An ending with a soft sign points to another word, except after "церков", where
            // "церковь" is the plain nominative.
            if (rest.find(U'ь') != std::u32string_view::npos && h != U"церков") continue;
            return true;
        }
    }
    return false;
}

// Fills t_ with tokens in text order, each a half-open range of code points. White space makes no
// token; a line break in it is kept as nl_before on the next token, which the sentence marks and
// span joining rely on.
void Doc::tokenize() {
    const size_t n = text_.size();
    size_t i = 0;
    bool nl = false;
    // A guess of one token per five characters; it sets capacity only, so a wrong guess costs time
    // and not tokens.
    t_.reserve(n / 5 + 4);
    while (i < n) {
        const char32_t c = text_[i];
        // The no-break space, zero-width space and byte order mark are skipped like spaces, so
        // they part words and never become punctuation.
        if (is_space(c) || c == 0xA0 || c == 0x200B || c == 0xFEFF) {
            if (c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029 || c == U'\v' || c == U'\f') nl = true;
            ++i;
            continue;
        }
        Tok t;
        t.b = i;
        t.nl_before = nl;
        nl = false;
        if (is_word_char(c)) {
            size_t j = i;
            bool digits_only = true, hy = false;
            for (;;) {
                while (j < n && is_word_char(text_[j])) {
                    if (!is_digit(text_[j])) digits_only = false;
                    ++j;
                }
                // A hyphen or apostrophe stays inside the word only with a word character on both
                // sides, and an apostrophe needs a letter before it. "Санкт-Петербург" is one
                // token, while a trailing hyphen becomes punctuation.
                if (j + 1 < n && (is_hyphen(text_[j]) || (is_apostrophe(text_[j]) && is_alpha(text_[j - 1]))) &&
                    is_word_char(text_[j + 1])) {
                    hy = hy || is_hyphen(text_[j]);
                    ++j;
                    continue;
                }
                break;
            }
            t.e = j;
            // Joining hyphens do not clear digits_only, so "12-34" is a number, while "12а" is a
            // word.
            t.kind = digits_only ? Kind::Num : Kind::Word;
            t.hyph = hy;
            i = j;
        } else {
            t.e = i + 1;
            t.kind = Kind::Punct;
            t.ch = c;
            ++i;
        }
        t_.push_back(std::move(t));
    }
}

// Carries one flag through the tokens and stores it on the next word or number, which then counts
// as a sentence start. Punctuation tokens never get the mark themselves.
void Doc::mark_sentences() {
    bool boundary = true;
    for (size_t i = 0; i < t_.size(); ++i) {
        Tok& t = t_[i];
        // A line break starts a sentence whatever came before it, even an abbreviation.
        if (t.nl_before) boundary = true;
        if (t.kind == Kind::Punct) {
            const char32_t c = t.ch;
            if (c == U'!' || c == U'?' || c == U'…' || c == U':') {
                boundary = true;
            } else if (c == U'.') {
                // Only a word touching the stop can cancel the boundary: in "ул. Ленина" the name
                // is no sentence start, but after "2020." the next word is one.
                boundary = !(i > 0 && t_[i - 1].e == t.b && t_[i - 1].kind == Kind::Word && abbreviation_before(i));
            } else if (!is_open_bracket(c) && !is_close_quote(c)) {
                // Other marks, such as a dash after a full stop, cancel the boundary; opening
                // brackets and closing quotes leave it as it was, so the word behind them still
                // starts the sentence.
                boundary = false;
            }
            continue;
        }
        t.sent = boundary;
        boundary = false;
    }
}

// Is the word before the full stop at i an initial or a known abbreviation?
bool Doc::abbreviation_before(size_t i) const {
    // Needs i > 0 and a word token at i - 1; mark_sentences tests both before it calls.
    const Tok& w = t_[i - 1];
    const size_t len = w.e - w.b;
    if (len == 1 && is_up(text_[w.b])) return true;
    // No listed abbreviation is longer than six characters, so longer words skip the copy and the
    // lookup.
    if (len > 6) return false;
    std::u32string low;
    for (size_t k = w.b; k < w.e; ++k) low += lower_of(text_[k]);
    if (!abbreviations().count(low)) return false;
    // "г." at the very end of a line, or before a lower-case word, is still an abbreviation.
    return true;
}

// Reads the spelling of each word token, then the dictionary for capitalized ones. It needs the
// tokens complete, since the test for an initial looks at the token after the word.
void Doc::features() {
    for (size_t i = 0; i < t_.size(); ++i) {
        Tok& t = t_[i];
        if (t.kind != Kind::Word) continue;
        size_t letters = 0, uppers = 0;
        t.low.reserve(t.e - t.b);
        for (size_t k = t.b; k < t.e; ++k) {
            const char32_t c = text_[k];
            if (is_alpha(c)) {
                ++letters;
                if (is_up(c)) ++uppers;
            }
            // The combining stress mark is left out, so an accented word is looked up in its plain
            // spelling; low can therefore be shorter than the token.
            if (c != 0x301) t.low += lower_of(c);
        }
        const char32_t first = text_[t.b];
        t.cap = is_up(first) || particle_prefixed(t);
        // A single capital does not count as all capitals, which keeps initials and one-letter
        // words out.
        t.allcaps = letters >= 2 && uppers == letters;
        t.latin = is_latin(first);
        t.init = letters == 1 && t.cap && t.e - t.b == 1 && punct(i + 1, U'.') && adjacent_no_space(i);
        // Lower-case words and initials stop here with low set, but with lx, rn and patr at their
        // defaults.
        if (!t.cap || t.init) continue;
        t.lx = lex_.flags(t.low);
        // Tried only when the whole form has no dictionary reading. If the rest of the word has
        // one, the split into parts below is skipped.
        if (t.hyph && !(t.lx & LX_DICT) && hyphen_prefix(t.low)) {
            // "Экс-председатель", "Вице-премьера": the word after the prefix decides.
            t.lx = lex_.flags(std::u32string_view(t.low).substr(t.low.find_first_of(U"-‐‑") + 1));
        }
        if (t.hyph && !(t.lx & LX_DICT)) {
            // Hyphenated names and places: judge by the parts ("Клауса-Петера", "Римского-Корсакова").
            std::vector<std::u32string> parts;
            size_t s = 0;
            // The loop runs one step past the end so that the last part is stored too.
            for (size_t k = 0; k <= t.low.size(); ++k)
                if (k == t.low.size() || is_hyphen(t.low[k])) {
                    parts.push_back(t.low.substr(s, k - s));
                    s = k + 1;
                }
            // all keeps the bits that every part has, any the bits that at least one part has.
            uint16_t all = 0xFFFF, any = 0;
            for (const auto& p : parts) {
                uint16_t f = lex_.flags(p);
                // Case forms are tried only for a part with no person or list reading of its own.
                if (!(f & (LX_PERSON | LX_RN_NAME | LX_RN_SURN))) f |= base_form_flags(lex_, p);
                all &= f;
                any |= f;
            }
            // Place and list bits must be shared by all parts, though a place or surname reading
            // of the last part is enough; a name, surname or patronymic counts from any part. With
            // a given name first and a place last, all gives nothing, the last part adds the place
            // and any adds the name.
            t.lx = (all & (LX_PERSON | LX_GEOX | LX_RN_NAME | LX_RN_SURN)) |
                   (lex_.flags(parts.back()) & (LX_GEOX | LX_SURN)) | (any & (LX_NAME | LX_SURN | LX_PATR));
            // "Экс-председатель", "Интернет-трансляция": common words joined by a hyphen.
            if (!(any & (LX_PERSON | LX_GEOX | LX_RN_NAME | LX_RN_SURN)) && (any & LX_COMMON))
                t.lx = any & LX_COMMON;
        }
        // rn starts as the list bits of lx and may be filled from a base form below; lx itself
        // stays unchanged, so rn can hold bits that lx lacks.
        t.rn = t.lx & (LX_RN_NAME | LX_RN_SURN);
        // Case forms of listed names; common words are left alone ("Затем" is no case of "Зат").
        if (!(t.lx & (LX_PERSON | LX_COMMON)) && !t.rn && !t.latin) t.rn = base_form_flags(lex_, t.low);
        t.patr = !t.latin && patronymic_like(t.low);
    }
}

// "аль-Хадж", "эль-Масри", "д'Артаньян": a lower-case particle joined to a capitalized name.
bool Doc::particle_prefixed(const Tok& t) const {
    static const WordSet s = make_set({"аль", "эль", "ад", "ас", "ар", "ан", "уд", "ибн", "бен", "бин", "ван",
                                       "фон", "де", "ди", "дю", "ла", "ле", "al", "el", "van", "von", "de", "di",
                                       "d", "д", "o"});
    // h stops at the first character that is no letter. In "аль-Хадж" that is the hyphen at offset
    // 3, offset 4 is a capital, and "аль" is looked up; without a joiner and a capital after it
    // the word is refused.
    size_t h = t.b;
    while (h < t.e && is_alpha(text_[h])) ++h;
    if (h == t.b || h + 1 >= t.e || !(is_hyphen(text_[h]) || is_apostrophe(text_[h])) || !is_up(text_[h + 1]))
        return false;
    std::u32string p;
    for (size_t k = t.b; k < h; ++k) p += lower_of(text_[k]);
    return s.count(p) > 0;
}

}  // namespace nimbrel::ner::detail
