// Second-line passes: what the six first detectors let through (accounts in any wording, area codes
// of 3-5 digits and foreign telephones, passports in every spacing, dates of birth in words, case,
// register and notarial numbers, foreign identifiers, Latin-script names, messenger handles, bare
// domains, branches and long forms of organizations, register-style addresses).
//
// They run after the six detectors with a claimed list of their own, so the merge settles overlaps
// with the earlier findings as it does between any two detectors. Confidence says how sure a pass
// is: a value whose check digits hold starts confirmed (>= 0.9), a guess from context waits for the
// lawyer (< 0.9).
//
// Places inside the names of courts and state bodies ("Арбитражный суд Пермского края") are not
// addresses; `official_name_spans` finds those names so that address findings inside them are dropped.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/checksums.h"
#include "core/detect/detectors.h"
#include "core/detect/passes.h"
#include "core/stoplist.h"
#include "text/strings.h"

namespace nimbrel {
namespace {

using detect::define_pattern;
using detect::Pass;
using detect::Pattern;
using detect::Source;
using detect::Verdict;

constexpr std::string_view CHECK_FAILED = " (не сошлась контрольная цифра — проверьте)";

// ---- identifiers ----

// Twenty digits standing alone are an account number whatever words precede them.
const Pattern& ACCOUNT_ANY_RE = define_pattern("ACCOUNT_ANY_RE", R"re((?<![\w/.\-])(\d{20})(?![\w/]))re");
// A BIK in the neighbourhood lets the account's key digit be checked.
const Pattern& NEAR_BIK_RE = define_pattern("_NEAR_BIK_RE", R"re((?i:БИК)[\s:№]*(0\d{8})(?!\d))re");

// A passport series and number with no label, written as "46 08 512903" or "4608 512903".
const Pattern& SERIES_NUMBER_BARE_RE =
    define_pattern("SERIES_NUMBER_BARE_RE", R"re((?<![\w№/.\-])(\d{2}\s\d{2}\s(?:№\s?)?\d{6}|\d{4}\s(?:№\s?)?\d{6})(?![\w/.\-]))re");
// A foreign or other passport, a document named by its series and number.
const Pattern& PASSPORT_OTHER_RE = define_pattern(
    "PASSPORT_OTHER_RE",
    R"re((?<![А-Яа-яЁёA-Za-z])(?:(?:иностранн|заграничн)[а-я]*\s+паспорт[а-я]*|загранпаспорт[а-я]*|серия\s+и\s+номер(?:\s+документа)?|удостоверени[а-я]*\s+личности)(?:\s+[а-яёА-ЯЁ]{2,15}){0,2}[\s:|\-–—]*(\d{2}\s?\d{7}|\d{2}\s?\d{2}\s?(?:№\s?)?\d{6})(?!\d))re",
    Regex::IGNORECASE);

// Dates of birth: in words, a year alone, a date before "года рождения".
const Pattern& BIRTH_WORDS_RE = define_pattern(
    "BIRTH_WORDS_RE",
    R"re((?i:родил(?:ся|ась)|дата\s+рождения|рожд[её]нн?(?:ый|ая)|г\.\s?р\.)[\s:|\-–—]*(\d{1,2}\s+(?i:января|февраля|марта|апреля|мая|июня|июля|августа|сентября|октября|ноября|декабря)\s+\d{4}|\d{2}\.\d{2}\.\d{4}))re");
const Pattern& BIRTH_BEFORE_RE = define_pattern(
    "BIRTH_BEFORE_RE",
    R"re((?<!\d)(\d{1,2}\s+(?i:января|февраля|марта|апреля|мая|июня|июля|августа|сентября|октября|ноября|декабря)\s+\d{4}|\d{2}\.\d{2}\.\d{4}|(?:19|20)\d{2})\s*(?i:года\s+рождения|г\.\s?р\.|г\.\s?рожд\.|гр\.)(?![а-яё]))re");

// Court case numbers, case UIDs, notarial and state-register record numbers, extract numbers.
const Pattern& CASE_NUMBER_RE = define_pattern(
    "CASE_NUMBER_RE",
    R"re((?<![\w/\-])([А-ЯA-Z]\d{2}-\d{1,7}/\d{2,4}(?:-\d{1,5}){0,3}|(?:\d{1,2}[а-яА-Я]{0,2}|\d{2}АП)-\d{1,7}/(?:19|20)\d{2})(?![\w/]))re");
const Pattern& CASE_UID_RE =
    define_pattern("CASE_UID_RE", R"re((?<![\w\-])(\d{2}[A-Z]{2}\d{4}-\d{2}-\d{4}-\d{6}-\d{2})(?![\w\-]))re");
const Pattern& NOTARY_REGISTER_RE =
    define_pattern("NOTARY_REGISTER_RE", R"re((?<![\w/\-])(\d{2,3}/\d{1,4}-н/\d{2,3}-\d{4}-\d{1,2}-\d{1,6})(?![\w/\-]))re");
const Pattern& STATE_REGISTER_RE = define_pattern(
    "STATE_REGISTER_RE",
    R"re((?<![\w/\-:])(\d{2}-\d{2}(?:/\d{3}-\d{2})?/\d{3}(?:/\d{3})?/\d{4}-\d{1,6}(?:/\d{1,3})?|\d{2}-\d{2}-\d{2}/\d{3}/\d{4}-\d{1,6}|\d{2}:\d{2}:\d{6,7}:\d{1,6}-\d{2}/\d{3}/\d{4}-\d{1,3})(?![\w/]))re");
const Pattern& EXTRACT_NUMBER_RE = define_pattern(
    "EXTRACT_NUMBER_RE", R"re((?<![\w\-])((?:КУВИ|КУИ|ЮЭ|ИЭ|ФЛ)[\-]?\d{3,4}[/\-]\d{2,4}-\d{4,12})(?![\w\-]))re");

// Numbers after a label that the contract-number rule does not know.
const Pattern& LABELLED_NUMBER_RE = define_pattern(
    "LABELLED_NUMBER_RE",
    R"re((?<![А-Яа-яЁёA-Za-z])(?:полис[а-я]*(?:\s+(?:ОСАГО|КАСКО|ОМС|ДМС|страхования))?|наследственн[а-я]*\s+дел[а-я]*|лицев[а-я]*\s+сч[её]т[а-я]*|л/с|лицензи[а-я]*|ордер[а-я]*|свидетельств[а-я]*(?:\s+[а-яё]{1,12}){0,4}|\(?ГРН\)?|УИН|ШПИ|почтов[а-я]*\s+отправлени[а-я]*|извещени[а-я]*(?:\s+[а-яё]{1,15}){0,4}|актов[а-я]*\s+запис[а-я]*|(?:кредитн|ипотечн)[а-я]*\s+(?:договор|соглашени)[а-я]*|сч\.)(?:\s+(?-i:[а-яё]{2,15})){0,2}[\s:|\-–—]*(?:(?i:серии|серия)\s+)?(?:№|N)?\s*((?=[\w\- /№]{0,24}\d)(?=[\dA-ZА-ЯЁ№ /\-]{5})(?-i:(?:[A-ZА-ЯЁ]{1,4}-?[A-ZА-ЯЁ]{0,3}\s?(?:№\s?)?)?\d[\dA-ZА-ЯЁ]{2,24}(?:[/\-][\dA-ZА-ЯЁ]{1,12}){0,3}|\d{2}\s?[А-ЯЁ]{2}\s?\d{6,7}))(?![\w/]))re",
    Regex::IGNORECASE);
// Eleven or more digits after a number sign identify something (a register entry, a purchase, a record).
const Pattern& LONG_NUMBER_RE = define_pattern("LONG_NUMBER_RE", R"re(№\s*(\d{11,25})(?![\d\w]))re");
// A bare run of digits in a sentence that speaks of personal accounts ("по лицевым счетам:
// электроэнергия — 230301145592, газ — 0700214476"); the filter looks for the words.
const Pattern& ACCOUNT_LISTED_RE =
    define_pattern("ACCOUNT_LISTED_RE", R"re((?<![\w.,/\-])(\d{8,20})(?![\w/\-]|[.,]\d))re");

// A passport's issue record after "выдан": the authority and the date in either order, with the
// department code when it follows.
const Pattern& PASSPORT_ISSUED_RE = define_pattern(
    "PASSPORT_ISSUED_RE",
    R"re((?<![А-Яа-яЁё])(?i:выдан[аоы]?)[ \t]*:?[ \t]+((?:\d{2}\.\d{2}\.\d{4}(?:[ \t]*(?i:г\.|года))?,?[ \t]+(?:[А-ЯЁа-яё][А-Яа-яЁё\-]*\.?|№[ \t]*\d+)(?:[ \t]+(?:[А-ЯЁа-яё][А-Яа-яЁё\-]*\.?|№[ \t]*\d+)){0,20}|(?:[А-ЯЁа-яё][А-Яа-яЁё\-]*\.?|№[ \t]*\d+)(?:[ \t]+(?:[А-ЯЁа-яё][А-Яа-яЁё\-]*\.?|№[ \t]*\d+)){0,20},?[ \t]+\d{2}\.\d{2}\.\d{4})(?:[ \t]*(?i:г\.|года))?(?:,?[ \t]*(?i:код[ \t]+подразделения)[ \t:]*\d{3}-\d{3})?)(?![\w\-]))re");
// "Дата выдачи: 02.11.2012" in a block describing an identity document.
const Pattern& ISSUE_DATE_FIELD_RE =
    define_pattern("ISSUE_DATE_FIELD_RE", R"re((?i:дата[ \t]+выдачи)[ \t]*:?[ \t]*(\d{2}\.\d{2}\.\d{4}))re");

// Foreign identifiers.
const Pattern& IBAN_RE =
    define_pattern("IBAN_RE", R"re((?<![A-Za-z0-9])([A-Z]{2}\d{2}(?:\s?[A-Z0-9]{4}){2,7}(?:\s?[A-Z0-9]{1,4})?)(?![A-Za-z0-9]))re");
const Pattern& FOREIGN_REGISTER_RE =
    define_pattern("FOREIGN_REGISTER_RE", R"re((?<![A-Za-z])((?:HRB|HRA|GnR|PR|VR)\s?\d{2,6}(?:\s?[A-Z]\b)?)(?![\w]))re");
const Pattern& KZ_BIN_RE = define_pattern("KZ_BIN_RE", R"re((?<![А-Яа-яЁёA-Za-z])(?:БИН|ИИН|BIN|IIN)[\s:№]*(\d{12})(?!\d))re");
const Pattern& BIC_LATIN_RE =
    define_pattern("BIC_LATIN_RE", R"re((?<![А-Яа-яЁё])(?:БИК|SWIFT-код|код\s+SWIFT)[\s:]*([A-Z]{6}[A-Z0-9]{2}(?:[A-Z0-9]{3})?)(?![A-Za-z0-9]))re");

// Networks and IPv6.
const Pattern& IP_NETWORK_RE = define_pattern(
    "IP_NETWORK_RE", R"re((?<![\d.])((?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)/(?:3[0-2]|[12]?\d))(?!\d))re");
const Pattern& IPV6_RE = define_pattern(
    "IPV6_RE",
    R"re((?<![\w:.])((?=[0-9A-Fa-f:]*::|(?:[0-9A-Fa-f]{1,4}:){7})(?=[0-9A-Fa-f:]*[0-9A-Fa-f])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?:/\d{1,3})?)(?![\w:]))re");

// ---- contacts ----

// Area codes of three to five digits in brackets after 8 or +7, eleven digits in all.
const Pattern& PHONE_AREA_RE = define_pattern(
    "PHONE_AREA_RE", R"re((?<![\d\w+])(?:\+7|8)[\s\-]?\(\d{3,5}\)[\s\-]?\d{1,4}(?:[\s\-]?\d{1,4}){1,3}(?![\d\-]))re");
// An area code in brackets without the country prefix, ten digits in all.
const Pattern& PHONE_BRACKET_RE =
    define_pattern("PHONE_BRACKET_RE", R"re((?<![\d\w+)])\(\d{3,5}\)[\s\-]?\d{1,4}(?:[\s\-]?\d{1,4}){1,3}(?![\d\-]))re");
// Foreign numbers: a plus, a country code other than 7 and groups of digits.
const Pattern& PHONE_FOREIGN_RE = define_pattern(
    "PHONE_FOREIGN_RE", R"re((?<![\d\w+])\+(?:[1-689]\d{0,2})(?:[\s\-]?\(\d{1,4}\))?(?:[\s\-]?\d{1,5}){2,5}(?![\d\-]))re");

const Pattern& HANDLE_RE = define_pattern("HANDLE_RE", R"re((?<![\w@.\-/])(@[A-Za-z][A-Za-z0-9_.]{3,31}[A-Za-z0-9_])(?![\w@]))re");
const Pattern& SKYPE_LIVE_RE = define_pattern("SKYPE_LIVE_RE", R"re((?<![\w.])(live:[A-Za-z0-9][A-Za-z0-9._\-]{2,40}[A-Za-z0-9]))re");
const Pattern& BARE_DOMAIN_RE = define_pattern(
    "BARE_DOMAIN_RE",
    R"re((?<![\w@./\-:])((?:[a-z0-9](?:[a-z0-9\-]{0,61}[a-z0-9])?\.)+(?:ru|com|su|org|net|io|de|ae|uk|kz|by|info|biz|pro|me|рф))(?![\w.\-@/]|\.[a-z]))re",
    Regex::IGNORECASE);

// ---- people ----

// Latin-script given names that open a name; a second capitalized word (or an initial and one) follows.
const Pattern& LATIN_PERSON_RE = define_pattern(
    "LATIN_PERSON_RE",
    R"re((?<![A-Za-zÀ-ÿ])((?:Hans|Klaus|Peter|Karl|Stefan|Michael|Thomas|Andreas|Wolfgang|Jürgen|Dieter|Helmut|Frank|Markus|Jan|Lars|Anna|Maria|Eva|Julia|Sabine|Petra|Ursula|Monika|Claudia|John|James|Robert|William|David|Richard|Joseph|Charles|Daniel|Matthew|Mark|George|Paul|Steven|Andrew|Kevin|Brian|Edward|Michelle|Mary|Patricia|Jennifer|Linda|Elizabeth|Barbara|Susan|Jessica|Sarah|Karen|Margaret|Emily|Emma|Olivia|Sophie|Laura|Alice|Helen|Kate|Catherine|Oliver|Harry|Jack|Thomas|Pierre|Jean|Jacques|Louis|François|Marie|Claire|Giovanni|Marco|Luca|Giuseppe|Francesco|Carlos|José|Juan|Miguel|Antonio|Pedro|Ahmed|Mohammed|Muhammad|Ali|Omar|Hassan|Khalid|Fatima|Priya|Raj|Rahul|Amit|Anil|Sanjay|Vikram|Deepak|Arjun|Kenji|Hiroshi|Takashi|Yuki|Oleg|Ivan|Sergey|Sergei|Dmitry|Dmitri|Alexey|Alexei|Alexander|Andrey|Andrei|Mikhail|Nikolay|Vladimir|Pavel|Igor|Yuri|Elena|Olga|Natalia|Natalya|Irina|Tatiana|Svetlana|Anastasia|Ekaterina|Marina|Ksenia)(?:-[A-ZÀ-Ý][a-zà-ÿ]+)?(?:\s+[A-Z]\.)?(?:\s+(?:Al|El|al|van|von|de|da|di|der|bin)\b)?\s+[A-ZÀ-Ý][a-zà-ÿ'’]+(?:-[A-ZÀ-Ý][a-zà-ÿ'’]+)?)(?![A-Za-zÀ-ÿ]))re");
// Chinese names, family name first.
const Pattern& CHINESE_PERSON_RE = define_pattern(
    "CHINESE_PERSON_RE",
    R"re((?<![A-Za-z])((?:Li|Wang|Zhang|Liu|Chen|Yang|Huang|Zhao|Wu|Zhou|Xu|Sun|Ma|Zhu|Hu|Guo|He|Lin|Gao|Luo)\s+[A-Z][a-z]{1,12})(?![A-Za-z]))re");
// A hyphenated pair of Latin initials and a surname ("H.-J. Kessler").
const Pattern& LATIN_HYPHEN_INITIALS_RE =
    define_pattern("LATIN_HYPHEN_INITIALS_RE", R"re((?<![A-Za-z.])([A-Z]\.-[A-Z]\.\s?[A-ZÀ-Ý][a-zà-ÿ'’\-]{1,20})(?![A-Za-zÀ-ÿ]))re");
// Name parts alone in a register field ("Фамилия: ГАРИПОВА").
const Pattern& NAME_FIELD_RE = define_pattern(
    "NAME_FIELD_RE",
    R"re((?<![А-Яа-яЁё])(?:Фамилия|Имя|Отчество|Фамилия,?\s+имя,?\s+отчество|Фамилия\s+Имя\s+Отчество|Ф\.\s?И\.\s?О\.|ФИО)[ \t]*:[ \t]*([А-ЯЁ][А-Яа-яЁё\-]+(?:[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+){0,2})(?=[ \t]*(?:\n|$|,|;)))re");
// Surname, given name and patronymic in capitals ("ВАЛИЕВ РУСТЕМ ИЛЬДУСОВИЧ").
const Pattern& CAPS_FULL_NAME_RE = define_pattern(
    "CAPS_FULL_NAME_RE",
    R"re((?<![А-Яа-яЁё])([А-ЯЁ][А-ЯЁ\-]{1,30}[ \t]+[А-ЯЁ]{2,20}[ \t]+[А-ЯЁ]{2,20}(?:ОВИЧ|ЕВИЧ|ОВНА|ЕВНА|ИЧНА|ИНИЧНА|ОГЛЫ|КЫЗЫ))(?![А-Яа-яЁё]))re");

// ---- organizations ----

const Pattern& ORG_BRANCH_RE = define_pattern(
    "ORG_BRANCH_RE",
    R"re((?<![А-Яа-яЁё])((?:[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+){1,2}(?i:филиал[а-я]*|отделени[а-я]*|банк[а-я]*|представительств[а-я]*)(?:[ \t]+№[ \t]*\d+)?[ \t]+(?i:ПАО|АО|ООО|ЗАО|ОАО|НКО)[ \t]*(?:«[^»\n]{1,120}»|\"[^\"\n]{1,120}\"|[А-ЯЁ][А-Яа-яЁё\-]+(?:[ \t]+России)?)))re");
const Pattern& ORG_LONG_FORM_RE = define_pattern(
    "ORG_LONG_FORM_RE",
    R"re((?<![А-Яа-яЁё])((?i:товариществ[а-яё]*[ \t]+с[ \t]+ограниченной[ \t]+ответственностью|(?:автономн|некоммерческ|государственн|муниципальн|федеральн|бюджетн|казённ|казенн|унитарн|товариществ|производственн|потребительск|кредитн|сельскохозяйственн|страхов|микрофинансов|благотворительн|частн|фонд|ассоциаци)[а-яё]*(?:[ \t]+[а-яё\-]+){0,8}?[ \t]+(?:организаци|учреждени|предприяти|товариществ|кооператив|фонд|партн[её]рств|обществ|компани)[а-яё]*(?:[ \t]+(?:[а-яё\-]+|[А-ЯЁ][а-яё\-]+(?:ой|ого|ского)?))*?)[ \t]*(?:«[^»\n]{1,120}»|\"[^\"\n]{1,120}\")))re");
const Pattern& ORG_SHORT_FORM_RE = define_pattern(
    "ORG_SHORT_FORM_RE",
    R"re((?<![А-Яа-яЁёA-Za-z])((?:ТОО|ОсОО|ОДО|ЧУП|САО|СПАО|НАО|ООО[ \t]+МФК|ООО[ \t]+МКК|МФК|МКК|АНО(?:[ \t]+[А-ЯЁ]{2,5})?|ГБУК?(?:[ \t]+[А-ЯЁ]{2,4})?|ГАУК?(?:[ \t]+[А-ЯЁ]{2,4})?|ТСН|СНТ|ЖСК|КФХ|НП|СПК|ФГБОУ[ \t]+ВО|ФГАОУ[ \t]+ВО|АКБ|КБ)[ \t]*(?:«[^»\n]{1,120}»|\"[^\"\n]{1,120}\"))(?:[ \t]*\([^)\n]{1,40}\))?)re");
const Pattern& ORG_BANK_FORM_AFTER_RE = define_pattern(
    "ORG_BANK_FORM_AFTER_RE",
    R"re((?<![А-Яа-яЁё])(Банк[а-я]*[ \t]+[А-ЯЁA-Z][\w\-]*[ \t]*\((?i:публичное|акционерное|открытое|закрытое)[^)\n]{0,40}\)))re");
const Pattern& ORG_FOREIGN_MORE_RE = define_pattern(
    "ORG_FOREIGN_MORE_RE",
    R"re((?<![A-Za-zÀ-ÿ])([A-ZÀ-Ý][\w&'’\-]*(?:[ \t]+(?:[A-ZÀ-Ý&][\w&'’\-]*|of|and|&)){0,4},?[ \t]+(?:AS|PJSC|JSC|Co\.,?[ \t]*Ltd\.?|FZ-LLC|FZE|DMCC|OÜ|SE|KG|GmbH[ \t]*&[ \t]*Co\.[ \t]*KG|S\.A\.S\.|Sp\.[ \t]*z[ \t]*o\.o\.|s\.r\.o\.|a\.s\.))(?![A-Za-zÀ-ÿ0-9]))re");

// A bank whose name ends with the word after the quotes ("ПАО «АК БАРС» БАНК").
const Pattern& ORG_QUOTED_BANK_RE = define_pattern(
    "ORG_QUOTED_BANK_RE",
    R"re((?<![А-Яа-яЁё])((?:ПАО|АО|ООО|ЗАО|ОАО|НКО|АКБ|КБ)[ \t]*«[^»\n]{1,80}»[ \t]+(?:Банк|БАНК))(?![А-Яа-яЁё]))re");

// A sole proprietor named without quotes ("Индивидуальный предприниматель Пахомов Сергей Юрьевич").
const Pattern& ORG_SOLE_PROPRIETOR_RE = define_pattern(
    "ORG_SOLE_PROPRIETOR_RE",
    R"re((?<![А-Яа-яЁё])((?i:Индивидуальн[а-я]*[ \t]+предпринимател[а-я]*|ИП)[ \t]+[А-ЯЁ][а-яё\-]+[ \t]+(?:[А-ЯЁ][а-яё]+[ \t]+[А-ЯЁ][а-яё]+(?:вич|вна|ична|оглы|кызы)[а-я]{0,2}|[А-ЯЁ]\.[ \t]?[А-ЯЁ]\.))(?![А-Яа-яЁё]))re");

// ---- addresses ----

// Register style in capitals: "Г.О. ГОРОД …, Г. …, УЛ. …, Д. 7, КВ. 40" and the same in lower case.
const Pattern& ADDRESS_REGISTER_RE = define_pattern(
    "ADDRESS_REGISTER_RE",
    R"re((?<![\w])((?:\d{6},?[ \t]*)?(?:(?:[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+(?i:обл\.|область|край|АО)|(?i:республика|респ\.)[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+),?[ \t]*)?(?:(?:(?i:г\.\s?о\.|м\.\s?о\.|м\.\s?р-н|мун\.\s?р-н|р-н|район|город|гор\.|г\.|пгт\.?|пос\.|п\.|с\.|д\.|ст-ца|х\.|рп\.?|мкр\.?)[ \t]*[А-ЯЁ][А-Яа-яЁёІіӘәҒғҚқҢңӨөҰұҮүҺһ\-]+(?:[ \t]+[А-ЯЁ][А-Яа-яЁёІіӘәҒғҚқҢңӨөҰұҮүҺһ\-]+){0,2}|[А-ЯЁ][а-яё\-]+[ \t]+(?i:р-н|район|внутригородской[ \t]+округ|округ)),?[ \t]*){1,4}(?:(?i:ул\.?|улица|пр-кт\.?|пр-т\.?|просп\.|проспект|пер\.|переулок|наб\.|набережная|ш\.|шоссе|б-р\.?|бульвар|пл\.|площадь|мкр\.?|микрорайон|тракт|проезд|пр-д)[ \t]*[А-ЯЁ0-9][А-Яа-яЁёІіӘәҒғҚқҢңӨөҰұҮүҺһ0-9\-]*(?:[ \t]+[А-ЯЁ][А-Яа-яЁёІіӘәҒғҚқҢңӨөҰұҮүҺһ\-]+){0,2}|[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+(?i:ул\.|пр-кт|пер\.|наб\.|ш\.|б-р)),?[ \t]*(?i:д\.|дом|вл\.|влд\.|уч\.|з/у)[ \t]*\d+[А-Яа-я]?(?:/\d+[А-Яа-я]?)?(?:,?[ \t]*(?i:к\.|корп\.|корпус|стр\.|строение|лит\.|литера)[ \t]*[\dА-ЯЁа-я]+)*(?:,?[ \t]*(?i:этаж|эт\.)[ \t]*\d+)?(?:,?[ \t]*(?i:кв\.|квартира|оф\.|офис|пом\.|помещ\.|помещение|ком\.|комната|каб\.)[ \t]*[\dIVXА-ЯЁ][\w\-]*(?:,?[ \t]*(?i:ком\.|комн\.)[ \t]*\d+)?)?))re");
// A street and house with flat written in figures only, after a city ("Казань, Чистопольская, 11-3-58"),
// with the postal code when there is one.
const Pattern& ADDRESS_SHORT_RE = define_pattern(
    "ADDRESS_SHORT_RE",
    R"re((?<![\w])((?:\d{6},?[ \t]*)?(?:(?i:г\.)[ \t]*)?[А-ЯЁ][а-яё\-]+,[ \t]*(?:(?i:ул\.)[ \t]*)?[А-ЯЁ][а-яё\-]+,[ \t]*\d{1,4}[а-я]?(?:-\d{1,4}){1,2})(?![\w\-]))re");
// A PO box with its city and postal code, in any order.
const Pattern& ADDRESS_PO_BOX_RE = define_pattern(
    "ADDRESS_PO_BOX_RE",
    R"re((?<![\w])((?:\d{6},?[ \t]*)?(?:(?i:г\.)[ \t]*[А-ЯЁ][А-Яа-яЁё\-]+,?[ \t]*)?(?:(?i:ул\.)[^,\n]{2,40},[ \t]*(?i:д\.)[ \t]*\d+[а-я]?,?[ \t]*)?(?i:а/я|п/я|абонентский\s+ящик)[ \t]*№?[ \t]*\d+))re");
// A flat or room alone in a register table, after the house named in the heading.
const Pattern& FLAT_CELL_RE = define_pattern("FLAT_CELL_RE", R"re((?<=\|)[ \t]*((?i:кв\.|пом\.|оф\.)[ \t]*\d+[а-я]?)[ \t]*(?=\|))re");
// A foreign street address: a house number and a street word, a postal code and a city.
const Pattern& ADDRESS_LATIN_RE = define_pattern(
    "ADDRESS_LATIN_RE",
    R"re((?<![\w])((?:(?:Office|Suite|Unit|Apt\.?|Flat)[ \t]+\d{1,5},[ \t]*)?(?:\d{1,5}[ \t]+)?(?:[A-ZÀ-Ý][\wÀ-ÿ'’.\-]*[ \t]+){0,4}(?:[A-ZÀ-Ý][\wÀ-ÿ'’.\-]*(?:straße|strasse|weg|platz|allee|gasse|kai|damm|ring)|(?:Street|St\.|Avenue|Ave\.|Road|Rd\.|Boulevard|Blvd\.|Lane|Drive|Square|Tower|Building|Place|Way)|Am[ \t]+[A-ZÀ-Ý][\wÀ-ÿ]+)(?:[ \t]+[A-Z0-9][A-Za-z0-9]{0,3})?[ \t]*\d{0,5}[a-z]?(?:,[ \t]*[A-Za-zÀ-ÿ0-9'’.\- ]{2,40}){1,3},[ \t]*(?:Germany|UAE|United Arab Emirates|USA|United States|United Kingdom|UK|China|Kazakhstan|France|Italy|Spain|Netherlands|Switzerland|Austria|Cyprus|Turkey|Israel|Norway|Sweden|Finland|Denmark|Poland))(?![A-Za-z]))re");

// A place of birth: a settlement with its district and region, up to the comma ("место рождения:
// пос. Шаля Свердловской обл.", "уроженца г. Братска").
const Pattern& BIRTH_PLACE_RE = define_pattern(
    "BIRTH_PLACE_RE",
    R"re((?<![А-Яа-яЁё])(?i:мест[а-я]*[ \t]+рождения|уроженц[а-я]*|уроженк[а-я]*|уроженец)[ \t]*[:\-–—]?[ \t]*((?:(?i:г\.|гор\.|город|пос\.|пгт\.?|п\.|с\.|село|д\.|дер\.|деревня|ст-ца|станица|ст\.|х\.|хутор|рп\.?|аул|кишлак)[ \t]*)?[А-ЯЁ][А-Яа-яЁёІіЇїЄєҐґЎўӘәҒғҚқҢңӨөҰұҮүҺһ\-]+(?:[ \t]+(?:(?i:обл\.|области|края|района|р-на|округа|АССР|ССР|республики|респ\.)(?![А-Яа-яЁё])|[А-ЯЁ][А-Яа-яЁёІіЇїЄєҐґЎўӘәҒғҚқҢңӨөҰұҮүҺһ\-]+))*(?:,[ \t]*(?:[А-ЯЁ][а-яё\-]+[ \t]+(?i:обл\.|область|края|край|р-н|район|района)|(?i:республика|респ\.)[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+)(?![А-Яа-яЁё])){0,2}))re");

// What may follow a street address after a comma: building, letter, room, hall, floor, a shopping
// centre, an industrial zone with its quarter. Applied at the end of each address finding.
const Pattern& ADDRESS_TAIL_RE = define_pattern(
    "ADDRESS_TAIL_RE",
    R"re((?:,[ \t]*|[ \t]+)((?i:лит\.|литера|литер|корп\.|корпус|к\.|стр\.|строение|пом\.|помещ\.|помещение|кв\.|квартира|оф\.|офис|ком\.|комн\.|комната|каб\.|кабинет|зал|этаж|эт\.|секция|блок|бокс|подъезд|квартал|кв-л)[ \t]*(?:№[ \t]*)?[\dIVXА-ЯЁ][\w/\-]*|\d{1,3}[ \t]*(?i:этаж)|(?:ТЦ|ТРЦ|ТРК|ТК|БЦ|ДЦ|ЖК)[ \t]*(?:«[^»\n]{1,60}»|"[^"\n]{1,60}")|(?:[А-ЯЁ][а-яё]+[ \t]+)?(?i:промышленн|производственн|коммунальн|складск)[а-я]*[ \t]+(?i:массив|зона|узел|площадка|район))(?![\w\-]))re");
// A house, building and flat in figures after a street ("ул. Инженерная, 13-2-58").
const Pattern& ADDRESS_HOUSE_FIGURES_RE =
    define_pattern("ADDRESS_HOUSE_FIGURES_RE", R"re(,[ \t]*(\d{1,4}[а-я]?(?:[-/]\d{1,4}){1,2})(?![\w\-/]))re");

// The address ends with a street name and no house yet.
const Pattern& STREET_AT_END_RE = define_pattern(
    "_STREET_AT_END_RE",
    R"re((?i:ул\.|улица|пр-кт\.?|пр-т\.?|просп\.|проспект|пер\.|переулок|наб\.|набережная|ш\.|шоссе|б-р\.?|бульвар|пл\.|площадь|проезд|пр-д|тракт)[ \t]*[А-ЯЁ0-9][А-Яа-яЁё0-9\-]*(?:[ \t]+[А-ЯЁ][А-Яа-яЁё\-]+)?\Z)re");

// A capitalized word right before "области", "края" … is the name of a region, not a person.
const Pattern& REGION_NOUN_AFTER_RE = define_pattern(
    "_REGION_NOUN_AFTER_RE",
    R"re([ \t]+(?i:обл\.|области|область|области|краю|края|край|района|району|районе|округа|округу|автономного)(?![А-Яа-яЁё]))re");

// ---- names of courts and state bodies ----

// A court or a state body followed by its place: the words that may belong to such a name.
const Pattern& OFFICIAL_NAME_RE = define_pattern(
    "OFFICIAL_NAME_RE",
    R"re((?<![А-Яа-яЁё])(?:[А-ЯЁ][А-Яа-яЁё\-]+[ \t]+){0,3}(?<![А-Яа-яЁё])(?i:суд[а-я]*|инспекци[а-я]*|ИФНС|ФНС|управлени[а-я]*|Росреестр[а-я]*|ОМВД|УМВД|ГУ[ \t]+МВД|МВД|УФМС|ОУФМС|ОВД|РУВД|УВД|прокуратур[а-я]*|прокурор[а-я]*|ЗАГС|администраци[а-я]*|департамент[а-я]*|министерств[а-я]*|комитет[а-я]*|казначейств[а-я]*|УФССП|ФССП|УФАС|ФАС|Роскадастр[а-я]*|ОСП|отдел[а-я]*|служб[а-я]*|судебн[а-я]+[ \t]+участ[а-я]+|судебн[а-я]+[ \t]+район[а-я]*)»?(?:,?[ \t]+(?:[А-ЯЁ][А-Яа-яЁё\-]*\.?|№[ \t]*\d+|(?i:г\.|гор\.|город[а-я]*|по|в|во|при|и|района|району|районе|р-на|р-не|обл\.|области|края|краю|округа|округу|республики|республике|автономного|федеральн[а-я]*|налогов[а-я]*|служб[а-я]*|государственн[а-я]*|регистрации|кадастра|и|картографии|внутренних|дел|судебн[а-я]*|приставов|общей|юрисдикции|межрайонн[а-я]*|городского|муниципального|поселения|ППК|России|финансов|юстиции|здравоохранения|образования|культуры|экономического|развития|имущественных|отношений|труда|социальной|защиты|населения))){1,14})re");

// Country names standing alone are not addresses.
const Pattern& COUNTRY_NAME_RE = define_pattern(
    "_COUNTRY_NAME_RE",
    R"re((?:Российск[а-я]+[ \t]+Федераци[а-я]+|Росси[яиюей]|РФ|Германи[яиюей]|Казахстан[а-я]*|Республик[а-я]+[ \t]+(?:Казахстан|Беларусь|Узбекистан|Армения|Молдова)|США|Соедин[её]нн[а-я]+[ \t]+Штат[а-я]+(?:[ \t]+Америки)?|Беларус[ьи]|Кыргызск[а-я]+[ \t]+Республик[а-я]+|Киргизи[яиюей]|Объедин[её]нн[а-я]+[ \t]+Арабск[а-я]+[ \t]+Эмират[а-я]*|Арабск[а-я]+[ \t]+Эмират[а-я]*|ОАЭ|Кита[йяюе]|КНР|Франци[яиюей]|Итали[яиюей]|Великобритани[яиюей]|Узбекистан[а-я]*|Армени[яиюей]|Грузи[яиюей]|Азербайджан[а-я]*|Турци[яиюей]|Кипр[а-я]*|Норвеги[яиюей]|Швеци[яиюей]|Финлянди[яиюей]|Польш[аиуе]|Польшей|Нидерланд[а-я]*|Швейцари[яиюей]|Австри[яиюей]|Испани[яиюей]|Израил[ьяюе]|Япони[яиюей]|Инди[яиюей]|Канад[аыуе]|Латви[яиюей]|Литв[аыуе]|Эстони[яиюей]|Молдов[аыуе]|Таджикистан[а-я]*|Туркменистан[а-я]*))re");

// Words that name a party of a contract or a case, in any form; never a person.
const Pattern& PARTY_WORD_RE = define_pattern(
    "_PARTY_WORD_RE",
    R"re((?:займодав|заимодав|за[её]мщик|кредитор|должник|работодател|работник|арендатор|арендодател|наймодател|нанимател|покупател|продав[ец]|продавц|поставщик|заказчик|исполнител|подрядчик|субподрядчик|дарител|одаряем|доверител|поверенн|принципал|лицензиар|лицензиат|страховател|страховщик|выгодоприобретател|залогодател|залогодержател|поручител|истц|истец|ответчик|заявител|гарант|бенефициар|цедент|цессионари|перевозчик|экспедитор|потребител|наследник|наследодател|участник|учредител|дистрибьютор|производител|агент)[а-яё]*)re",
    Regex::IGNORECASE);

// ---- rules ----

std::u32string digits_only(std::u32string_view s) {
    std::u32string out;
    for (char32_t c : s)
        if (c >= U'0' && c <= U'9') out += c;
    return out;
}

Verdict checked(std::string role, double confidence, bool valid) {
    if (valid) return {std::move(role), confidence};
    return {std::move(role) + std::string(CHECK_FAILED), 0.6};
}

// An account whose key digit holds against a BIK within 400 characters is sure; one without a BIK
// nearby waits for review.
Verdict account_rule(std::u32string_view doc, std::u32string_view value, Span at) {
    const size_t from = at.first > 400 ? at.first - 400 : 0;
    const size_t to = std::min(doc.size(), at.second + 400);
    for (const Match& m : NEAR_BIK_RE.re.find_all(doc.substr(from, to - from)))
        if (account_key_is_valid(value, doc.substr(from + m.start(1), m.end(1) - m.start(1))))
            return {"Идентификатор · банковский счёт", 0.97};
    const bool corr = value.substr(0, 5) == U"30101";
    return {corr ? "Идентификатор · корреспондентский счёт" : "Идентификатор · банковский счёт", 0.85};
}

Verdict iban_rule(std::u32string_view, std::u32string_view value, Span) {
    return checked("Идентификатор · IBAN", 0.97, iban_is_valid(value));
}

Verdict kz_bin_rule(std::u32string_view, std::u32string_view value, Span) {
    return checked("Идентификатор · БИН/ИИН", 0.97, kz_bin_is_valid(value));
}

// An ОГРН-like registration number is sure when its check digit holds.
Verdict labelled_number_rule(std::u32string_view, std::u32string_view value, Span) {
    const std::u32string d = digits_only(value);
    if ((d.size() == 13 || d.size() == 15) && d == value && ogrn_is_valid(d)) return {"Идентификатор · ОГРН записи", 0.95};
    return {"Идентификатор · номер документа", 0.85};
}

// Eleven digits in all (8 or +7 and ten more).
bool eleven_digits(std::u32string_view doc, const Match& m) {
    return digits_only(doc.substr(m.start(0), m.end(0) - m.start(0))).size() == 11;
}

bool ten_digits(std::u32string_view doc, const Match& m) {
    return digits_only(doc.substr(m.start(0), m.end(0) - m.start(0))).size() == 10;
}

bool foreign_phone_digits(std::u32string_view doc, const Match& m) {
    const size_t n = digits_only(doc.substr(m.start(0), m.end(0) - m.start(0))).size();
    return n >= 9 && n <= 15;
}

// A date, a number of kilometres or a sum is not a passport: require the usual digit runs.
bool not_a_year_span(std::u32string_view doc, const Match& m) {
    const auto v = doc.substr(m.start(1), m.end(1) - m.start(1));
    return v.size() >= 11;
}

// Party labels ("Покупатель") are never people.
bool not_party_label(std::u32string_view doc, const Match& m) {
    const auto v = doc.substr(m.start(1), m.end(1) - m.start(1));
    return !party_label_re().fullmatch(v);
}

// The text of the sentence before `at`: back to a full stop followed by a space, a line break, or
// `limit` characters.
std::u32string sentence_before(std::u32string_view doc, size_t at, size_t limit) {
    size_t from = at;
    while (from > 0 && at - from < limit) {
        const char32_t c = doc[from - 1];
        if (c == U'\n') break;
        if (c == U'.' && from < doc.size() && is_space(doc[from])) break;
        --from;
    }
    return to_lower(doc.substr(from, at - from));
}

// A number stands in a sentence about personal accounts.
bool in_account_sentence(std::u32string_view doc, const Match& m) {
    const auto before = sentence_before(doc, m.start(1), 200);
    return before.find(U"лицев") != std::u32string::npos && before.find(U"сч") != std::u32string::npos;
}

// An identity document is named shortly before (the issue data belong to it).
bool after_identity_document(std::u32string_view doc, const Match& m) {
    const size_t at = m.start(0), from = at > 200 ? at - 200 : 0;
    const auto before = to_lower(doc.substr(from, at - from));
    return before.find(U"паспорт") != std::u32string::npos || before.find(U"удостоверени") != std::u32string::npos ||
           before.find(U"документ") != std::u32string::npos;
}

bool not_a_country(std::u32string_view doc, const Match& m) {
    return !is_country_name(doc.substr(m.start(1), m.end(1) - m.start(1)));
}

Pass fixed(const Pattern& p, size_t group, const char* type, const char* subtype, const char* role, double confidence,
           detect::Filter filter = {}) {
    std::optional<std::string> sub;
    if (subtype) sub = subtype;
    return Pass{{{&p, group, std::move(filter), {}}}, type, sub, role, confidence, {}};
}

Pass ruled(const Pattern& p, size_t group, const char* subtype, detect::Rule rule) {
    return Pass{{{&p, group, {}, {}}}, "id", std::string(subtype), "", 0.0, std::move(rule)};
}

const std::vector<Pass>& passes() {
    static const std::vector<Pass> table = [] {
        constexpr const char* ID = "id";
        constexpr const char* CONTACT = "contact";
        std::vector<Pass> t = {
            // identifiers: checksum-backed first
            ruled(IBAN_RE, 1, "iban", iban_rule),
            ruled(KZ_BIN_RE, 1, "bin", kz_bin_rule),
            ruled(ACCOUNT_ANY_RE, 1, "bank_account", account_rule),
            fixed(CASE_UID_RE, 1, ID, "case", "Идентификатор · УИД дела", 0.95),
            fixed(NOTARY_REGISTER_RE, 1, ID, "notary_register", "Идентификатор · номер в реестре нотариуса", 0.95),
            fixed(STATE_REGISTER_RE, 1, ID, "register_record", "Идентификатор · номер записи ЕГРН", 0.93),
            fixed(EXTRACT_NUMBER_RE, 1, ID, "extract", "Идентификатор · номер выписки", 0.93),
            fixed(CASE_NUMBER_RE, 1, ID, "case", "Идентификатор · номер дела", 0.9),
            fixed(PASSPORT_OTHER_RE, 1, ID, "passport", "Идентификатор · паспорт", 0.9),
            fixed(BIRTH_WORDS_RE, 1, ID, "birth_date", "Идентификатор · дата рождения", 0.93),
            fixed(BIRTH_BEFORE_RE, 1, ID, "birth_date", "Идентификатор · дата рождения", 0.9),
            fixed(FOREIGN_REGISTER_RE, 1, ID, "reg_number", "Идентификатор · регистрационный номер организации", 0.9),
            fixed(BIC_LATIN_RE, 1, ID, "swift", "Идентификатор · SWIFT/BIC банка", 0.92),
            fixed(IP_NETWORK_RE, 1, ID, "ip_address", "Идентификатор · IP-сеть", 0.9),
            fixed(IPV6_RE, 1, ID, "ip_address", "Идентификатор · IPv6-адрес", 0.85),
            ruled(LABELLED_NUMBER_RE, 1, "document_number", labelled_number_rule),
            fixed(LONG_NUMBER_RE, 1, ID, "document_number", "Идентификатор · номер документа", 0.8),
            fixed(PASSPORT_ISSUED_RE, 1, ID, "passport", "Идентификатор · кем и когда выдан паспорт", 0.85,
                  after_identity_document),
            fixed(ISSUE_DATE_FIELD_RE, 1, ID, "passport", "Идентификатор · дата выдачи документа", 0.85,
                  after_identity_document),
            fixed(ACCOUNT_LISTED_RE, 1, ID, "personal_account", "Идентификатор · лицевой счёт", 0.8, in_account_sentence),
            fixed(SERIES_NUMBER_BARE_RE, 1, ID, "document_number", "Идентификатор · серия и номер документа", 0.8,
                  not_a_year_span),
            // contacts
            fixed(PHONE_AREA_RE, 0, CONTACT, "phone", "Контакт · телефон", 0.97, eleven_digits),
            fixed(PHONE_FOREIGN_RE, 0, CONTACT, "phone", "Контакт · телефон (иностранный)", 0.9, foreign_phone_digits),
            fixed(PHONE_BRACKET_RE, 0, CONTACT, "phone", "Контакт · телефон", 0.9, ten_digits),
            fixed(SKYPE_LIVE_RE, 1, CONTACT, "messenger", "Контакт · мессенджер", 0.9),
            fixed(HANDLE_RE, 1, CONTACT, "messenger", "Контакт · мессенджер", 0.85),
            fixed(BARE_DOMAIN_RE, 1, CONTACT, "link", "Контакт · сайт", 0.8),
            // organizations
            fixed(ORG_BRANCH_RE, 1, "org", nullptr, "Организация · подразделение", 0.9),
            fixed(ORG_LONG_FORM_RE, 1, "org", nullptr, "Организация", 0.9),
            fixed(ORG_SHORT_FORM_RE, 1, "org", nullptr, "Организация", 0.93),
            fixed(ORG_QUOTED_BANK_RE, 1, "org", nullptr, "Организация", 0.93),
            fixed(ORG_BANK_FORM_AFTER_RE, 1, "org", nullptr, "Организация", 0.9),
            fixed(ORG_SOLE_PROPRIETOR_RE, 1, "org", nullptr, "Организация · индивидуальный предприниматель", 0.9),
            fixed(ORG_FOREIGN_MORE_RE, 1, "org", nullptr, "Организация (иностранная)", 0.85),
            // addresses
            fixed(ADDRESS_REGISTER_RE, 1, "address", nullptr, "Адрес", 0.9),
            fixed(BIRTH_PLACE_RE, 1, "address", nullptr, "Адрес (место рождения)", 0.85, not_a_country),
            fixed(ADDRESS_PO_BOX_RE, 1, "address", nullptr, "Адрес (абонентский ящик)", 0.9),
            fixed(ADDRESS_LATIN_RE, 1, "address", nullptr, "Адрес (за границей)", 0.85),
            fixed(ADDRESS_SHORT_RE, 1, "address", nullptr, "Адрес", 0.75),
            fixed(FLAT_CELL_RE, 1, "address", nullptr, "Адрес (помещение)", 0.7),
            // people
            fixed(LATIN_PERSON_RE, 1, "person", nullptr, "ФИО (латиницей)", 0.8),
            fixed(CHINESE_PERSON_RE, 1, "person", nullptr, "ФИО (латиницей)", 0.75),
            fixed(LATIN_HYPHEN_INITIALS_RE, 1, "person", nullptr, "ФИО (латиницей)", 0.8),
            fixed(CAPS_FULL_NAME_RE, 1, "person", nullptr, "ФИО (полная форма)", 0.9, not_party_label),
            fixed(NAME_FIELD_RE, 1, "person", nullptr, "ФИО (поле реестра)", 0.85, not_party_label),
        };
        return t;
    }();
    return table;
}

// A match anchored at `at` over a window of the text: the engine checks the whole subject it is given,
// and an address can have thousands of occurrences in a long text. A match that reaches the cut
// end of the window is not trusted.
std::optional<Match> match_near(const Pattern& p, std::u32string_view text, size_t at) {
    constexpr size_t WINDOW = 256;
    const size_t cut = std::min(text.size(), at + WINDOW);
    auto m = p.re.match(text.substr(0, cut), at);
    if (m && m->end(0) == cut && cut < text.size()) return std::nullopt;
    return m;
}

}  // namespace

std::vector<RawFinding> detect_second_line(std::u32string_view text) {
    std::vector<RawFinding> out;
    detect::PassRunner runner(text);
    runner.add_all(passes(), out);
    return out;
}

std::vector<Span> official_name_spans(std::u32string_view text) {
    std::vector<Span> out;
    // through the pass runner: the name is tried only before the words it must hold
    detect::PassRunner runner(text, false);
    for (const Match& m : runner.matches_of(&OFFICIAL_NAME_RE)) out.emplace_back(m.start(0), m.end(0));
    return out;
}

namespace {

// One capitalized word followed by "области", "края" …: a region's name read as a person.
bool names_a_region(std::u32string_view text, const Span& o) {
    for (size_t i = o.first; i < o.second; ++i)
        if (is_space(text[i])) return false;
    return match_near(REGION_NOUN_AFTER_RE, text, o.second).has_value();
}

template <class Finding>
void drop_inside(std::u32string_view text, std::vector<Finding>& findings) {
    const CheckedTextScope checked(text);
    for (auto& f : findings)
        if (f.type == "person") std::erase_if(f.occurrences, [&](const Span& o) { return names_a_region(text, o); });
    std::erase_if(findings, [](const Finding& f) { return f.type == "person" && f.occurrences.empty(); });
    std::vector<Span> names;
    bool looked = false;
    for (auto& f : findings) {
        if (f.type != "address") continue;
        if (!looked) {
            names = official_name_spans(text);
            looked = true;
        }
        if (names.empty()) return;
        std::erase_if(f.occurrences, [&](const Span& o) {
            // names are sorted and disjoint: the last one starting at or before o can hold it
            auto it = std::upper_bound(names.begin(), names.end(), Span{o.first, SIZE_MAX});
            return it != names.begin() && std::prev(it)->second >= o.second;
        });
    }
    std::erase_if(findings, [](const Finding& f) { return f.type == "address" && f.occurrences.empty(); });
}

}  // namespace

namespace {

// Where the address occurrence `o` ends once what follows it is taken in, never past `limit`.
size_t address_tail_end(std::u32string_view text, Span o, size_t limit) {
    size_t end = o.second;
    if (STREET_AT_END_RE.re.search(text.substr(o.first, end - o.first)))
        if (auto m = match_near(ADDRESS_HOUSE_FIGURES_RE, text, end); m && m->end(1) <= limit) end = m->end(1);
    while (auto m = match_near(ADDRESS_TAIL_RE, text, end)) {
        if (m->end(1) > limit) break;
        end = m->end(1);
    }
    return end;
}

// `guarded`: an occurrence grows only up to the next occurrence of any finding (located candidates
// never overlap); raw findings grow freely and the merge settles overlaps.
template <class Finding>
void extend_tails(std::u32string_view text, std::vector<Finding>& findings, bool guarded) {
    const CheckedTextScope checked(text);
    std::vector<size_t> starts;
    if (guarded)
        for (const auto& f : findings)
            for (const Span& o : f.occurrences) starts.push_back(o.first);
    std::sort(starts.begin(), starts.end());
    std::vector<Finding> grown;
    std::unordered_map<std::u32string, size_t> grown_at;  // text -> index in grown
    for (auto& f : findings) {
        if (f.type != "address") continue;
        std::vector<Span> kept;
        for (const Span& o : f.occurrences) {
            size_t limit = text.size();
            if (guarded)
                if (auto it = std::lower_bound(starts.begin(), starts.end(), o.second); it != starts.end()) limit = *it;
            const size_t end = address_tail_end(text, o, limit);
            if (end == o.second) {
                kept.push_back(o);
                continue;
            }
            std::u32string value(text.substr(o.first, end - o.first));
            auto [it, added] = grown_at.try_emplace(std::move(value), grown.size());
            if (added) {
                Finding g = f;
                g.text = it->first;
                g.occurrences.clear();
                grown.push_back(std::move(g));
            }
            grown[it->second].occurrences.emplace_back(o.first, end);
        }
        f.occurrences = std::move(kept);
    }
    std::erase_if(findings, [](const Finding& f) { return f.type == "address" && f.occurrences.empty(); });
    for (auto& g : grown) std::sort(g.occurrences.begin(), g.occurrences.end());
    findings.insert(findings.end(), std::make_move_iterator(grown.begin()), std::make_move_iterator(grown.end()));
}

}  // namespace

void extend_address_tails(std::u32string_view text, std::vector<RawFinding>& findings) {
    extend_tails(text, findings, false);
}

void extend_address_tails(std::u32string_view text, std::vector<Candidate>& candidates) {
    extend_tails(text, candidates, true);
}

bool is_country_name(std::u32string_view text) { return COUNTRY_NAME_RE.re.fullmatch(strip(text)).has_value(); }

bool is_party_word(std::u32string_view word) { return PARTY_WORD_RE.re.fullmatch(word).has_value(); }

void clean_model_findings(std::vector<ModelFinding>& findings) {
    for (auto& f : findings) {
        if (f.type != "person") continue;
        // "А.Е. Поляков        Работник": the label after the name goes, the name stays
        for (;;) {
            std::u32string_view t = f.text;
            while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
            size_t cut = t.size();
            while (cut > 0 && !is_space(t[cut - 1])) --cut;
            if (cut == 0 || !is_party_word(t.substr(cut))) break;
            f.text = std::u32string(strip(t.substr(0, cut)));
        }
    }
    std::erase_if(findings, [](const ModelFinding& f) {
        if (f.type == "address") return is_country_name(f.text);
        if (f.type == "person") return f.text.empty() || is_party_word(strip(f.text));
        return false;
    });
}

void drop_places_in_official_names(std::u32string_view text, std::vector<RawFinding>& findings) {
    drop_inside(text, findings);
}

void drop_places_in_official_names(std::u32string_view text, std::vector<Candidate>& candidates) {
    drop_inside(text, candidates);
}

}  // namespace nimbrel
