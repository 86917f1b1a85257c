/*
 * Picks up bank branches, labelled addresses and labelled persons with regular expressions and
 * offers them as findings. _candidates runs the patterns over the text and returns pairs of type
 * and value; suggest drops repeats and values that touch an already taken span, then gives the
 * rest a fixed role and confidence. Nothing found is remembered between calls.
 */
#include "core/wide_net.h"

#include <algorithm>
#include <set>

#include "core/llm/judge.h"
#include "text/regex.h"
#include "text/strings.h"

namespace nimbrel::wide_net {
namespace {

const Regex& bank_branch_re() {
    static const Regex re(
        R"re((?:Банк[ \t]+)?(?i:филиал|отделение|дополнительный[ \t]+офис)[ \t]+[«"“][^»"”\n]{2,60}[»"”][ \t]+(?i:банка)[ \t]+[«"“]?[А-ЯЁA-Z][^\n,;.]{1,50})re");
    return re;
}

const Regex& address_label_re() {
    static const Regex re(
        R"re((?i:юридический|фактический|почтовый|место[ \t]+нахождения|местонахождение|адрес(?:[ \t]+места[ \t]+нахождения)?)(?:[ \t]+адрес)?[ \t]*[:\-–—][ \t]*([А-ЯЁA-Z0-9][^\n]{7,160}))re");
    return re;
}

// A separator before the word and a boundary after it are required: ", тел. 123" is cut off, "
// Телецентр" is not.
const Regex& address_tail_re() {
    static const Regex re(R"re([ \t,;.]+(?i:тел|факс|инн|кпп|огрн|e-?mail|эл\.|р/с|бик|www|http)\b.*$)re");
    return re;
}

// Only the label ignores case. The name needs a capitalized word plus one or two more items, where
// "И. И." is one item.
const Regex& person_label_re() {
    static const Regex re(
        R"re((?i:ф\.?[ \t]*и\.?[ \t]*о\.?|подписант|представитель|генеральный[ \t]+директор|директор|руководитель)[ \t]*[:\-–—][ \t]*([А-ЯЁ][а-яё]+(?:[ \t]+(?:[А-ЯЁ][а-яё]+|[А-ЯЁ]\.(?:[ \t]*[А-ЯЁ]\.)?)){1,2}))re");
    return re;
}

std::u32string trim_chars(std::u32string_view s, std::u32string_view chars) {
    size_t b = 0, e = s.size();
    while (b < e && chars.find(s[b]) != std::u32string_view::npos) ++b;
    while (e > b && chars.find(s[e - 1]) != std::u32string_view::npos) --e;
    return std::u32string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::pair<std::string, std::u32string>> _candidates(std::u32string_view text) {
    std::vector<std::pair<std::string, std::u32string>> out;
    for (const Match& m : bank_branch_re().find_all(text)) out.emplace_back("org", strip(m.str(text)));
    for (const Match& m : address_label_re().find_all(text)) {
        std::u32string value = m.str(text, 1);
        // The cut can leave too little, hence the length test below: "Москва, тел. 123" loses
        // everything from the comma, and six letters are too few.
        if (auto tail = address_tail_re().search(value)) value.erase(tail->start());
        value = trim_chars(value, U" \t,;");
        if (value.size() >= 8) out.emplace_back("address", std::move(value));
    }
    for (const Match& m : person_label_re().find_all(text)) out.emplace_back("person", strip(m.str(text, 1)));
    return out;
}

std::vector<ModelFinding> suggest(std::u32string_view text, const std::vector<Span>& taken) {
    std::vector<ModelFinding> out;
    std::set<std::pair<std::string, std::u32string>> seen;
    for (auto& [type, value] : _candidates(text)) {
        // The same value may still come through under another type.
        if (!seen.emplace(type, value).second) continue;
        const auto occurrences = find_all(text, value);
        if (occurrences.empty()) continue;
        // Stage one has already decided about any place it holds.
        const bool touches = std::any_of(occurrences.begin(), occurrences.end(), [&](const Span& o) {
            return std::any_of(taken.begin(), taken.end(), [&](const Span& t) { return spans_overlap(o, t); });
        });
        // One overlap at any occurrence drops the value everywhere, not just at that spot.
        if (touches) continue;
        ModelFinding f;
        f.text = value;
        f.type = type;
        f.role = std::string(judge::WIDE_NET_ROLE);
        f.confidence = CONFIDENCE;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace nimbrel::wide_net
