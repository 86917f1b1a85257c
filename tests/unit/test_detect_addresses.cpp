#include <gtest/gtest.h>

#include "core/detect/detectors.h"
#include "detect_helpers.h"
#include "text/utf.h"

using namespace nimbrel;
using nimbrel::testing::cp_offset;
using nimbrel::testing::describe;
using nimbrel::testing::texts;

namespace {

struct Expect {
    std::string text, role;
    double confidence;
};

void expect_findings(const std::string& sentence, const std::vector<Expect>& expected) {
    const auto found = detect_addresses(utf8_to_u32(sentence));
    ASSERT_EQ(found.size(), expected.size()) << sentence << describe(found);
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(u32_to_utf8(found[i].text), expected[i].text) << sentence;
        EXPECT_EQ(found[i].role, expected[i].role) << sentence;
        EXPECT_DOUBLE_EQ(found[i].confidence, expected[i].confidence) << sentence;
        EXPECT_EQ(found[i].type, "address");
        EXPECT_FALSE(found[i].subtype);
        // The occurrence is exactly the value's place in the text.
        const size_t at = cp_offset(sentence, expected[i].text);
        EXPECT_EQ(found[i].occurrences.front(), Span(at, at + found[i].text.size())) << sentence;
    }
}

}  // namespace

TEST(DetectAddresses, MarkedCityStreetHouse) {
    // The keyword's own pass finds the same address later and skips it as overlapping.
    expect_findings("Адрес: 125009, Московская обл., г. Мытищи, ул. Тверская, д. 7, кв. 12.",
                    {{"125009, Московская обл., г. Мытищи, ул. Тверская, д. 7, кв. 12", "Адрес", 0.9}});
    expect_findings("проживающий по адресу: Российская Федерация, г. Тула, пр-кт Ленина, д. 5, корп. 2, офис 301",
                    {{"Российская Федерация, г. Тула, пр-кт Ленина, д. 5, корп. 2, офис 301", "Адрес", 0.9}});
    expect_findings("Склад: Республика Татарстан, Лаишевский район, г. Лаишево, ул. Советская 12а",
                    {{"Республика Татарстан, Лаишевский район, г. Лаишево, ул. Советская 12а", "Адрес", 0.9}});
    // A city name ending in "г" reads as a marked city.
    expect_findings("Филиал: Оренбург, ул. Ленина, д. 5.", {{"Оренбург, ул. Ленина, д. 5", "Адрес", 0.9}});
    expect_findings("Москва г., Тверской б-р, дом № 14, стр. 1", {{"Москва г., Тверской б-р, дом № 14, стр. 1", "Адрес", 0.9}});
}

TEST(DetectAddresses, PostOfficeBoxesAndForeignAddresses) {
    expect_findings("Почтовый адрес: 190000, г. Санкт-Петербург, а/я 45.",
                    {{"190000, г. Санкт-Петербург, а/я 45", "Адрес (абонентский ящик)", 0.9}});
    expect_findings("корреспонденцию направлять на абонентский ящик № 17",
                    {{"абонентский ящик № 17", "Адрес (абонентский ящик)", 0.9}});
    expect_findings("Licensee office: Storgatan 12, 114 55 Stockholm, Sweden.",
                    {{"Storgatan 12, 114 55 Stockholm, Sweden", "Адрес (за границей)", 0.9}});
    expect_findings("Registered at 221B Baker Street, London, United Kingdom",
                    {{"221B Baker Street, London, United Kingdom", "Адрес (за границей)", 0.9}});
}

TEST(DetectAddresses, TriggerRolesWithoutAHouse) {
    const struct {
        std::string keyword, role;
    } cases[] = {
        {"Проживающий по адресу:", "Адрес проживания"},
        {"Адрес места жительства —", "Адрес проживания"},
        {"место жительства", "Адрес проживания"},
        {"прописана", "Адрес (прописка)"},
        {"зарегистрированный по адресу", "Адрес регистрации"},
        {"Место регистрации:", "Адрес регистрации"},
        {"адрес регистрации:", "Адрес регистрации"},
        {"Юр. адрес:", "Юридический адрес"},
        {"юридический адрес", "Юридический адрес"},
        {"Фактический адрес:", "Фактический адрес"},
        {"почтовый адрес", "Почтовый адрес"},
        {"Адрес организации:", "Адрес организации"},
        {"Место нахождения:", "Местонахождение организации"},
        {"местонахождение общества —", "Местонахождение организации"},
        {"АДРЕС", "Адрес"},
        {"Зарегистрирован в", "Адрес регистрации"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        // Two spaces and a bracket after the street: text and occurrence end at the street name.
        expect_findings(c.keyword + " г. Казань, ул. Баумана  (ранее — ул. Ленина)",
                        {{"г. Казань, ул. Баумана", c.role, 0.85}});
    }
}

TEST(DetectAddresses, FallbackAfterAKeyword) {
    // An unmarked city with a street and number needs the fallback, at the lowest confidence.
    expect_findings("Зарегистрирован: Казань, Баумана 15", {{"Казань, Баумана 15", "Адрес регистрации", 0.65}});
    expect_findings("Место жительства: Тверь, Советская 7а; телефон", {{"Тверь, Советская 7а", "Адрес проживания", 0.65}});
    // Without a keyword nothing is found.
    expect_findings("Казань, Баумана 15", {});
}

TEST(DetectAddresses, PrefixExtensionTakesOnlyWhatDirectlyPrecedes) {
    // Country, postal code, region and district before the address are taken in.
    expect_findings("Россия, 420111, Республика Татарстан (Татарстан), г. Казань, ул. Баумана, д. 3",
                    {{"Россия, 420111, Республика Татарстан (Татарстан), г. Казань, ул. Баумана, д. 3", "Адрес", 0.9}});
    // Anything other than whitespace and commas in between stops the extension.
    expect_findings("Московская обл. (см. выше) г. Мытищи, ул. Тверская, д. 7",
                    {{"г. Мытищи, ул. Тверская, д. 7", "Адрес", 0.9}});
    // Six digits after a passport series written as two pairs, or after a number sign, are no postal code.
    expect_findings("паспорт 45 06 123456, г. Москва, ул. Ленина, д. 1", {{"г. Москва, ул. Ленина, д. 1", "Адрес", 0.9}});
    expect_findings("справка № 123456, г. Москва, ул. Ленина, д. 1", {{"г. Москва, ул. Ленина, д. 1", "Адрес", 0.9}});
    expect_findings("справка №123456 г. Москва, ул. Ленина, д. 1", {{"г. Москва, ул. Ленина, д. 1", "Адрес", 0.9}});
    // The post-office box and foreign passes are not extended.
    expect_findings("Лаишевский район, а/я 5", {{"а/я 5", "Адрес (абонентский ящик)", 0.9}});
    expect_findings("Россия, Storgatan 12, Stockholm, Sweden",
                    {{"Storgatan 12, Stockholm, Sweden", "Адрес (за границей)", 0.9}});
}

TEST(DetectAddresses, PrefixWindowIsOneHundredSixtyCharacters) {
    const std::string address = "г. Москва, ул. Ленина, д. 1";
    // "Россия" starts exactly 160 characters before the address: taken in.
    {
        const std::string s = "Россия" + std::string(154, ' ') + address;
        const auto found = detect_addresses(utf8_to_u32(s));
        ASSERT_EQ(found.size(), 1u) << describe(found);
        EXPECT_EQ(found[0].occurrences.front(), Span(0, utf8_to_u32(s).size()));
    }
    // One character further: the window starts inside the word and finds no prefix.
    {
        const std::string s = "Россия" + std::string(155, ' ') + address;
        const auto found = detect_addresses(utf8_to_u32(s));
        ASSERT_EQ(texts(found), std::vector<std::string>{address});
    }
    // The window is cut at the text's start without trouble.
    expect_findings("РФ, " + address, {{"РФ, " + address, "Адрес", 0.9}});
}

TEST(DetectAddresses, EarlierPassesAndKeywordsClaimFirst) {
    // Both "зарегистрирован... по адресу" (5th keyword) and "адрес" (13th) precede the address:
    // the earlier keyword's pass decides the role.
    expect_findings("зарегистрирован по адресу: г. Сочи, ул. Морская", {{"г. Сочи, ул. Морская", "Адрес регистрации", 0.85}});
    // The same address twice is one finding with both places; a second address is its own finding.
    const std::string s =
        "Адрес: г. Сочи, ул. Морская, д. 3. Для писем: г. Сочи, ул. Морская, д. 3. Склад: г. Адлер, ул. Лесная, д. 9";
    const auto found = detect_addresses(utf8_to_u32(s));
    ASSERT_EQ(texts(found), (std::vector<std::string>{"г. Сочи, ул. Морская, д. 3", "г. Адлер, ул. Лесная, д. 9"}))
        << describe(found);
    EXPECT_EQ(found[0].occurrences.size(), 2u);
}

TEST(DetectAddresses, EndlessLettersBeforeAnAddress) {
    // A run of letters longer than any word is no place name; the address after it is still found
    // (such a run used to make the name parts backtrack for minutes).
    const std::u32string run(100'000, U'Г');
    const std::u32string tail = U" г. Москва, ул. Ленина, д. 1";
    const auto found = detect_addresses(run + tail);
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].text, tail.substr(1));
    EXPECT_EQ(found[0].occurrences.front().first, run.size() + 1);
}
