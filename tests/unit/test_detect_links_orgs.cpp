#include <gtest/gtest.h>

#include "core/detect/detectors.h"
#include "detect_helpers.h"
#include "text/utf.h"

using namespace nimbrel;
using nimbrel::testing::cp_offset;
using nimbrel::testing::describe;
using nimbrel::testing::find_by_text;
using nimbrel::testing::texts;

namespace {

struct Expect {
    std::string text;  // the value
    std::string subtype_or_role;
    double confidence;
};

struct Case {
    std::string sentence;
    std::vector<Expect> findings;  // exactly these, in order
};

}  // namespace

TEST(DetectLinks, LinksAndHandles) {
    const Case cases[] = {
        // Trailing comma is dropped; the generic pass does not report the same link again.
        {"Профиль Исполнителя: https://vk.com/ivanov_petr, тел. не указан.",
         {{"https://vk.com/ivanov_petr", "social_link", 0.95}}},
        {"Канал: t.me/romashka_news. Группа: HTTPS://WWW.FACEBOOK.COM/romashka.llc;",
         {{"t.me/romashka_news", "social_link", 0.95}, {"HTTPS://WWW.FACEBOOK.COM/romashka.llc", "social_link", 0.95}}},
        {"Написать можно в WhatsApp: https://wa.me/79161234567...",
         {{"https://wa.me/79161234567", "social_link", 0.95}}},
        // www without a scheme is a plain link; the final full stop is not part of it.
        {"Сайт Поставщика: www.romashka-spb.ru.", {{"www.romashka-spb.ru", "link", 0.92}}},
        {"Реквизиты опубликованы на http://example.org/docs?id=5 (раздел «Контакты»)",
         {{"http://example.org/docs?id=5", "link", 0.92}}},
        // Messenger name, colon, handle: the handle alone.
        {"Связь с менеджером: Телеграм: @ivan_petrov_77", {{"@ivan_petrov_77", "messenger", 0.9}}},
        {"skype рабочий — @romashka.support", {{"@romashka", "messenger", 0.9}}},
        {"вотсап для связи @Abc1", {{"@Abc1", "messenger", 0.9}}},
        // A handle of three characters is too short; a handle without a messenger word is nothing.
        {"Телеграм: @abc, почта: @ivanov", {}},
    };
    for (const auto& c : cases) {
        const auto found = detect_links(utf8_to_u32(c.sentence));
        ASSERT_EQ(found.size(), c.findings.size()) << c.sentence << describe(found);
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(u32_to_utf8(found[i].text), c.findings[i].text) << c.sentence;
            EXPECT_EQ(found[i].subtype.value_or(""), c.findings[i].subtype_or_role) << c.sentence;
            EXPECT_DOUBLE_EQ(found[i].confidence, c.findings[i].confidence) << c.sentence;
            EXPECT_EQ(found[i].type, "contact");
            const size_t at = cp_offset(c.sentence, c.findings[i].text);
            EXPECT_EQ(found[i].occurrences.front(), Span(at, at + found[i].text.size())) << c.sentence;
        }
    }
}

TEST(DetectLinks, RolesAndRepeatedLinks) {
    const std::string s =
        "Страница: https://ok.ru/profile/5512, сайт www.site.ru; повторно: https://ok.ru/profile/5512. "
        "Telegram @petrov_lawyer";
    const auto found = detect_links(utf8_to_u32(s));
    ASSERT_EQ(found.size(), 3u) << describe(found);
    EXPECT_EQ(found[0].role, "Контакт · ссылка на соцсеть/мессенджер");
    EXPECT_EQ(found[0].occurrences.size(), 2u);
    EXPECT_EQ(found[1].role, "Контакт · ссылка");
    EXPECT_EQ(found[2].role, "Контакт · мессенджер");
    EXPECT_EQ(u32_to_utf8(found[2].text), "@petrov_lawyer");
}

TEST(DetectOrganizations, FormsNamesAndConfidence) {
    const Case cases[] = {
        // A short and a spelled-out form of one name are two findings (different texts).
        {"ООО «Ромашка», далее Общество с ограниченной ответственностью \"Ромашка\", обязуется",
         {{"ООО «Ромашка»", "Организация", 0.97},
          {"Общество с ограниченной ответственностью \"Ромашка\"", "Организация", 0.97}}},
        {"между Публичным акционерным обществом „Северный ветер“ и ИП 'Лебедев'",
         {{"ИП 'Лебедев'", "Организация", 0.97}, {"Публичным акционерным обществом „Северный ветер“", "Организация", 0.97}}},
        {"поручитель — Индивидуальный предприниматель “Кузнецова”", {{"Индивидуальный предприниматель “Кузнецова”", "Организация", 0.97}}},
        {"акции «Газпром нефть» (ПАО) переданы", {{"«Газпром нефть» (ПАО)", "Организация", 0.95}}},
        {"Поставщик: ЗАО Северсталь Трейд обязуется", {{"ЗАО Северсталь Трейд", "Организация", 0.93}}},
        {"счёт в банке Сбербанк России ПАО открыт", {{"Сбербанк России ПАО", "Организация", 0.8}}},
        // Foreign forms, with or without their period.
        {"Licensor: Northwind Trading Ltd. and Siemens AG, also Acme Holdings Ltd",
         {{"Northwind Trading Ltd.", "Организация", 0.88},
          {"Siemens AG", "Организация", 0.88},
          {"Acme Holdings Ltd", "Организация", 0.88}}},
        // A form before the country abbreviation is not an organization.
        {"в соответствии с законодательством АО РФ и ООО РСФСР", {}},
        // Lower-case word after a bare form: not a name.
        {"ООО обязуется оплатить", {}},
    };
    for (const auto& c : cases) {
        const auto found = detect_organizations(utf8_to_u32(c.sentence));
        ASSERT_EQ(found.size(), c.findings.size()) << c.sentence << describe(found);
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(u32_to_utf8(found[i].text), c.findings[i].text) << c.sentence;
            EXPECT_EQ(found[i].role, c.findings[i].subtype_or_role) << c.sentence;
            EXPECT_DOUBLE_EQ(found[i].confidence, c.findings[i].confidence) << c.sentence;
            EXPECT_EQ(found[i].type, "org");
            EXPECT_FALSE(found[i].subtype);
        }
    }
}

TEST(DetectOrganizations, RoleFromThePrecedingSixtyCharacters) {
    const struct {
        std::string sentence, org, role;
    } cases[] = {
        {"Истец обратился с иском к ответчику ООО «Вектор»", "ООО «Вектор»", "Организация · ответчик"},
        {"Исковое заявление ИСТЦА АО «Альфа-Строй» принято", "АО «Альфа-Строй»", "Организация · истец"},
        {"требования истцом ООО «Бета» уточнены", "ООО «Бета»", "Организация · истец"},
        // The word more than sixty characters back does not count.
        {"Ответчик не явился. Суд рассмотрел дело в отсутствие сторон и иных лиц, "
         "установил: ООО «Гамма»",
         "ООО «Гамма»", "Организация"},
        // Parts of longer words count too ("соответчика").
        {"привлечь в качестве соответчика ПАО «Дельта»", "ПАО «Дельта»", "Организация · ответчик"},
    };
    for (const auto& c : cases) {
        const auto found = detect_organizations(utf8_to_u32(c.sentence));
        const RawFinding* f = find_by_text(found, c.org);
        ASSERT_TRUE(f) << c.sentence << describe(found);
        EXPECT_EQ(f->role, c.role) << c.sentence;
    }
}

TEST(DetectOrganizations, RoleIsReadBeforeTheFirstKeptSpan) {
    // One finding for both mentions; only the context of the first one decides.
    const std::string s = "Стороны: ООО «Вектор». Ответчиком по делу является ООО «Вектор».";
    const auto found = detect_organizations(utf8_to_u32(s));
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].occurrences.size(), 2u);
    EXPECT_EQ(found[0].role, "Организация");
}

TEST(DetectOrganizations, EarlierPassesClaimOverlaps) {
    // Pass 1 takes the form and the quoted name; pass 3 (quoted name, bracketed form) overlaps it.
    const std::string s = "ООО «Вектор» (ООО) и «Север» (АО)";
    const auto found = detect_organizations(utf8_to_u32(s));
    EXPECT_EQ(texts(found), (std::vector<std::string>{"ООО «Вектор»", "«Север» (АО)"})) << describe(found);
    // A bare form before a name inside quotes is left to the quoted pass.
    const auto quoted = detect_organizations(utf8_to_u32("АО «Тест» и АО Тест"));
    EXPECT_EQ(texts(quoted), (std::vector<std::string>{"АО «Тест»", "АО Тест"})) << describe(quoted);
}
