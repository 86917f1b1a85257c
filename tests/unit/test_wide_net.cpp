// The wide net: label patterns, the tail cut, de-duplication and the taken-span rule.
#include <gtest/gtest.h>

#include "core/llm/judge.h"
#include "core/wide_net.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

using Guess = std::pair<std::string, std::string>;

// Runs the suggester on decoded text and flattens each finding to a (type, UTF-8 text) pair,
// keeping the returned order so callers can compare whole vectors. Offsets in `taken` count
// characters of the decoded string, not UTF-8 bytes.
std::vector<Guess> guesses(const std::string& text, const std::vector<Span>& taken = {}) {
    std::vector<Guess> out;
    for (const auto& f : wide_net::suggest(utf8_to_u32(text), taken)) {
        // Role and confidence are checked here because the pairs drop them; every finding in both
        // tests passes through these two checks.
        EXPECT_EQ(f.role, judge::WIDE_NET_ROLE);
        EXPECT_EQ(f.confidence, 0.5);
        out.emplace_back(f.type, u32_to_utf8(f.text));
    }
    return out;
}

}  // namespace

TEST(WideNet, LabelPatterns) {
    // Each `want` is the complete expected result, so an extra guess, a missing one or a changed
    // order fails the case. An empty list means the label must yield nothing. De-duplication works
    // on type and text together: one name under two person labels comes back once, while one bank
    // branch matched as both org and address comes back twice.
    struct Case {
        const char* name;
        std::string text;
        std::vector<Guess> want;
    } cases[] = {
        {"bank branch up to the comma", "р/с 40702810 в Филиал «Центральный» банка ВТБ (ПАО), БИК 044525411",
         {{"org", "Филиал «Центральный» банка ВТБ (ПАО)"}}},
        {"bank word, quoted bank name", "Банк Отделение «Невское» банка «Санкт-Петербург»; к/с 301",
         {{"org", "Банк Отделение «Невское» банка «Санкт-Петербург»"}}},
        {"additional office, any case", "ДОПОЛНИТЕЛЬНЫЙ ОФИС \"Арбат\" БАНКА Альфа. Далее",
         {{"org", "ДОПОЛНИТЕЛЬНЫЙ ОФИС \"Арбат\" БАНКА Альфа"}}},
        {"legal address without the phone",
         "Юридический адрес: 123456, г. Москва, ул. Ленина, д. 10, тел. +7 495 123-45-67",
         {{"address", "123456, г. Москва, ул. Ленина, д. 10"}}},
        {"postal address with a dash, e-mail cut", "Почтовый адрес — 190000, Санкт-Петербург, Невский пр., д. 1; e-mail: a@b.ru",
         {{"address", "190000, Санкт-Петербург, Невский пр., д. 1"}}},
        {"address of the seat, tax number cut", "Место нахождения: 170000, г. Тверь, ул. Мира, 5 ИНН 6901000000",
         {{"address", "170000, г. Тверь, ул. Мира, 5"}}},
        {"the value starts with a capital or a digit", "Адрес: г. Тверь, ул. Мира, 5", {}},
        {"too short after the cut", "Адрес: Москва, ИНН 7701234567", {}},
        {"full name", "ФИО: Иванов Иван Иванович", {{"person", "Иванов Иван Иванович"}}},
        {"full name with periods", "Ф.И.О.: Сидорова Анна", {{"person", "Сидорова Анна"}}},
        {"director with initials", "Генеральный директор — Петров П. П., действует", {{"person", "Петров П. П."}}},
        {"representative, one initial", "Представитель: Смирнов А.", {{"person", "Смирнов А."}}},
        {"a name needs two parts", "Подписант: Иванов", {}},
        {"no labels", "Стороны заключили договор о нижеследующем.", {}},
        {"same value twice under one type", "ФИО: Иванов Иван\nПредставитель: Иванов Иван", {{"person", "Иванов Иван"}}},
        {"same value under two types", "Адрес: Филиал «Центральный» банка ВТБ (ПАО)",
         {{"org", "Филиал «Центральный» банка ВТБ (ПАО)"}, {"address", "Филиал «Центральный» банка ВТБ (ПАО)"}}},
        {"pattern order: bank, address, person",
         "Директор: Орлов Олег\nАдрес: 644000, г. Омск, ул. Лесная, 1\nФилиал «Омский» банка Зенит",
         {{"org", "Филиал «Омский» банка Зенит"}, {"address", "644000, г. Омск, ул. Лесная, 1"}, {"person", "Орлов Олег"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(guesses(c.text), c.want) << c.name;
}

TEST(WideNet, PlacesStageOneHoldsAreLeftAlone) {
    // The name stands at [0, 11) without a label and at [27, 38) after one.
    const std::string text = "Иванов Иван подписал. ФИО: Иванов Иван";
    const std::u32string t = utf8_to_u32(text);
    const auto occ = find_all(t, U"Иванов Иван");
    // Must be fatal: the spans below index occ[0] and occ[1].
    ASSERT_EQ(occ.size(), 2u);
    // Baseline with nothing taken, showing that the empty result below comes from the taken span.
    // That span, {2, 3}, covers one letter of the unlabelled occurrence, yet it suppresses the
    // guess made from the labelled one. The last check takes {0, 0} and {11, 27}, which covers the
    // label itself but no letter of either name, so the guess stays.
    EXPECT_EQ(guesses(text), (std::vector<Guess>{{"person", "Иванов Иван"}}));
    // Any occurrence overlapping a taken span is enough, even with another one free.
    EXPECT_TRUE(guesses(text, {{occ[0].first + 2, occ[0].first + 3}}).empty());
    // Touching is not overlapping.
    EXPECT_EQ(guesses(text, {{0, occ[0].first}, {occ[0].second, occ[1].first}}).size(), 1u);
}
