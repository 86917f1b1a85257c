// Offline recognizer, place and address rules: postal addresses as one place, places after "г.", "в",
// "из", words that read as places.
#include <algorithm>
#include <array>
#include <optional>

#include "core/ner/recognizer_rules.h"

namespace nimbrel::ner::detail {

// After these (with a full stop or as a word) the next capitalized words name a place.
const WordSet& place_triggers() {
    // Built on the first call and shared afterwards. A lookup compares whole words, so each case
    // form that should count needs its own lower-case entry.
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

// Entries carry no full stop: a lookup of "г" succeeds, one of "г." does not.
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

// Postal addresses as one place: index, region, district, settlement, street, house, flat.
void Doc::addresses() {
    // Compiled once and reused for each document. Only the strong kinds of part have a capture
    // group, because the joining step below asks which group matched; a new group placed before or
    // among them would shift the numbers used there.
    static const Regex part = [] {
        const std::string street_prefix =
            "(?:(?i:ул|пр-т|пр-кт|просп|пер|б-р|бул|наб|пл|ш|мкр|мкрн|туп|пр)\\.|"
            "(?i:улица|улицы|проспект|переулок|бульвар|шоссе|набережная|площадь|микрорайон)\\b)";
        // The single letters stand outside (?i:), so "д. 5" opens a house while the initial in "Д.
        // Иванов" does not.
        const std::string house_prefix =
            "(?:[дк]\\.|(?i:корп|стр|кв|оф|пом|эт|лит|вл|влд)\\.|"
            "(?i:дом|корпус|строение|квартира|офис|помещение|этаж|литера|владение|комната)\\b)";
        // No capture group here: a town or region can extend an address but cannot make one. "г.
        // Москва, Московская обл." gives two parts, neither of them strong, and is not recorded.
        const std::string weak_prefix =
            "(?:[гсп]\\.|(?i:гор|пос|пгт|дер|ст-ца|обл|р-н|респ|тер)\\.|"
            "(?:город|поселок|посёлок|село|деревня|область|район|республика|край)\\b)";
        // A name word begins with a capital or a digit, so one pattern covers "Ленина", "1-я" and
        // the house number "12/3".
        const std::string namew = "[\\p{Lu}\\d][\\p{L}\\d/]*(?:[-‐][\\p{L}\\d]+)*";
        const std::string name = namew + "(?:[ \\t]+" + namew + "){0,3}";
        // The full stop is optional, so the lookahead has to reject a longer word: "Садовая пл"
        // matches, but "Садовая план" does not, because a letter follows "пл".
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
        // The cut is sought backwards from 4000 to 2000 characters into the piece: first a space
        // after "." or ";", then a plain space. If both searches reach the lower bound, the piece
        // is cut at 4000 and no character is skipped.
        if (to - from > 4000) {
            size_t k = from + 4000;
            while (k > from + 2000 && !(text_[k] == U' ' && (text_[k - 1] == U'.' || text_[k - 1] == U';'))) --k;
            if (k == from + 2000)
                for (k = from + 4000; k > from + 2000 && text_[k] != U' ';) --k;
            to = k > from + 2000 ? k : from + 4000;
            next = k > from + 2000 ? to + 1 : to;
        }
        for (auto& m : part.find_all(text_.substr(from, to - from))) {
            // Matches count from the start of the piece, while gap_ok and the tokens use document
            // positions, so each group is shifted. A negative start marks a group that took no
            // part and must stay negative.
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
        // Parts k to j form one run, joined while gap_ok accepts the space between neighbours.
        // "115035, г. Москва" is two parts, and the index makes the run strong.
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
            // A closing full stop or comma is dropped, but "Тверская ул." keeps its own because
            // abbrev_dot sees a short lower-case word before it.
            size_t b = parts[k].start(), e = parts[j].end();
            while (e > b && (text_[e - 1] == U'.' || text_[e - 1] == U',') && !abbrev_dot(e - 1)) --e;
            b = extend_address_left(b);
            if (street(parts[j])) e = extend_address_right(e, parts[j]);
            addr_.push_back({b, e});
            auto it = std::lower_bound(t_.begin(), t_.end(), b, [](const Tok& t, size_t pos) { return t.b < pos; });
            // b and e are final here. Only tokens lying wholly inside the range are labelled;
            // fixed also stops extend_address_left from taking them into a following address.
            for (; it != t_.end() && it->e <= e; ++it) {
                it->lab = LOC;
                it->fixed = true;
            }
        }
        k = j + 1;
    }
}

// "Москва, ул. Ленина, д. 5": known places written before the first address part belong to it.
size_t Doc::extend_address_left(size_t b) const {
    // The search needs tokens in text order. With "Москва, ул. Ленина", k starts at 2, the token
    // "ул"; token 1 is the comma and token 0 the known place, so b moves to the start of "Москва".
    auto it = std::lower_bound(t_.begin(), t_.end(), b, [](const Tok& t, size_t pos) { return t.b < pos; });
    size_t k = static_cast<size_t>(it - t_.begin());
    for (int n = 0; n < 3 && k >= 2; ++n) {
        if (!punct(k - 1, U',') || t_[k].nl_before || t_[k - 1].nl_before) break;
        size_t w = k - 2;
        // A place must be capitalized, known as a place and without a person reading, so a surname
        // that is also a town stays out. The first word that fails ends the walk.
        if (!word(w) || !t_[w].cap || !is_geo(t_[w]) || (t_[w].lx & LX_PERSON) || t_[w].fixed) break;
        size_t start = w;
        // a two-word place: "Нижний Новгород"
        if (w > 0 && word(w - 1) && t_[w - 1].cap && (t_[w - 1].lx & LX_ADJ) && !t_[w].nl_before) start = w - 1;
        b = t_[start].b;
        // The next round looks for a comma before the whole name, so the walk resumes from its
        // first word.
        k = start;
    }
    return b;
}

// "ул. Ленина, 5-12": a bare house number after a street name.
size_t Doc::extend_address_right(size_t e, const Match& last) const {
    // A digit means that the part already holds a number: in "ул. Ленина 5" the name pattern has
    // taken the 5.
    for (size_t k = last.start(); k < last.end(); ++k)
        if (is_digit(text_[k])) return e;
    // The closing lookahead rejects longer numbers, so a six-digit postal index after the comma is
    // not taken as a house. For ", 5-12" the match is six characters long, and e grows by six.
    static const Regex house(R"(^[ \t]*,[ \t]*\d{1,4}[\p{L}]?(?:/\d{1,4})?(?:-\d{1,4})?(?![\p{L}\d]))");
    if (auto m = house.match(text_.substr(e, std::min<size_t>(32, text_.size() - e)))) return e + m->end();
    return e;
}

// A full stop that belongs to an abbreviation ("д.", "корп.") closes no address part.
bool Doc::abbrev_dot(size_t pos) const {
    // Counts the letters just before pos. "корп." gives 4 and passes; "Москва." gives 6 and "5."
    // gives 0, so both fail. The length test comes first, which keeps text_[s] on a letter.
    size_t s = pos;
    while (s > 0 && is_alpha(text_[s - 1])) --s;
    return pos - s >= 1 && pos - s <= 4 && !is_up(text_[s]);
}

// Two parts belong together when only spaces, tabs and at most one comma lie between them. An
// empty gap passes; a line break, a semicolon or a second comma ends the run.
bool Doc::gap_ok(size_t a, size_t b) const {
    if (b < a) return false;
    int commas = 0;
    for (size_t k = a; k < b; ++k) {
        const char32_t c = text_[k];
        if (c == U',') ++commas;
        else if (c != U' ' && c != U'\t') return false;
    }
    return commas <= 1;
}

// Opening quotes are skipped, so "в «Лужниках»" counts. A capitalized preposition is accepted only
// as the first word of a sentence, as in "В Москве".
bool Doc::prep_before(size_t i) const {
    size_t p = i;
    while (p > 0 && t_[p - 1].kind == Kind::Punct && is_open_quote(t_[p - 1].ch)) --p;
    return p > 0 && word(p - 1) && (!t_[p - 1].cap || t_[p - 1].sent) && place_prepositions().count(t_[p - 1].low);
}

// The endings are lower case, so low has to be as well. The length floor keeps short words out:
// "риск" ends in "ск" but has four letters.
bool Doc::place_like(std::u32string_view low) {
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

// Exact forms only, spelled with "е": "землёй" is found only if the caller has folded "ё" first,
// as lower_of does.
bool Doc::celestial(std::u32string_view low) {
    static const WordSet s = make_set({"луна", "луны", "луне", "луну", "луной", "земля", "земли", "земле",
                                       "землю", "землей", "марс", "марса", "марсе", "марсу", "марсом", "солнце",
                                       "солнца", "солнцу", "солнцем", "венера", "венеры", "венере", "венеру",
                                       "юпитер", "юпитера", "юпитере", "сатурн", "сатурна", "сатурне"});
    return s.count(std::u32string(low)) > 0;
}

}  // namespace nimbrel::ner::detail
