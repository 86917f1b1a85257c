/*
 * Runs detect_identifiers on short contract-style sentences and pins the findings exactly: value,
 * subtype, role, confidence and order. Table tests hand their cases to expect_exactly, which
 * converts the sentence to UTF-32, calls the detector and compares the result position by
 * position. The expected order is that of the detector's passes, not of the text, so reordering a
 * table row's findings changes what is tested. Tests that need occurrence spans or mixed kinds of
 * finding call the detector directly, with offsets counted in code points.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/detect/detectors.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// One expected finding, in UTF-8. The finding's type and source are not listed because
// expect_exactly checks the source against a constant and derives the type from the role.
struct Expected {
    std::string text, subtype, role;
    double confidence;
};

// Builds the text shown when a check fails, one line per finding. A missing subtype prints as "-",
// and std::to_string gives six decimals, so 0.99 appears as 0.990000.
std::string describe(const std::vector<RawFinding>& found) {
    std::string out;
    for (const auto& f : found)
        out += "\n  [" + u32_to_utf8(f.text) + "] " + f.subtype.value_or("-") + " | " + f.role + " | " +
               std::to_string(f.confidence);
    return out.empty() ? " (nothing)" : out;
}

// Suffix of the role when a check digit does not match. Roles are compared as whole strings, so
// the leading space and the dash must agree with the detector's output.
const std::string FAIL = " (не сошлась контрольная цифра — проверьте)";

// Runs the detector and requires exactly the expected findings, in order.
void expect_exactly(const std::string& text, const std::vector<Expected>& expected) {
    const auto found = detect_identifiers(utf8_to_u32(text));
    // All cases of a table fail at the same source lines, so the trace is what tells them apart:
    // it adds the sentence and everything found to each failure below.
    SCOPED_TRACE(text + describe(found));
    // Must come before the loop, since found[i] is indexed up to expected.size(). A failed ASSERT
    // returns from this helper only, so the caller's loop still runs the remaining cases.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(u32_to_utf8(found[i].text), expected[i].text);
        // A finding without a subtype counts as an empty string here, so the two cannot be told
        // apart by this check.
        EXPECT_EQ(found[i].subtype.value_or(""), expected[i].subtype);
        EXPECT_EQ(found[i].role, expected[i].role);
        EXPECT_DOUBLE_EQ(found[i].confidence, expected[i].confidence);
        EXPECT_EQ(found[i].source, "regex");
        // rfind with position 0 is a starts-with test. "Контакт · телефон" requires type
        // "contact", while "Идентификатор · БИК" requires "id".
        EXPECT_EQ(found[i].type, expected[i].role.rfind("Контакт", 0) == 0 ? "contact" : "id");
    }
}

}  // namespace

// Ten digits make an organization's INN, twelve a person's. The valid samples have real check
// digits: for 1234567894 the weights 2, 4, 10, 3, 5, 9, 4, 6, 8 over the first nine digits sum to
// 279, and 279 mod 11 is 4, the last digit. For SNILS 123-456-789 the weights 9 down to 1 sum to
// 165, and 165 mod 101 is 64, so the ending 65 fails. New samples must be computed the same way or
// they land at 0.6.
TEST(DetectIdentifiers, TaxNumbersAndCheckDigits) {
    struct Case {
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        // Combined label: one INN (organization) and one KPP; the bare KPP pass hits the claimed INN.
        {"ООО «Ромашка», ИНН/КПП 7707083893/773601001, г. Москва",
         {{"7707083893", "inn", "Идентификатор · ИНН организации", 0.99},
          {"773601001", "kpp", "Идентификатор · КПП", 0.99}}},
        // A wrong check digit keeps the finding at 0.6 with the warning.
        {"Продавец: ИНН 7707083894, проверьте реквизиты.",
         {{"7707083894", "inn", "Идентификатор · ИНН организации" + FAIL, 0.6}}},
        {"Покупатель Петров П.П., ИНН физического лица: 123456789047",
         {{"123456789047", "inn", "Идентификатор · ИНН физического лица", 0.99}}},
        {"ИНН 123456789048", {{"123456789048", "inn", "Идентификатор · ИНН физического лица" + FAIL, 0.6}}},
        // Eleven digits: the first ten are taken (no boundary after the value).
        {"ИНН 12345678941", {{"1234567894", "inn", "Идентификатор · ИНН организации", 0.99}}},
        // Up to two filler words between the label and the value.
        {"ИНН юрлица продавца — 1234567894",
         {{"1234567894", "inn", "Идентификатор · ИНН организации", 0.99}}},
        {"ОГРН 1027700132195, ОГРНИП 123456789012343, ОГРН 1234567890128",
         {{"1027700132195", "ogrn", "Идентификатор · ОГРН", 0.99},
          {"123456789012343", "ogrn", "Идентификатор · ОГРНИП", 0.99},
          {"1234567890128", "ogrn", "Идентификатор · ОГРН" + FAIL, 0.6}}},
        {"СНИЛС 123-456-789 64 и СНИЛС 123-456-789 65",
         {{"123-456-789 64", "snils", "Идентификатор · СНИЛС", 0.95},
          {"123-456-789 65", "snils", "Идентификатор · СНИЛС" + FAIL, 0.6}}},
        // Other scripts' decimal digits are digits too, for the patterns and for the check digits.
        {"ИНН ١٢٣٤٥٦٧٨٩٤", {{"١٢٣٤٥٦٧٨٩٤", "inn", "Идентификатор · ИНН организации", 0.99}}},
        {"ОКПО 12345678, ОКАТО 45286575000, ОКТМО 45382000",
         {{"12345678", "okpo", "Идентификатор · ОКПО", 0.97},
          {"45286575000", "okato", "Идентификатор · ОКАТО", 0.97},
          {"45382000", "oktmo", "Идентификатор · ОКТМО", 0.97}}},
    };
    for (const auto& c : cases) expect_exactly(c.text, c.expected);
}

TEST(DetectIdentifiers, PassportsClaimBeforeBroaderPasses) {
    struct Case {
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        // Series label, number sign and number: one finding with the label; bare passport and
        // document-series passes overlap it.
        {"паспорт серии 45 06 № 123456",
         {{"серии 45 06 № 123456", "passport", "Идентификатор · паспорт", 0.99}}},
        {"Паспорт гражданина РФ 4506 123456, выдан 12.03.2015 ОВД Тверского района г. Москвы, код подразделения "
         "772-001.",
         {{"4506 123456", "passport", "Идентификатор · паспорт", 0.9},
          {"выдан 12.03.2015 ОВД Тверского района г. Москвы, код подразделения 772-001", "passport_issue",
           "Идентификатор · паспорт (дата/место выдачи)", 0.95}}},
        {"паспорт выдан Отделом УФМС России по г. Москве 01.02.2010",
         {{"выдан Отделом УФМС России по г. Москве 01.02.2010", "passport_issue",
           "Идентификатор · паспорт (дата/место выдачи)", 0.95}}},
        {"Паспорт (серия, номер): 45 06  123456",
         {{"45 06  123456", "passport", "Идентификатор · паспорт", 0.97}}},
        {"Данные паспорта: номер указан выше, дата выдачи: 05.06.2007",
         {{"05.06.2007", "passport_issue", "Идентификатор · паспорт (дата выдачи)", 0.95}}},
        {"Код подразделения: 500-123", {{"500-123", "passport_issue", "Идентификатор · код подразделения", 0.97}}},
        {"Заграничный паспорт 75 1234567",
         {{"75 1234567", "foreign_passport", "Идентификатор · загранпаспорт", 0.93}}},
        // The same number twice: one finding, two occurrences (checked below), here one record.
        {"паспорт 4506123456; повторно: паспорт 4506123456",
         {{"4506123456", "passport", "Идентификатор · паспорт", 0.9}}},
    };
    for (const auto& c : cases) expect_exactly(c.text, c.expected);

    // Offsets are code points, end exclusive: "ИНН " takes 4, the number ends at 14, ", а также
    // ИНН " adds 14 more, so the repeat is 28 to 38. UTF-8 byte offsets would differ.
    const auto found = detect_identifiers(U"ИНН 1234567894, а также ИНН 1234567894.");
    ASSERT_EQ(found.size(), 1u);
    // The extra parentheses around the vector keep the preprocessor from splitting the macro
    // argument at the commas inside the braces.
    EXPECT_EQ(found[0].occurrences, (std::vector<Span>{{4, 14}, {28, 38}}));
}

// Both kinds of account have twenty digits, so the label decides the subtype. The correspondent
// account is expected first although it stands second in the sentence, because its pass runs
// earlier.
TEST(DetectIdentifiers, BankDetails) {
    struct Case {
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        {"р/с 40702810900000012345 в ПАО Сбербанк, к/с 30101810400000000225, БИК 044525225",
         {{"30101810400000000225", "corr_account", "Идентификатор · корреспондентский счёт", 0.97},
          {"40702810900000012345", "bank_account", "Идентификатор · расчётный счёт", 0.97},
          {"044525225", "bik", "Идентификатор · БИК", 0.97}}},
        // A correspondent label decides before the bare "счёт" of the settlement pattern.
        {"Корреспондентский счёт 30101810400000000225",
         {{"30101810400000000225", "corr_account", "Идентификатор · корреспондентский счёт", 0.97}}},
        {"Оплата картой 4276 3800 1234 5678 принята",
         {{"4276 3800 1234 5678", "bank_card", "Идентификатор · номер банковской карты", 0.88}}},
        {"SWIFT: SABRRUMM, BIC банка получателя DEUTDEFF500",
         {{"SABRRUMM", "swift", "Идентификатор · SWIFT/BIC банка", 0.92},
          {"DEUTDEFF500", "swift", "Идентификатор · SWIFT/BIC банка", 0.92}}},
    };
    for (const auto& c : cases) expect_exactly(c.text, c.expected);
}

// Several values here resemble a shorter or broader kind. The registry record
// 77:01:0001001:1234-77/011/2019-1 begins like a cadastral number but must come out whole, with
// its own role and 0.92. "Удостоверение" alone gives the general document_number, and only the
// driver's wording gives driver_license.
TEST(DetectIdentifiers, DatesVehiclesRegistry) {
    struct Case {
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        {"Иванов Иван Иванович, 01.02.1980 г.р., проживающий", 
         {{"01.02.1980", "birth_date", "Идентификатор · дата рождения", 0.93}}},
        {"Дата рождения: 15.07.1975", {{"15.07.1975", "birth_date", "Идентификатор · дата рождения", 0.93}}},
        {"Автомобиль госномер А123ВС777, VIN XTA21099012345678",
         {{"А123ВС777", "vehicle_plate", "Идентификатор · госномер автомобиля", 0.9},
          {"XTA21099012345678", "vin", "Идентификатор · VIN", 0.96}}},
        {"прицеп АВ 1234 77", {{"АВ 1234 77", "plate", "Идентификатор · госномер (с ярлыком)", 0.92}}},
        {"ПТС 77 УО 123456, СТС 99 12 345678",
         {{"77 УО 123456", "pts", "Идентификатор · ПТС", 0.9}, {"99 12 345678", "sts", "Идентификатор · СТС", 0.9}}},
        {"Водительское удостоверение 77 12 345678",
         {{"77 12 345678", "driver_license", "Идентификатор · водительское удостоверение", 0.92}}},
        {"номер двигателя 21126 1234567",
         {{"21126 1234567", "engine", "Идентификатор · номер двигателя/шасси/кузова", 0.9}}},
        {"Кадастровый номер земельного участка: 50:21:0110105:123, запись 77:01:0001001:1234-77/011/2019-1",
         {{"50:21:0110105:123", "cadastral", "Идентификатор · кадастровый номер", 0.96},
          {"77:01:0001001:1234-77/011/2019-1", "cadastral", "Идентификатор · кадастровый номер / запись ЕГРН",
           0.92}}},
        {"Registration number: HRB-12345 (Amtsgericht)",
         {{"HRB-12345", "reg_number", "Идентификатор · регистрационный номер организации", 0.9}}},
        {"Удостоверение 12 34 № 567890 выдано",
         {{"12 34 № 567890", "document_number", "Идентификатор · серия и номер документа", 0.88}}},
    };
    for (const auto& c : cases) expect_exactly(c.text, c.expected);
}

// The label before the date and the abbreviation after it each match the same ten characters, 14
// to 24. Both matches stay in one finding, so the length of occurrences is not a count of distinct
// places in the text.
TEST(DetectIdentifiers, BirthDateWithLabelAndAbbreviationListsTheSpanTwice) {
    const auto found = detect_identifiers(U"дата рождения 01.02.1980 г.р.");
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].occurrences, (std::vector<Span>{{14, 24}, {14, 24}}));
}

// Whether the № sign belongs to the value differs between cases: "№ 15-КП/2024" keeps it,
// "ДП-2024/117" does not. The spans follow from this, so treat it as part of the expected result.
TEST(DetectIdentifiers, CaseContractAndDocumentNumbers) {
    struct Case {
        std::string text;
        // An empty list requires that nothing at all is found, not merely no contract number.
        std::vector<Expected> expected;
    } cases[] = {
        {"по делу № А40-12345/2023 Арбитражного суда",
         {{"№ А40-12345/2023", "case", "Идентификатор · номер дела", 0.96}}},
        {"Договор № 15-КП/2024 от 01.03.2024",
         {{"№ 15-КП/2024", "contract", "Идентификатор · номер договора", 0.9}}},
        {"по договору поставки № ДП-2024/117 от 01.02.2024",
         {{"ДП-2024/117", "contract", "Идентификатор · номер договора", 0.9}}},
        {"Доверенность № 77АБ1234567", {{"77АБ1234567", "contract", "Идентификатор · номер договора", 0.9}}},
        // Short numbers, laws and orders are not contract numbers.
        {"по договору № 12 от 01.02.2024", {}},
        {"Соглашение о порядке исполнения закона № 152-ФЗ", {}},
        {"договор по приказу № 45/2021-к", {}},
        {"контракт № 273-ФЗ", {}},
    };
    for (const auto& c : cases) expect_exactly(c.text, c.expected);
}

TEST(DetectIdentifiers, NetworkPhonesAndEmail) {
    struct Case {
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        {"Сервер 192.168.1.10, пункт 1.2.3.4 договора",
         {{"192.168.1.10", "ip_address", "Идентификатор · IP-адрес", 0.85}}},
        {"Горячая линия 8-800-555-35-35, тел. +7 (495) 123-45-67",
         {{"8-800-555-35-35", "phone", "Контакт · телефон (бесплатная линия)", 0.99},
          {"+7 (495) 123-45-67", "phone", "Контакт · телефон", 0.99}}},
        {"тел. (495) 123-45-67, факс (8442) 12-345", {{"(495) 123-45-67", "phone", "Контакт · телефон", 0.97}}},
        {"моб. 79161234567, счёт 179161234567", {{"79161234567", "phone", "Контакт · телефон", 0.85}}},
        {"E-mail: ivanov.petr@example.ru; info@firma-x.com.",
         {{"ivanov.petr@example.ru", "email", "Контакт · email", 0.99},
          {"info@firma-x.com", "email", "Контакт · email", 0.99}}},
    };
    for (const auto& c : cases) expect_exactly(c.text, c.expected);
}

TEST(DetectIdentifiers, FindingsFollowPassOrderAndEmptyTextGivesNothing) {
    EXPECT_TRUE(detect_identifiers(U"").empty());
    // The word "договор" without a number after it must not produce a finding.
    EXPECT_TRUE(detect_identifiers(U"Настоящий договор составлен в двух экземплярах.").empty());
    // The e-mail comes first in the text but its pass is last.
    const auto found = detect_identifiers(U"a.b@mail.ru, ИНН 1234567894");
    ASSERT_EQ(found.size(), 2u);
    // Comparing the optional with a literal needs no dereference: a missing subtype is simply
    // unequal and fails the check.
    EXPECT_EQ(found[0].subtype, "inn");
    EXPECT_EQ(found[1].subtype, "email");
}
