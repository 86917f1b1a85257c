// Offline recognizer, person rules: words after cues ("гр.", "в лице"), the first reading of each word,
// runs of capitalized words settled as one name, surnames seen in a full name found again elsewhere.
#include <algorithm>
#include <array>
#include <optional>

#include "core/ner/recognizer_rules.h"

namespace nimbrel::ner::detail {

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

// Capitalized words after "гр.", "в лице ...", "представитель": a person; after "г.", "город": a place.
void Doc::triggers() {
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

void Doc::force_run(size_t j, Label l, int max_words) {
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
bool Doc::honorific_before(size_t j) const {
    size_t p = j;
    if (p > 0 && punct(p - 1, U'.')) --p;
    if (p == 0 || !word(p - 1)) return false;
    const auto& w = t_[p - 1].low;
    return w == U"mr" || w == U"mrs" || w == U"ms" || w == U"miss" || w == U"dr" || w == U"г-н" ||
           w == U"г-жа" || w == U"господин" || w == U"госпожа" || w == U"sir";
}

void Doc::base_labels() {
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

bool Doc::adjectival(std::u32string_view low) {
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
bool Doc::adjective_before_noun(size_t i) const {
    const Tok& t = t_[i];
    if (!((t.lx & LX_ADJ) || adjectival(t.low))) return false;
    if (i + 1 >= t_.size() || !word(i + 1) || t_[i + 1].cap || t_[i + 1].nl_before) return false;
    const uint16_t f = lex_.flags(t_[i + 1].low);
    return (f & (LX_NOUN | LX_ADJ)) && !(f & (LX_OTHER | LX_FUNC));
}

bool Doc::capitals_around(size_t i) const {
    auto caps = [&](size_t k) { return word(k) && t_[k].allcaps && t_[k].low.size() >= 2; };
    return (i > 0 && !t_[i].nl_before && caps(i - 1)) || (i + 1 < t_.size() && !t_[i + 1].nl_before && caps(i + 1));
}

// A run: capitalized words (with initials and name particles) on one line with only spaces between.
void Doc::smooth_runs() {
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

bool Doc::run_member(size_t k, bool first) const {
    const Tok& t = t_[k];
    if (t.kind == Kind::Word) {
        if (t.cap) return true;
        return !first && name_particles().count(t.low) && k + 1 < t_.size() && word(k + 1) && t_[k + 1].cap;
    }
    return t.kind == Kind::Punct && t.ch == U'.' && k > 0 && t_[k - 1].init && !first;
}

void Doc::smooth(size_t b, size_t e) {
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
bool Doc::register_run(const std::vector<size_t>& w) const {
    if (w.size() < 2) return false;
    for (size_t k : w)
        if (!t_[k].allcaps) return false;
    return true;
}

std::u32string Doc::stem(std::u32string_view low) {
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
void Doc::consistency() {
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

void Doc::set_init(size_t k, Label l) {
    t_[k].lab = l;
    if (k + 1 < t_.size() && punct(k + 1, U'.')) t_[k + 1].lab = l;
}

}  // namespace nimbrel::ner::detail
