// Postal addresses: marked city + street + house, post-office boxes, foreign addresses, and
// addresses after a keyword; each extended to the left over a preceding country, postal code,
// region or district.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/detect/detectors.h"
#include "core/detect/passes.h"

namespace nimbrel {
namespace {

using detect::Pass;
using detect::Source;

// The address after a keyword: a city (marked, or bare before a street kind), then optional
// district, street, quarter, house, letter, building, floor, room and box.
constexpr std::string_view ADDRESS_VALUE = R"re((?:(?i:город|гор\.|г\.?)\s*[А-ЯЁ][А-Яа-яЁё\-]+|[А-ЯЁ][А-Яа-яЁё\-]+\s*(?i:город|гор\.|г\.?)|[А-ЯЁ][А-Яа-яЁё\-]+(?=,?\s*(?i:ул\.?|улица|пр-кт|пр-т|просп\.?|проспект|пр-д|проезд|пр\.|пер\.?|переулок|б-р|бульвар|наб\.?|набережная|ш\.?|шоссе|пл\.|площадь|тракт|туп\.?|тупик)))(?:,?\s*(?:(?i:вн\.?\s*тер\.?\s*г\.?)\s+[А-ЯЁ][А-Яа-яЁё \t\-]{1,50}|(?:[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+(?i:р-н|р-он|район)(?![А-Яа-яЁё])\.?|(?i:р-н|р-он|район)[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+)))?(?:,?\s*(?:(?i:ул\.?|улица|пр-кт|пр-т|просп\.?|проспект|пр-д|проезд|пр\.|пер\.?|переулок|б-р|бульвар|наб\.?|набережная|ш\.?|шоссе|пл\.|площадь|тракт|туп\.?|тупик)\s*[А-ЯЁ][А-Яа-яЁё \t\-]{1,40}\.?|[А-ЯЁ][А-Яа-яЁё \t\-]{1,40}\.?\s*(?i:ул\.?|улица|пр-кт|пр-т|просп\.?|проспект|пр-д|проезд|пр\.|пер\.?|переулок|б-р|бульвар|наб\.?|набережная|ш\.?|шоссе|пл\.|площадь|тракт|туп\.?|тупик)))?(?:,?\s*(?i:кв-л|квартал)\s*\d+[а-яА-Я]?)?(?:,?\s*(?:(?i:д\.?|дом)\s*(?:№\s*)?\d+[а-яА-Я]?|\d+[а-яА-Я]?))?(?:,?\s*(?i:лит\.?)\s*[А-ЯЁа-яё])?(?:,?\s*(?i:корп\.|к\.|стр\.)\s*\d+)?(?:,?\s*(?i:эт\.?|этаж)\s*\d+)?(?:,?\s*(?i:кв\.?|офис|оф\.|каб\.|помещ(?:ение)?\.?|ком(?:ната)?\.?)\s*\d+[а-яА-ЯёЁ]?)?(?:,?\s*(?i:а/я)\s*(?:№\s*)?\d+)?)re";

// A city, marked or not, then a capitalized word and a number.
constexpr std::string_view ADDRESS_VALUE_BARE_FALLBACK = R"re((?:(?i:город|гор\.|г\.?)\s*[А-ЯЁ][А-Яа-яЁё\-]+|[А-ЯЁ][А-Яа-яЁё\-]+\s*(?i:город|гор\.|г\.?)|[А-ЯЁ][А-Яа-яЁё\-]+),?\s*[А-ЯЁ][А-Яа-яЁё\-]{1,30}\s+\d+[а-яА-Я]?)re";

// At most 100 characters, within one sentence and one line, between a keyword and its address.
constexpr std::string_view ADDR_GAP = R"re([^.;\n]{0,100}?)re";

const detect::Pattern& BARE_ADDRESS_RE =
    detect::define_pattern("BARE_ADDRESS_RE", R"re((?:(?i:город|гор\.|г\.?)\s*[А-ЯЁ][А-Яа-яЁё\-]+|[А-ЯЁ][А-Яа-яЁё\-]+\s*(?i:город|гор\.|г\.?))(?:,?\s*(?:(?i:вн\.?\s*тер\.?\s*г\.?)\s+[А-ЯЁ][А-Яа-яЁё \t\-]{1,50}|(?:[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+(?i:р-н|р-он|район)(?![А-Яа-яЁё])\.?|(?i:р-н|р-он|район)[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+)))?,?\s*(?:(?i:ул\.?|улица|пр-кт|пр-т|просп\.?|проспект|пр-д|проезд|пр\.|пер\.?|переулок|б-р|бульвар|наб\.?|набережная|ш\.?|шоссе|пл\.|площадь|тракт|туп\.?|тупик)\s*[А-ЯЁ][А-Яа-яЁё \t\-]{1,40}\.?|[А-ЯЁ][А-Яа-яЁё \t\-]{1,40}\.?\s*(?i:ул\.?|улица|пр-кт|пр-т|просп\.?|проспект|пр-д|проезд|пр\.|пер\.?|переулок|б-р|бульвар|наб\.?|набережная|ш\.?|шоссе|пл\.|площадь|тракт|туп\.?|тупик))(?:,?\s*(?i:кв-л|квартал)\s*\d+[а-яА-Я]?)?,?\s*(?:(?i:д\.?|дом)\s*(?:№\s*)?\d+[а-яА-Я]?|\d+[а-яА-Я]?)(?:,?\s*(?i:лит\.?)\s*[А-ЯЁа-яё])?(?:,?\s*(?i:корп\.|к\.|стр\.)\s*\d+)?(?:,?\s*(?i:эт\.?|этаж)\s*\d+)?(?:,?\s*(?i:кв\.?|офис|оф\.|каб\.|помещ(?:ение)?\.?|ком(?:ната)?\.?)\s*\d+[а-яА-ЯёЁ]?)?(?:,?\s*(?i:а/я|п/я|абонентск(?:ий|ого)\s+ящик[а]?)\s*(?:№\s*)?\d+)?)re");

const detect::Pattern& PO_BOX_RE =
    detect::define_pattern("PO_BOX_RE", R"re((?<!\w)(?:(?i:российская\s+федерация|россия|рф),?\s*)?(?:(?<![\d№])(?<!№\s)(?<!\d{4}\s)(?<!\d{2}\s\d{2}\s)[1-6]\d{5}(?!\d),?\s*(?:(?:(?i:республика|респ\.)\s+[А-ЯЁ][А-Яа-яЁё\-]+(?:\s*\([А-Яа-яЁё\- ]{2,30}\))?|[А-ЯЁ][А-Яа-яЁё\-]+\s+(?i:область|край|обл\.)(?:\s*\([А-Яа-яЁё\- ]{2,30}\))?|[А-ЯЁ][А-Яа-яЁё\-]+\s+(?i:автономный\s+округ)),?\s*)?(?:(?:(?:(?i:город|гор\.|г\.?)\s*[А-ЯЁ][А-Яа-яЁё\-]+|[А-ЯЁ][А-Яа-яЁё\-]+\s*(?i:город|гор\.|г\.?))|[А-ЯЁ][А-Яа-яЁё\-]+),?\s*)?|(?:(?:(?i:республика|респ\.)\s+[А-ЯЁ][А-Яа-яЁё\-]+(?:\s*\([А-Яа-яЁё\- ]{2,30}\))?|[А-ЯЁ][А-Яа-яЁё\-]+\s+(?i:область|край|обл\.)(?:\s*\([А-Яа-яЁё\- ]{2,30}\))?|[А-ЯЁ][А-Яа-яЁё\-]+\s+(?i:автономный\s+округ)),?\s*)?(?:(?:(?i:город|гор\.|г\.?)\s*[А-ЯЁ][А-Яа-яЁё\-]+|[А-ЯЁ][А-Яа-яЁё\-]+\s*(?i:город|гор\.|г\.?)),?\s*)?)(?i:а/я|п/я|абонентск(?:ий|ого)\s+ящик[а]?)\s*(?:№\s*)?\d+)re");

const detect::Pattern& ADDRESS_FOREIGN_RE =
    detect::define_pattern("ADDRESS_FOREIGN_RE", R"re((?:[A-ZÀ-Ý][A-Za-zÀ-ÿ'’.\- ]{1,40}?\s\d{1,4}[A-Za-z]?(?:[/-]\d{1,4})?|\d{1,4}[A-Za-z]?\s+[A-ZÀ-Ý][A-Za-zÀ-ÿ'’.\- ]{2,40}),[ \t]*(?:[A-Za-zÀ-ÿ0-9'’.\- ]{2,40},[ \t]*){0,3}(?:Sweden|Norway|Denmark|Finland|Iceland|Germany|France|Spain|Portugal|Italy|Netherlands|Belgium|Switzerland|Austria|Poland|Czech Republic|Czechia|Slovakia|Hungary|Romania|Bulgaria|Greece|Cyprus|Malta|Ireland|United Kingdom|UK|England|Scotland|United States(?: of America)?|USA|Canada|Mexico|Brazil|Argentina|China|Hong Kong|Singapore|Japan|South Korea|Korea|India|Turkey|Türkiye|UAE|United Arab Emirates|Israel|Estonia|Latvia|Lithuania|Serbia|Croatia|Slovenia|Luxembourg|Australia|New Zealand|Kazakhstan|Uzbekistan|Armenia|Georgia|Azerbaijan|Kyrgyzstan|Belarus)(?![A-Za-zÀ-ÿ]))re");

const detect::Pattern& ADDR_PREFIX_RE =
    detect::define_pattern("_ADDR_PREFIX_RE", R"re((?<![\w№])(?:(?:(?i:российская\s+федерация|россия|рф)|(?<![\d№])(?<!№\s)(?<!\d{4}\s)(?<!\d{2}\s\d{2}\s)[1-6]\d{5}(?!\d)|(?:(?i:республика|респ\.)\s+[А-ЯЁ][А-Яа-яЁё\-]+(?:\s*\([А-Яа-яЁё\- ]{2,30}\))?|[А-ЯЁ][А-Яа-яЁё\-]+\s+(?i:область|край|обл\.)(?:\s*\([А-Яа-яЁё\- ]{2,30}\))?|[А-ЯЁ][А-Яа-яЁё\-]+\s+(?i:автономный\s+округ))|(?:[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+(?i:р-н|р-он|район)(?![А-Яа-яЁё])\.?|(?i:р-н|р-он|район)[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+))[\s,]*){1,4}\Z)re");


struct Trigger {
    const char* keyword;
    const char* role;
};

// Earlier keywords claim first, so the most specific keyword decides the role.
constexpr std::array<Trigger, 14> ADDRESS_TRIGGER_KEYWORDS = {{
    {R"re(прожива(?:ющ[а-я]*|ет)\s+по\s+адресу)re", "Адрес проживания"},
    {R"re(адрес\s+мест[а-я]*\s+жительства)re", "Адрес проживания"},
    {R"re(место\s+жительства)re", "Адрес проживания"},
    {R"re(прописан[а-я]*)re", "Адрес (прописка)"},
    {R"re(зарегистрирован[а-я]*\s+по\s+адресу)re", "Адрес регистрации"},
    {R"re(место\s+регистрации)re", "Адрес регистрации"},
    {R"re(адрес\s+регистрации)re", "Адрес регистрации"},
    {R"re(юр(?:идический|\.?)\s+адрес)re", "Юридический адрес"},
    {R"re(фактический\s+адрес)re", "Фактический адрес"},
    {R"re(почтовый\s+адрес)re", "Почтовый адрес"},
    {R"re(адрес\s+организации)re", "Адрес организации"},
    {R"re(мест[оа]\s*нахождени[ея])re", "Местонахождение организации"},
    {R"re(адрес)re", "Адрес"},
    {R"re(зарегистрирован[а-я]*)re", "Адрес регистрации"},
}};

using TriggerPatterns = std::array<const detect::Pattern*, 14>;

TriggerPatterns compile_triggers(const char* name, std::string_view value) {
    TriggerPatterns out{};
    for (size_t i = 0; i < ADDRESS_TRIGGER_KEYWORDS.size(); ++i) {
        std::string text = "(?i:";
        text += ADDRESS_TRIGGER_KEYWORDS[i].keyword;
        text += ")";
        text += ADDR_GAP;
        text += "(";
        text += value;
        text += ")";
        out[i] = &detect::define_pattern(std::string(name) + "[" + std::to_string(i) + "]", std::move(text));
    }
    return out;
}

const TriggerPatterns ADDRESS_TRIGGERS = compile_triggers("ADDRESS_TRIGGERS", ADDRESS_VALUE);
const TriggerPatterns ADDRESS_TRIGGERS_BARE_FALLBACK =
    compile_triggers("ADDRESS_TRIGGERS_BARE_FALLBACK", ADDRESS_VALUE_BARE_FALLBACK);

// How far back a country, postal code, region or district may start.
constexpr size_t PREFIX_WINDOW = 160;

// Extends an address over a country, postal code, region or district written directly before it.
// The prefix pattern sees only the window, so its lookbehinds see nothing before the window and
// \Z is the address's start.
Span with_address_prefix(std::u32string_view doc, Span s) {
    // Every character of a prefix is one of these; the search starts after the last one that is not.
    static const detect::CharSet prefix_chars(R"([\w\s,.()\-])");
    const size_t window_start = s.first > PREFIX_WINDOW ? s.first - PREFIX_WINDOW : 0;
    const std::u32string_view window = doc.substr(window_start, s.first - window_start);
    size_t from = window.size();
    while (from > 0 && prefix_chars.contains(window[from - 1])) --from;
    if (from == window.size()) return s;
    if (const auto m = ADDR_PREFIX_RE.re.search(window, from)) s.first = window_start + m->start();
    return s;
}

Span trimmed_with_prefix(std::u32string_view doc, Span s) {
    s = detect::strip_span(doc, s);
    if (s.first >= s.second) return s;
    return with_address_prefix(doc, s);
}

const std::vector<Pass>& address_passes() {
    static const std::vector<Pass> table = [] {
        std::vector<Pass> t = {
            {{{&BARE_ADDRESS_RE, 0, {}, with_address_prefix}}, "address", std::nullopt, "Адрес", 0.9, {}},
            {{{&PO_BOX_RE, 0, {}, {}}}, "address", std::nullopt, "Адрес (абонентский ящик)", 0.9, {}},
            {{{&ADDRESS_FOREIGN_RE, 0, {}, {}}}, "address", std::nullopt, "Адрес (за границей)", 0.9, {}},
        };
        for (size_t i = 0; i < ADDRESS_TRIGGERS.size(); ++i)
            t.push_back({{{ADDRESS_TRIGGERS[i], 1, {}, trimmed_with_prefix}}, "address", std::nullopt,
                         ADDRESS_TRIGGER_KEYWORDS[i].role, 0.85, {}});
        for (size_t i = 0; i < ADDRESS_TRIGGERS_BARE_FALLBACK.size(); ++i)
            t.push_back({{{ADDRESS_TRIGGERS_BARE_FALLBACK[i], 1, {}, trimmed_with_prefix}}, "address", std::nullopt,
                         ADDRESS_TRIGGER_KEYWORDS[i].role, 0.65, {}});
        return t;
    }();
    return table;
}

// Longer than any real word, hyphenated place names included.
constexpr size_t LONGEST_WORD = 48;

bool is_name_char(char32_t c) { return (c >= U'А' && c <= U'я') || c == U'Ё' || c == U'ё' || c == U'-'; }

// The city, region and district names are unbounded runs of letters and hyphens that the
// following parts may re-split at every position, so a run of thousands of such characters costs
// quadratic or worse time. Runs longer than any word are hidden from matching behind a letter of
// another script: still a word character for \w and \b, but in none of the patterns' classes.
// Values never contain such a letter, so their text is the document's own. nullopt: no such run.
std::optional<std::u32string> hide_endless_words(std::u32string_view text) {
    std::optional<std::u32string> out;
    for (size_t i = 0; i < text.size();) {
        if (!is_name_char(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && is_name_char(text[j])) ++j;
        if (j - i > LONGEST_WORD) {
            if (!out) out.emplace(text);
            std::fill(out->begin() + i, out->begin() + j, U'\u4E00');
        }
        i = j;
    }
    return out;
}

}  // namespace

std::vector<RawFinding> detect_addresses(std::u32string_view text) {
    // Usually nothing is hidden: the passes then read the text itself (and share what stage one
    // already learned about it).
    const std::optional<std::u32string> hidden = hide_endless_words(text);
    const std::u32string_view matched = hidden ? std::u32string_view(*hidden) : text;
    std::vector<RawFinding> out;
    detect::PassRunner(matched).add_all(address_passes(), out);
    return out;
}

}  // namespace nimbrel
