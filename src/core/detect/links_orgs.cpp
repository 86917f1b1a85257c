// Links, messenger handles and organizations.
#include <algorithm>

#include "core/detect/detectors.h"
#include "core/detect/passes.h"

namespace nimbrel {
namespace {

using detect::Pass;
using detect::Source;

// Hosts, in order: Telegram (short links first), VK, Odnoklassniki, Instagram, Facebook, Twitter/X
// (older host first), LinkedIn, WhatsApp (click-to-chat first), YouTube, TikTok, Threads, Viber.
// No boundary before the host on purpose: subdomains such as m.vk.com or chat.whatsapp.com count.
const detect::Pattern& SOCIAL_LINK_RE =
    detect::define_pattern("SOCIAL_LINK_RE", R"re((?:https?://)?(?:www\.)?(?:t\.me|telegram\.me|vk\.com|vk\.ru|ok\.ru|instagram\.com|facebook\.com|fb\.com|twitter\.com|x\.com|linkedin\.com|wa\.me|whatsapp\.com|youtube\.com|youtu\.be|tiktok\.com|threads\.net|viber\.click)/[^\s,;)\]«»\"']+)re", Regex::IGNORECASE);

const detect::Pattern& GENERIC_LINK_RE =
    detect::define_pattern("GENERIC_LINK_RE", R"re((?:https?://|www\.)[^\s,;)\]«»\"']+)re", Regex::IGNORECASE);

// The messenger word is required, so a lone "@name" is not taken. Group 1 keeps the "@" and drops
// the label: "телеграм: @ivan_p" yields "@ivan_p".
const detect::Pattern& MESSENGER_HANDLE_RE =
    detect::define_pattern("MESSENGER_HANDLE_RE", R"re((?:телеграм|telegram|тг|скайп|skype|вотсап|whatsapp)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(@[A-Za-z][A-Za-z0-9_]{3,31}))re", Regex::IGNORECASE);

// Each opening quote is paired with its own closing mark, and the name is limited to 120
// characters, so an unclosed quote cannot swallow the following text.
const detect::Pattern& ORG_QUOTED_RE =
    detect::define_pattern("ORG_QUOTED_RE", R"re((?i:ООО|АО|ПАО|ЗАО|ОАО|ИП|ГК|ППК|ГУП|МУП|ФГУП|ФАУ|ФГБУ|ФГАУ|ГБУ|ГАУ|ФКУ|ГКУ|НКО|АНО|ТСЖ)\s*(?:«[^»]{1,120}»|\"[^\"]{1,120}\"|„[^“]{1,120}“|“[^”]{1,120}”|\'[^\']{1,120}\'))re");

// The word stems with open endings cover the grammatical cases, for example "Публичного
// акционерного общества".
const detect::Pattern& ORG_FULL_QUOTED_RE =
    detect::define_pattern("ORG_FULL_QUOTED_RE", R"re((?i:Обществ[а-я]*\s+с\s+ограниченной\s+ответственностью|Публичн[а-я]*\s+акционерн[а-я]*\s+общест[а-я]*|Закрыт[а-я]*\s+акционерн[а-я]*\s+общест[а-я]*|Открыт[а-я]*\s+акционерн[а-я]*\s+общест[а-я]*|Акционерн[а-я]*\s+общест[а-я]*|Публично-правов[а-я]*\s+компани[а-я]*|Индивидуальн[а-я]*\s+предпринимател[а-я]*)\s*(?:«[^»]{1,120}»|\"[^\"]{1,120}\"|„[^“]{1,120}“|“[^”]{1,120}”|\'[^\']{1,120}\'))re");

// The brackets around the legal form are required and belong to the finding, as in "«Ромашка»
// (ООО)".
const detect::Pattern& ORG_QUOTED_FORM_AFTER_RE =
    detect::define_pattern("ORG_QUOTED_FORM_AFTER_RE", R"re((?:«[^»]{1,120}»|\"[^\"]{1,120}\"|„[^“]{1,120}“|“[^”]{1,120}”|\'[^\']{1,120}\')\s*\(\s*(?i:ПАО|АО|ООО|ЗАО|ОАО|НКО)\s*\))re");

// Takes one to four capitalized words on the same line. The lookaheads leave quoted names to the
// quoted pass and refuse "РФ", since "ГК РФ" is the Civil Code and not a group of companies.
const detect::Pattern& ORG_BARE_BEFORE_RE =
    detect::define_pattern("ORG_BARE_BEFORE_RE", R"re((?i:ООО|АО|ПАО|ЗАО|ОАО|ГК|ППК|ГУП|МУП|ФГУП)[ \t]+(?![«\"„“\'])(?!РФ\b|РСФСР\b)[А-ЯЁ][А-Яа-яЁё\-]*(?:[ \t]+[А-ЯЁ][А-Яа-яЁё\-]*){0,3}(?!\s*:))re");

// Has the lowest confidence of the organization passes, 0.8, because a capitalized word before the
// form may simply begin the sentence. The closing word boundary keeps the form from matching the
// start of a longer word.
const detect::Pattern& ORG_BARE_AFTER_RE =
    detect::define_pattern("ORG_BARE_AFTER_RE", R"re([А-ЯЁ][А-Яа-яЁё\-]*(?:[ \t]+[А-ЯЁ][А-Яа-яЁё\-]*){0,3}[ \t]+(?i:ООО|АО|ПАО|ЗАО|ОАО|ГК|ППК|ГУП|МУП|ФГУП)\b)re");

// Case matters here, and the final guard rejects a form that is only the beginning of a word, such
// as "Corp" in "Corporate". One to four name words must precede the form.
const detect::Pattern& ORG_FOREIGN_RE =
    detect::define_pattern("ORG_FOREIGN_RE", R"re((?<![A-Za-zÀ-ÿ])[A-ZÀ-Ý][A-Za-zÀ-ÿ0-9&'’\-]*(?:[ \t]+[A-ZÀ-Ý&][A-Za-zÀ-ÿ0-9&'’\-]*){0,3}[ \t]+(?:Ltd\.?|Limited|LLC|L\.L\.C\.|Inc\.?|Incorporated|Corp\.?|Corporation|GmbH|AG|S\.A\.|SA|S\.p\.A\.|SpA|B\.V\.|BV|N\.V\.|NV|PLC|Plc|LLP|Co\.|Abp|AB|ASA|A/S|Oyj?|SARL|S\.r\.l\.|SAS|Pty|Pte|FZE|FZCO)(?![A-Za-zÀ-ÿ0-9]))re");


// The stem stays the same in all cases, so one fragment is enough.
const detect::Pattern& ROLE_CONTEXT_RE_ANSWER =
    detect::define_pattern("ROLE_CONTEXT_RE_ANSWER", R"re(ответчик)re", Regex::IGNORECASE);

// The stem changes between "истец" and "истца", so the forms are listed one by one.
const detect::Pattern& ROLE_CONTEXT_RE_PLAINTIFF =
    detect::define_pattern("ROLE_CONTEXT_RE_PLAINTIFF", R"re(истец|истца|истцом|истцу)re", Regex::IGNORECASE);

// A link never ends in a full stop, comma or semicolon: those belong to the sentence.
Span trimmed_span(std::u32string_view text, Span s) {
    // The link patterns already stop at a comma or semicolon, so for them it is trailing full
    // stops that are removed, several if need be. The first test keeps the index from running
    // below the start of the span.
    while (s.second > s.first && (text[s.second - 1] == U'.' || text[s.second - 1] == U',' || text[s.second - 1] == U';'))
        --s.second;
    return s;
}

// Both link sources share the trimming step. The handle needs none, because its pattern admits no
// punctuation after the "@" except the underscore.
const std::vector<Pass>& link_passes() {
    static const std::vector<Pass> table = {
        {{{&SOCIAL_LINK_RE, 0, {}, trimmed_span}}, "contact", "social_link", "Контакт · ссылка на соцсеть/мессенджер", 0.95, {}},
        {{{&GENERIC_LINK_RE, 0, {}, trimmed_span}}, "contact", "link", "Контакт · ссылка", 0.92, {}},
        {{{&MESSENGER_HANDLE_RE, 1, {}, {}}}, "contact", "messenger", "Контакт · мессенджер", 0.9, {}},
    };
    return table;
}

// The party an organization plays, read from the 60 characters before its first kept span.
detect::Rule org_rule(double confidence) {
    // The confidence is captured by value because the returned rule is stored in a static table
    // and outlives this call.
    return [confidence](std::u32string_view doc, std::u32string_view, Span first) -> detect::Verdict {
        // Positions are unsigned, so subtracting 60 near the start of the text would wrap around.
        // A name at 20 gets the 20 characters before it, and one at 100 gets 40 to 99.
        const size_t from = first.first > 60 ? first.first - 60 : 0;
        const std::u32string_view before = doc.substr(from, first.first - from);
        // The respondent is tested first, so it wins when both party words fall within the window,
        // even if the plaintiff's word is nearer.
        if (ROLE_CONTEXT_RE_ANSWER.re.search(before)) return {"Организация · ответчик", confidence};
        if (ROLE_CONTEXT_RE_PLAINTIFF.re.search(before)) return {"Организация · истец", confidence};
        return {"Организация", confidence};
    };
}

// Quoted names come before bare ones, so the firmer reading claims the text first. The empty role
// and 0.0 are placeholders that org_rule replaces for each finding.
const std::vector<Pass>& org_passes() {
    static const std::vector<Pass> table = {
        {{{&ORG_QUOTED_RE, 0, {}, {}}}, "org", std::nullopt, "", 0.0, org_rule(0.97)},
        {{{&ORG_FULL_QUOTED_RE, 0, {}, {}}}, "org", std::nullopt, "", 0.0, org_rule(0.97)},
        {{{&ORG_QUOTED_FORM_AFTER_RE, 0, {}, {}}}, "org", std::nullopt, "", 0.0, org_rule(0.95)},
        {{{&ORG_BARE_BEFORE_RE, 0, {}, {}}}, "org", std::nullopt, "", 0.0, org_rule(0.93)},
        {{{&ORG_BARE_AFTER_RE, 0, {}, {}}}, "org", std::nullopt, "", 0.0, org_rule(0.8)},
        {{{&ORG_FOREIGN_RE, 0, {}, {}}}, "org", std::nullopt, "", 0.0, org_rule(0.88)},
    };
    return table;
}

}  // namespace

std::vector<RawFinding> detect_links(std::u32string_view text) {
    std::vector<RawFinding> out;
    detect::PassRunner(text).add_all(link_passes(), out);
    return out;
}

// Pass the whole document and not a fragment: the party role comes from the text in front of the
// name, and a cut there would reduce it to the plain "Организация".
std::vector<RawFinding> detect_organizations(std::u32string_view text) {
    std::vector<RawFinding> out;
    detect::PassRunner(text).add_all(org_passes(), out);
    return out;
}

}  // namespace nimbrel
