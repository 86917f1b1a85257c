// Identifier detector: contacts and official identifiers by an ordered list of regex passes.
// Earlier passes win: narrow labelled patterns claim their positions before broad ones.
#include <string>

#include "core/checksums.h"
#include "core/detect/detectors.h"
#include "core/detect/passes.h"
#include "text/strings.h"

namespace nimbrel {
namespace {

using detect::define_pattern;
using detect::Pass;
using detect::Pattern;
using detect::Verdict;

// A failed check digit lowers the finding to this value instead of dropping it, so a number with a
// typing slip is still reported. It sits below the lowest fixed confidence in the table, 0.85.
constexpr double CHECKSUM_FAIL_CONFIDENCE = 0.6;
// Starts with a space because it is appended directly to the role text.
constexpr std::string_view CHECKSUM_FAIL_SUFFIX = " (не сошлась контрольная цифра — проверьте)";

// Passport data, tax and registration numbers, bank details, dates of birth, vehicles, land
// registry, case/contract/document numbers, network, telephones and e-mail.
const Pattern& PASSPORT_RE =
    define_pattern("PASSPORT_RE", R"re((?:серия|серии|сер\.)\s*(\d{2}\s?\d{2})\s*(?:№|N|N\.|номер|но\.)?\s*(\d{6}))re", Regex::IGNORECASE);
// Up to two filler words may stand between the label and the number. In "паспорт РФ 4510 123456"
// the filler is "РФ" and group 1 holds only the ten digits, so the label stays outside the
// finding.
const Pattern& PASSPORT_BARE_RE =
    define_pattern("PASSPORT_BARE_RE", R"re(паспорт[а-я]*(?:\s+гражданина\s+РФ)?(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{2}\s?\d{2}\s?(?:(?:№|N)\s?)?\d{6})\b)re", Regex::IGNORECASE);
// The issuing body is read as at most ten words on the same line as the date, because the gaps
// between them accept blanks and tabs but no line break. The table takes group 0, so "выдан"
// itself is part of the finding.
const Pattern& PASSPORT_ISSUE_RE =
    define_pattern("PASSPORT_ISSUE_RE", R"re(выдан[а]?[\s:|\-–—]*\d{2}\.\d{2}\.\d{4}(?:[ \t]+[А-ЯЁа-яё]+\.?(?:[ \t]+[А-ЯЁа-яё]+\.?){0,9})?(?!\s*:)(?:,?\s*код\s+подразделения[\s:|\-–—]*\d{3}-\d{3})?)re", Regex::IGNORECASE);
// Covers the other word order, "выдан ОВД Тверского района 01.02.2010". Here the date is
// mandatory: without it, "выдан" followed by ordinary words would match.
const Pattern& PASSPORT_ISSUE_REVERSED_RE =
    define_pattern("PASSPORT_ISSUE_REVERSED_RE", R"re(выдан[а]?[ \t]+[А-ЯЁа-яё]+\.?(?:[ \t]+[А-ЯЁа-яё]+\.?){0,14}[\s:|\-–—]*\d{2}\.\d{2}\.\d{4}(?:,?\s*код\s+подразделения[\s:|\-–—]*\d{3}-\d{3})?)re", Regex::IGNORECASE);
// A bracketed note, as in "паспорт (серия, номер): 4510 123456", stops the bare pattern, whose
// filler accepts no brackets. The note is limited to 30 characters on one line.
const Pattern& PASSPORT_PAREN_RE =
    define_pattern("PASSPORT_PAREN_RE", R"re(паспорт[а-я]*[ \t]*\([^)\n]{0,30}\)[\s:|\-–—]*(\d{2}\s?\d{2}\s{1,3}\d{6}|\d{4}\s?\d{6}))re", Regex::IGNORECASE);
// The lazy gap of up to 80 characters on one line ties the date to a passport, so "дата выдачи"
// with no passport before it does not match.
const Pattern& PASSPORT_ISSUE_DATE_LABEL_RE =
    define_pattern("PASSPORT_ISSUE_DATE_LABEL_RE", R"re(паспорт[^\n]{0,80}?дата\s+выдачи[\s:|\-–—]*(\d{2}\.\d{2}\.\d{4}))re", Regex::IGNORECASE);
const Pattern& DEPT_CODE_RE =
    define_pattern("DEPT_CODE_RE", R"re(код\s+подразделения[\s:|\-–—]*(\d{3}-\d{3}))re", Regex::IGNORECASE);
// Takes nine digits, two and seven. The bare passport pattern also finds "паспорт" inside
// "загранпаспорт", but it needs ten digits, so "71 1234567" is left for this one.
const Pattern& FOREIGN_PASSPORT_RE =
    define_pattern("FOREIGN_PASSPORT_RE", R"re(загран(?:ичный)?\s*паспорт[а-я]*(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{2}\s?\d{7})\b)re", Regex::IGNORECASE);
// Serves two passes: group 1 is the INN and group 2 the KPP. They must run before the plain KPP
// pass, which on "ИНН/КПП 7701234567/770101001" would take the first nine digits after "КПП", a
// piece of the INN.
const Pattern& INN_KPP_COMBINED_RE =
    define_pattern("INN_KPP_COMBINED_RE", R"re(ИНН\s*/\s*КПП(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{10})\s*/\s*(\d{9}))re", Regex::IGNORECASE);
// The twelve-digit form is tried first. In the other order a personal INN would be cut to its
// first ten digits, and inn_rule would label it as an organization's.
const Pattern& INN_RE =
    define_pattern("INN_RE", R"re(ИНН(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{12}|\d{10}))re", Regex::IGNORECASE);
const Pattern& KPP_RE =
    define_pattern("KPP_RE", R"re(КПП(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{9}))re", Regex::IGNORECASE);
// Fifteen digits come before thirteen for the same reason as in the INN pattern: the shorter form
// would match the front of the longer one.
const Pattern& OGRN_RE =
    define_pattern("OGRN_RE", R"re((?:ОГРНИП|ОГРН)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{15}|\d{13}))re", Regex::IGNORECASE);
const Pattern& OKPO_RE =
    define_pattern("OKPO_RE", R"re(ОКПО(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{10}|\d{8}))re", Regex::IGNORECASE);
const Pattern& OKATO_RE =
    define_pattern("OKATO_RE", R"re(ОКАТО(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{11}))re", Regex::IGNORECASE);
// Eleven digits are tried before eight, so a long code is not cut short.
const Pattern& OKTMO_RE =
    define_pattern("OKTMO_RE", R"re(ОКТМО(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{11}|\d{8}))re", Regex::IGNORECASE);
// There is no label, so the shape carries the evidence: both hyphens are required, and the digit
// guards stop a match from being cut out of a longer number. "123-456-789 01" fits, eleven digits
// in a row do not.
const Pattern& SNILS_RE =
    define_pattern("SNILS_RE", R"re((?<!\d)\d{3}\s?-\s?\d{3}\s?-\s?\d{3}\s?\d{2}(?!\d))re", Regex::NONE);
// The label ignores case, but the value switches case sensitivity back on and must contain a
// digit. Without that, an ordinary word after "company number" could be taken as the number. The
// value is 4 to 21 characters long.
const Pattern& REG_NUMBER_RE =
    define_pattern("REG_NUMBER_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?:регистрационн[а-я]*\s+номер[а-я]*|registration\s+(?:number|no\.?)|company\s+(?:number|no\.?)|reg\.?\s*no\.?)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(?-i:((?=[A-Z0-9\-/]*\d)[A-Z0-9][A-Z0-9\-/]{3,20}))(?![A-Za-z0-9]))re", Regex::IGNORECASE);
// The last alternatives accept a plain "счёт", which also occurs in "корреспондентский счёт". The
// correspondent account pass therefore has to come earlier in the table, whatever the order of
// these declarations.
const Pattern& BANK_ACCOUNT_RE =
    define_pattern("BANK_ACCOUNT_RE", R"re((?:р/с|р/сч|расч\.?\s*сч[её]т|расч[её]тный\s+сч[её]т|номер\s+сч[её]та|сч[её]т\s*№|сч[её]т[а]?)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{20}))re", Regex::IGNORECASE);
const Pattern& CORR_ACCOUNT_RE =
    define_pattern("CORR_ACCOUNT_RE", R"re((?:к/с|к/сч|кор{1,2}\.?\s*/?\s*сч[её]т|корреспондентск(?:ий|ого)\s+сч[её]т)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{20}))re", Regex::IGNORECASE);
const Pattern& BIK_RE =
    define_pattern("BIK_RE", R"re(БИК(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{9}))re", Regex::IGNORECASE);
// The digit guards keep a sixteen-digit slice of a twenty-digit account from passing as a card. No
// checksum is applied, only the grouping by fours.
const Pattern& BANK_CARD_RE =
    define_pattern("BANK_CARD_RE", R"re((?<!\d)\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}(?!\d))re", Regex::NONE);
// Only the label ignores case. The code must be capitals and digits, 8 or 11 characters long, and
// the closing word boundary rejects lengths in between. The optional bracket allows for "(SWIFT)"
// before the code.
const Pattern& SWIFT_RE =
    define_pattern("SWIFT_RE", R"re((?i:SWIFT|BIC|СВИФТ)\)?(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(?-i:([A-Z]{6}[A-Z0-9]{2}(?:[A-Z0-9]{3})?))\b)re", Regex::NONE);
const Pattern& BIRTH_DATE_RE =
    define_pattern("BIRTH_DATE_RE", R"re((?:дата\s+рождения|дат[аы]\s+рожд\.|род\.)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{2}\.\d{2}\.\d{4}))re", Regex::IGNORECASE);
// The date comes first here, as in "01.02.1980 г.р.", and the "г" and "р" after it are what mark
// it as a birth date. Group 1 leaves them out of the finding.
const Pattern& BIRTH_DATE_REVERSED_RE =
    define_pattern("BIRTH_DATE_REVERSED_RE", R"re((\d{2}\.\d{2}\.\d{4})\s*г(?:ода)?\.?\s*р(?:ождения)?\.?)re", Regex::IGNORECASE);
// The class lists the plate letters twice, in Cyrillic and as their Latin look-alikes, since
// either may be typed. Without a label only capitals are accepted.
const Pattern& VEHICLE_PLATE_RE =
    define_pattern("VEHICLE_PLATE_RE", R"re(\b[АВЕКМНОРСТУХABEKMHOPCTYX]\s?\d{3}\s?[АВЕКМНОРСТУХABEKMHOPCTYX]{2}\s?\d{2,3}\b)re", Regex::NONE);
// The second form, two letters and four digits as in "АВ1234 77", is accepted only after a label.
// The unlabelled plate pattern does not know it.
const Pattern& PLATE_LABELED_RE =
    define_pattern("PLATE_LABELED_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?:государственн[а-я]*\s+регистрационн[а-я]*\s+знак[а-я]*|гос\.?\s*номер[а-я]*|госномер[а-я]*|г/н|регистрационн[а-я]*\s+знак[а-я]*|(?:полу)?прицеп[а-я]*)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*([АВЕКМНОРСТУХABEKMHOPCTYX]\s?\d{3}\s?[АВЕКМНОРСТУХABEKMHOPCTYX]{2}\s?\d{2,3}|[АВЕКМНОРСТУХABEKMHOPCTYX]{2}\s?\d{4}\s?\d{2,3})\b)re", Regex::IGNORECASE);
// The class leaves out I, O and Q, which a VIN does not use, and exactly seventeen characters are
// taken.
const Pattern& VIN_RE =
    define_pattern("VIN_RE", R"re(VIN\)?(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*([A-HJ-NPR-Z0-9]{17}))re", Regex::IGNORECASE);
// The lookahead demands a digit shortly after the label, so a run of capitalized words in that
// place is not read as a document number.
const Pattern& PTS_RE =
    define_pattern("PTS_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?:паспорт[а-я]*\s+(?:транспортного\s+средства|ТС)|ПТС)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(?=.{0,20}?\d)(?-i:([0-9A-ЯЁ]{2,4}\s?[0-9A-ЯЁ]{2,4}\s?(?:№\s?)?[0-9A-ЯЁ]{4,11})))re", Regex::IGNORECASE);
const Pattern& STS_RE =
    define_pattern("STS_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?:свидетельств[а-я]*\s+о\s+регистрации\s+(?:транспортного\s+средства|ТС)|СТС|CTC)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(?=.{0,20}?\d)(?-i:([0-9A-ЯЁ]{2,4}\s?[0-9A-ЯЁ]{2,4}\s?(?:№\s?)?[0-9A-ЯЁ]{4,11})))re", Regex::IGNORECASE);
// The middle pair may be digits or letters, so both "7712 123456" and "77 УВ 123456" fit. The
// letter guard in front matters because "ВУ" is short enough to occur inside other words.
const Pattern& DRIVER_LICENSE_RE =
    define_pattern("DRIVER_LICENSE_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?:водительск[а-я]*\s+удостоверени[а-я]*|ВУ)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{2}\s?(?:\d{2}|[А-ЯЁ]{2})\s?(?:№\s?)?\d{6})(?!\d))re", Regex::IGNORECASE);
// The value needs a digit within its first thirteen characters, which keeps a heading in capitals
// after "номер двигателя" from matching.
const Pattern& ENGINE_NUMBER_RE =
    define_pattern("ENGINE_NUMBER_RE", R"re((?<![А-Яа-яЁёA-Za-z])номер[а-я]*\s+(?:двигател[а-я]*|шасси|кузова)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(?-i:((?=[A-ZА-ЯЁ0-9\s]{0,12}\d)[A-ZА-ЯЁ0-9]{2,6}(?:\s?[A-ZА-ЯЁ0-9]{3,10})?))(?![A-Za-zА-Яа-я0-9]))re", Regex::IGNORECASE);
// With the label present, any four groups of digits joined by colons will do. The bare pattern
// further down has to be stricter about lengths.
const Pattern& CADASTRAL_RE =
    define_pattern("CADASTRAL_RE", R"re(кадастров[а-я]*\s+номер[а-я]*(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d+(?::\d+){3}))re", Regex::IGNORECASE);
// Fixed group widths keep clock times and similar colon chains out, and the guards refuse a slice
// of a longer chain. "77:01:0001001:1234" fits, as does the same number followed by a record tail
// such as "-77/011/2019-1".
const Pattern& CADASTRAL_BARE_RE =
    define_pattern("CADASTRAL_BARE_RE", R"re((?<![\d:])\d{2}:\d{2}:\d{6,7}:\d{1,6}(?:-\d{2,3}/\d{2,3}/\d{4}-\d{1,3})?(?![\d:]))re", Regex::NONE);
// Matches the form "А40-12345/2023". A leading "№" is optional but becomes part of the finding
// when present.
const Pattern& CASE_RE =
    define_pattern("CASE_RE", R"re((?:№\s*)?(?<![A-Za-zА-Яа-я0-9])[А-ЯA-Z]\d{2}-\d+/(?:\d{4}|\d{2})(?!\d))re", Regex::NONE);
const Pattern& CONTRACT_RE =
    define_pattern("CONTRACT_RE", R"re(№\s*\d+-[А-ЯЁA-Z]+/(?:\d{4}|\d{2})(?!\d))re", Regex::NONE);
// Group 1 holds up to five words between the document word and the sign, group 2 the number, and
// document_number_filter judges both. For "Договор аренды № 15/2023-А" they are " аренды" and
// "15/2023-А".
const Pattern& DOC_NUMBER_RE =
    define_pattern("DOC_NUMBER_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?i:(?:договор[а-я]*|соглашени[а-я]*|контракт[а-я]*|доверенност[а-я]*|полис[а-я]*|разрешени[а-я]*\s+на\s+(?:строительство|ввод\s+в\s+эксплуатацию)))((?:\s+[А-Яа-яЁё\-]{1,25}){0,5})\s*(?:№|N|No\.?)\s*((?=[A-Za-zА-Яа-яЁё0-9/._\-]*\d)[A-ZА-ЯЁ0-9][A-Za-zА-Яа-яЁё0-9]*(?:[/._\-][A-Za-zА-Яа-яЁё0-9]+)*)(?![A-Za-zА-Яа-я0-9]))re", Regex::NONE);
// Does not say which document it is, so it runs after the labelled passport and licence passes,
// which give the same digits a more exact role.
const Pattern& DOC_SERIES_NUMBER_RE =
    define_pattern("DOC_SERIES_NUMBER_RE", R"re((?<![\d№A-Za-zА-Яа-я])(\d{2}\s?(?:\d{2}|[А-ЯЁ]{2})\s?№\s?\d{6})(?!\d))re", Regex::NONE);
const Pattern& IP_RE =
    define_pattern("IP_RE", R"re((?<!\d)(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)(?!\d))re", Regex::NONE);
// The general phone pattern matches these numbers as well. This pass must stay ahead of it, or the
// toll-free role would be lost.
const Pattern& TOLLFREE_RE =
    define_pattern("TOLLFREE_RE", R"re((?<!\d)8[\s\-]?800[\s\-]?\d{3}[\s\-]?\d{2}[\s\-]?\d{2}(?!\d))re", Regex::NONE);
// Each of the last seven digits may be preceded by one separator, so the grouping does not matter:
// "8 (912) 345-67-89" and "+7 912 34 56 789" both match.
const Pattern& PHONE_RE =
    define_pattern("PHONE_RE", R"re((?<!\d)(?:\+7|8)[\s\-]?\(?\d{3}\)?[\s\-]?\d[\s\-]?\d[\s\-]?\d[\s\-]?\d[\s\-]?\d[\s\-]?\d[\s\-]?\d(?!\d))re", Regex::NONE);
// Allows a code of three to five digits and a local number of five to seven; ten_digit_filter then
// checks the total. It also matches the tail of "8 (495) 123-45-67", so the full phone pass has to
// run first.
const Pattern& CITY_PHONE_RE =
    define_pattern("CITY_PHONE_RE", R"re((?<![\w])\(([3489]\d{2,4})\)[\s\-]?(\d(?:[\s\-]?\d){4,6})(?!\d))re", Regex::NONE);
// Eleven bare digits starting with 7 are weak evidence, hence the 0.85. Running late leaves
// labelled eleven-digit codes such as OKATO to their own passes.
const Pattern& BARE_MOBILE_RE =
    define_pattern("BARE_MOBILE_RE", R"re((?<!\d)7\d{10}(?!\d))re", Regex::NONE);
const Pattern& EMAIL_RE =
    define_pattern("EMAIL_RE", R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re", Regex::NONE);

// Helpers of the filters.
const Pattern& FOUR_SINGLE_DIGITS_RE = define_pattern("_FOUR_SINGLE_DIGITS_RE", R"re(\d\.\d\.\d\.\d)re");
// These are stems, looked up anywhere in the words before the number, so inflected forms are
// caught too.
const Pattern& NOT_A_DOC_WORD_RE = define_pattern(
    "_NOT_A_DOC_WORD_RE", R"re(закон|постановлен|приказ|указ|распоряжен|регламент|стандарт|положени)re", Regex::IGNORECASE);
const Pattern& FEDERAL_LAW_SUFFIX_RE = define_pattern("_FEDERAL_LAW_SUFFIX_RE", R"re(-ФК?З$)re");
const Pattern& SHORT_NUMBER_RE = define_pattern("_SHORT_NUMBER_RE", R"re(\d{1,3})re");

// A group that took no part in the match gives an empty view. The result points into doc, so it
// must not outlive the text.
std::u32string_view group_view(std::u32string_view doc, const Match& m, size_t g) {
    if (!m.matched(g)) return {};
    return doc.substr(m.start(g), m.end(g) - m.start(g));
}

// Four single digits with dots ("1.2.3.4") are a clause number, not an address.
bool ip_filter(std::u32string_view doc, const Match& m) {
    return !FOUR_SINGLE_DIGITS_RE.re.fullmatch(group_view(doc, m, 0));
}

// Numbers of laws, orders and regulations, and short clause-like numbers, are not contracts.
bool document_number_filter(std::u32string_view doc, const Match& m) {
    const std::u32string_view words = group_view(doc, m, 1), number = group_view(doc, m, 2);
    // "Договор по постановлению № 1234" stops here, because the number belongs to the act named
    // between the document word and the sign.
    if (NOT_A_DOC_WORD_RE.re.search(words)) return false;
    // Catches numbers such as "44-ФЗ" and "1-ФКЗ" even when no word before them names a law.
    if (FEDERAL_LAW_SUFFIX_RE.re.search(number)) return false;
    // "Договор № 12" is dropped, while "№ 12/24" and "№ 1234" are longer or have a separator and
    // are kept.
    if (SHORT_NUMBER_RE.re.fullmatch(number)) return false;
    return true;
}

// A city number without the country prefix has ten digits with its area code.
bool ten_digit_filter(std::u32string_view doc, const Match& m) {
    // Group 1 is the area code without its brackets, digits only, so its length is its digit
    // count.
    size_t digits = group_view(doc, m, 1).size();
    // The pattern lets only digits, blanks and hyphens into group 2, so whatever is left after
    // skipping the last two is a digit. "(495) 123-45-67" gives 3 + 7 = 10, and "(48762) 12345"
    // gives 5 + 5.
    for (char32_t c : group_view(doc, m, 2))
        if (!is_space(c) && c != U'-') ++digits;
    return digits == 10;
}

// The given confidence holds only for a valid number. Otherwise the role gains the warning suffix
// and the confidence becomes 0.6, whatever was passed in.
Verdict checked(std::string role, double confidence, bool valid) {
    if (valid) return {std::move(role), confidence};
    return {std::move(role) + std::string(CHECKSUM_FAIL_SUFFIX), CHECKSUM_FAIL_CONFIDENCE};
}

// Length alone decides the owner: the INN patterns yield ten or twelve digits, and ten means an
// organization.
Verdict inn_rule(std::u32string_view, std::u32string_view value, Span) {
    return checked(value.size() == 10 ? "Идентификатор · ИНН организации" : "Идентификатор · ИНН физического лица",
                   0.99, inn_is_valid(value));
}

// The role follows the length and not the label, so fifteen digits after "ОГРН" are still reported
// as ОГРНИП.
Verdict ogrn_rule(std::u32string_view, std::u32string_view value, Span) {
    return checked(value.size() == 15 ? "Идентификатор · ОГРНИП" : "Идентификатор · ОГРН", 0.99, ogrn_is_valid(value));
}

Verdict snils_rule(std::u32string_view, std::u32string_view value, Span) {
    return checked("Идентификатор · СНИЛС", 0.95, snils_is_valid(value));
}

// Builds a pass with one pattern and no rule, so the role and confidence given here apply to each
// of its findings. The pass keeps the address of the pattern, which must live as long as the
// table.
Pass fixed(const Pattern& p, size_t group, const char* type, const char* subtype, const char* role, double confidence,
           detect::Filter filter = {}) {
    return Pass{{{&p, group, std::move(filter), {}}}, type, std::string(subtype), role, confidence, {}};
}

// The empty role and 0.0 are placeholders, since the rule supplies both for each value. The type
// is fixed to "id", so contacts cannot be built this way.
Pass ruled(const Pattern& p, size_t group, const char* subtype, detect::Rule rule) {
    return Pass{{{&p, group, {}, {}}}, "id", std::string(subtype), "", 0.0, std::move(rule)};
}

// The table is built once, on the first call, and then shared read-only by later calls.
const std::vector<Pass>& passes() {
    static const std::vector<Pass> table = [] {
        constexpr const char* ID = "id";
        constexpr const char* CONTACT = "contact";
        // Position in this list is priority, so a new pass belongs ahead of any broader pattern
        // that could take the same characters. Pass 20 holds two patterns because both word orders
        // of a birth date share one role and confidence.
        std::vector<Pass> t = {
            /*  1 */ fixed(PASSPORT_RE, 0, ID, "passport", "Идентификатор · паспорт", 0.99),
            /*  2 */ fixed(PASSPORT_BARE_RE, 1, ID, "passport", "Идентификатор · паспорт", 0.9),
            /*  3 */ fixed(PASSPORT_ISSUE_RE, 0, ID, "passport_issue", "Идентификатор · паспорт (дата/место выдачи)", 0.95),
            /*  4 */ fixed(PASSPORT_ISSUE_REVERSED_RE, 0, ID, "passport_issue", "Идентификатор · паспорт (дата/место выдачи)", 0.95),
            /*  5 */ fixed(PASSPORT_PAREN_RE, 1, ID, "passport", "Идентификатор · паспорт", 0.97),
            /*  6 */ fixed(PASSPORT_ISSUE_DATE_LABEL_RE, 1, ID, "passport_issue", "Идентификатор · паспорт (дата выдачи)", 0.95),
            /*  7 */ fixed(DEPT_CODE_RE, 1, ID, "passport_issue", "Идентификатор · код подразделения", 0.97),
            /*  8 */ ruled(INN_KPP_COMBINED_RE, 1, "inn", inn_rule),
            /*  9 */ fixed(INN_KPP_COMBINED_RE, 2, ID, "kpp", "Идентификатор · КПП", 0.99),
            /* 10 */ ruled(INN_RE, 1, "inn", inn_rule),
            /* 11 */ fixed(KPP_RE, 1, ID, "kpp", "Идентификатор · КПП", 0.99),
            /* 12 */ ruled(OGRN_RE, 1, "ogrn", ogrn_rule),
            /* 13 */ fixed(OKPO_RE, 1, ID, "okpo", "Идентификатор · ОКПО", 0.97),
            /* 14 */ fixed(OKATO_RE, 1, ID, "okato", "Идентификатор · ОКАТО", 0.97),
            /* 15 */ fixed(OKTMO_RE, 1, ID, "oktmo", "Идентификатор · ОКТМО", 0.97),
            /* 16 */ fixed(CORR_ACCOUNT_RE, 1, ID, "corr_account", "Идентификатор · корреспондентский счёт", 0.97),
            /* 17 */ fixed(BANK_ACCOUNT_RE, 1, ID, "bank_account", "Идентификатор · расчётный счёт", 0.97),
            /* 18 */ fixed(BIK_RE, 1, ID, "bik", "Идентификатор · БИК", 0.97),
            /* 19 */ fixed(FOREIGN_PASSPORT_RE, 1, ID, "foreign_passport", "Идентификатор · загранпаспорт", 0.93),
            /* 20 */ Pass{{{&BIRTH_DATE_RE, 1, {}, {}}, {&BIRTH_DATE_REVERSED_RE, 1, {}, {}}},
                          ID, std::string("birth_date"), "Идентификатор · дата рождения", 0.93, {}},
            /* 21 */ ruled(SNILS_RE, 0, "snils", snils_rule),
            /* 22 */ fixed(BANK_CARD_RE, 0, ID, "bank_card", "Идентификатор · номер банковской карты", 0.88),
            /* 23 */ fixed(VEHICLE_PLATE_RE, 0, ID, "vehicle_plate", "Идентификатор · госномер автомобиля", 0.9),
            /* 24 */ fixed(CADASTRAL_RE, 1, ID, "cadastral", "Идентификатор · кадастровый номер", 0.96),
            /* 25 */ fixed(VIN_RE, 1, ID, "vin", "Идентификатор · VIN", 0.96),
            /* 26 */ fixed(PTS_RE, 1, ID, "pts", "Идентификатор · ПТС", 0.9),
            /* 27 */ fixed(STS_RE, 1, ID, "sts", "Идентификатор · СТС", 0.9),
            /* 28 */ fixed(IP_RE, 0, ID, "ip_address", "Идентификатор · IP-адрес", 0.85, ip_filter),
            /* 29 */ fixed(TOLLFREE_RE, 0, CONTACT, "phone", "Контакт · телефон (бесплатная линия)", 0.99),
            /* 30 */ fixed(CASE_RE, 0, ID, "case", "Идентификатор · номер дела", 0.96),
            /* 31 */ fixed(CONTRACT_RE, 0, ID, "contract", "Идентификатор · номер договора", 0.9),
            /* 32 */ fixed(DOC_NUMBER_RE, 2, ID, "contract", "Идентификатор · номер договора", 0.9, document_number_filter),
            /* 33 */ fixed(PLATE_LABELED_RE, 1, ID, "plate", "Идентификатор · госномер (с ярлыком)", 0.92),
            /* 34 */ fixed(DRIVER_LICENSE_RE, 1, ID, "driver_license", "Идентификатор · водительское удостоверение", 0.92),
            /* 35 */ fixed(ENGINE_NUMBER_RE, 1, ID, "engine", "Идентификатор · номер двигателя/шасси/кузова", 0.9),
            /* 36 */ fixed(SWIFT_RE, 1, ID, "swift", "Идентификатор · SWIFT/BIC банка", 0.92),
            /* 37 */ fixed(REG_NUMBER_RE, 1, ID, "reg_number", "Идентификатор · регистрационный номер организации", 0.9),
            /* 38 */ fixed(CADASTRAL_BARE_RE, 0, ID, "cadastral", "Идентификатор · кадастровый номер / запись ЕГРН", 0.92),
            /* 39 */ fixed(DOC_SERIES_NUMBER_RE, 1, ID, "document_number", "Идентификатор · серия и номер документа", 0.88),
            /* 40 */ fixed(PHONE_RE, 0, CONTACT, "phone", "Контакт · телефон", 0.99),
            /* 41 */ fixed(CITY_PHONE_RE, 0, CONTACT, "phone", "Контакт · телефон", 0.97, ten_digit_filter),
            /* 42 */ fixed(BARE_MOBILE_RE, 0, CONTACT, "phone", "Контакт · телефон", 0.85),
            /* 43 */ fixed(EMAIL_RE, 0, CONTACT, "email", "Контакт · email", 0.99),
        };
        return t;
    }();
    return table;
}

}  // namespace

// One runner serves the whole table, which is how positions claimed by an early pass are known to
// later ones. It is created per call, so no claims carry over from one text to the next.
std::vector<RawFinding> detect_identifiers(std::u32string_view text) {
    std::vector<RawFinding> out;
    detect::PassRunner runner(text);
    runner.add_all(passes(), out);
    return out;
}

}  // namespace nimbrel
