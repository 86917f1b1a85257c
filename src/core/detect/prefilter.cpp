// Literal prefilter of the detector passes: a pattern that can only match where one of its words
// occurs (a label such as "ИНН", a sign such as "@") is not run over a text that lacks all of them.
// The pass runner's one scan of the text (with the patterns' leading words) finds which of these
// words occur, in any letter case.
//
// Each entry must list words of which every match the pass keeps contains at least one, or one of
// which its filter requires nearby, in any letter case. The differential test runs stage one with and without the prefilter over the legal
// fixtures and the development corpus.
#include <unordered_map>

#include "core/detect/passes.h"

namespace nimbrel::detect {
namespace {

using Needs = std::vector<std::u32string>;

const std::unordered_map<std::string, Needs>& table() {
    static const std::unordered_map<std::string, Needs> t = {
        // identifiers
        {"PASSPORT_RE", {U"сер"}},
        {"PASSPORT_BARE_RE", {U"паспорт"}},
        {"PASSPORT_ISSUE_RE", {U"выдан"}},
        {"PASSPORT_ISSUE_REVERSED_RE", {U"выдан"}},
        {"PASSPORT_PAREN_RE", {U"паспорт"}},
        {"PASSPORT_ISSUE_DATE_LABEL_RE", {U"паспорт"}},
        {"DEPT_CODE_RE", {U"подразделения"}},
        {"FOREIGN_PASSPORT_RE", {U"загран"}},
        {"INN_KPP_COMBINED_RE", {U"инн"}},
        {"INN_RE", {U"инн"}},
        {"KPP_RE", {U"кпп"}},
        {"OGRN_RE", {U"огрн"}},
        {"OKPO_RE", {U"окпо"}},
        {"OKATO_RE", {U"окато"}},
        {"OKTMO_RE", {U"октмо"}},
        {"REG_NUMBER_RE", {U"регистрационн", U"registration", U"company", U"reg"}},
        {"BANK_ACCOUNT_RE", {U"сч", U"р/с"}},
        {"CORR_ACCOUNT_RE", {U"к/с", U"кор"}},
        {"BIK_RE", {U"бик"}},
        {"SWIFT_RE", {U"swift", U"bic", U"свифт"}},
        {"BIRTH_DATE_RE", {U"рожд", U"род."}},
        {"PLATE_LABELED_RE", {U"государственн", U"гос", U"г/н", U"регистрационн", U"прицеп"}},
        {"VIN_RE", {U"vin"}},
        {"PTS_RE", {U"паспорт", U"птс"}},
        {"STS_RE", {U"свидетельств", U"стс", U"ctc"}},
        {"DRIVER_LICENSE_RE", {U"водительск", U"ву"}},
        {"ENGINE_NUMBER_RE", {U"номер"}},
        {"CADASTRAL_RE", {U"кадастров"}},
        {"TOLLFREE_RE", {U"800"}},
        {"EMAIL_RE", {U"@"}},
        // links and organizations
        {"SOCIAL_LINK_RE", {U"/"}},
        {"GENERIC_LINK_RE", {U"http", U"www."}},
        {"MESSENGER_HANDLE_RE", {U"телеграм", U"telegram", U"тг", U"скайп", U"skype", U"вотсап", U"whatsapp"}},
        // addresses
        {"PO_BOX_RE", {U"а/я", U"п/я", U"абонентск"}},
        {"ADDRESS_TRIGGERS[0]", {U"прожива"}},
        {"ADDRESS_TRIGGERS[1]", {U"жительства"}},
        {"ADDRESS_TRIGGERS[2]", {U"жительства"}},
        {"ADDRESS_TRIGGERS[3]", {U"прописан"}},
        {"ADDRESS_TRIGGERS[4]", {U"зарегистрирован"}},
        {"ADDRESS_TRIGGERS[5]", {U"регистрации"}},
        {"ADDRESS_TRIGGERS[6]", {U"регистрации"}},
        {"ADDRESS_TRIGGERS[7]", {U"адрес"}},
        {"ADDRESS_TRIGGERS[8]", {U"фактический"}},
        {"ADDRESS_TRIGGERS[9]", {U"почтовый"}},
        {"ADDRESS_TRIGGERS[10]", {U"организации"}},
        {"ADDRESS_TRIGGERS[11]", {U"нахождени"}},
        {"ADDRESS_TRIGGERS[12]", {U"адрес"}},
        {"ADDRESS_TRIGGERS[13]", {U"зарегистрирован"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[0]", {U"прожива"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[1]", {U"жительства"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[2]", {U"жительства"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[3]", {U"прописан"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[4]", {U"зарегистрирован"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[5]", {U"регистрации"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[6]", {U"регистрации"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[7]", {U"адрес"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[8]", {U"фактический"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[9]", {U"почтовый"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[10]", {U"организации"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[11]", {U"нахождени"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[12]", {U"адрес"}},
        {"ADDRESS_TRIGGERS_BARE_FALLBACK[13]", {U"зарегистрирован"}},
        // second-line passes
        {"PASSPORT_OTHER_RE", {U"иностранн", U"заграничн", U"загранпаспорт", U"серия", U"удостоверени"}},
        {"BIRTH_WORDS_RE", {U"родил", U"рожд", U"р."}},
        {"BIRTH_BEFORE_RE", {U"рожд", U"р."}},
        {"NOTARY_REGISTER_RE", {U"-н/"}},
        {"EXTRACT_NUMBER_RE", {U"куви", U"куи", U"юэ", U"иэ", U"фл"}},
        {"LABELLED_NUMBER_RE", {U"полис", U"наследствен", U"лицев", U"л/с", U"лиценз", U"ордер", U"свидетельств", U"грн",
                                U"уин", U"шпи", U"почтов", U"извещени", U"актов", U"кредитн", U"ипотечн", U"сч."}},
        {"LONG_NUMBER_RE", {U"№"}},
        {"ACCOUNT_LISTED_RE", {U"лицев"}},
        {"PASSPORT_ISSUED_RE", {U"выдан"}},
        {"ISSUE_DATE_FIELD_RE", {U"выдачи"}},
        {"BIRTH_PLACE_RE", {U"рождения", U"урожен"}},
        {"ORG_QUOTED_BANK_RE", {U"банк"}},
        {"FOREIGN_REGISTER_RE", {U"hrb", U"hra", U"gnr", U"pr", U"vr"}},
        {"KZ_BIN_RE", {U"бин", U"иин", U"bin", U"iin"}},
        {"BIC_LATIN_RE", {U"бик", U"swift"}},
        {"IP_NETWORK_RE", {U"/"}},
        {"IPV6_RE", {U":"}},
        {"PHONE_AREA_RE", {U"("}},
        {"PHONE_BRACKET_RE", {U"("}},
        {"PHONE_FOREIGN_RE", {U"+"}},
        {"SKYPE_LIVE_RE", {U"live:"}},
        {"HANDLE_RE", {U"@"}},
        {"ORG_BRANCH_RE", {U"филиал", U"отделени", U"банк", U"представительств"}},
        {"ORG_LONG_FORM_RE", {U"товариществ", U"организаци", U"учреждени", U"предприяти", U"кооператив", U"фонд",
                              U"партнерств", U"партнёрств", U"обществ", U"компани"}},
        {"ORG_BANK_FORM_AFTER_RE", {U"банк"}},
        {"ORG_SOLE_PROPRIETOR_RE", {U"индивидуальн", U"ип"}},
        {"ADDRESS_REGISTER_RE", {U"д.", U"дом", U"вл.", U"влд.", U"уч.", U"з/у"}},
        {"ADDRESS_PO_BOX_RE", {U"а/я", U"п/я", U"абонентский"}},
        {"FLAT_CELL_RE", {U"|"}},
        {"LATIN_HYPHEN_INITIALS_RE", {U".-"}},
        {"NAME_FIELD_RE", {U"фамилия", U"имя", U"отчество", U"ф.", U"фио"}},
        {"CAPS_FULL_NAME_RE", {U"ович", U"евич", U"овна", U"евна", U"ична", U"оглы", U"кызы"}},
    };
    return t;
}

}  // namespace

std::vector<std::u32string> prefilter_needs(const std::string& pattern_name) {
    const auto& t = table();
    const auto it = t.find(pattern_name);
    if (it == t.end()) return {};
    return it->second;
}

}  // namespace nimbrel::detect
