/*
 * Decides whether a text that was found as an entity is really noise. is_non_pii_term judges the
 * text alone, by its type and a few patterns; the other two public checks take single words and
 * search the document for evidence, a lower-case twin or an abbreviation's full stop. The checks
 * do not call each other and keep no state between calls. Both document searches share one letter
 * test for word boundaries, so a change to is_word_letter affects both.
 */
#include "core/stoplist.h"

#include "core/detect/passes.h"
#include "text/strings.h"

namespace nimbrel {
namespace {

using detect::define_pattern;
using detect::Pattern;

// Each stem takes up to four more word characters for its ending: "банками" matches as a whole,
// "банкомата" does not, having five.
const Pattern& PARTY_LABEL_RE = define_pattern(
    "_PARTY_LABEL_RE",
    R"re((?:арендодател|арендатор|субарендатор|заказчик|исполнител|поставщик|покупател|подрядчик|продав|сторон|истец|истц|ответчик|заимодав|заёмщик|заемщик|лизингодател|лизингополучател|принципал|агент|клиент|работодател|работник|наймодател|наниматель|цедент|цессионари|страхователь|страховщик|кредитор|должник|поверенн|доверитель|комитент|комиссионер|хранител|поклажедател|пользовател|ссудодател|участник|учредител|издательств|автор|лицензиат|лицензиар|организатор|подписчик|банк|фио)\w{0,4})re",
    Regex::IGNORECASE);

// The pattern has no spaces because its input comes from letters_only: "Российская Федерация"
// arrives as "РоссийскаяФедерация".
const Pattern& COUNTRY_RE = define_pattern(
    "_COUNTRY_RE", R"re((?:рф|российск\w{1,3}федераци\w{1,2}|российск\w{1,3}|росси(?:я|и|ю|ей)))re", Regex::IGNORECASE);

// Unicode general categories (S*: symbols, L*: letters); Python reads them from unicodedata, so these
// two stay out of the pattern list that is checked against Python's re.
const Regex SYMBOL_RE(R"re(\p{S})re");
const Regex ALPHA_RE(R"re(\p{L})re");
const Pattern& NON_WORD_RE = define_pattern("_NON_WORD_RE", R"re(\W)re");
// A letter in the sense of the boundary checks: a word character that is neither a digit nor "_".
const Pattern& WORD_LETTER_RE = define_pattern("_WORD_LETTER_RE", R"re([^\W\d_])re");

constexpr std::u32string_view QUOTES = U"«»\"„“”'";

bool char_matches(const Regex& re, char32_t c) {
    const char32_t one[1] = {c};
    return re.fullmatch(std::u32string_view(one, 1)).has_value();
}

bool is_alpha(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return char_matches(ALPHA_RE, c);
}

bool is_word_letter(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return char_matches(WORD_LETTER_RE.re, c);
}

// Empty input gives false, which also keeps is_abbreviation_fragment from searching for an empty
// word, found at every position.
bool all_alpha(std::u32string_view s) {
    if (s.empty()) return false;
    for (char32_t c : s)
        if (!is_alpha(c)) return false;
    return true;
}

bool has_symbol_chars(std::u32string_view text) { return SYMBOL_RE.search(text).has_value(); }

bool is_blank_form_field(std::u32string_view text) {
    size_t underscores = 0, n = 0;
    for (char32_t c : text) {
        if (is_space(c)) continue;
        ++n;
        if (c == U'_') ++underscores;
    }
    // "_____ Иван" has five underscores among nine visible characters and counts as blank (10 >
    // 9); "_____ Иванов" has eleven and does not.
    return underscores >= 5 && 2 * underscores > n;
}

std::u32string letters_only(std::u32string_view text) { return NON_WORD_RE.re.replace_all(text, U""); }

bool preceded_by_letter(std::u32string_view doc, size_t pos) { return pos > 0 && is_word_letter(doc[pos - 1]); }

}  // namespace

const Regex& party_label_re() { return PARTY_LABEL_RE.re; }

bool is_non_pii_term(std::u32string_view text, std::string_view type_key) {
    const bool person = type_key == "person", org = type_key == "org", address = type_key == "address";
    if (!person && !org && !address) return false;
    if (is_blank_form_field(text)) return true;
    if (person && has_symbol_chars(text)) return true;
    // A quote character ends the check, so "«Заказчик»" is kept although the bare word is a party
    // label. The blank and symbol tests come earlier and still apply to quoted text.
    if (text.find_first_of(QUOTES) != std::u32string_view::npos) return false;
    const std::u32string letters = letters_only(text);
    if (PARTY_LABEL_RE.re.fullmatch(letters)) return true;
    if ((org || address) && COUNTRY_RE.re.fullmatch(letters)) return true;
    // Digits count too: "д. 5" shrinks to "д5" and is noise.
    if (address && letters.size() <= 2) return true;
    return false;
}

bool is_common_noun_mention(std::u32string_view text, std::u32string_view document) {
    const std::u32string word = strip(text);
    if (word.empty() || word.find(U' ') != std::u32string::npos || !is_upper_letter(word[0])) return false;
    std::u32string bare;
    for (char32_t c : word)
        if (c != U'-') bare.push_back(c);
    if (!all_alpha(bare)) return false;
    // The document is searched as written, so only lower-case uses count, not the capitalized
    // mention itself. Hyphens, removed for the letter test, stay in the searched word.
    const std::u32string lowered = to_lower(word);
    // Every occurrence, overlapping ones included, as a regex search would try each position.
    for (size_t pos = document.find(lowered); pos != std::u32string_view::npos; pos = document.find(lowered, pos + 1)) {
        // "роза" inside "розами" is rejected because a letter follows it; a digit or underscore
        // beside the word does not matter.
        const size_t end = pos + lowered.size();
        if (!preceded_by_letter(document, pos) && !(end < document.size() && is_word_letter(document[end])))
            return true;
    }
    return false;
}

bool is_abbreviation_fragment(std::u32string_view text, std::u32string_view document) {
    const std::u32string word = strip(text);
    if (word.find(U' ') != std::u32string::npos || !all_alpha(word) || word.size() > 4) return false;
    for (size_t pos = document.find(word); pos != std::u32string_view::npos; pos = document.find(word, pos + 1)) {
        if (preceded_by_letter(document, pos)) continue;
        size_t i = pos + word.size();
        if (i >= document.size() || document[i] != U'.') continue;
        ++i;
        const size_t spaces_from = i;
        while (i < document.size() && is_space(document[i])) ++i;
        // At least one space must follow the full stop, so the "т" in "т.е." is no evidence, while
        // "корп" in "корп. 5" is.
        if (i == spaces_from || i >= document.size()) continue;
        const char32_t c = document[i];
        // "ё" lies outside the range from "а" to "я" and needs its own test.
        if ((c >= U'а' && c <= U'я') || c == U'ё' || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return true;
    }
    return false;
}

}  // namespace nimbrel
