// Second-line passes: what they add to stage one, how sure each finding is, places inside the names
// of courts and state bodies, and the literal prefilter that must never change a result.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/checksums.h"
#include "core/detect/detectors.h"
#include "core/detect/passes.h"
#include "detect_helpers.h"
#include "text/utf.h"
#include "file_text.h"

using namespace nimbrel;
using nimbrel::testing::describe;

namespace {

const RawFinding* covering(const std::vector<RawFinding>& found, const std::u32string& text, const std::u32string& part) {
    const size_t at = text.find(part);
    if (at == std::u32string::npos) return nullptr;
    for (const auto& f : found)
        for (const auto& [s, e] : f.occurrences)
            if (s <= at && e >= at + part.size()) return &f;
    return nullptr;
}

TEST(SecondLine, FindsWhatTheSixDetectorsLetThrough) {
    struct Case {
        const char* text;
        const char* value;  // must be covered by one finding of this type
        const char* type;
        bool sure;          // confidence >= 0.9 (starts confirmed)
    };
    const Case cases[] = {
        // accounts in any wording; the key digit checked against the BIK nearby
        {"перечислено на 40817810740525381299 (БИК 044030653)", "40817810740525381299", "id", true},
        {"перечислено на 40817810740525381290 (БИК 044030653)", "40817810740525381290", "id", false},
        {"перечислено на 40817810740525381299.", "40817810740525381299", "id", false},
        // area codes of 3-5 digits and foreign numbers
        {"тел. 8 (81552) 3-14-07", "8 (81552) 3-14-07", "contact", true},
        {"тел. +7 (3812) 44-90-21", "+7 (3812) 44-90-21", "contact", true},
        {"тел. 8(4922)31-05-66", "8(4922)31-05-66", "contact", true},
        {"моб. +971 50 613 2284", "+971 50 613 2284", "contact", true},
        {"тел. +44 20 7946 0321", "+44 20 7946 0321", "contact", true},
        // passports in every spacing, a foreign passport
        {"Тарасова Д.И. (46 08 512903)", "46 08 512903", "id", false},
        {"иностранный паспорт 72 5550193", "72 5550193", "id", true},
        {"Серия и номер документа: 46 13 908417", "46 13 908417", "id", true},
        // dates of birth in words, a year of birth
        {"родился 3 марта 1962 года", "3 марта 1962", "id", true},
        {"Носков В.А., 1969 г.р.", "1969", "id", true},
        {"22 июня 1975 года рождения", "22 июня 1975", "id", true},
        // case, register and notarial numbers
        {"Дело № А56-77120/23-41-102", "А56-77120/23-41-102", "id", true},
        {"апелляционное производство № 33а-567/2023", "33а-567/2023", "id", true},
        {"УИД 50RS0031-01-2022-009912-07", "50RS0031-01-2022-009912-07", "id", true},
        {"в реестре № 50/412-н/50-2023-2-117", "50/412-н/50-2023-2-117", "id", true},
        {"выписка № КУВИ-001/2023-55501842", "КУВИ-001/2023-55501842", "id", true},
        {"запись № 50-50/001-50/062/2019-1234 от 22.08.2019", "50-50/001-50/062/2019-1234", "id", true},
        {"полис ОСАГО № ХХХ 0284416730", "ХХХ 0284416730", "id", false},
        {"наследственное дело № 187/2023", "187/2023", "id", false},
        // foreign identifiers with their check digits
        {"IBAN DE89370400440532013000", "DE89370400440532013000", "id", true},
        {"IBAN DE89370400440532013001", "DE89370400440532013001", "id", false},
        {"HRB 12345 beim Amtsgericht", "HRB 12345", "id", true},
        {"БИН 046243466301", "046243466301", "id", true},
        {"БИН 046243466302", "046243466302", "id", false},
        // networks
        {"сеть 10.20.0.0/22", "10.20.0.0/22", "id", true},
        {"узел 2001:db8::10", "2001:db8::10", "id", false},
        // messengers and a bare domain
        {"Telegram @k_sorokina, Skype live:oleg.m_77", "live:oleg.m_77", "contact", true},
        {"пишите @k_sorokina", "@k_sorokina", "contact", false},
        {"сайт example-shop.ru", "example-shop.ru", "contact", false},
        // people in Latin letters and names in register fields
        {"директор Hans-Jürgen Kessler", "Hans-Jürgen Kessler", "person", false},
        {"контакт: Margaret A. Fulton", "Margaret A. Fulton", "person", false},
        {"менеджер Li Wei", "Li Wei", "person", false},
        {"____ H.-J. Kessler", "H.-J. Kessler", "person", false},
        {"Фамилия: ГАРИПОВА\nИмя: ЭЛЬВИРА", "ГАРИПОВА", "person", false},
        {"учредитель ВАЛИЕВ РУСТЕМ ИЛЬДУСОВИЧ, ИНН", "ВАЛИЕВ РУСТЕМ ИЛЬДУСОВИЧ", "person", true},
        // organizations: branches, long forms, forms of other countries
        {"Пермский филиал ПАО «Банк Уралсиб»", "Пермский филиал ПАО «Банк Уралсиб»", "org", true},
        {"ТОМСКОЕ ОТДЕЛЕНИЕ АО «РОССЕЛЬХОЗБАНК»", "ТОМСКОЕ ОТДЕЛЕНИЕ АО «РОССЕЛЬХОЗБАНК»", "org", true},
        {"Автономная некоммерческая организация «Центр поддержки»", "Автономная некоммерческая организация «Центр поддержки»", "org", true},
        {"поставка для ТОО «Астана Агро Трейд»", "ТОО «Астана Агро Трейд»", "org", true},
        {"страховщик СПАО «Ингосстрах»", "СПАО «Ингосстрах»", "org", true},
        {"займодавец Norwegian Seafood Holding AS", "Norwegian Seafood Holding AS", "org", false},
        {"Индивидуальный предприниматель Пахомов Сергей Юрьевич", "Индивидуальный предприниматель Пахомов Сергей Юрьевич", "org", true},
        // addresses: register style in capitals, PO boxes, short forms, districts
        {"Адрес: МОСКОВСКАЯ ОБЛАСТЬ, Г.О. ОДИНЦОВСКИЙ, Г. ОДИНЦОВО, УЛ. НОВОСЕЛОВА, Д. 7, КВ. 40",
         "Г.О. ОДИНЦОВСКИЙ, Г. ОДИНЦОВО, УЛ. НОВОСЕЛОВА, Д. 7, КВ. 40", "address", true},
        {"для писем: 630007, г. Новосибирск, а/я 112", "630007, г. Новосибирск, а/я 112", "address", true},
        {"проживает: Казань, Чистопольская, 11-3-58", "Казань, Чистопольская, 11-3-58", "address", false},
        {"Тюменская обл., Тюменский р-н, д. Ревда, ул. Сосновая, уч. 18", "Тюменский р-н, д. Ревда, ул. Сосновая, уч. 18",
         "address", true},
        {"до склада: Республика Казахстан, г. Астана, район Алматы, ул. Бейбітшілік, д. 25, оф. 14.",
         "Республика Казахстан, г. Астана, район Алматы, ул. Бейбітшілік, д. 25, оф. 14", "address", true},
        {"Адрес: 614107, г. Пермь, ул. Инженерная, 13-2-58\n", "614107, г. Пермь, ул. Инженерная, 13-2-58", "address", false},
        // what follows a house: letter, room, hall, a shopping centre
        {"адрес: 196084, г. Санкт-Петербург, наб. Обводного канала, д. 118, лит. А, пом. 12-Н\n",
         "г. Санкт-Петербург, наб. Обводного канала, д. 118, лит. А, пом. 12-Н", "address", true},
        {"300012, г. Тула, пр-т Ленина, д. 85, корп. 1, ТЦ «Гостиный двор», пом. 112\nИНН",
         "300012, г. Тула, пр-т Ленина, д. 85, корп. 1, ТЦ «Гостиный двор», пом. 112", "address", true},
        {"заседание по адресу: г. Пермь, ул. Екатерининская, д. 177, зал № 604.",
         "г. Пермь, ул. Екатерининская, д. 177, зал № 604", "address", true},
        // places of birth with district and region
        {"место рождения: пос. Шаля Свердловской обл., гражданство", "пос. Шаля Свердловской обл.", "address", false},
        {"уроженца с. Раевский Альшеевского района Республики Башкортостан, гражданина",
         "с. Раевский Альшеевского района Республики Башкортостан", "address", false},
        {"Место рождения: ГОР. ЖУКОВСКИЙ МОСКОВСКОЙ ОБЛ.\nИНН", "ГОР. ЖУКОВСКИЙ МОСКОВСКОЙ ОБЛ.", "address", false},
        // a passport's issue record in either order, the issue date in a register field
        {"паспорт 73 09 418827, выдан 25.11.2009 ОТДЕЛОМ УФМС РОССИИ ПО УЛЬЯНОВСКОЙ ОБЛ. В ЗАСВИЯЖСКОМ Р-НЕ Г. УЛЬЯНОВСКА\n",
         "25.11.2009 ОТДЕЛОМ УФМС РОССИИ ПО УЛЬЯНОВСКОЙ ОБЛ. В ЗАСВИЯЖСКОМ Р-НЕ Г. УЛЬЯНОВСКА", "id", false},
        {"Паспорт: 17 05 № 336029, выдан Отделом УФМС России по Владимирской обл. в Октябрьском р-не г. Владимира 21.10.2008\n",
         "Отделом УФМС России по Владимирской обл. в Октябрьском р-не г. Владимира 21.10.2008", "id", false},
        {"Вид документа: паспорт\nСерия и номер документа: 46 13 908417\nДата выдачи: 02.11.2012\n", "02.11.2012", "id",
         false},
        // personal accounts listed without a label each
        {"оплачивает по лицевым счетам: электроэнергия — 230301145592, газ — 0700214476.", "0700214476", "id", false},
        // a bank whose name ends after the quotes
        {"на счёт в ПАО «АК БАРС» БАНК, БИК", "ПАО «АК БАРС» БАНК", "org", true},
    };
    for (const Case& c : cases) {
        const std::u32string text = utf8_to_u32(c.text), value = utf8_to_u32(c.value);
        const auto found = stage_one(text);
        const RawFinding* f = covering(found, text, value);
        ASSERT_NE(f, nullptr) << c.text << describe(found);
        EXPECT_EQ(f->type, c.type) << c.text << describe(found);
        EXPECT_EQ(f->confidence >= 0.9, c.sure) << c.text << describe(found);
    }
}

TEST(SecondLine, LeavesOrdinaryNumbersAndLabelsAlone) {
    const char* texts[] = {
        "Письмо № 07-12/4418 от 06.06.2023",     // a letter's number is not a case number
        "доверенность от 30.12.2022 № 04-19/78",  // nor is a short document number
        "Сумма 1 250 000 рублей 00 копеек",
        "ПОКУПАТЕЛЬ обязуется оплатить товар",
        "Статья 13:45 и время 14:31:05",
        "Export Manager Orange Street",
        "Доверенность выдана 01.02.2023 сроком на три года",  // issue data only after an identity document
        "Счёт № 12345678 от 01.02.2023 оплачен, акт 4455667788 подписан",  // numbers outside personal accounts
        "место рождения: Российская Федерация",  // a country alone stays
    };
    for (const char* t : texts) {
        const std::u32string text = utf8_to_u32(t);
        EXPECT_TRUE(detect_second_line(text).empty()) << t << describe(detect_second_line(text));
    }
}

TEST(SecondLine, PlacesInsideCourtAndStateBodyNamesAreNotAddresses) {
    const std::u32string text =
        U"Иск подан в Арбитражный суд Пермского края; ответ направить в Управление Росреестра по Тульской "
        U"области и в ОМВД России по району Марьино г. Москвы. Адрес истца: 614066, г. Пермь, ул. Стахановская, "
        U"д. 54, оф. 312.";
    std::vector<RawFinding> found = {
        {"address", std::nullopt, U"Пермского края", "Адрес", 0.75, {{text.find(U"Пермского"), text.find(U"Пермского") + 14}}},
        {"address", std::nullopt, U"Тульской", "Адрес", 0.75, {{text.find(U"Тульской"), text.find(U"Тульской") + 8}}},
        {"address", std::nullopt, U"Марьино", "Адрес", 0.75, {{text.find(U"Марьино"), text.find(U"Марьино") + 7}}},
        {"person", std::nullopt, U"Москвы", "", 0.75, {{text.find(U"Москвы"), text.find(U"Москвы") + 6}}},
        // a region's adjective read as a surname
        {"person", std::nullopt, U"Тульской", "", 0.75, {{text.find(U"Тульской"), text.find(U"Тульской") + 8}}},
    };
    drop_places_in_official_names(text, found);
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].text, U"Москвы");  // places and region names go, the person stays

    const auto stage = stage_one(text);
    for (const auto& f : stage)
        if (f.type == "address")
            for (const auto& [s, e] : f.occurrences) EXPECT_GE(s, text.find(U"Адрес истца")) << u32_to_utf8(f.text);
    EXPECT_NE(covering(stage, text, U"614066, г. Пермь, ул. Стахановская, д. 54, оф. 312"), nullptr) << describe(stage);
}

// An address found up to the house or the town takes in what follows it; a located candidate stops
// before the next candidate.
TEST(SecondLine, AddressesTakeInWhatFollows) {
    struct Case {
        const char* text;
        const char* found;  // the address as first found
        const char* grown;  // after the tail is taken in
    };
    const Case cases[] = {
        {"(665830, Иркутская область, г. Ангарск, Первый промышленный массив, квартал 63, строение 2).",
         "665830, Иркутская область, г. Ангарск",
         "665830, Иркутская область, г. Ангарск, Первый промышленный массив, квартал 63, строение 2"},
        {"г. Пермь, ул. Инженерная, 13-2-58, тел.", "г. Пермь, ул. Инженерная", "г. Пермь, ул. Инженерная, 13-2-58"},
        {"г. Тула, д. 85, ТЦ «Гостиный двор», 3 этаж, пом. 112", "г. Тула, д. 85", "г. Тула, д. 85, ТЦ «Гостиный двор», 3 этаж, пом. 112"},
        // nothing of an address follows
        {"г. Тула, д. 85, Покупатель обязуется", "г. Тула, д. 85", "г. Тула, д. 85"},
        {"г. Пермь, 12-15 мая", "г. Пермь", "г. Пермь"},  // figures after a town with no street
    };
    for (const Case& c : cases) {
        const std::u32string text = utf8_to_u32(c.text), first = utf8_to_u32(c.found), grown = utf8_to_u32(c.grown);
        const size_t at = text.find(first);
        std::vector<RawFinding> raw = {{"address", std::nullopt, first, "Адрес", 0.9, {{at, at + first.size()}}}};
        extend_address_tails(text, raw);
        ASSERT_EQ(raw.size(), 1u) << c.text;
        EXPECT_EQ(u32_to_utf8(raw[0].text), c.grown);
        EXPECT_EQ(raw[0].occurrences, (std::vector<Span>{{at, at + grown.size()}})) << c.text;
    }
    // a candidate grows only up to its neighbour; occurrences that grow differently part
    const std::u32string text = U"офис: г. Тула, д. 85, ТЦ «Гостиный двор», пом. 112; склад: г. Тула, д. 85, пом. 7";
    const size_t first = text.find(U"г. Тула"), second = text.find(U"г. Тула", first + 1);
    const size_t tc = text.find(U"ТЦ");
    std::vector<Candidate> cands(2);
    cands[0].type = "address";
    cands[0].text = U"г. Тула, д. 85";
    cands[0].occurrences = {{first, first + 14}, {second, second + 14}};
    cands[1].type = "org";
    cands[1].text = U"ТЦ «Гостиный двор»";
    cands[1].occurrences = {{tc, tc + 18}};
    extend_address_tails(text, cands);
    std::vector<std::string> addresses;
    for (const auto& c : cands)
        if (c.type == "address") addresses.push_back(u32_to_utf8(c.text));
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"г. Тула, д. 85", "г. Тула, д. 85, пом. 7"}));
}

TEST(SecondLine, CheckDigits) {
    EXPECT_TRUE(iban_is_valid(U"DE89370400440532013000"));
    EXPECT_TRUE(iban_is_valid(U"GB29 NWBK 6016 1331 9268 19"));
    EXPECT_FALSE(iban_is_valid(U"GB28NWBK60161331926819"));
    EXPECT_FALSE(iban_is_valid(U"DE89"));
    EXPECT_TRUE(account_key_is_valid(U"40702810354829678353", U"044525225"));
    EXPECT_TRUE(account_key_is_valid(U"30101810400000000225", U"044525225"));  // correspondent account
    EXPECT_FALSE(account_key_is_valid(U"40702810354829678354", U"044525225"));
    EXPECT_FALSE(account_key_is_valid(U"4070281035482967835", U"044525225"));
    EXPECT_TRUE(kz_bin_is_valid(U"046243466301"));
    EXPECT_FALSE(kz_bin_is_valid(U"046243466300"));
}

std::vector<std::u32string> texts_under(const std::filesystem::path& dir) {
    std::vector<std::u32string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".txt") continue;
        out.push_back(utf8_to_u32(nimbrel::testing::read_file_text(e.path())));
    }
    return out;
}

// Skipping a pattern whose words are absent must give exactly the findings of running it.
TEST(SecondLine, PrefilterNeverChangesStageOne) {
    auto texts = texts_under(std::filesystem::path(NIMBREL_TEST_FIXTURES) / "legal");
    const auto corpus = texts_under(std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests" / "corpus" / "docs");
    texts.insert(texts.end(), corpus.begin(), corpus.end());
    // pieces of documents lack many labels, which is where the prefilter skips
    const size_t whole = texts.size();
    for (size_t i = 0; i < whole; ++i)
        for (size_t at = 0; at + 300 < texts[i].size(); at += 700) texts.push_back(texts[i].substr(at, 300));
    ASSERT_GT(texts.size(), 60u);
    size_t skipped_somewhere = 0;
    for (const auto& t : texts) {
        const auto with = stage_one(t);
        detect::set_prefilter_enabled(false);
        detect::set_start_scan_enabled(false);
        const auto without = stage_one(t);
        detect::set_prefilter_enabled(true);
        detect::set_start_scan_enabled(true);
        ASSERT_EQ(with.size(), without.size()) << u32_to_utf8(t.substr(0, 200));
        for (size_t k = 0; k < with.size(); ++k) {
            EXPECT_EQ(with[k].text, without[k].text);
            EXPECT_EQ(with[k].occurrences, without[k].occurrences);
            EXPECT_EQ(with[k].role, without[k].role);
        }
        detect::PassRunner runner(t);
        for (const auto* p : detect::detector_patterns())
            if (!runner.may_match(*p)) ++skipped_somewhere;
    }
    EXPECT_GT(skipped_somewhere, 0u);  // the test exercised skipping at all
}

TEST(SecondLine, PrefilterSeesWordsInAnyLetterCase) {
    const auto pattern = [](const std::string& name) {
        for (const auto* p : detect::detector_patterns())
            if (p->name == name) return p;
        throw std::runtime_error("no pattern " + name);
    };
    detect::PassRunner runner(U"Выдан ОТДЕЛОМ УФМС, e-mail: A@B.RU, \u017Fwift, ИнН");
    for (const char* name : {"PASSPORT_ISSUE_RE", "EMAIL_RE", "SWIFT_RE", "INN_RE"})
        EXPECT_TRUE(runner.may_match(*pattern(name))) << name;  // long s case-matches "s"
    for (const char* name : {"OGRN_RE", "PO_BOX_RE", "KPP_RE"}) EXPECT_FALSE(runner.may_match(*pattern(name))) << name;
}

}  // namespace
