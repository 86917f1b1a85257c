#include <gtest/gtest.h>

#include "core/merger.h"
#include "core/stoplist.h"
#include "text/utf.h"

using namespace nimbrel;

TEST(Stoplist, NonPiiTerms) {
    struct Case {
        const char* text;
        const char* type;
        bool noise;
    } cases[] = {
        // Party labels with case endings, for every type that can be noise.
        {"Стороны", "person", true},
        {"Арендатору", "org", true},
        {"ЗАКАЗЧИК", "address", true},
        {"Исполнителем", "person", true},
        {"Ф.И.О.", "person", true},
        {"Банк", "org", true},
        // A label with a surname, or in quotes, is data.
        {"Арендатор Иванов", "person", false},
        {"ООО «Заказчик»", "org", false},
        {"«Стороны»", "org", false},
        {"Покупатель-Продавец", "person", false},  // two stems are more than four extra letters
        // The country: abbreviation, short name in any case, full name; not for persons.
        {"РФ", "org", true},
        {"России", "address", true},
        {"Российской Федерации", "org", true},
        {"Российская Федерация", "address", true},
        {"Россией", "org", true},
        {"РФ", "person", false},
        {"России", "person", false},
        {"Российский банк развития", "org", false},
        // Short addresses; short persons are not noise by that rule.
        {"г.", "address", true},
        {"Ул", "address", true},
        {"Ли", "person", false},
        {"Ли", "org", false},
        // Blank form fields.
        {"Ф.И.О. ________________", "person", true},
        {"Адрес регистрации ________", "address", false},
        {"______", "org", true},
        // Symbols in a person's text; brackets are punctuation.
        {"☐ Иванов", "person", true},
        {"Ивано¨в", "person", true},
        {"Иванов (Заказчик)", "person", false},
        {"☐ Иванов", "org", false},
        // Contacts and identifiers are never noise.
        {"Стороны", "contact", false},
        {"РФ", "id", false},
        {"______", "id", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_non_pii_term(utf8_to_u32(c.text), c.type), c.noise) << c.text << " / " << c.type;
    EXPECT_TRUE(party_label_re().fullmatch(U"ПОКУПАТЕЛЯ"));
    EXPECT_FALSE(party_label_re().fullmatch(U"Покупателями5х"));
}

TEST(Stoplist, CommonNounMentions) {
    const std::u32string doc =
        U"Товар передаётся покупателю. Товар должен быть новым, товар проверяется при приёмке. "
        U"Арендная плата вносится ежемесячно; арендная ставка фиксирована. Гарантия: гарантийный срок 12 мес. "
        U"Объекты1 и объект2 указаны в приложении. Иванов И.И. подписал акт.";
    struct Case {
        const char32_t* text;
        bool common;
    } cases[] = {
        {U"Товар", true},
        {U"  Товар ", true},
        {U"Гарантия", false},        // lower-case only inside a longer word
        {U"Арендная плата", false},  // two words never
        {U"Иванов", false},
        {U"Объект", true},           // a digit next to it does not count as a letter
        {U"товар", false},           // not capitalized
        {U"Товар1", false},          // not letters only
        {U"Пётр-Товар", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_common_noun_mention(c.text, doc), c.common) << u32_to_utf8(c.text);
}

TEST(Stoplist, AbbreviationFragments) {
    const std::u32string doc =
        U"Банк: ПАО Сбербанк, к/с 301, ул. им. Ленина, д. 5, Моск. обл., пос.\t3-й; Петров И. Сидоров. Длинн. слово";
    struct Case {
        const char32_t* text;
        bool fragment;
    } cases[] = {
        {U"ул", true},    {U"Моск", true}, {U"пос", true},  // period, whitespace, lower case or digit
        {U"И", false},                                         // period then a capital: end of a name
        {U"Длинн", false},                                     // five letters never
        {U"к/с", false},  {U"обл ул", false}, {U"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_abbreviation_fragment(c.text, doc), c.fragment) << u32_to_utf8(c.text);
    EXPECT_FALSE(is_abbreviation_fragment(U"ул", U"Тул. область"));  // preceded by a letter
}

TEST(Stoplist, MergerDropsNoiseFindings) {
    const std::u32string doc =
        U"Стороны договорились. Товар передаёт Иванов Иван Иванович, товар принят. Адрес: ул. им. Ленина";
    std::vector<ModelFinding> model = {
        {U"Стороны", "person", "", 0.8},      {U"Товар", "org", "", 0.8},  // party label, common noun
        {U"ул", "address", "", 0.8},          {U"Иванов Иван Иванович", "person", "", 0.8},
    };
    const auto entities = merge(doc, {}, model);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].text, U"Иванов Иван Иванович");
}
