#include "core/ner/recognizer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::ner {

namespace {

// ---- characters -------------------------------------------------------------------------

bool is_up(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z';
    if (c >= 0x410 && c <= 0x42F) return true;
    if (c >= 0x430 && c <= 0x45F) return false;
    if (c >= 0x400 && c <= 0x40F) return true;
    return is_upper_letter(c);
}

bool is_alpha(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
    if (c >= 0x400 && c <= 0x45F) return true;
    return is_letter(c);
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word_char(char32_t c) { return is_alpha(c) || is_digit(c) || c == 0x301; }
bool is_latin(char32_t c) { return c < 0x80 ? is_alpha(c) : (c >= 0xC0 && c < 0x250 && is_alpha(c)); }

char32_t lower_of(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c == U'ё' || c == U'Ё') return U'е';
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x430 && c <= 0x45F) return c;
    std::u32string one(1, c);
    return to_lower(one)[0];
}

bool is_hyphen(char32_t c) { return c == U'-' || c == 0x2010 || c == 0x2011; }
bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x2019; }
bool is_open_bracket(char32_t c) {
    return c == U'«' || c == U'"' || c == U'„' || c == U'“' || c == U'(' || c == U'[' || c == U'\'' ||
           c == U'—' || c == U'–' || c == U'-' || c == U'•' || c == U'*';
}
bool is_open_quote(char32_t c) { return c == U'«' || c == U'"' || c == U'„' || c == U'“'; }
bool is_close_quote(char32_t c) { return c == U'»' || c == U'"' || c == U'“' || c == U'”'; }

// ---- word lists -------------------------------------------------------------------------

using WordSet = std::unordered_set<std::u32string>;

WordSet make_set(std::initializer_list<const char*> words) {
    WordSet s;
    for (const char* w : words) s.insert(U(w));
    return s;
}

// Abbreviations after which a full stop does not end the sentence.
const WordSet& abbreviations() {
    static const WordSet s = make_set(
        {"г", "гг", "гор", "ул", "пр", "просп", "пер", "д", "дер", "кв", "корп", "стр", "обл", "респ", "пос",
         "с", "им", "т", "е", "др", "см", "ст", "ч", "п", "пп", "тел", "руб", "коп", "млн", "млрд", "тыс", "гр",
         "н", "ред", "изд", "англ", "нем", "фр", "лат", "ок", "ср", "рис", "табл", "зам", "нач", "ген", "тов",
         "проф", "доц", "акад", "св", "оф", "пом", "эт", "наб", "пл", "ш", "мкр", "лит", "р", "вл", "пгт",
         "mr", "mrs", "ms", "dr", "st", "jr", "sr", "г-н", "г-жа", "адм", "ж", "р-н", "нар", "ин", "уд"});
    return s;
}

// Words after which the next capitalized words name a person.
const WordSet& person_triggers() {
    static const WordSet s = make_set(
        {"гр", "гражданин", "гражданина", "гражданину", "гражданином", "гражданине", "гражданка", "гражданки",
         "гражданке", "гражданку", "гражданкой", "господин", "господина", "господину", "господином", "госпожа",
         "госпожи", "госпоже", "госпожу", "госпожой", "г-н", "г-на", "г-ну", "г-ном", "г-жа", "г-жи", "г-же",
         "г-жу", "mr", "mrs", "ms", "miss", "представитель", "представителя", "представителю", "представителем",
         "представителе", "подпись", "фио", "уважаемый", "уважаемая", "уважаемого", "адвокат", "адвоката",
         "адвокату", "адвокатом", "нотариус", "нотариуса", "нотариусом", "судья", "судьи", "судье", "судьей",
         "судьёй", "доверитель", "доверителя", "поверенный", "поверенного", "наследодатель", "наследодателя",
         "гражданам", "гражданами", "доверенное", "лицо"});
    return s;
}

// After these (with a full stop or as a word) the next capitalized words name a place.
const WordSet& place_triggers() {
    static const WordSet s = make_set({"город", "города", "городе", "городу", "городом", "поселок", "поселка",
                                       "река", "реки", "реке", "реку", "рекой", "озеро", "озера", "озере",
                                       "площадь", "площади", "площадью", "улица", "улицы", "улице", "улицу",
                                       "проспект", "проспекта", "проспекте", "переулок", "переулке", "порт",
                                       "порта", "порту", "мыс", "мыса", "мысе", "остров", "острова", "острове",
                                       "залив", "залива", "заливе", "пролив", "пролива", "провинции",
                                       "провинция", "штат", "штата", "штате", "метро", "районе", "района",
                                       "район", "микрорайон", "микрорайоне", "урочище", "поселке",
                                       "поселке", "село", "села", "селе", "деревня", "деревни", "деревне",
                                       "станица", "станицы", "хутор", "аул", "пгт"});
    return s;
}
const WordSet& place_abbreviations() {
    static const WordSet s = make_set({"г", "гор", "пос", "с", "дер", "п", "ст-ца"});
    return s;
}

// Prepositions after which an unknown or ambiguous capitalized word is more likely a place.
const WordSet& place_prepositions() {
    static const WordSet s = make_set({"в", "во", "из", "изо", "на", "под", "около", "возле", "близ", "через",
                                       "над", "по", "до", "вблизи", "окрестностях"});
    return s;
}

// Lower-case name particles inside a person's name.
const WordSet& name_particles() {
    static const WordSet s = make_set({"ван", "фон", "де", "ди", "да", "дель", "дер", "ле", "ла", "дю", "ибн",
                                       "бен", "бин", "оглы", "кызы", "van", "von", "de", "da", "di", "del", "der",
                                       "le", "la", "du", "bin", "ibn", "al", "el", "mc"});
    return s;
}

// Common Western given names: a Latin-script run that starts with one is a person.
const WordSet& latin_given_names() {
    static const WordSet s = make_set(
        {"john", "james", "robert", "michael", "william", "david", "richard", "joseph", "thomas", "charles",
         "christopher", "daniel", "matthew", "anthony", "mark", "donald", "steven", "paul", "andrew", "joshua",
         "kenneth", "kevin", "brian", "george", "timothy", "ronald", "edward", "jason", "jeffrey", "ryan",
         "jacob", "gary", "nicholas", "eric", "jonathan", "stephen", "larry", "justin", "scott", "brandon",
         "benjamin", "samuel", "gregory", "alexander", "frank", "patrick", "raymond", "jack", "dennis", "jerry",
         "tyler", "aaron", "jose", "adam", "nathan", "henry", "douglas", "zachary", "peter", "kyle", "walter",
         "ethan", "jeremy", "harold", "keith", "christian", "roger", "noah", "gerald", "carl", "terry", "sean",
         "austin", "arthur", "lawrence", "jesse", "dylan", "bryan", "joe", "jordan", "billy", "bruce", "albert",
         "willie", "gabriel", "logan", "alan", "juan", "wayne", "roy", "ralph", "randy", "eugene", "vincent",
         "russell", "elijah", "louis", "bobby", "philip", "johnny", "mary", "patricia", "jennifer", "linda",
         "elizabeth", "barbara", "susan", "jessica", "sarah", "karen", "nancy", "lisa", "betty", "margaret",
         "sandra", "ashley", "kimberly", "emily", "donna", "michelle", "dorothy", "carol", "amanda", "melissa",
         "deborah", "stephanie", "rebecca", "sharon", "laura", "cynthia", "kathleen", "amy", "shirley",
         "angela", "helen", "anna", "brenda", "pamela", "nicole", "emma", "samantha", "katherine", "christine",
         "debra", "rachel", "catherine", "carolyn", "janet", "ruth", "maria", "heather", "diane", "virginia",
         "julie", "joyce", "victoria", "olivia", "kelly", "christina", "lauren", "joan", "evelyn", "judith",
         "megan", "cheryl", "andrea", "hannah", "martha", "jacqueline", "frances", "gloria", "ann", "teresa",
         "kathryn", "sara", "janice", "jean", "alice", "madison", "doris", "abigail", "julia", "judy", "grace",
         "denise", "amber", "marilyn", "beverly", "danielle", "theresa", "sophia", "marie", "diana", "brittany",
         "natalie", "isabella", "charlotte", "rose", "alexis", "kayla", "hans", "klaus", "jurgen", "wolfgang",
         "helmut", "gerhard", "dieter", "uwe", "stefan", "markus", "andreas", "thomas", "pierre", "jean",
         "jacques", "michel", "philippe", "alain", "francois", "nicolas", "giovanni", "giuseppe", "marco",
         "luca", "antonio", "francesco", "carlos", "luis", "miguel", "pedro", "manuel", "javier", "ivan",
         "sergey", "sergei", "alexey", "alexei", "dmitry", "dmitri", "andrey", "andrei", "vladimir", "nikolay",
         "mikhail", "elena", "olga", "natalia", "natalya", "tatiana", "tatyana", "irina", "svetlana", "anastasia",
         "ekaterina", "yulia", "marina", "oleg", "igor", "pavel", "yuri", "yury", "boris", "victor", "viktor",
         "lev", "maxim", "roman", "denis", "anton", "evgeny", "konstantin", "ilya", "artem", "kirill"});
    return s;
}

// Heads of organization names ("Арбитражный суд", "Министерства юстиции", "Федеральная налоговая служба").
const std::vector<std::u32string>& org_heads() {
    static const std::vector<std::u32string> v = [] {
        std::vector<std::u32string> out;
        for (const char* w :
             {"суд", "министерств", "служб", "управлени", "инспекци", "прокуратур", "комитет", "департамент",
              "агентств", "палат", "дум", "собрани", "администраци", "правительств", "парти", "организаци",
              "компани", "корпораци", "ассоциаци", "академи", "университет", "институт", "театр", "церкв",
              "церков", "движени", "фронт", "банк", "фонд", "совет", "комисси", "союз", "отдел", "отделени",
              "центр", "коллеги", "трибунал", "нотариальн", "казначейств", "полици", "мэри", "префектур",
              "училищ", "школ", "больниц", "поликлиник", "филиал", "представительств", "конгресс", "сенат",
              "парламент", "кабинет", "ведомств", "федерация", "федерации", "федерацией"})
            out.push_back(U(w));
        return out;
    }();
    return v;
}

// Legal forms and kinds of organization that introduce a quoted name.
const WordSet& org_forms() {
    static const WordSet s = make_set(
        {"ооо", "оао", "зао", "пао", "ао", "нко", "ано", "гуп", "муп", "фгуп", "фгбу", "гбу", "мбу", "мку", "гку",
         "фгбоу", "тсж", "снт", "нп", "ип", "кб", "акб", "llc", "ltd", "inc", "gmbh", "компания", "компании",
         "компанией", "компанию", "банк", "банка", "банком", "фирма", "фирмы", "газета", "газеты", "газете",
         "журнал", "журнала", "партия", "партии", "агентство", "агентства", "холдинг", "холдинга", "концерн",
         "концерна", "издательство", "издательства", "телеканал", "телеканала", "радиостанция", "корпорация",
         "корпорации", "общество", "общества", "обществом", "организация", "организации", "учреждение",
         "учреждения", "предприятие", "предприятия", "фонд", "фонда", "клуб", "клуба", "группа", "группы",
         "движение", "движения", "ответственностью", "товарищество", "кооператив", "объединение",
         "ассоциация", "союз", "организацию", "обществу"});
    return s;
}

// Capitalized nouns that finish a place name after a capitalized adjective ("Российская Федерация").
const WordSet& place_heads() {
    static const WordSet s = make_set(
        {"федерация", "федерации", "федерацию", "федерацией", "штаты", "штатов", "штатам", "штатах", "штатами",
         "эмираты", "эмиратов", "эмиратах", "королевство", "королевства", "королевстве", "республика",
         "республики", "республике", "республику", "республикой", "острова", "островов", "остров", "острове",
         "союз", "союза", "союзе", "империя", "империи", "империю", "горы", "море", "моря", "океан", "океана"});
    return s;
}
// Lower-case administrative units after a capitalized adjective ("Свердловской области").
const WordSet& region_words() {
    static const WordSet s = make_set(
        {"область", "области", "областью", "край", "края", "краю", "крае", "краем", "район", "района", "районе",
         "району", "районом", "округ", "округа", "округе", "округу", "республика", "республики", "республике",
         "республику", "губерния", "губернии", "автономный", "автономного", "автономном", "море", "моря",
         "морем", "морю", "океан", "океана", "океане", "полуостров", "полуострова", "полуострове", "улица", "улицы",
         "улице", "улицу", "улицей", "проспект", "проспекта", "проспекте", "проспекту", "переулок", "переулка",
         "переулке", "бульвар", "бульвара", "бульваре", "бульвару", "площадь", "площади", "площадью", "шоссе",
         "набережная", "набережной", "набережную", "озеро", "озера", "озере", "озером", "кладбище", "кладбища",
         "кладбище", "острова", "островов", "островах", "остров", "острове", "залив", "залива", "заливе",
         "пролив", "пролива", "проливе", "горы", "гор", "горах", "империя", "империи", "империю", "империей",
         "государство", "государства", "государстве", "государством", "автономия", "автономии", "республикой",
         "федеральный", "федерального", "федеральном", "федеральному", "федеральным", "федерация", "федерации",
         "федерацию", "федерацией", "штаты", "штатов", "штатам", "штатами", "штатах"});
    return s;
}

// ---- inflection helpers -----------------------------------------------------------------

bool ends_with(std::u32string_view s, std::u32string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool hyphen_prefix(std::u32string_view low) {
    static const WordSet s = make_set({"экс", "вице", "лже", "псевдо", "анти", "пост", "квази", "обер", "унтер",
                                       "штаб", "контр", "супер", "мега", "мини", "интернет", "веб", "онлайн"});
    const size_t h = low.find_first_of(U"-‐‑");
    return h != std::u32string_view::npos && s.count(std::u32string(low.substr(0, h)));
}

bool patronymic_like(std::u32string_view low) {
    static const std::vector<std::u32string> endings = [] {
        std::vector<std::u32string> out;
        for (const char* stem : {"ович", "евич", "ьич"})
            for (const char* e : {"", "а", "у", "ем", "е"}) out.push_back(U(std::string(stem) + e));
        for (const char* stem : {"овн", "евн", "ичн"})
            for (const char* e : {"а", "ы", "е", "у", "ой", "ою"}) out.push_back(U(std::string(stem) + e));
        return out;
    }();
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
        if (low.size() <= r.ending.size() + 1 || !ends_with(low, r.ending)) continue;
        for (const auto& b : r.bases) {
            base.assign(low.substr(0, low.size() - r.ending.size()));
            base += b;
            f |= lex.flags(base) & (LX_RN_NAME | LX_RN_SURN);
        }
        if (f) break;
    }
    return f;
}

bool head_match(std::u32string_view low, const std::vector<std::u32string>& heads) {
    for (const auto& h : heads) {
        if (low.size() >= h.size() && low.substr(0, h.size()) == h && low.size() - h.size() <= 3) {
            // "союз" must not swallow "союзник", "суд" not "судья".
            std::u32string_view rest = low.substr(h.size());
            if (h == U"суд" && !(rest.empty() || rest == U"а" || rest == U"у" || rest == U"ом" || rest == U"е" ||
                                 rest == U"ы" || rest == U"ов" || rest == U"ам" || rest == U"ами" || rest == U"ах"))
                continue;
            if (rest.find(U'ь') != std::u32string_view::npos && h != U"церков") continue;
            return true;
        }
    }
    return false;
}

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

bool p_strong(const Tok& t) { return (t.lx & LX_PERSON) || t.patr; }
bool p_weak(const Tok& t) { return t.rn != 0; }
bool is_geo(const Tok& t) { return t.lx & LX_GEOX; }
bool is_common(const Tok& t) { return t.lx & LX_COMMON; }
bool is_unknown(const Tok& t) { return !(t.lx & LX_DICT) && !t.rn && !t.patr; }

class Doc {
public:
    Doc(const Lexicon& lex, std::u32string_view text) : lex_(lex), text_(text) {}

    std::vector<NerSpan> run() {
        tokenize();
        mark_sentences();
        features();
        org_quoted();
        org_phrases();
        addresses();
        triggers();
        base_labels();
        smooth_runs();
        consistency();
        return spans();
    }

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

    void tokenize() {
        const size_t n = text_.size();
        size_t i = 0;
        bool nl = false;
        t_.reserve(n / 5 + 4);
        while (i < n) {
            const char32_t c = text_[i];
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
                    if (j + 1 < n && (is_hyphen(text_[j]) || (is_apostrophe(text_[j]) && is_alpha(text_[j - 1]))) &&
                        is_word_char(text_[j + 1])) {
                        hy = hy || is_hyphen(text_[j]);
                        ++j;
                        continue;
                    }
                    break;
                }
                t.e = j;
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

    void mark_sentences() {
        bool boundary = true;
        for (size_t i = 0; i < t_.size(); ++i) {
            Tok& t = t_[i];
            if (t.nl_before) boundary = true;
            if (t.kind == Kind::Punct) {
                const char32_t c = t.ch;
                if (c == U'!' || c == U'?' || c == U'…' || c == U':') {
                    boundary = true;
                } else if (c == U'.') {
                    boundary = !(i > 0 && t_[i - 1].e == t.b && t_[i - 1].kind == Kind::Word && abbreviation_before(i));
                } else if (!is_open_bracket(c) && !is_close_quote(c)) {
                    boundary = false;
                }
                continue;
            }
            t.sent = boundary;
            boundary = false;
        }
    }

    // Is the word before the full stop at i an initial or a known abbreviation?
    bool abbreviation_before(size_t i) const {
        const Tok& w = t_[i - 1];
        const size_t len = w.e - w.b;
        if (len == 1 && is_up(text_[w.b])) return true;
        if (len > 6) return false;
        std::u32string low;
        for (size_t k = w.b; k < w.e; ++k) low += lower_of(text_[k]);
        if (!abbreviations().count(low)) return false;
        // "г." at the very end of a line, or before a lower-case word, is still an abbreviation.
        return true;
    }

    void features() {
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
                if (c != 0x301) t.low += lower_of(c);
            }
            const char32_t first = text_[t.b];
            t.cap = is_up(first) || particle_prefixed(t);
            t.allcaps = letters >= 2 && uppers == letters;
            t.latin = is_latin(first);
            t.init = letters == 1 && t.cap && t.e - t.b == 1 && punct(i + 1, U'.') && adjacent_no_space(i);
            if (!t.cap || t.init) continue;
            t.lx = lex_.flags(t.low);
            if (t.hyph && !(t.lx & LX_DICT) && hyphen_prefix(t.low)) {
                // "Экс-председатель", "Вице-премьера": the word after the prefix decides.
                t.lx = lex_.flags(std::u32string_view(t.low).substr(t.low.find_first_of(U"-‐‑") + 1));
            }
            if (t.hyph && !(t.lx & LX_DICT)) {
                // Hyphenated names and places: judge by the parts ("Клауса-Петера", "Римского-Корсакова").
                std::vector<std::u32string> parts;
                size_t s = 0;
                for (size_t k = 0; k <= t.low.size(); ++k)
                    if (k == t.low.size() || is_hyphen(t.low[k])) {
                        parts.push_back(t.low.substr(s, k - s));
                        s = k + 1;
                    }
                uint16_t all = 0xFFFF, any = 0;
                for (const auto& p : parts) {
                    uint16_t f = lex_.flags(p);
                    if (!(f & (LX_PERSON | LX_RN_NAME | LX_RN_SURN))) f |= base_form_flags(lex_, p);
                    all &= f;
                    any |= f;
                }
                t.lx = (all & (LX_PERSON | LX_GEOX | LX_RN_NAME | LX_RN_SURN)) |
                       (lex_.flags(parts.back()) & (LX_GEOX | LX_SURN)) | (any & (LX_NAME | LX_SURN | LX_PATR));
                // "Экс-председатель", "Интернет-трансляция": common words joined by a hyphen.
                if (!(any & (LX_PERSON | LX_GEOX | LX_RN_NAME | LX_RN_SURN)) && (any & LX_COMMON))
                    t.lx = any & LX_COMMON;
            }
            t.rn = t.lx & (LX_RN_NAME | LX_RN_SURN);
            // Case forms of listed names; common words are left alone ("Затем" is no case of "Зат").
            if (!(t.lx & (LX_PERSON | LX_COMMON)) && !t.rn && !t.latin) t.rn = base_form_flags(lex_, t.low);
            t.patr = !t.latin && patronymic_like(t.low);
        }
    }

    // "аль-Хадж", "эль-Масри", "д'Артаньян": a lower-case particle joined to a capitalized name.
    bool particle_prefixed(const Tok& t) const {
        static const WordSet s = make_set({"аль", "эль", "ад", "ас", "ар", "ан", "уд", "ибн", "бен", "бин", "ван",
                                           "фон", "де", "ди", "дю", "ла", "ле", "al", "el", "van", "von", "de", "di",
                                           "d", "д", "o"});
        size_t h = t.b;
        while (h < t.e && is_alpha(text_[h])) ++h;
        if (h == t.b || h + 1 >= t.e || !(is_hyphen(text_[h]) || is_apostrophe(text_[h])) || !is_up(text_[h + 1]))
            return false;
        std::u32string p;
        for (size_t k = t.b; k < h; ++k) p += lower_of(text_[k]);
        return s.count(p) > 0;
    }

    void fix(size_t from, size_t to, Label l) {
        for (size_t k = from; k < to && k < t_.size(); ++k) {
            t_[k].lab = l;
            t_[k].fixed = true;
        }
    }

    // ООО «Ромашка», газета «Труд»: the quoted name is an organization.
    void org_quoted() {
        for (size_t i = 0; i + 2 < t_.size(); ++i) {
            if (!word(i) || !org_forms().count(t_[i].low)) continue;
            size_t q = i + 1;
            if (q >= t_.size() || t_[q].kind != Kind::Punct || !is_open_quote(t_[q].ch) || t_[q].nl_before) continue;
            int depth = 0;
            size_t end = 0;
            for (size_t k = q; k < t_.size() && k < q + 25; ++k) {
                if (t_[k].nl_before && k > q) break;
                if (t_[k].kind != Kind::Punct) continue;
                const char32_t c = t_[k].ch;
                if (c == U'«' || c == U'„') ++depth;
                else if (c == U'»' || c == U'“' || c == U'”') --depth;
                else if (c == U'"') depth = (k == q) ? depth + 1 : depth - 1;
                if (depth == 0) {
                    end = k;
                    break;
                }
            }
            if (end > q + 1) fix(q + 1, end, ORG);
        }
    }

    // "Арбитражный суд", "Министерства сельского хозяйства", "Федеральная налоговая служба".
    void org_phrases() {
        for (size_t i = 0; i < t_.size(); ++i) {
            if (!word(i) || t_[i].fixed || t_[i].latin || !head_match(t_[i].low, org_heads())) continue;
            // The head must be a common noun ("Думать" is not), and a capitalized surname
            // ("Советов", "Банков") is no head.
            const uint16_t hf = t_[i].cap ? t_[i].lx : lex_.flags(t_[i].low);
            if (!(hf & LX_NOUN) || (t_[i].cap && (hf & (LX_SURN | LX_NAME)))) continue;
            if (t_[i].cap && (hf & LX_RN_SURN) &&
                ((i > 0 && word(i - 1) && t_[i - 1].cap && !t_[i].nl_before &&
                  ((t_[i - 1].lx & (LX_NAME | LX_PATR)) || t_[i - 1].patr)) ||
                 (word(i + 1) && t_[i + 1].init)))
                continue;  // "Иван Советов", "Банков А.А."
            size_t s = i;
            while (s > 0 && word(s - 1) && !t_[s].nl_before && !t_[s - 1].fixed && (adj(s - 1)) &&
                   !t_[s - 1].latin)
                --s;
            while (s < i && !t_[s].cap) ++s;
            if (!t_[s].cap) continue;
            // A capitalized adjective that is a place of its own stays out ("Москва" is no adjective).
            size_t e = i + 1, extra = 0;
            while (e < t_.size() && extra < 3 && word(e) && !t_[e].nl_before && !t_[e].cap &&
                   continuation(t_[e].low)) {
                ++e;
                ++extra;
            }
            // A trailing adjective needs its noun.
            while (e > i + 1 && adj(e - 1) && !(lex_.flags(t_[e - 1].low) & LX_NOUN)) --e;
            // "Российская Федерация" is a place, not an organization.
            if (t_[i].low.rfind(U"федерац", 0) == 0 && s < i && t_[s].low.rfind(U"российск", 0) == 0) continue;
            fix(s, e, ORG);
            i = e - 1;
        }
    }

    bool adj(size_t k) const {
        if (!word(k)) return false;
        const uint16_t f = t_[k].cap ? t_[k].lx : lex_.flags(t_[k].low);
        return (f & LX_ADJ) && !(f & (LX_OTHER | LX_NAME | LX_PATR));
    }

    bool continuation(const std::u32string& low) const {
        if (low == U"города" || low == U"г" || low == U"и" || low == U"по" || low == U"в") return false;
        const uint16_t f = lex_.flags(low);
        return (f & (LX_NOUN | LX_ADJ)) && (f & LX_GENT) && !(f & (LX_OTHER | LX_FUNC));
    }

    // Postal addresses as one place: index, region, district, settlement, street, house, flat.
    void addresses() {
        static const Regex part = [] {
            const std::string street_prefix =
                "(?:(?i:ул|пр-т|пр-кт|просп|пер|б-р|бул|наб|пл|ш|мкр|мкрн|туп|пр)\\.|"
                "(?i:улица|улицы|проспект|переулок|бульвар|шоссе|набережная|площадь|микрорайон)\\b)";
            const std::string house_prefix =
                "(?:[дк]\\.|(?i:корп|стр|кв|оф|пом|эт|лит|вл|влд)\\.|"
                "(?i:дом|корпус|строение|квартира|офис|помещение|этаж|литера|владение|комната)\\b)";
            const std::string weak_prefix =
                "(?:[гсп]\\.|(?i:гор|пос|пгт|дер|ст-ца|обл|р-н|респ|тер)\\.|"
                "(?:город|поселок|посёлок|село|деревня|область|район|республика|край)\\b)";
            const std::string namew = "[\\p{Lu}\\d][\\p{L}\\d/]*(?:[-‐][\\p{L}\\d]+)*";
            const std::string name = namew + "(?:[ \\t]+" + namew + "){0,3}";
            const std::string strong_suffix =
                "(?i:ул|пр-т|пр-кт|пер|ш|наб|б-р|пл|мкр)\\.?(?!\\p{L})|"
                "(?i:улица|проспект|переулок|шоссе|набережная|бульвар|площадь)\\b";
            const std::string weak_suffix =
                "(?i:обл|р-н|г)\\.?(?!\\p{L})|(?i:область|области|район|района|край|края|округ)\\b";
            const std::string country = "(?:Российская[ \\t]+Федерация|Россия|РФ)\\b";
            // Groups: 1 postal index, 2 street before its name, 3 house, flat or office, 4 street after its name.
            return Regex("(\\b\\d{6}\\b)|(?:(" + street_prefix + ")|(" + house_prefix + ")|" + weak_prefix +
                         ")[ \\t]*" + name + "|" + name + "[ \\t]+(?:(" + strong_suffix + ")|" + weak_suffix + ")|" +
                         country);
        }();
        // Addresses stay within a line; matching line by line (long lines in pieces cut after a
        // sentence end or a space) keeps the cost linear in the document.
        std::vector<Match> parts;
        size_t from = 0;
        while (from < text_.size()) {
            size_t to = text_.find(U'\n', from);
            if (to == std::u32string_view::npos) to = text_.size();
            size_t next = to + 1;
            if (to - from > 4000) {
                size_t k = from + 4000;
                while (k > from + 2000 && !(text_[k] == U' ' && (text_[k - 1] == U'.' || text_[k - 1] == U';'))) --k;
                if (k == from + 2000)
                    for (k = from + 4000; k > from + 2000 && text_[k] != U' ';) --k;
                to = k > from + 2000 ? k : from + 4000;
                next = k > from + 2000 ? to + 1 : to;
            }
            for (auto& m : part.find_all(text_.substr(from, to - from))) {
                for (auto& g : m.groups)
                    if (g.first >= 0) {
                        g.first += static_cast<long>(from);
                        g.second += static_cast<long>(from);
                    }
                parts.push_back(std::move(m));
            }
            from = next;
        }
        size_t k = 0;
        while (k < parts.size()) {
            size_t j = k;
            auto strong_part = [](const Match& m) { return m.matched(1) || m.matched(2) || m.matched(3) || m.matched(4); };
            auto street = [](const Match& m) { return m.matched(2) || m.matched(4); };
            bool strong = strong_part(parts[k]);
            while (j + 1 < parts.size() && gap_ok(parts[j].end(), parts[j + 1].start())) {
                ++j;
                strong = strong || strong_part(parts[j]);
            }
            // One street alone ("ул. Ленина") is an address too; a lone "д. 5" is not.
            if ((j > k && strong) || street(parts[k])) {
                size_t b = parts[k].start(), e = parts[j].end();
                while (e > b && (text_[e - 1] == U'.' || text_[e - 1] == U',') && !abbrev_dot(e - 1)) --e;
                b = extend_address_left(b);
                if (street(parts[j])) e = extend_address_right(e, parts[j]);
                addr_.push_back({b, e});
                auto it = std::lower_bound(t_.begin(), t_.end(), b, [](const Tok& t, size_t pos) { return t.b < pos; });
                for (; it != t_.end() && it->e <= e; ++it) {
                    it->lab = LOC;
                    it->fixed = true;
                }
            }
            k = j + 1;
        }
    }

    // "Москва, ул. Ленина, д. 5": known places written before the first address part belong to it.
    size_t extend_address_left(size_t b) const {
        auto it = std::lower_bound(t_.begin(), t_.end(), b, [](const Tok& t, size_t pos) { return t.b < pos; });
        size_t k = static_cast<size_t>(it - t_.begin());
        for (int n = 0; n < 3 && k >= 2; ++n) {
            if (!punct(k - 1, U',') || t_[k].nl_before || t_[k - 1].nl_before) break;
            size_t w = k - 2;
            if (!word(w) || !t_[w].cap || !is_geo(t_[w]) || (t_[w].lx & LX_PERSON) || t_[w].fixed) break;
            size_t start = w;
            // a two-word place: "Нижний Новгород"
            if (w > 0 && word(w - 1) && t_[w - 1].cap && (t_[w - 1].lx & LX_ADJ) && !t_[w].nl_before) start = w - 1;
            b = t_[start].b;
            k = start;
        }
        return b;
    }

    // "ул. Ленина, 5-12": a bare house number after a street name.
    size_t extend_address_right(size_t e, const Match& last) const {
        for (size_t k = last.start(); k < last.end(); ++k)
            if (is_digit(text_[k])) return e;
        static const Regex house(R"(^[ \t]*,[ \t]*\d{1,4}[\p{L}]?(?:/\d{1,4})?(?:-\d{1,4})?(?![\p{L}\d]))");
        if (auto m = house.match(text_.substr(e, std::min<size_t>(32, text_.size() - e)))) return e + m->end();
        return e;
    }

    // A full stop that belongs to an abbreviation ("д.", "корп.") closes no address part.
    bool abbrev_dot(size_t pos) const {
        size_t s = pos;
        while (s > 0 && is_alpha(text_[s - 1])) --s;
        return pos - s >= 1 && pos - s <= 4 && !is_up(text_[s]);
    }

    bool gap_ok(size_t a, size_t b) const {
        if (b < a) return false;
        int commas = 0;
        for (size_t k = a; k < b; ++k) {
            const char32_t c = text_[k];
            if (c == U',') ++commas;
            else if (c != U' ' && c != U'\t') return false;
        }
        return commas <= 1;
    }

    // Capitalized words after "гр.", "в лице ...", "представитель": a person; after "г.", "город": a place.
    void triggers() {
        for (size_t i = 0; i < t_.size(); ++i) {
            if (!word(i)) continue;
            const std::u32string& w = t_[i].low;
            size_t j = i + 1;
            // A full stop belongs to abbreviations only ("гр.", "г."); "в городе. В среду" ends a sentence.
            if (punct(j, U':') || (punct(j, U'.') && w.size() <= 4)) ++j;
            bool person = person_triggers().count(w) > 0;
            if (w == U"лице" && i > 0 && word(i - 1) && t_[i - 1].low == U"в") {
                person = true;
                // "в лице генерального директора Иванова"
                for (int skip = 0; skip < 5 && word(j) && !t_[j].cap; ++skip) ++j;
            }
            if (w == U"гр" && !punct(i + 1, U'.')) person = false;
            if (person) {
                force_run(j, PER, 4);
                continue;
            }
            // "Г." and "С." with a capital are initials, not "город" and "село".
            const bool place = place_triggers().count(w) ||
                               (place_abbreviations().count(w) && punct(i + 1, U'.') && !t_[i].cap);
            if (place) force_run(j, LOC, 3);
        }
    }

    void force_run(size_t j, Label l, int max_words) {
        int words = 0;
        for (size_t k = j; k < t_.size() && words < max_words; ++k) {
            if (k > j && t_[k].nl_before) break;
            if (t_[k].fixed) break;
            if (l == LOC && word(k) && p_strong(t_[k]) && !is_geo(t_[k]) && !t_[k].hyph) break;  // "мэр города Лужков"
            if (word(k) && (t_[k].lx & LX_FUNC) && !(t_[k].lx & (LX_PERSON | LX_GEOX))) break;
            if (l == PER && word(k) && is_geo(t_[k]) && !p_strong(t_[k])) break;
            if (l == PER && words == 0 && word(k) && t_[k].cap && !t_[k].init && is_common(t_[k]) &&
                !p_strong(t_[k]) && !p_weak(t_[k])) {
                // "гр. Белым Олегом" is a name, "Гражданин Российской Федерации" is not.
                const bool name_next = word(k + 1) && !t_[k + 1].nl_before &&
                                       ((t_[k + 1].lx & (LX_NAME | LX_PATR)) || t_[k + 1].patr || t_[k + 1].init);
                if (!name_next) break;
            }
            if (l == PER && word(k) && t_[k].cap && !t_[k].init && !p_strong(t_[k]) && !p_weak(t_[k])) {
                // "представитель Роскосмоса", "гражданина Германии", "представитель Microsoft"
                const Tok& c = t_[k];
                if ((c.latin && !latin_given_names().count(c.low) && !honorific_before(j)) || is_geo(c) ||
                    (c.lx & LX_ORGN) ||
                    org_like(c.low) || inner_capital(c) || (c.allcaps && c.low.size() <= 6))
                    break;
            }
            if (word(k) && (t_[k].cap || (k > j && name_particles().count(t_[k].low)))) {
                if (l == LOC && k > j && !t_[k].cap) break;
                // "г. Нижний Новгород" goes on after an adjective; "города Москвы Белова" stops.
                if (l == LOC && words > 0 && !((t_[k - 1].lx & LX_ADJ) || adjectival(t_[k - 1].low)) &&
                    !(is_unknown(t_[k]) && is_unknown(t_[k - 1])))
                    break;
                if (t_[k].kind == Kind::Word && is_common(t_[k]) && !(t_[k].lx & (LX_PERSON | LX_GEOX)) &&
                    !t_[k].rn && !t_[k].patr && words > 0 && !t_[k].init && l == PER && !t_[k - 1].init)
                    break;  // "представитель Иванов Истец": stop at a common word after the name
                t_[k].lab = l;
                t_[k].fixed = true;
                if (!t_[k].init) ++words;
                if (t_[k].init) {
                    t_[k + 1].lab = l;
                    t_[k + 1].fixed = true;
                    ++k;
                }
                continue;
            }
            if (l == LOC && punct(k, U'-') && k > j) continue;
            break;
        }
    }

    // "Mr. Brown", "г-н Смит"
    bool honorific_before(size_t j) const {
        size_t p = j;
        if (p > 0 && punct(p - 1, U'.')) --p;
        if (p == 0 || !word(p - 1)) return false;
        const auto& w = t_[p - 1].low;
        return w == U"mr" || w == U"mrs" || w == U"ms" || w == U"miss" || w == U"dr" || w == U"г-н" ||
               w == U"г-жа" || w == U"господин" || w == U"госпожа" || w == U"sir";
    }

    bool prep_before(size_t i) const {
        size_t p = i;
        while (p > 0 && t_[p - 1].kind == Kind::Punct && is_open_quote(t_[p - 1].ch)) --p;
        return p > 0 && word(p - 1) && (!t_[p - 1].cap || t_[p - 1].sent) && place_prepositions().count(t_[p - 1].low);
    }

    void base_labels() {
        for (size_t i = 0; i < t_.size(); ++i) {
            Tok& t = t_[i];
            if (t.kind != Kind::Word || t.fixed || !t.cap || t.init) continue;
            if (t.latin) {
                t.lab = ORG;  // resolved per run
                continue;
            }
            const bool ps = p_strong(t), geo = is_geo(t), org = t.lx & LX_ORGN, common = is_common(t);
            if (t.allcaps && t.low.size() <= 4 && !capitals_around(i)) {
                // "ИНН", "ОГРН", "МВД": acronyms, never a person
                t.lab = geo ? LOC : ((is_unknown(t) || org || (t.lx & LX_ABBR)) ? ORG : O);
                continue;
            }
            if (t.allcaps && (t.lx & LX_ABBR)) {
                t.lab = geo ? LOC : (org ? ORG : O);
                if (t.lab == O && !common) t.lab = ORG;
                continue;
            }
            if (celestial(t.low) && !t.sent) {
                t.lab = LOC;
                continue;
            }
            if (t.sent && common) {
                // "Волков пояснил": a surname reading before a verb; otherwise it may still join a name.
                const bool verb_next = i + 1 < t_.size() && word(i + 1) && !t_[i + 1].cap && !t_[i + 1].nl_before &&
                                       (lex_.flags(t_[i + 1].low) & LX_OTHER) &&
                                       !(lex_.flags(t_[i + 1].low) & (LX_FUNC | LX_NOUN | LX_ADJ));
                t.lab = ((t.lx & LX_SURN) && !(t.lx & LX_NAME) && verb_next) ? PER : O;
                if (t.lab == O && geo && (t.lx & LX_PROPER_NOMN) && !(t.lx & LX_PERSON) && verb_next) t.lab = LOC;
                continue;
            }
            if (ps && geo) {
                // "Израиль", "Владимир": a place when alone; "Иванову", "Королёв": a person unless after "в", "из".
                const bool surname = (t.lx & (LX_SURN | LX_PATR)) || t.patr;
                t.lab = prep_before(i) ? LOC : (surname ? PER : LOC);
            }
            else if (ps) t.lab = (adjective_before_noun(i) && !(t.lx & (LX_NAME | LX_PATR))) ? O : PER;
            else if (geo) t.lab = LOC;
            else if (org) t.lab = ORG;
            else if (p_weak(t) && !common) t.lab = prep_before(i) ? LOC : PER;
            else if (is_unknown(t)) {
                if (t.allcaps && t.low.size() <= 6) t.lab = ORG;
                else if (inner_capital(t) || acronym_with_ending(t)) t.lab = ORG;
                else if (prep_before(i) || place_like(t.low)) t.lab = LOC;
                else if (org_like(t.low)) t.lab = ORG;
                else if (adjective_before_noun(i)) t.lab = O;
                else t.lab = PER;
            } else if (celestial(t.low)) {
                t.lab = LOC;
            } else {
                t.lab = O;
            }
        }
        quoted_titles();
        named_after();
    }

    static bool adjectival(std::u32string_view low) {
        static const std::vector<std::u32string> endings = [] {
            std::vector<std::u32string> v;
            for (const char* stem : {"ск", "цк", "н"})
                for (const char* e : {"ий", "ый", "ого", "ому", "им", "ым", "ом", "ая", "ой", "ую", "ое", "ие", "ые",
                                      "их", "ых", "ими", "ыми"})
                    v.push_back(U(std::string(stem) + e));
            return v;
        }();
        if (low.size() < 6) return false;
        for (const auto& e : endings)
            if (ends_with(low, e)) return true;
        return false;
    }

    // "по Московскому времени", "Хмельницкой атомной станции": an adjective, not a surname.
    bool adjective_before_noun(size_t i) const {
        const Tok& t = t_[i];
        if (!((t.lx & LX_ADJ) || adjectival(t.low))) return false;
        if (i + 1 >= t_.size() || !word(i + 1) || t_[i + 1].cap || t_[i + 1].nl_before) return false;
        const uint16_t f = lex_.flags(t_[i + 1].low);
        return (f & (LX_NOUN | LX_ADJ)) && !(f & (LX_OTHER | LX_FUNC));
    }

    // "БелТА", "МакЛарен": a capital inside a Cyrillic word marks a brand or agency.
    bool inner_capital(const Tok& t) const {
        for (size_t k = t.b + 1; k < t.e; ++k)
            if (is_up(text_[k]) && !is_up(text_[k - 1]) && !is_hyphen(text_[k - 1]) && !is_apostrophe(text_[k - 1]))
                return true;
        return false;
    }

    // "МИДа", "ВТБшный": an acronym with a case ending.
    bool acronym_with_ending(const Tok& t) const {
        return t.e - t.b >= 3 && is_up(text_[t.b]) && is_up(text_[t.b + 1]) && !t.allcaps;
    }

    static bool place_like(std::u32string_view low) {
        static const std::vector<std::u32string> endings = [] {
            std::vector<std::u32string> v;
            for (const char* e : {"ия", "ии", "ию", "ией", "стан", "стана", "стане", "станом", "бург", "бурга", "бурге",
                                  "поль", "поля", "поле", "град", "града", "граде", "ск", "ска", "ске", "ском",
                                  "штадт", "штадта", "штадте", "сити", "вилль", "таун"})
                v.push_back(U(e));
            return v;
        }();
        if (low.size() < 5) return false;
        for (const auto& e : endings)
            if (ends_with(low, e)) return true;
        return false;
    }

    static bool org_like(std::u32string_view low) {
        static const std::vector<std::u32string> prefixes = [] {
            std::vector<std::u32string> v;
            for (const char* e : {"рос", "гос", "мин", "нац", "мос", "газпром", "транс", "евро", "спец", "тех",
                                  "агро", "пром", "энерго", "нефте", "внеш", "мед", "фарм", "телеком", "инвест"})
                v.push_back(U(e));
            return v;
        }();
        static const std::vector<std::u32string> cores = [] {
            std::vector<std::u32string> v;
            for (const char* e : {"надзор", "банк", "пром", "строй", "сервис", "торг", "трест", "нефть", "газ",
                                  "комплект", "инвест", "холдинг", "снаб", "сбыт", "трейд", "софт", "телеком",
                                  "энерго", "фарм"})
                v.push_back(U(e));
            return v;
        }();
        if (low.size() < 7) return false;
        for (const auto& c : cores)
            if (low.find(c, 3) != std::u32string_view::npos) return true;
        for (const auto& p : prefixes)
            if (low.substr(0, p.size()) == p && low.size() >= p.size() + 5 && !ends_with(low, U"ов") &&
                !ends_with(low, U"ова") && !ends_with(low, U"ин") && !ends_with(low, U"ина"))
                return true;
        return false;
    }

    static bool celestial(std::u32string_view low) {
        static const WordSet s = make_set({"луна", "луны", "луне", "луну", "луной", "земля", "земли", "земле",
                                           "землю", "землей", "марс", "марса", "марсе", "марсу", "марсом", "солнце",
                                           "солнца", "солнцу", "солнцем", "венера", "венеры", "венере", "венеру",
                                           "юпитер", "юпитера", "юпитере", "сатурн", "сатурна", "сатурне"});
        return s.count(std::u32string(low)) > 0;
    }

    // «Дискавери», «Орион», «Демидов»: a quoted title of one to three words names a ship, a club or a
    // business, not a person; a quoted place stays a place only when the dictionary knows it as one.
    void quoted_titles() {
        for (size_t i = 0; i + 1 < t_.size(); ++i) {
            if (t_[i].kind != Kind::Punct || !is_open_quote(t_[i].ch)) continue;
            size_t k = i + 1;
            while (k < t_.size() && k < i + 5 && t_[k].kind == Kind::Word && !t_[k].nl_before) ++k;
            if (k == i + 1 || k >= t_.size() || t_[k].kind != Kind::Punct || !is_close_quote(t_[k].ch)) continue;
            for (size_t x = i + 1; x < k; ++x)
                if (!t_[x].fixed && (t_[x].lab == PER || (t_[x].lab == LOC && !is_geo(t_[x])))) t_[x].lab = O;
            i = k;
        }
    }

    // "театра имени Станиславского", "МГУ им. Ломоносова": the name is part of an institution's name.
    void named_after() {
        for (size_t i = 0; i + 1 < t_.size(); ++i) {
            if (!word(i) || !(t_[i].low == U"имени" || (t_[i].low == U"им" && punct(i + 1, U'.')))) continue;
            size_t k = i + 1 + (t_[i].low == U"им" ? 1 : 0);
            for (int n = 0; n < 4 && k < t_.size(); ++k) {
                if (t_[k].kind == Kind::Word && !t_[k].cap && !name_particles().count(t_[k].low) &&
                    t_[k].low != U"и")
                    break;
                if (t_[k].kind == Kind::Punct && !(t_[k].ch == U'.' && t_[k - 1].init) && t_[k].ch != U'-') break;
                if (!t_[k].fixed) {
                    t_[k].lab = ORG;
                    t_[k].fixed = true;
                }
                if (t_[k].kind == Kind::Word) ++n;
            }
        }
    }

    bool capitals_around(size_t i) const {
        auto caps = [&](size_t k) { return word(k) && t_[k].allcaps && t_[k].low.size() >= 2; };
        return (i > 0 && !t_[i].nl_before && caps(i - 1)) || (i + 1 < t_.size() && !t_[i + 1].nl_before && caps(i + 1));
    }


    // A run: capitalized words (with initials and name particles) on one line with only spaces between.
    void smooth_runs() {
        size_t i = 0;
        while (i < t_.size()) {
            if (!run_member(i, true)) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < t_.size() && !t_[j].nl_before && run_member(j, false)) {
                if (t_[j].kind == Kind::Punct && !(t_[j - 1].init)) break;
                ++j;
            }
            // Trailing particles or dots that belong to nothing.
            while (j > i + 1 && word(j - 1) && !t_[j - 1].cap) --j;
            smooth(i, j);
            i = j;
        }
    }

    bool run_member(size_t k, bool first) const {
        const Tok& t = t_[k];
        if (t.kind == Kind::Word) {
            if (t.cap) return true;
            return !first && name_particles().count(t.low) && k + 1 < t_.size() && word(k + 1) && t_[k + 1].cap;
        }
        return t.kind == Kind::Punct && t.ch == U'.' && k > 0 && t_[k - 1].init && !first;
    }

    void smooth(size_t b, size_t e) {
        std::vector<size_t> w;  // word tokens of the run, initials included
        for (size_t k = b; k < e; ++k)
            if (t_[k].kind == Kind::Word) w.push_back(k);
        if (w.empty()) return;

        // Latin runs: a person when they start with a known given name, else an organization.
        bool all_latin = true;
        for (size_t k : w)
            if (!t_[k].latin) all_latin = false;
        if (all_latin) {
            if (t_[w[0]].fixed) return;
            if (w.size() == 1 && (t_[w[0]].low == U"mr" || t_[w[0]].low == U"mrs" || t_[w[0]].low == U"ms" ||
                                  t_[w[0]].low == U"dr")) {
                t_[w[0]].lab = O;
                return;
            }
            // "Джоэл Саймон (Joel Simon)": a Latin spelling in brackets after a person's name.
            const bool after_person = b >= 2 && punct(b - 1, U'(') && t_[b - 2].lab == PER;
            bool initials = false;  // "Smith J.", "J. R. Smith"
            for (size_t k : w) initials = initials || t_[k].init;
            const bool person = (w.size() >= 2 && (latin_given_names().count(t_[w[0]].low) || initials)) ||
                                after_person;
            for (size_t k = b; k < e; ++k)
                if (!t_[k].fixed) t_[k].lab = person ? PER : (t_[k].kind == Kind::Word && t_[k].cap ? ORG : O);
            if (!person)
                for (size_t k = b; k < e; ++k)
                    if (t_[k].kind == Kind::Word && !t_[k].cap) t_[k].lab = (k > b && k + 1 < e) ? ORG : O;
            return;
        }

        auto lab = [&](size_t k) -> Label& { return t_[k].lab; };
        auto free = [&](size_t k) { return !t_[k].fixed; };
        const size_t n = w.size();

        // Initials stick to the word next to them: "Иванов И.И.", "А. С. Пушкин".
        for (size_t x = 0; x < n; ++x) {
            if (!t_[w[x]].init) continue;
            size_t y = x;
            while (y < n && t_[w[y]].init) ++y;
            std::optional<size_t> host;
            if (y < n && !t_[w[y]].init) host = y;
            else if (x > 0) host = x - 1;
            const bool bad_host = host && (t_[w[*host]].lx & LX_OTHER) && !p_strong(t_[w[*host]]) &&
                                  !p_weak(t_[w[*host]]);
            if (bad_host) {
                x = y;
                continue;
            }
            const bool latin_ok = host && t_[w[*host]].latin && t_[w[x]].latin;  // "Smith J."
            if (!host || !free(w[*host]) || (t_[w[*host]].latin && !latin_ok)) {
                if (host && lab(w[*host]) == PER)
                    for (size_t z = x; z < y; ++z) set_init(w[z], PER);
                x = y;
                continue;
            }
            lab(w[*host]) = PER;
            for (size_t z = x; z < y; ++z) set_init(w[z], PER);
            x = y;
        }

        // Given names and patronymics take the capitalized word after them ("Виктор Понедельник").
        for (size_t x = 0; x + 1 < n; ++x) {
            const Tok& a = t_[w[x]];
            Tok& c = t_[w[x + 1]];
            if (lab(w[x]) != PER || !((a.lx & (LX_NAME | LX_PATR)) || a.patr) || !free(w[x + 1]) || c.init) continue;
            if (c.lab == ORG && !c.allcaps) continue;
            // After a given name a place word is a surname ("Дмитрия Уса"), unless the name is a place too.
            if (c.lab == LOC && !(c.lx & LX_PERSON) && (a.lx & LX_GEOX) && !(c.rn & LX_RN_SURN)) continue;
            c.lab = PER;
        }

        // "Андреас Кёпке": a given name that is also a place, before a surname.
        for (size_t x = 0; x + 1 < n; ++x) {
            Tok& a = t_[w[x]];
            Tok& c = t_[w[x + 1]];
            if (!free(w[x]) || !free(w[x + 1]) || a.lab != LOC || !(a.lx & LX_NAME) || !is_geo(a) ||
                prep_before(w[x]) || c.init || (c.lx & (LX_NAME | LX_GEOX)))
                continue;
            if ((c.lx & LX_SURN) || (c.rn & LX_RN_SURN) || is_unknown(c)) {
                a.lab = PER;
                c.lab = PER;
            }
        }

        // Words of a person's name around a sure part: surname before the given name,
        // unknown foreign parts, sentence-initial given names.
        bool changed = true;
        while (changed) {
            changed = false;
            for (size_t x = 0; x < n; ++x) {
                Tok& t = t_[w[x]];
                if (!free(w[x]) || t.lab == PER || t.init) continue;
                if (t.lab == LOC && prep_before(w[x]) && !(t.lx & (LX_NAME | LX_SURN | LX_PATR))) continue;
                // A neighbour counts when it is surely a name, or when this word has a name reading itself
                // ("Наото Кан", "Владимир Яроменак").
                const bool own = p_strong(t) || (p_weak(t) && !is_common(t));
                if (t.allcaps && t.low.size() <= 4 && !register_run(w)) continue;  // "ФИДЕ Илюмжинов"
                const bool left = x > 0 && lab(w[x - 1]) == PER && (sure_person(t_[w[x - 1]]) || own);
                const bool right = x + 1 < n && lab(w[x + 1]) == PER && (sure_person(t_[w[x + 1]]) || own);
                if (!left && !right) continue;
                const Tok& rr = t_[w[x + (right ? 1 : 0)]];
                const bool t_given = (t.lx & LX_NAME) || (t.rn & LX_RN_NAME);
                const bool r_pure_given = right && (rr.lx & LX_NAME) && !(rr.lx & LX_SURN) && !rr.patr;
                if (right && !left && ((t_given && !r_pure_given) || rr.patr || (rr.lx & LX_PATR)) &&
                    !(is_geo(t) && prep_before(w[x]))) {
                    // "Владимир Путин", "Барак Обама", "Наине Иосифовне"
                    t.lab = PER;
                    changed = true;
                    continue;
                }
                if (right && !left) {
                    // Surname before a given name: "Иванов Иван Петрович", "Штейн Лев" - but not
                    // "России Дмитрий Медведев", "Челси Фрэнк Лэмпард".
                    const Tok& r = t_[w[x + 1]];
                    const bool given = (r.lx & LX_NAME) || (r.rn & LX_RN_NAME);
                    const bool then_patr_or_end = x + 2 >= n || t_[w[x + 2]].patr ||
                                                  (t_[w[x + 2]].lx & LX_PATR) || t_[w[x + 2]].init;
                    if (!given || !then_patr_or_end || (r.lx & LX_SURN && !(r.lx & LX_NAME))) continue;
                    if (x + 2 >= n && !(p_strong(t) || p_weak(t) || register_run(w))) continue;
                }
                const bool geo_only = is_geo(t) && !p_strong(t);
                const bool personish = !geo_only && (p_strong(t) || p_weak(t) || is_unknown(t) ||
                                                     (t.allcaps && register_run(w) && !(t.lx & LX_COMMON)));
                if (personish && !(t.lab == LOC && !p_strong(t) && !p_weak(t) && !is_unknown(t))) {
                    t.lab = PER;
                    changed = true;
                }
            }
        }

        // "в Сан Луисе", "в Коста Рике": unknown words after a place word of the run are the place.
        for (size_t x = 1; x < n; ++x)
            if (lab(w[x - 1]) == LOC && (is_unknown(t_[w[x - 1]]) || (x == 1 && prep_before(w[0]) && !is_geo(t_[w[0]]))) &&
                free(w[x]) && lab(w[x]) == PER && (is_unknown(t_[w[x]]) || !p_strong(t_[w[x]])) &&
                !(x >= 2 && lab(w[x - 2]) == PER))
                lab(w[x]) = LOC;
        // Particles inside a person's name: "Людвиг ван Дейк", "Ахмед ибн Салих".
        for (size_t x = 1; x + 1 < n; ++x) {
            if (t_[w[x]].cap || lab(w[x - 1]) != PER || !free(w[x])) continue;
            Tok& r = t_[w[x + 1]];
            if (lab(w[x + 1]) != PER && free(w[x + 1]) && !(is_geo(r) && !p_strong(r))) r.lab = PER;
            if (lab(w[x + 1]) == PER) lab(w[x]) = PER;
        }

        // Place names of two words: "Новой Зеландии", "Российской Федерации", "Нижний Новгород".
        for (size_t x = 0; x + 1 < n; ++x) {
            Tok& a = t_[w[x]];
            const Tok& c = t_[w[x + 1]];
            if (!free(w[x]) || (a.lab == PER && p_strong(a))) continue;
            const bool a_adj = (a.lx & LX_ADJ) || a.lx & LX_GEOX;
            if (!a_adj) continue;
            if (c.lab == LOC || (c.cap && place_heads().count(c.low) && (a.lx & LX_ADJ))) {
                a.lab = LOC;
                if (free(w[x + 1])) t_[w[x + 1]].lab = LOC;
            }
        }
        // "в Ясной Поляне", "в Нижнем Новгороде": adjective and noun after a place preposition.
        if (n == 2 && free(w[0]) && free(w[1]) && lab(w[0]) == O && lab(w[1]) == O && !t_[w[0]].sent &&
            (t_[w[0]].lx & LX_ADJ) && (t_[w[1]].lx & LX_NOUN) && prep_before(w[0]) &&
            !(t_[w[1]].lx & LX_OTHER)) {
            lab(w[0]) = LOC;
            lab(w[1]) = LOC;
        }
        // "Свердловской области", "Краснодарский край": adjective and unit.
        {
            const size_t last = w.back();
            Tok& a = t_[last];
            if (free(last) && ((a.lx & LX_ADJ) || (is_unknown(a) && adjectival(a.low))) &&
                !(a.lab == PER && p_strong(a)) && last + 1 < t_.size() &&
                word(last + 1) && !t_[last + 1].cap && !t_[last + 1].nl_before &&
                region_words().count(t_[last + 1].low) && free(last + 1)) {
                for (size_t x = n; x-- > 0;) {
                    if (!free(w[x]) || !((t_[w[x]].lx & (LX_ADJ | LX_GEOX)) || t_[w[x]].lab == LOC ||
                                         (x == n - 1 && is_unknown(t_[w[x]]))))
                        break;
                    lab(w[x]) = LOC;
                }
                t_[last + 1].lab = LOC;
                t_[last + 1].fixed = true;
                // "Чукотский автономный округ", "Дальневосточном федеральном округе"
                if (last + 2 < t_.size() && word(last + 2) && !t_[last + 2].cap && !t_[last + 2].nl_before &&
                    region_words().count(t_[last + 2].low) && !t_[last + 2].fixed) {
                    t_[last + 2].lab = LOC;
                    t_[last + 2].fixed = true;
                }
            }
        }
        // "Гасан оглы", "Керим кызы": the patronymic particle closes the name.
        if (lab(w.back()) == PER && e < t_.size() && word(e) && !t_[e].nl_before &&
            (t_[e].low == U"оглы" || t_[e].low == U"кызы" || t_[e].low == U"улы" || t_[e].low == U"уулу") && free(e))
            lab(e) = PER;
        // Dots of initials follow their letters.
        for (size_t k = b; k < e; ++k)
            if (t_[k].kind == Kind::Punct && k > 0 && t_[k - 1].init) t_[k].lab = t_[k - 1].lab;
    }

    // A line of capitals as registers print names: "ШТЕЙН ЛЕВ АРКАДЬЕВИЧ".
    bool register_run(const std::vector<size_t>& w) const {
        if (w.size() < 2) return false;
        for (size_t k : w)
            if (!t_[k].allcaps) return false;
        return true;
    }

    static std::u32string stem(std::u32string_view low) {
        static const std::vector<std::u32string> endings = [] {
            std::vector<std::u32string> v;
            for (const char* e : {"ыми", "ими", "ым", "им", "ом", "ем", "ой", "ей", "ою", "ую", "а", "я", "у", "ю",
                                  "е", "ы", "и"})
                v.push_back(U(e));
            return v;
        }();
        for (const auto& e : endings)
            if (low.size() > e.size() + 2 && ends_with(low, e)) return std::u32string(low.substr(0, low.size() - e.size()));
        return std::u32string(low);
    }

    // A surname seen in a full name marks the same word elsewhere in the document ("Брод напомнил").
    void consistency() {
        std::unordered_set<std::u32string> surnames;
        size_t i = 0;
        while (i < t_.size()) {
            if (t_[i].lab != PER || t_[i].kind != Kind::Word) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < t_.size() && t_[j].lab == PER && !t_[j].nl_before) ++j;
            size_t words = 0;
            for (size_t k = i; k < j; ++k)
                if (t_[k].kind == Kind::Word) ++words;
            if (words >= 2) {
                size_t last_word = j;
                for (size_t k = i; k < j; ++k)
                    if (t_[k].kind == Kind::Word && !t_[k].init) last_word = k;
                for (size_t k = i; k < j; ++k) {
                    const Tok& t = t_[k];
                    if (t.kind != Kind::Word || !t.cap || t.init || t.latin || t.patr || (t.lx & LX_PATR) ||
                        t.low.size() < 3)
                        continue;
                    // The last word of "Наото Кан" is a surname even when it is also a given name.
                    if (k == last_word || !((t.lx & LX_NAME) || (t.rn & LX_RN_NAME))) surnames.insert(stem(t.low));
                }
            }
            i = j;
        }
        if (surnames.empty()) return;
        for (size_t k = 0; k < t_.size(); ++k) {
            Tok& t = t_[k];
            if (t.kind != Kind::Word || !t.cap || t.init || t.fixed || t.lab == PER || t.allcaps) continue;
            if (is_geo(t) && prep_before(k)) continue;
            if (surnames.count(stem(t.low))) t.lab = PER;
        }
    }

    bool sure_person(const Tok& t) const { return p_strong(t) || t.init || (p_weak(t) && !is_common(t)); }

    void set_init(size_t k, Label l) {
        t_[k].lab = l;
        if (k + 1 < t_.size() && punct(k + 1, U'.')) t_[k + 1].lab = l;
    }

    std::vector<NerSpan> spans() const {
        std::vector<NerSpan> out;
        size_t a = 0;
        size_t i = 0;
        while (i < t_.size()) {
            const Label l = t_[i].lab;
            if (l == O) {
                ++i;
                continue;
            }
            // Address ranges come out whole.
            while (a < addr_.size() && addr_[a].second <= t_[i].b) ++a;
            if (a < addr_.size() && addr_[a].first <= t_[i].b && t_[i].e <= addr_[a].second) {
                push(out, addr_[a].first, addr_[a].second, LOC);
                while (i < t_.size() && t_[i].b < addr_[a].second) ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < t_.size() && t_[j].lab == l && !t_[j].nl_before && joinable(j - 1, j)) ++j;
            push(out, t_[i].b, t_[j - 1].e, l);
            i = j;
        }
        return out;
    }

    bool joinable(size_t a, size_t b) const {
        // Two spans of one kind next to each other merge only over spaces or an initial's dot.
        if (t_[b].kind == Kind::Punct) return t_[a].init;
        if (t_[a].kind == Kind::Punct) return a > 0 && t_[a - 1].init;
        return true;
    }

    void push(std::vector<NerSpan>& out, size_t b, size_t e, Label l) const {
        static const char* names[] = {"", "PER", "LOC", "ORG"};
        if (e <= b) return;
        if (!out.empty() && out.back().end > b) return;
        out.push_back(NerSpan{b, e, names[l], std::u32string(text_.substr(b, e - b))});
    }
};

}  // namespace

Recognizer::Recognizer(Lexicon lexicon) : lex_(std::move(lexicon)) {}

std::vector<NerSpan> Recognizer::recognize(std::u32string_view text) const {
    if (text.empty()) return {};
    Doc doc(lex_, text);
    return doc.run();
}

const Recognizer& shared_recognizer() {
    static const Recognizer instance{Lexicon(default_lexicon_path())};
    return instance;
}

}  // namespace nimbrel::ner
