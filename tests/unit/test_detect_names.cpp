#include <gtest/gtest.h>

#include "core/detect/detectors.h"
#include "detect_helpers.h"
#include "text/utf.h"

using namespace nimbrel;
using nimbrel::testing::cp_offset;
using nimbrel::testing::describe;
using nimbrel::testing::texts;

using Texts = std::vector<std::string>;

TEST(DetectAbbreviatedNames, BothOrdersAndTheirTests) {
    const struct {
        std::string sentence;
        Texts expected;  // in finding order: reversed pass first, then surname-first pass
    } cases[] = {
        {"Договор подписан И.И. Ивановым и Петровым П.П., свидетель А. Б. Сидорова.",
         {"И.И. Ивановым", "А. Б. Сидорова", "Петровым П.П."}},
        // Initials written together with the surname are one name.
        {"Исполнитель: А.В.Смирнов", {"А.В.Смирнов"}},
        {"от имени Заказчика действует Кузнецова Е. А.", {"Кузнецова Е. А."}},
        // A surname and one space before the initials: they belong to that surname.
        {"Члены комиссии: Кузнецов А.П. Лебедев В.В.", {"Кузнецов А.П.", "Лебедев В.В."}},
        // The same with a line break after the space (a signature block).
        {"Кузнецов \nА.П. Лебедев", {"Кузнецов \nА.П."}},
        // A role word before the initials: the initials go with the surname after them.
        {"Гражданин А.П. Лебедев обратился", {"А.П. Лебедев"}},
        {"Генеральный директор О.Н. Белова", {"О.Н. Белова"}},
        // A party label shaped like a surname ("-ов") before the initials does not take them.
        {"Решение Участников А.Б. Петров утвердил", {"А.Б. Петров"}},
        // A party label as the "surname" is not a name.
        {"Подпись: И.И. Заказчик", {}},
        {"А.А. Арендатору передано", {}},
        // A form caption (surname followed by a colon) is not a name.
        {"Ф.И. Фамилия: ____", {}},
        // Initials inside a word or a single initial do not count.
        {"см. п.3.1.Договора, Иванов И. не явился", {}},
    };
    for (const auto& c : cases) {
        const auto found = detect_abbreviated_names(utf8_to_u32(c.sentence));
        EXPECT_EQ(texts(found), c.expected) << c.sentence << describe(found);
        for (const auto& f : found) {
            EXPECT_EQ(f.type, "person");
            EXPECT_EQ(f.role, "ФИО (сокращённая форма)");
            EXPECT_DOUBLE_EQ(f.confidence, 0.92);
        }
    }
}

TEST(DetectAbbreviatedNames, RepeatedNameIsOneFindingWithAllSpans) {
    const std::string s = "Иванов И.И. уведомил. Позже Иванов И.И. подтвердил, а И.И. Иванов подписал.";
    const auto found = detect_abbreviated_names(utf8_to_u32(s));
    ASSERT_EQ(texts(found), (Texts{"И.И. Иванов", "Иванов И.И."})) << describe(found);
    EXPECT_EQ(found[1].occurrences.size(), 2u);
    EXPECT_EQ(found[1].occurrences[0].first, 0u);
    EXPECT_EQ(found[0].occurrences[0].first, cp_offset(s, "И.И. Иванов"));
}

TEST(DetectFullNames, AllGrammaticalCases) {
    const struct {
        std::string sentence, name;
    } cases[] = {
        {"Иванов Иван Иванович, паспорт гражданина РФ", "Иванов Иван Иванович"},
        {"в интересах Петровой Анны Сергеевны", "Петровой Анны Сергеевны"},
        {"передать Сидорову Петру Андреевичу имущество", "Сидорову Петру Андреевичу"},
        {"в лице Кузнецова Олега Викторовича, действующего", "Кузнецова Олега Викторовича"},
        {"подписано Кузнецовым Олегом Викторовичем", "Кузнецовым Олегом Викторовичем"},
        {"сведения о Васильевой Елене Павловне", "Васильевой Елене Павловне"},
        {"с Орловой Марией Игоревной заключён", "Орловой Марией Игоревной"},
        {"Гражданка Орлова Мария Игоревна\tпредставила", "Орлова Мария Игоревна"},
        {"об Алексееве Николае Сергеевиче", "Алексееве Николае Сергеевиче"},
        // Accusative of female patronymics.
        {"Доверитель уполномочивает Ковалёву Алёну Дмитриевну получить", "Ковалёву Алёну Дмитриевну"},
        {"назначить Смирнову Ольгу Петровну директором", "Смирнову Ольгу Петровну"},
        // One word per line, as in signature blocks and table cells.
        {"Покупатель:\nПетров\nИван\nСергеевич\n_________", "Петров\nИван\nСергеевич"},
        {"Представитель:  Белова \t\n Ирина\n  Олеговна", "Белова \t\n Ирина\n  Олеговна"},
    };
    for (const auto& c : cases) {
        const auto found = detect_full_names(utf8_to_u32(c.sentence));
        ASSERT_EQ(texts(found), Texts{c.name}) << c.sentence << describe(found);
        EXPECT_EQ(found[0].role, "ФИО (полная форма)");
        EXPECT_DOUBLE_EQ(found[0].confidence, 0.9);
        const size_t at = cp_offset(c.sentence, c.name);
        EXPECT_EQ(found[0].occurrences, (std::vector<Span>{{at, at + found[0].text.size()}}));
    }
}

TEST(DetectFullNames, WhatIsNotAFullName) {
    const std::string not_names[] = {
        "Иван Иванович пришёл",                 // two words
        "Иванов Иван Ильич",                    // no patronymic suffix
        "иванов иван иванович",                 // lower case
        "ЗаявительИванов Иван Иванович",        // the first word starts inside a word (only "Иван Иванович" left)
        "Иванов Иван Ивановичев",               // the suffix must end the word
        "Петров\n\nИван\nСергеевич",            // an empty line breaks the block
    };
    for (const auto& s : not_names) {
        const auto found = detect_full_names(utf8_to_u32(s));
        EXPECT_TRUE(found.empty()) << s << describe(found);
    }
}

TEST(DetectFullNames, SpansAreNotClaimedAndRepeatsAreGrouped) {
    const std::string s =
        "Иванов Иван Иванович (далее — Иванов Иван Иванович) и J. Smith; в лице John Smith, "
        "J. Smith подписал.";
    const auto found = detect_full_names(utf8_to_u32(s));
    ASSERT_EQ(texts(found), (Texts{"Иванов Иван Иванович", "J. Smith", "John Smith"})) << describe(found);
    EXPECT_EQ(found[0].occurrences.size(), 2u);
    EXPECT_EQ(found[1].occurrences.size(), 2u);
    EXPECT_EQ(found[1].role, "ФИО (латиницей)");
    EXPECT_DOUBLE_EQ(found[1].confidence, 0.82);
    EXPECT_EQ(found[2].role, "ФИО (латиницей)");
}

TEST(DetectFullNames, LatinNamesAndTheirExclusions) {
    const struct {
        std::string sentence;
        Texts expected;
    } cases[] = {
        {"Agent: A. B. Johnson, Director", {"A. B. Johnson"}},
        {"signed by J.R.Tolkien", {"J.R.Tolkien"}},
        {"контактное лицо — Maria Garcia Lopez", {"Maria Garcia Lopez"}},
        {"директор: Hans Müller", {"Hans Müller"}},
        // Initials of a country or union, and initials before an institution word.
        {"approved by the U.S. Treasury and U. K. Smith and the E.U. Council", {}},
        {"paid in U.S. Dollars via J. Bank", {}},
        // A cue followed by two Latin words and a foreign legal form is a company, not a person.
        {"в лице Acme Trading Ltd, директор Northwind Traders GmbH", {}},
        {"представитель: Smith Brothers Co", {}},
        // The cue must be close: no period, semicolon or line feed in between.
        {"директор назначен. John Smith", {}},
    };
    for (const auto& c : cases) {
        const auto found = detect_full_names(utf8_to_u32(c.sentence));
        EXPECT_EQ(texts(found), c.expected) << c.sentence << describe(found);
    }
}
