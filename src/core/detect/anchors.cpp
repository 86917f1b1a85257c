// Anchor words of the patterns that start with a broad class (a capital, a digit, an optional
// prefix) and so give no leading words: a word every match contains, and the characters a match
// may hold before it. The pass runner tries such a pattern only in the runs of those characters
// that end at an occurrence of a word, instead of at every position of the text.
//
// Each entry must hold for every match: some occurrence of a listed word (any letter case; a
// word may be the first letters of the pattern's literal) lies inside the match, and every
// character between the match's start and that occurrence is in `before`. A `before` wider than
// needed only costs time. `LeadingWords.TryingOnlyTheStartsFindsEveryMatch` compares the
// runner's matches with a search of the whole text on the fixtures, the corpus and odd texts.
#include <unordered_map>

#include "core/detect/passes.h"

namespace nimbrel::detect {
namespace {

using Words = std::vector<std::u32string>;

// Latin country names of the foreign-address patterns, by their first letters.
const Words& country_starts() {
    static const Words w = {U"swed", U"norw", U"denm", U"finl", U"icel", U"germ", U"fran", U"spai", U"port",
                            U"ital", U"neth", U"belg", U"swit", U"aust", U"pola", U"czec", U"slov", U"hung",
                            U"roma", U"bulg", U"gree", U"cypr", U"malt", U"irel", U"unit", U"uk", U"engl",
                            U"scot", U"usa", U"cana", U"mexi", U"braz", U"arge", U"chin", U"hong", U"sing",
                            U"japa", U"sout", U"kore", U"indi", U"turk", U"türk", U"uae", U"isra", U"esto",
                            U"latv", U"lith", U"serb", U"croa", U"luxe", U"new", U"kaza", U"uzbe", U"arme",
                            U"geor", U"azer", U"kyrg", U"bela"};
    return w;
}

const std::unordered_map<std::string, AnchorRule>& table() {
    static const std::unordered_map<std::string, AnchorRule> t = {
        // country, postal code, region and city (letters, figures, spaces, ",.()-") before the box
        {"PO_BOX_RE", {{U"а/я", U"п/я", U"абонентск"}, R"([\w\s,.()\-])"}},
        // postal code, city, and "ул. … , д. …" (anything but a line break) before the box
        {"ADDRESS_PO_BOX_RE", {{U"а/я", U"п/я", U"абонентский"}, R"([^\n])"}},
        // region, places and street before the house marker ("д.", "дом", "вл.", "влд.", "уч.", "з/у")
        {"ADDRESS_REGISTER_RE", {{U"д.", U"дом", U"вл", U"уч.", U"з/у"}, R"([\w\s,.\-])"}},
        // up to three capitalized words before the body's name; "ОМВД", "ГУ МВД", "ИФНС", "УФССП" …
        // are found by their ends
        {"OFFICIAL_NAME_RE",
         {{U"суд", U"инспекци", U"фнс", U"управлени", U"росреестр", U"мвд", U"уфмс", U"овд", U"увд", U"прокур",
           U"загс", U"администраци", U"департамент", U"министерств", U"комитет", U"казначейств", U"фссп", U"фас",
           U"роскадастр", U"осп", U"отдел", U"служб"},
          R"([\w\- \t])"}},
        // the letter and figures of a case number before its slash
        {"CASE_NUMBER_RE", {{U"/"}, R"([\dА-Яа-яA-Z\-])"}},
        {"CASE_RE", {{U"/"}, R"([№\s\dА-ЯA-Z\-])"}},
        // the labels and dots of a domain before its last dot and zone
        {"BARE_DOMAIN_RE",
         {{U".ru", U".com", U".su", U".org", U".net", U".io", U".de", U".ae", U".uk", U".kz", U".by", U".info",
           U".biz", U".pro", U".me", U".рф"},
          R"([\w.\-])"}},
        // "в" and white space before "лице"; the other cue words begin the match
        {"PERSON_LATIN_CUE_RE",
         {{U"лице", U"директор", U"представител", U"руководител", U"менеджер", U"контактн", U"подписант",
           U"уполномоченн"},
          R"((?i:в)|\s)"}},
        // one or two capitalized words before "филиал", "отделение", "банк", "представительство"
        {"ORG_BRANCH_RE", {{U"филиал", U"отделени", U"банк", U"представительств"}, R"([А-Яа-яЁё\- \t])"}},
        // street, house, town in Latin letters and figures before the country
        {"ADDRESS_FOREIGN_RE", {country_starts(), R"([A-Za-zÀ-ÿ\d\s'’.,/\-])"}},
        {"ADDRESS_LATIN_RE", {country_starts(), R"([\wÀ-ÿ\s'’.,/\-])"}},
        // the address's local part before "@"
        {"EMAIL_RE", {{U"@"}, R"([A-Za-z0-9._%+\-])"}},
        {"NOTARY_REGISTER_RE", {{U"-н/"}, R"([\d/])"}},
        // the date, "года" or "г." before "рождения", "р." ("г.р.", "гр.") or "рожд."
        {"BIRTH_BEFORE_RE", {{U"рожд", U"р."}, R"([\w\s.])"}},
        // the name's words before the form ("ПАО", "ЗАО", "ОАО" by their "ао", "ФГУП" by "гуп")
        {"ORG_BARE_AFTER_RE", {{U"ооо", U"ао", U"гк", U"ппк", U"гуп", U"муп"}, R"([\w\- \t])"}},
        {"DOC_SERIES_NUMBER_RE", {{U"№"}, R"([\d\sА-ЯЁ])"}},
        {"SNILS_RE", {{U"-"}, R"([\d\s])"}},
        // surname, name and the patronymic's stem before its ending
        {"FULL_NAME_RE", {{U"ович", U"евич", U"овн", U"евн"}, R"([А-Яа-яЁё \t\n])"}},
        {"CAPS_FULL_NAME_RE", {{U"ович", U"евич", U"овна", U"евна", U"ична", U"оглы", U"кызы"}, R"([А-ЯЁ\- \t])"}},
        // one to three figures before the first dot
        {"IP_RE", {{U"."}, R"(\d)"}},
        // the first initial (a capital, always there) before its dot, and the surname and white space
        // before that
        {"ABBREV_NAME_RE",
         {.words = {U"."}, .before = R"([А-ЯЁ])", .then = R"([А-Яа-яЁё\s])", .before_needed = true}},
        // postal code, town, street and house before the first hyphen of "11-3-58"
        {"ADDRESS_SHORT_RE", {{U"-"}, R"([\w \t,.])"}},
        // white space and the plate's first letter (always there) before its figures; digits are
        // everywhere, but few follow such a letter
        {"VEHICLE_PLATE_RE",
         {.words = {U"0", U"1", U"2", U"3", U"4", U"5", U"6", U"7", U"8", U"9"},
          .before = R"(\s)",
          .then = R"([АВЕКМНОРСТУХABEKMHOPCTYX])",
          .then_needed = true,
          .anywhere = true,
          .ascii_digits = true}},
        // a city marked by "г.", "гор." or "город" (caseless): the match starts at the marker, or at
        // the one word and the white space before it
        {"BARE_ADDRESS_RE", {.words = {U"г"}, .before = R"(\s)", .then = R"([А-Яа-яЁё\-])", .anywhere = true}},
        // hexadecimal figures before the first colon
        {"IPV6_RE", {{U":"}, R"([0-9A-Fa-f])"}},
        // an address's figures and dots before the network's slash
        {"IP_NETWORK_RE", {{U"/"}, R"([\d.])"}},
    };
    return t;
}

}  // namespace

std::optional<AnchorRule> anchor_rule(const std::string& pattern_name) {
    const auto& t = table();
    const auto it = t.find(pattern_name);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

}  // namespace nimbrel::detect
