// Offline recognizer, organization rules: quoted names after a legal form, courts and state bodies by
// their head noun, quoted titles, institutions named after a person.
#include <algorithm>
#include <array>
#include <optional>

#include "core/ner/recognizer_rules.h"

namespace nimbrel::ner::detail {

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

// ООО «Ромашка», газета «Труд»: the quoted name is an organization.
void Doc::org_quoted() {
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
void Doc::org_phrases() {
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

bool Doc::adj(size_t k) const {
    if (!word(k)) return false;
    const uint16_t f = t_[k].cap ? t_[k].lx : lex_.flags(t_[k].low);
    return (f & LX_ADJ) && !(f & (LX_OTHER | LX_NAME | LX_PATR));
}

bool Doc::continuation(const std::u32string& low) const {
    if (low == U"города" || low == U"г" || low == U"и" || low == U"по" || low == U"в") return false;
    const uint16_t f = lex_.flags(low);
    return (f & (LX_NOUN | LX_ADJ)) && (f & LX_GENT) && !(f & (LX_OTHER | LX_FUNC));
}

bool Doc::org_like(std::u32string_view low) {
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

// "БелТА", "МакЛарен": a capital inside a Cyrillic word marks a brand or agency.
bool Doc::inner_capital(const Tok& t) const {
    for (size_t k = t.b + 1; k < t.e; ++k)
        if (is_up(text_[k]) && !is_up(text_[k - 1]) && !is_hyphen(text_[k - 1]) && !is_apostrophe(text_[k - 1]))
            return true;
    return false;
}

// "МИДа", "ВТБшный": an acronym with a case ending.
bool Doc::acronym_with_ending(const Tok& t) const {
    return t.e - t.b >= 3 && is_up(text_[t.b]) && is_up(text_[t.b + 1]) && !t.allcaps;
}

// «Дискавери», «Орион», «Демидов»: a quoted title of one to three words names a ship, a club or a
// business, not a person; a quoted place stays a place only when the dictionary knows it as one.
void Doc::quoted_titles() {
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
void Doc::named_after() {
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

}  // namespace nimbrel::ner::detail
