// Person names: a surname with initials (either order), surname + given name + patronymic,
// and Latin-script names.
#include "core/detect/detectors.h"
#include "core/detect/passes.h"
#include "core/stoplist.h"
#include "text/strings.h"

namespace nimbrel {
namespace {

using detect::Pass;

// The blank after the surname may be a line break, so a name wrapped before its initials is still
// found.
const detect::Pattern& ABBREV_NAME_RE =
    detect::define_pattern("ABBREV_NAME_RE", R"re((?<![А-Яа-яЁёA-Za-z0-9])[А-ЯЁ][а-яё]+\s+[А-ЯЁ]\.\s?[А-ЯЁ]\.)re");

// Stricter about blanks than the surname-first form: at most one space or tab between the parts,
// so the name has to stay on one line.
const detect::Pattern& ABBREV_NAME_REVERSED_RE =
    detect::define_pattern("ABBREV_NAME_REVERSED_RE", R"re((?<![А-Яа-яЁёA-Za-z0-9])[А-ЯЁ]\.[ \t]?[А-ЯЁ]\.[ \t]?[А-ЯЁ][а-яё]+(?![А-Яа-яЁёA-Za-z0-9])(?!\s*:))re");

// Stems followed by any ending, matched against a whole word. The list matters for titles that
// look like surnames: "Потерпевший" ends in "ий" and would otherwise pass the ending test below.
const detect::Pattern& ROLE_WORD_RE =
    detect::define_pattern("_ROLE_WORD_RE", R"re((?i)(?:директор|руководител|подписант|представител|гражданин|гражданк|предпринимател|сотрудник|менеджер|юрист|адвокат|бухгалтер|председател|заместител|начальник|заявител|свидетел|потерпевш|обвиняем|подсудим|прокурор|судья|эксперт|нотариус|генеральн|главн|уполномоченн|доверенн|владелец|собственник|получател|плательщик|заёмщик|займодавец|кредитор|должник|арендатор|арендодател)\w*)re");

// The endings are in lower case, so the word has to be lowered before the test.
const detect::Pattern& SURNAME_ENDING_RE =
    detect::define_pattern("_SURNAME_ENDING_RE", R"re((?:ов|ев|ёв|ин|ын|ова|ева|ёва|ина|ына|ский|цкий|ской|ская|цкая|ой|ий|ая|ых|их|енко|ко|ук|юк|ак|як|ич|ян|дзе|ия)$)re");

// The female patronymic endings include the accusative "-овну"/"-евну" ("уполномочивает Ковалёву
// Алёну Дмитриевну"), which the nominative-to-instrumental list alone would let through.
const detect::Pattern& FULL_NAME_RE =
    detect::define_pattern("FULL_NAME_RE", R"re((?<![А-Яа-яЁёA-Za-z0-9])[А-ЯЁ][а-яё]+(?:[ \t]+[А-ЯЁ][а-яё]+[ \t]+[А-ЯЁ][а-яё]*(?:ович(?:а|у|ем|е)?|евич(?:а|у|ем|е)?|овн(?:а|ы|е|ой|у)|евн(?:а|ы|е|ой|у))|[ \t]*\n[ \t]*[А-ЯЁ][а-яё]+[ \t]*\n[ \t]*[А-ЯЁ][а-яё]*(?:ович(?:а|у|ем|е)?|евич(?:а|у|ем|е)?|овн(?:а|ы|е|ой|у)|евн(?:а|ы|е|ой|у)))(?![А-Яа-яЁёA-Za-z0-9]))re");

// The dot in the guard stops a match from starting in the middle of a chain of initials. One or
// two initials are accepted, and the filter in the pass table sorts out country abbreviations.
const detect::Pattern& PERSON_LATIN_INITIAL_RE =
    detect::define_pattern("PERSON_LATIN_INITIAL_RE", R"re((?<![A-Za-zÀ-ÿ.])(?:[A-Z]\.\s?){1,2}[A-ZÀ-Ý][a-zà-ÿ'’\-]{1,20}(?![A-Za-zÀ-ÿ]))re");

// Two or three capitalized Latin words are too common to be a name by themselves, so a Russian
// role word must stand before them, at most about 80 characters away with no full stop, semicolon,
// line break or Latin letter between. Group 1 is the name alone.
const detect::Pattern& PERSON_LATIN_CUE_RE =
    detect::define_pattern("PERSON_LATIN_CUE_RE", R"re((?i:в\s+лице|директор[а-я]*|представител[а-я]*|руководител[а-я]*|менеджер[а-я]*|контактн[а-я]*\s+лиц[а-я]*|подписант[а-я]*|уполномоченн[а-я]*)[^\n.;A-Za-z]{0,80}?[\s—–:,\-]+([A-ZÀ-Ý][a-zà-ÿ'’\-]{1,20}(?:\s+[A-ZÀ-Ý][a-zà-ÿ'’\-]{1,20}){1,2})(?![A-Za-zÀ-ÿ])(?!\s+(?:Ltd\.?|Limited|LLC|L\.L\.C\.|Inc\.?|Incorporated|Corp\.?|Corporation|GmbH|AG|S\.A\.|SA|S\.p\.A\.|SpA|B\.V\.|BV|N\.V\.|NV|PLC|Plc|LLP|Co\.|Abp|AB|ASA|A/S|Oyj?|SARL|S\.r\.l\.|SAS|Pty|Pte|FZE|FZCO)(?![A-Za-zÀ-ÿ0-9])))re");

const detect::Pattern& PRECEDING_SURNAME_RE =
    detect::define_pattern("_PRECEDING_SURNAME_RE", R"re(([А-ЯЁ][а-яё\-]+)[ \t]$)re");

// Used with an anchored match, so it tests only the start: "U.S. Army" has the shape of two
// initials and a surname.
const detect::Pattern& LATIN_COUNTRY_INITIALS_RE =
    detect::define_pattern("_LATIN_COUNTRY_INITIALS_RE", R"re((?:U\.\s?S|U\.\s?K|E\.\s?U|U\.\s?N)\.)re");

// Tests the last word, which catches "N.Y. Court", where the initials themselves are not a listed
// country.
const detect::Pattern& LATIN_INSTITUTION_END_RE = detect::define_pattern(
    "_LATIN_INSTITUTION_END_RE",
    R"re(\b(?:Department|Government|Army|Navy|Embassy|Treasury|Dollar|Dollars|Federal|Code|Bank|Court|Congress)$)re");

// The cue pattern looks for a company form after the name, but a form such as "Limited" can itself
// be taken as the third word. "Acme Trading Limited" is caught here.
const detect::Pattern& LATIN_FORM_END_RE = detect::define_pattern(
    "_LATIN_FORM_END_RE",
    R"re(\b(?:Ltd|Limited|LLC|Inc|Corp|Corporation|GmbH|AG|SA|SpA|BV|NV|PLC|Plc|LLP|Co|Abp|AB|ASA|SARL|SAS|Pty|Pte|FZE|FZCO)$)re");

bool is_word_char(char32_t c) { return is_letter(c) || c == U'_' || (c >= U'0' && c <= U'9'); }
// "ё" lies outside the Unicode range from "а" to "я", so it has to be named separately.
bool is_lower_cyrillic(char32_t c) { return (c >= U'а' && c <= U'я') || c == U'ё'; }

// The surname of "И.И. Истец" is a party label, not a name.
bool surname_is_party_label(std::u32string_view match_text) {
    // The text after the last dot is the surname with its leading blank: "И.И. Истец" leaves "
    // Истец", and the loop below reduces it to "Истец". Without a dot the whole match is examined.
    const size_t dot = match_text.rfind(U'.');
    std::u32string word;
    for (char32_t c : match_text.substr(dot == std::u32string_view::npos ? 0 : dot + 1))
        if (is_word_char(c)) word.push_back(c);
    return static_cast<bool>(party_label_re().fullmatch(word));
}

// "Петров И.И. Сидоров": the initials after "Петров " belong to Петров, so the reversed reading
// must leave them to the surname-first pass.
bool preceded_by_surname(std::u32string_view doc, size_t start) {
    const std::u32string_view before = doc.substr(0, start);
    // The pattern ends in "[ \t]$", so the only place it can match is the last word before the
    // final blank (or before a final line feed); find that word's capital and confirm there.
    size_t end = before.size();
    // In the pattern "$" also matches just before a final line feed, so the manual scan has to
    // skip one as well.
    if (end > 0 && before[end - 1] == U'\n') --end;
    // The shortest possible hit is a capital, one small letter and a blank, three characters in
    // all.
    if (end < 3 || (before[end - 1] != U' ' && before[end - 1] != U'\t')) return false;
    // Starts at the blank and walks back over small letters and hyphens. For "Петров И.И. Сидоров"
    // the initials start at 7, p goes from 6 down to 1, and the match is tried at 0, on the "П".
    size_t p = end - 1;
    while (p > 0 && (is_lower_cyrillic(before[p - 1]) || before[p - 1] == U'-')) --p;
    // Nothing is left in front to serve as the capital, and p - 1 would wrap around.
    if (p == 0) return false;
    const auto m = PRECEDING_SURNAME_RE.re.match(before, p - 1);
    if (!m) return false;
    const std::u32string word = m->str(before, 1);
    // A label or a title before the initials is not a surname, so in "Директор И.И. Петров" the
    // initials stay with Петров.
    if (party_label_re().fullmatch(word) || ROLE_WORD_RE.re.fullmatch(word)) return false;
    // Lowering matters for surnames that consist of little more than an ending: "Ян" matches only
    // as "ян".
    return static_cast<bool>(SURNAME_ENDING_RE.re.search(to_lower(word)));
}

// The reversed form must run first. On "Директор И.И. Петров" the surname-first pattern would read
// "Директор И.И." as a name and claim the initials.
const std::vector<Pass>& abbreviated_passes() {
    static const std::vector<Pass> table = {
        {{{&ABBREV_NAME_REVERSED_RE, 0,
           [](std::u32string_view doc, const Match& m) {
               // Refusing the match here leaves the initials free for the surname-first pass
               // below.
               return !surname_is_party_label(doc.substr(m.start(), m.end() - m.start())) &&
                      !preceded_by_surname(doc, m.start());
           },
           {}}},
         "person", std::nullopt, "ФИО (сокращённая форма)", 0.92, {}},
        {{{&ABBREV_NAME_RE, 0, {}, {}}}, "person", std::nullopt, "ФИО (сокращённая форма)", 0.92, {}},
    };
    return table;
}

// Does not test whether the group took part in the match. Groups 0 and 1, the ones requested here,
// are mandatory in their patterns; an optional group would need a check first.
std::u32string_view group_view(std::u32string_view doc, const Match& m, size_t g) {
    return doc.substr(m.start(g), m.end(g) - m.start(g));
}

// The two Latin patterns are sources of one pass and share its role and confidence, but each has
// its own filter.
const std::vector<Pass>& full_name_passes() {
    static const std::vector<Pass> table = {
        {{{&FULL_NAME_RE, 0, {}, {}}}, "person", std::nullopt, "ФИО (полная форма)", 0.9, {}},
        {{{&PERSON_LATIN_INITIAL_RE, 0,
           [](std::u32string_view doc, const Match& m) {
               const std::u32string_view v = group_view(doc, m, 0);
               return !LATIN_COUNTRY_INITIALS_RE.re.match(v) && !LATIN_INSTITUTION_END_RE.re.search(v);
           },
           {}},
          {&PERSON_LATIN_CUE_RE, 1,
           [](std::u32string_view doc, const Match& m) {
               return !LATIN_FORM_END_RE.re.search(group_view(doc, m, 1));
           },
           {}}},
         "person", std::nullopt, "ФИО (латиницей)", 0.82, {}},
    };
    return table;
}

}  // namespace

std::vector<RawFinding> detect_abbreviated_names(std::u32string_view text) {
    std::vector<RawFinding> out;
    detect::PassRunner(text).add_all(abbreviated_passes(), out);
    return out;
}

std::vector<RawFinding> detect_full_names(std::u32string_view text) {
    // No claimed list: overlapping readings are left to the merger.
    std::vector<RawFinding> out;
    // The second argument turns claiming off, so the Cyrillic and Latin passes do not block each
    // other and callers must expect overlapping findings.
    detect::PassRunner(text, false).add_all(full_name_passes(), out);
    return out;
}

}  // namespace nimbrel
