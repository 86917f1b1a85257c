// The judge: prompt and question format, windows, definitions, answers, boundaries and the
// decision table, driven by scripted askers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/llm/judge.h"
#include "judge_test_support.h"
#include "text/utf.h"

using namespace nimbrel;
using namespace nimbrel::judge;
using judge_test::cand;
using judge_test::ScriptedAsker;

namespace {

// The first record with exactly this text, or null, which the tests use to show that a candidate
// was dropped. The pointer leads into the vector and is good only as long as the vector lives
// unchanged.
const Candidate* find_text(const std::vector<Candidate>& cs, std::u32string_view text) {
    for (const auto& c : cs)
        if (c.text == text) return &c;
    return nullptr;
}

// The window around the nth occurrence of a text, as a string. Offsets are in characters, not
// bytes. at() throws when the text does not occur, so a mistyped case fails instead of reading
// past the list.
std::u32string window_text(std::u32string_view doc, std::u32string_view what, int words, size_t nth = 0) {
    auto occ = find_all(doc, what).at(nth);
    auto [s, e] = window_bounds(doc, occ.first, occ.second, words);
    return std::u32string(doc.substr(s, e - s));
}

// Numbered words make the window's edge readable in a failure: words(U"с", 1, 3) is "с1 с2 с3". A
// range with from above to gives an empty string.
std::u32string words(const std::u32string& stem, int from, int to) {
    std::u32string out;
    for (int i = from; i <= to; ++i) out += (i > from ? U" " : U"") + stem + utf8_to_u32(std::to_string(i));
    return out;
}

}  // namespace

TEST(JudgePrompt, SystemPromptIsTheTwentyTrainedLinesWithoutAFinalBreak) {
    const std::vector<std::string> lines = {
        "Ты помогаешь юристу обезличивать документ. В тексте кандидат на скрытие обрамлён [[ и ]]. Реши, нужно ли скрывать именно его.",
        "",
        "Типы кандидатов:",
        "ФИО — фамилия, имя, отчество или инициалы конкретного физического лица. Скрывать НЕ нужно: обозначения ролей и сторон («Заказчик», «Истец»), названия организаций, обрывки слов, общие слова.",
        "организация — название конкретной организации (ООО, ПАО, банк, ИП и т.п.). Скрывать НЕ нужно: обозначения сторон («Заказчик», «Агент»), общие слова без названия («Общество», «Банк»). Для судов и государственных органов отвечай НЕ УВЕРЕН.",
        "адрес — любое указание адреса или места: город, улица, дом, офис, помещение. Скрывать НЕ нужно то, что адресом не является (название организации, «РФ», определяемые термины договора).",
        "",
        "Отвечай без пояснений, строго одной из форм:",
        "ДА",
        "(скрывать нужно, границы выделены верно)",
        "",
        "ДА",
        "ГРАНИЦА: <фрагмент>",
        "(скрывать нужно, но границы неверны: обрезана улица, дом или помещение, либо захвачено лишнее; фрагмент — дословная часть показанного текста, целиком то, что нужно скрыть)",
        "",
        "НЕТ",
        "(скрывать не нужно)",
        "",
        "НЕ УВЕРЕН",
        "(по этому отрывку решить нельзя)",
    };
    // Blank lines are elements of their own and count among the twenty. The join below puts a
    // break between elements only, so a break after the last line would make the comparison fail.
    ASSERT_EQ(lines.size(), 20u);
    std::string want;
    for (size_t i = 0; i < lines.size(); ++i) want += (i ? "\n" : "") + lines[i];
    EXPECT_EQ(SYSTEM_PROMPT, want);
}

TEST(JudgeQuestion, TextMatchesTheTrainedFormat) {
    const std::u32string doc =
        U"ООО «Ромашка», именуемое в дальнейшем «Заказчик», в лице директора.\n\n"
        U"От имени ЗАКАЗЧИКА подписал Петров Пётр.";
    const auto defs = extract_definitions(doc);
    const auto occ = find_all(doc, U"Петров Пётр").at(0);
    // Eight words are asked for, but the blank line stops the window at the start of the second
    // paragraph. The definition is still found, although the window has the label in capitals and
    // with a case ending, ЗАКАЗЧИКА.
    const Question q = build_question(doc, "person", occ, 8, defs);
    EXPECT_EQ(q.question,
              "Тип: ФИО\nОпределения в документе: «Заказчик» — ООО «Ромашка»\nТекст: От имени ЗАКАЗЧИКА подписал "
              "[[Петров Пётр]].");
    // The stored window is the plain text without the [[ ]] marks, so offsets in it plus
    // window_start are offsets in the document.
    EXPECT_EQ(q.window, U"От имени ЗАКАЗЧИКА подписал Петров Пётр.");
    EXPECT_EQ(q.window_start, doc.find(U"От имени"));

    // No definitions in the window: no definitions line at all.
    const auto org = find_all(doc, U"ООО «Ромашка»").at(0);
    // The comma touching the candidate takes up one of the two words on the right and "именуемое"
    // the other. Nothing stands to the left, so the text opens with the mark.
    EXPECT_EQ(build_question(doc, "org", org, 2, {}).question, "Тип: организация\nТекст: [[ООО «Ромашка»]], именуемое");
    EXPECT_EQ(build_question(doc, "address", org, 0, {}).question, "Тип: адрес\nТекст: [[ООО «Ромашка»]]");
}

// The two sides differ at the limit: exactly eight words on the left keep the paragraph's leading
// spaces, while exactly eight on the right drop the trailing ones. With nine words before, the
// window starts at "с2". In the punctuation case a comma between spaces uses up one of the two
// words on each side, so "один" stays out.
TEST(JudgeWindow, WordsOnEachSideWithinTheParagraph) {
    const std::u32string cand_text = U"Иванов Иван";
    struct Case {
        const char* name;
        std::u32string doc;
        int words;
        std::u32string want;
    } cases[] = {
        // Fewer words than asked for: the paragraph's edges, leading and trailing spaces included.
        {"three before", U"Раньше.\n\n  " + words(U"с", 1, 3) + U" " + cand_text + U" конец  \n\nПосле.", 8,
         U"  " + words(U"с", 1, 3) + U" " + cand_text + U" конец  "},
        // Exactly as many words as asked for on the left still starts at the paragraph start.
        {"exactly eight before", U"Раньше.\n\n  " + words(U"с", 1, 8) + U" " + cand_text, 8,
         U"  " + words(U"с", 1, 8) + U" " + cand_text},
        {"nine before", U"Раньше.\n\n  " + words(U"с", 1, 9) + U" " + cand_text, 8,
         words(U"с", 2, 9) + U" " + cand_text},
        // Exactly as many on the right ends at the last word, without what follows it.
        {"exactly eight after", cand_text + U" " + words(U"п", 1, 8) + U"  ", 8, cand_text + U" " + words(U"п", 1, 8)},
        {"seven after", cand_text + U" " + words(U"п", 1, 7) + U"  ", 8, cand_text + U" " + words(U"п", 1, 7) + U"  "},
        // A blank line two words after the candidate ends the window however many words follow.
        {"blank line after", U"по адресу " + cand_text + U" д. 10\n\n" + words(U"п", 1, 30), 15,
         U"по адресу " + cand_text + U" д. 10"},
        // A single line break is not a paragraph end; a triple one is.
        {"single break", U"a\nb " + cand_text + U" c\nd", 15, U"a\nb " + cand_text + U" c\nd"},
        {"triple break", U"a\n\n\nb " + cand_text + U" c\n\n\nd", 15, U"b " + cand_text + U" c"},
        // Punctuation sticks to its word.
        {"punctuation", U"один , два , " + cand_text + U" , три", 2, U"два , " + cand_text + U" , три"},
    };
    for (const auto& c : cases) EXPECT_EQ(window_text(c.doc, cand_text, c.words), c.want) << c.name;
}

// The expected list pins several rules at once. The first definition of a label wins, so АО
// «Гамма» does not replace ООО «Ромашка». A label with nobody named before it is not recorded,
// which leaves "Продавец" free for Петров further down. The look-back stops at a semicolon and at
// a line break, keys are in lower case, and other quote marks come out as « ».
TEST(JudgeDefinitions, DefiningPhrasesGiveWhoStandsBehindTheLabel) {
    const std::u32string long_line = U"Общество с ограниченной ответственностью «Производственная компания Северо-Западного региона» в лице генерального директора, именуемое в дальнейшем «Поставщик»";
    const std::u32string doc =
        U"ООО «Ромашка», именуемое в дальнейшем «Заказчик», и\n"
        U"1) ООО «Альфа»; 2) ООО «Бета», далее (Исполнитель)\n"
        U"Первая строка\n"
        U"Иванов И. И., именуемый «Арендатор»\n"
        U"Именуемый «Продавец» без того, кто\n"
        U"АО «Гамма», именуемое в дальнейшем «заказчик», повтор\n"
        U"Петров П. П., именуемый в дальнейшем “Продавец”\n" +
        long_line;
    const Definitions defs = extract_definitions(doc);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : defs) got.emplace_back(u32_to_utf8(k), u32_to_utf8(v));
    // The look-back of 90 characters cut a word in two: it is dropped, the rest kept.
    const size_t at = long_line.find(U", именуемое");
    // The 90 characters end just before "именуемое"; taking off the comma and space leaves 88.
    // They begin inside "ответственностью", so the search for the first space makes the expected
    // text start at "«Производственная".
    const std::u32string back = long_line.substr(at + 2 - 90, 90 - 2);
    const std::u32string who = back.substr(back.find(U' ') + 1);
    ASSERT_EQ(back.size(), 88u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"заказчик", "«Заказчик» — ООО «Ромашка»"},
        {"исполнитель", "«Исполнитель» — 2) ООО «Бета»"},
        {"арендатор", "«Арендатор» — Иванов И. И."},
        {"продавец", "«Продавец» — Петров П. П."},
        {"поставщик", "«Поставщик» — " + u32_to_utf8(who)},
    };
    // Compared as UTF-8 pairs so that a failure prints readable text. The order matters too:
    // definitions come out in document order.
    EXPECT_EQ(got, want);
    EXPECT_EQ(u32_to_utf8(who).rfind("ограниченной", 0), std::string::npos);  // the cut word went
}

TEST(JudgeDefinitions, AtMostTheFirstThreeMatchingTheWindowAnyCase) {
    const std::u32string doc =
        U"ООО «А1», именуемое «Заказчик»; ООО «Б2», именуемое «Подрядчик»; ООО «В3», именуемое «Агент»; "
        U"ООО «Г4», именуемое «Гарант»; ООО «Д5», именуемое «Банк».\n\n"
        U"ГАРАНТ, агент, подрядчик и заказчик уведомили Сидорова.";
    const auto defs = extract_definitions(doc);
    ASSERT_EQ(defs.size(), 5u);
    // Four of the five labels occur in the window, and the limit of three follows the order of the
    // definitions, not of the window. "ГАРАНТ" is the first word of the window but the fourth
    // definition, so it is the one left out.
    const auto q = build_question(doc, "person", find_all(doc, U"Сидорова").at(0), 8, defs);
    EXPECT_NE(q.question.find("Определения в документе: «Заказчик» — ООО «А1»; «Подрядчик» — ООО «Б2»; «Агент» — ООО «В3»\n"),
              std::string::npos)
        << q.question;
    EXPECT_EQ(q.question.find("Гарант»"), std::string::npos);
}

// The verdict is read from the first line that is not blank, whatever its case and with list or
// emphasis marks around it. Anything unrecognised, empty or absent is unsure, so an unreadable
// answer cannot pass for a refusal. A fragment counts only with a yes and needs a colon, the
// full-width one included.
TEST(JudgeAnswer, FormsOfTheAnswer) {
    struct Case {
        std::optional<std::string> answer;
        std::string verdict;
        std::optional<std::string> fragment;
    } cases[] = {
        {"ДА", "yes", std::nullopt},
        {"**ДА**", "yes", std::nullopt},
        {"_ДА_", "yes", std::nullopt},
        {"Да.\nГраница: ул. Ленина, д. 10", "yes", "ул. Ленина, д. 10"},
        {"ДА\r\n\r\nГРАНИЦА：  Иванов И. И.  ", "yes", "Иванов И. И."},
        {"ДА, ГРАНИЦА: Иванов", "yes", "Иванов"},
        {"ДА ГРАНИЦА: первая\nграница: вторая", "yes", "вторая"},  // the other lines come first
        {"ДА\nграница без двоеточия", "yes", std::nullopt},
        {"не уверен", "unsure", std::nullopt},
        {"НЕ ЗНАЮ", "unsure", std::nullopt},
        {"\n  Нет, это суд", "no", std::nullopt},
        {"- НЕТ\nГРАНИЦА: x", "no", std::nullopt},
        {"Возможно", "unsure", std::nullopt},
        {"", "unsure", std::nullopt},
        {"  \n \n", "unsure", std::nullopt},
        {std::nullopt, "unsure", std::nullopt},
    };
    for (const auto& c : cases) {
        const Verdict v = parse_answer(c.answer);
        EXPECT_EQ(v.verdict, c.verdict) << c.answer.value_or("<absent>");
        // Converted to UTF-8 so that a failure prints text, with an absent fragment kept distinct
        // from an empty one.
        EXPECT_EQ(v.fragment ? std::optional<std::string>(u32_to_utf8(*v.fragment)) : std::nullopt, c.fragment)
            << c.answer.value_or("<absent>");
    }
}

// The order is the order in which the fragment is tried against the window, from the literal text
// to the most stripped. "«ул. Ленина, д. 10,»" is tried whole, then without the quotes, then also
// without the comma. In "«Ромашка»," the comma stands outside, so only the comma goes. A step that
// would leave nothing adds no variant.
TEST(JudgeFragment, VariantsInOrder) {
    struct Case {
        std::u32string fragment;
        std::vector<std::u32string> want;
    } cases[] = {
        {U" [[Иванов]]\t", {U"Иванов"}},
        {U"«Ромашка»", {U"«Ромашка»", U"Ромашка"}},
        {U"ООО «Ромашка»", {U"ООО «Ромашка»"}},
        {U"„Бета“", {U"„Бета“", U"Бета"}},
        {U"\" Альфа \"", {U"\" Альфа \"", U"Альфа"}},
        {U"'ab'", {U"'ab'", U"ab"}},
        {U"`ab`", {U"`ab`", U"ab"}},
        {U"\"\"", {U"\"\""}},
        {U"«Ромашка»,", {U"«Ромашка»,", U"«Ромашка»"}},
        {U"«ул. Ленина, д. 10,»", {U"«ул. Ленина, д. 10,»", U"ул. Ленина, д. 10,", U"ул. Ленина, д. 10"}},
        {U"ул. Ленина ;: ,", {U"ул. Ленина ;: ,", U"ул. Ленина"}},
        {U" [[ ]] ", {}},
        {U",,", {U",,"}},
    };
    for (const auto& c : cases) EXPECT_EQ(_fragment_variants(c.fragment), c.want) << u32_to_utf8(c.fragment);
}

// The candidate's bounds are offsets in the window, and a fragment must overlap them to be
// accepted. In "Петров Петров" with bounds 4 to 10, the first occurrence shares two characters and
// the second three, so the result starts at 7. In "ababab" both occurrences of "abab" cover the
// candidate fully and the earlier one wins.
TEST(JudgeFragment, ResolutionRules) {
    const std::u32string pad(130, U'x');
    struct Case {
        const char* name;
        std::u32string window;
        size_t c_start, c_end;
        std::u32string fragment;
        std::optional<std::u32string> want;  // the window text at the result; absent for none
        size_t want_start = 0;
    } cases[] = {
        {"longer bounds", U"г. Москва, ул. Ленина, д. 10, кв. 5", 11, 21, U"ул. Ленина, д. 10", U"ул. Ленина, д. 10", 11},
        {"quotes kept first", U"ООО «Альфа-Банк» в лице", 5, 10, U"«Альфа-Банк»", U"«Альфа-Банк»", 4},
        {"quotes stripped when needed", U"ООО Альфа-Банк в лице", 4, 9, U"«Альфа-Банк»", U"Альфа-Банк", 4},
        {"trailing comma: same bounds", U"ул. Ленина, д. 10, кв. 5", 0, 17, U"ул. Ленина, д. 10,", U"ул. Ленина, д. 10", 0},
        {"surrounding quotes: same bounds", U"в «Ромашке» и", 3, 10, U"«Ромашке»", U"Ромашке", 3},
        {"most overlap of two", U"Петров Петров", 4, 10, U"Петров", U"Петров", 7},
        {"equal overlap takes the earlier", U"ababab", 2, 4, U"abab", U"abab", 0},
        {"overlapping occurrences", U"xbabab", 2, 4, U"bab", U"bab", 1},
        {"not overlapping", U"Иванов подписал, Петров нет", 0, 6, U"Петров", std::nullopt},
        {"not in the window", U"Иванов подписал", 0, 6, U"Сидоров", std::nullopt},
        {"one character", U"И. Иванов", 3, 9, U"И", std::nullopt},
        {"120 more than a short candidate", U"Ли" + pad, 0, 2, U"Ли" + pad.substr(0, 120), U"Ли" + pad.substr(0, 120), 0},
        {"121 more than a short candidate", U"Ли" + pad, 0, 2, U"Ли" + pad.substr(0, 121), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = resolve_fragment(c.fragment, c.window, c.c_start, c.c_end);
        // The assertion comes first, so past this point r and the expected text are both present
        // or both absent, and the skip below leaves out only the cases that expect no result.
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
        if (!r) continue;
        EXPECT_EQ(c.window.substr(r->first, r->second - r->first), *c.want) << c.name;
        EXPECT_EQ(r->first, c.want_start) << c.name;
    }
    // A long candidate may grow to two and a half times its length.
    const std::u32string big(200, U'y');
    const std::u32string win = big + big + big;
    // The larger of two limits applies. For 200 characters, 120 more would stop at 320, while two
    // and a half times allows 500; for the two-character name above it is the other way round, 122
    // against 5.
    EXPECT_TRUE(resolve_fragment(win.substr(0, 500), win, 0, 200));
    EXPECT_FALSE(resolve_fragment(win.substr(0, 501), win, 0, 200));
}

// ---- the decision table ----

namespace {

// The name occurs once, so a row's outcome concerns a single occurrence, and the patronymic after
// it gives a boundary answer something real to extend to.
const std::u32string DOC = U"Договор заключил Иванов Иван Петрович, проживающий в г. Москве.";

// One line of the decision table. The answers are given in the order of the questions, and counter
// names the single statistics field expected to be 1, the other outcomes having to stay 0. kept
// speaks of the original record: it is false after a rejection and also when new bounds replaced
// the record.
struct Row {
    const char* name;
    std::vector<std::string> answers;
    double confidence;
    std::string source;
    bool corroborated;
    // Expected
    bool kept;
    // For a row with changed_to this is the confidence of the new record; for a rejected row it is
    // not looked at.
    double want_confidence;
    bool model_checked;
    const char* counter;
    size_t questions;
    const char* changed_to = nullptr;  // text of the new pending record
};

}  // namespace

TEST(JudgeDecisions, EveryRowOfTheTable) {
    // A no is always asked again, and only a second no can remove the record. Even then a rule
    // finding at 0.95 or a corroborated one is kept as unsure, while a rule finding at 0.89 goes.
    // A boundary offered in the second answer is ignored: the record is approved with its old
    // bounds.
    const Row rows[] = {
        {"yes", {"ДА"}, 0.7, "gigachat", false, true, 0.95, true, "approved", 1},
        {"yes keeps a higher confidence", {"ДА"}, 0.97, "regex", false, true, 0.97, true, "approved", 1},
        {"yes, boundary elsewhere", {"ДА\nГРАНИЦА: Сидоров"}, 0.7, "gigachat", false, true, 0.95, true, "approved", 1},
        {"yes, same bounds", {"ДА\nГРАНИЦА: [[Иванов Иван]]"}, 0.7, "gigachat", false, true, 0.95, true, "approved", 1},
        {"yes, new bounds", {"ДА\nГРАНИЦА: Иванов Иван Петрович"}, 0.7, "gigachat", false, false, 0.7, false,
         "changed", 1, "Иванов Иван Петрович"},
        {"yes, new bounds of a confident one", {"ДА\nГРАНИЦА: Иванов Иван Петрович"}, 0.97, "regex", true, false,
         0.85, false, "changed", 1, "Иванов Иван Петрович"},
        {"unsure", {"НЕ УВЕРЕН"}, 0.92, "gigachat", false, true, 0.85, false, "unsure", 1},
        {"do not know", {"не знаю"}, 0.7, "gigachat", false, true, 0.7, false, "unsure", 1},
        {"other form", {"Возможно, это имя"}, 0.92, "gigachat", false, true, 0.85, false, "unsure", 1},
        {"empty", {""}, 0.92, "gigachat", false, true, 0.85, false, "unsure", 1},
        {"no, yes", {"НЕТ", "ДА"}, 0.7, "gigachat", false, true, 0.95, true, "approved", 2},
        {"no, yes with a boundary", {"НЕТ", "ДА\nГРАНИЦА: Иванов Иван Петрович"}, 0.7, "gigachat", false, true, 0.95,
         true, "approved", 2},
        {"no, no", {"НЕТ", "НЕТ."}, 0.7, "gigachat", false, false, 0, false, "rejected", 2},
        {"no, no, rule finding below 0.9", {"НЕТ", "НЕТ"}, 0.89, "regex", false, false, 0, false, "rejected", 2},
        {"no, no, protected rule finding", {"НЕТ", "НЕТ"}, 0.95, "regex", false, true, 0.85, false, "unsure", 2},
        {"no, no, corroborated", {"НЕТ", "НЕТ"}, 0.7, "gigachat", true, true, 0.7, false, "unsure", 2},
        {"no, unsure", {"НЕТ", "НЕ УВЕРЕН"}, 0.92, "gigachat", false, true, 0.85, false, "unsure", 2},
        {"no, unreadable", {"НЕТ", "???"}, 0.7, "gigachat", false, true, 0.7, false, "unsure", 2},
        {"no, failing second question", {"НЕТ", judge_test::FAIL}, 0.92, "gigachat", false, true, 0.85, false,
         "unsure", 2},
        {"failing question", {judge_test::FAIL}, 0.92, "gigachat", false, true, 0.92, false, "skipped", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedAsker asker;
        // Answers are scripted under the candidate's own text, the part between the [[ ]] marks.
        asker.answers["Иванов Иван"] = {row.answers.begin(), row.answers.end()};
        Candidate c = cand(DOC, U"Иванов Иван", "person", row.confidence, row.source);
        c.corroborated = row.corroborated;
        const auto [out, st] = judge_entities(DOC, {c}, asker);

        EXPECT_EQ(asker.questions.size(), row.questions);
        for (size_t i = 0; i < asker.systems.size(); ++i) {
            EXPECT_EQ(asker.systems[i], SYSTEM_PROMPT);
            EXPECT_EQ(asker.limits[i], 64);
        }
        const Candidate* kept = find_text(out, U"Иванов Иван");
        // Asserted rather than expected, because the checks below rely on the pointer agreeing
        // with the row.
        ASSERT_EQ(kept != nullptr, row.kept);
        if (kept) {
            EXPECT_DOUBLE_EQ(kept->confidence, row.want_confidence);
            EXPECT_EQ(kept->model_checked, row.model_checked);
            EXPECT_FALSE(kept->bounds_changed);
        }
        if (row.changed_to) {
            ASSERT_EQ(out.size(), 1u);
            // The new record takes its occurrences from a search for the new text and inherits the
            // source. It stays pending, because the model has not judged the new bounds as such,
            // and it loses the corroboration, which one row sets on the original to prove this.
            const Candidate& n = out[0];
            EXPECT_EQ(u32_to_utf8(n.text), row.changed_to);
            EXPECT_EQ(n.occurrences, find_all(DOC, utf8_to_u32(row.changed_to)));
            EXPECT_DOUBLE_EQ(n.confidence, row.want_confidence);
            EXPECT_TRUE(n.bounds_changed);
            EXPECT_FALSE(n.model_checked);
            EXPECT_FALSE(n.corroborated);
            EXPECT_EQ(n.source, row.source);
            EXPECT_EQ(n.role, "Физическое лицо");
        } else {
            EXPECT_EQ(out.size(), row.kept ? 1u : 0u);
        }
        const std::string counter = row.counter;
        auto one = [&](const char* name) { return counter == name ? 1 : 0; };
        EXPECT_EQ(st.approved, one("approved"));
        EXPECT_EQ(st.rejected, one("rejected"));
        EXPECT_EQ(st.changed, one("changed"));
        EXPECT_EQ(st.unsure, one("unsure"));
        EXPECT_EQ(st.skipped, one("skipped"));
        // sent counts candidates, not questions: a no followed by a second question is still 1. A
        // candidate whose first question fails was not judged and counts as skipped instead.
        EXPECT_EQ(st.sent, 1 - one("skipped"));
        // The error is recorded even when only the second question failed and the candidate itself
        // was settled as unsure.
        const bool failed = std::find(row.answers.begin(), row.answers.end(), judge_test::FAIL) != row.answers.end();
        EXPECT_EQ(st.error, failed ? "Генерация не удалась: нет памяти" : "");
    }
}

// Twenty words on each side keep both windows away from the paragraph's edges, so the counts show
// plainly: 8 words a side in the first question (с13 to с20) and 16 in the second (с5 to с20).
TEST(JudgeDecisions, SecondQuestionShowsTwiceTheWords) {
    const std::u32string doc = words(U"с", 1, 20) + U" Иванов Иван " + words(U"п", 1, 20);
    ScriptedAsker asker;
    asker.answers["Иванов Иван"] = {"НЕТ", "НЕТ"};
    judge_entities(doc, {cand(doc, U"Иванов Иван", "person", 0.6)}, asker);
    ASSERT_EQ(asker.questions.size(), 2u);
    EXPECT_EQ(asker.questions[0], "Тип: ФИО\nТекст: " + u32_to_utf8(words(U"с", 13, 20)) + " [[Иванов Иван]] " +
                                      u32_to_utf8(words(U"п", 1, 8)));
    EXPECT_EQ(asker.questions[1], "Тип: ФИО\nТекст: " + u32_to_utf8(words(U"с", 5, 20)) + " [[Иванов Иван]] " +
                                      u32_to_utf8(words(U"п", 1, 16)));
}

TEST(JudgeBoundaries, TakesOverWhollyCoveredFindingsAndRefusesCuts) {
    const std::u32string doc =
        U"Адрес: г. Москва, ул. Ленина, д. 10, тел. +7 916 123-45-67, а также +7 916 765-43-21 и +7 916 765-43-21.";
    const std::u32string address = U"г. Москва, ул. Ленина, д. 10";
    // Contacts are not put to the model, so a phone serves here purely as a neighbour that the new
    // address bounds may swallow or cut.
    auto phone = [&](std::u32string_view p) {
        Candidate c = cand(doc, p, "contact", 0.95, "regex");
        c.subtype = "phone";
        return c;
    };
    {
        SCOPED_TRACE("a phone wholly inside the new bounds leaves with its record");
        ScriptedAsker asker;
        asker.answers[u32_to_utf8(address)] = {"ДА\nГРАНИЦА: г. Москва, ул. Ленина, д. 10, тел. +7 916 123-45-67"};
        const auto [out, st] = judge_entities(doc, {cand(doc, address, "address", 0.7), phone(U"+7 916 123-45-67")}, asker);
        // The phone's only occurrence lies inside the new bounds, so its record has nothing left
        // and goes; two overlapping records would otherwise cover the same text.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].text, U"г. Москва, ул. Ленина, д. 10, тел. +7 916 123-45-67");
        EXPECT_TRUE(out[0].bounds_changed);
        EXPECT_EQ(st.changed, 1);
    }
    {
        SCOPED_TRACE("a record keeps its other occurrences");
        ScriptedAsker asker;
        asker.answers[u32_to_utf8(address)] = {"ДА\nГРАНИЦА: г. Москва, ул. Ленина, д. 10, тел. +7 916 123-45-67, а также +7 916 765-43-21"};
        const auto [out, st] =
            judge_entities(doc, {cand(doc, address, "address", 0.7), phone(U"+7 916 765-43-21")}, asker);
        // The number stands in the text twice and only the first falls inside the new bounds. The
        // surviving record comes first in the result, and the record with new bounds follows it.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].text, U"+7 916 765-43-21");
        EXPECT_EQ(out[0].occurrences, (std::vector<Span>{find_all(doc, U"+7 916 765-43-21").at(1)}));
        EXPECT_TRUE(out[1].bounds_changed);
    }
    {
        SCOPED_TRACE("new bounds cutting through a finding leave the candidate pending");
        ScriptedAsker asker;
        // These bounds stop in the middle of the phone number. Accepting them would leave two
        // findings partly overlapping, so the answer is not applied: the address keeps its old
        // bounds, goes from 0.92 to the cap of 0.85, and the phone is untouched.
        asker.answers[u32_to_utf8(address)] = {"ДА\nГРАНИЦА: г. Москва, ул. Ленина, д. 10, тел. +7 916"};
        const auto [out, st] =
            judge_entities(doc, {cand(doc, address, "address", 0.92), phone(U"+7 916 123-45-67")}, asker);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].text, address);
        EXPECT_EQ(out[0].occurrences, find_all(doc, address));
        EXPECT_DOUBLE_EQ(out[0].confidence, 0.85);
        EXPECT_FALSE(out[0].bounds_changed);
        EXPECT_EQ(out[1].occurrences, find_all(doc, U"+7 916 123-45-67"));
        EXPECT_EQ(st.unsure, 1);
        EXPECT_EQ(st.changed, 0);
    }
}

// The question shows the first occurrence, so a corrected boundary applies to that place alone.
// The other occurrence was not said to be wrong, and its record stays.
TEST(JudgeBoundaries, FirstOfTwoOccurrencesGetsNewBounds) {
    const std::u32string doc = U"Подписал Иванов Иван. Позже Иванов согласился.";
    ScriptedAsker asker;
    asker.answers["Иванов"] = {"ДА\nГРАНИЦА: Иванов Иван"};
    Candidate c = cand(doc, U"Иванов", "person", 0.7);
    ASSERT_EQ(c.occurrences.size(), 2u);
    const auto [out, st] = judge_entities(doc, {c}, asker);
    ASSERT_EQ(out.size(), 2u);
    // The candidate keeps the second occurrence, approved; the first moves to a new pending record.
    EXPECT_EQ(out[0].text, U"Иванов");
    EXPECT_EQ(out[0].occurrences, (std::vector<Span>{c.occurrences[1]}));
    EXPECT_DOUBLE_EQ(out[0].confidence, 0.95);
    EXPECT_TRUE(out[0].model_checked);
    EXPECT_EQ(out[1].text, U"Иванов Иван");
    EXPECT_EQ(out[1].occurrences, find_all(doc, U"Иванов Иван"));
    // In the decision table a lone occurrence at 0.7 keeps 0.7 after new bounds. Here the
    // candidate lives on and is raised to 0.95, and the new record stands at 0.85, the cap for
    // pending ones.
    EXPECT_DOUBLE_EQ(out[1].confidence, 0.85);
    EXPECT_TRUE(out[1].bounds_changed);
    EXPECT_FALSE(out[1].model_checked);
    // One candidate gives one outcome: it counts as changed and not also as approved, although the
    // remaining occurrence is marked as checked.
    EXPECT_EQ(st.changed, 1);
    EXPECT_EQ(st.approved, 0);

    // New bounds over the candidate's own other occurrence are a conflict.
    const std::u32string doc2 = U"Истец Иван Иванович подал иск.";
    ScriptedAsker asker2;
    asker2.answers["Иван"] = {"ДА\nГРАНИЦА: Иван Иванович"};
    Candidate c2 = cand(doc2, U"Иван", "person", 0.7);
    // The second occurrence is the beginning of "Иванович". The proposed "Иван Иванович" would
    // cover it, so the candidate keeps both occurrences and counts as unsure.
    ASSERT_EQ(c2.occurrences.size(), 2u);
    const auto [out2, st2] = judge_entities(doc2, {c2}, asker2);
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_EQ(out2[0].occurrences, c2.occurrences);
    EXPECT_EQ(st2.unsure, 1);
}

TEST(JudgeQueue, LeastCertainFirstAndTheCap) {
    // Ordering: below 0.9 first, then ascending confidence, addresses first, then document order.
    const std::u32string doc = U"Альфа Бета Гамма Дельта Эпсилон Дзета";
    ScriptedAsker asker;
    // The order of asking works out as 0.5, then 0.6, then the two at 0.7 with the address ahead
    // of the person although it stands later in the text, and last the one at 0.95. The contact is
    // left out despite having the lowest confidence, so the progress total is 5, not 6.
    std::vector<Candidate> cs = {
        cand(doc, U"Альфа", "person", 0.7),  cand(doc, U"Бета", "org", 0.6),
        cand(doc, U"Гамма", "address", 0.7), cand(doc, U"Дельта", "person", 0.95, "regex"),
        cand(doc, U"Эпсилон", "org", 0.5),   cand(doc, U"Дзета", "contact", 0.1, "regex"),
    };
    std::vector<std::pair<int, int>> reports;
    const auto [out, st] = judge_entities(doc, cs, asker, 60, 180, [&](int d, int t) { reports.emplace_back(d, t); });
    EXPECT_EQ(asker.asked(), (std::vector<std::string>{"Эпсилон", "Бета", "Гамма", "Альфа", "Дельта"}));
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    EXPECT_EQ(out.size(), 6u);  // the contact is not judged and stays as it was
    EXPECT_DOUBLE_EQ(out[5].confidence, 0.1);
    EXPECT_FALSE(out[5].model_checked);

    // 70 candidates: the 10 most certain are never asked.
    std::u32string big;
    // Numbers from 100 to 169 keep the names the same length, so no name is part of another and
    // each candidate has exactly one occurrence.
    for (int i = 0; i < 70; ++i) big += U"Имя" + utf8_to_u32(std::to_string(100 + i)) + U" ";
    std::vector<Candidate> many;
    // Confidence rises with the index, from 0.30 to 0.921, so the queue keeps the input order and
    // the cap of 60 cuts off exactly the indexes 60 to 69.
    for (int i = 0; i < 70; ++i)
        many.push_back(cand(big, U"Имя" + utf8_to_u32(std::to_string(100 + i)), "person", 0.30 + 0.009 * i));
    ScriptedAsker asker2;
    reports.clear();
    const auto [out2, st2] = judge_entities(big, many, asker2, 60, 180, [&](int d, int t) { reports.emplace_back(d, t); });
    EXPECT_EQ(st2.sent, 60);
    EXPECT_EQ(st2.skipped, 10);
    EXPECT_EQ(st2.approved, 60);
    // Progress is reported against the capped queue: the total is 60, not the 70 candidates passed
    // in.
    EXPECT_EQ(reports.back(), (std::pair<int, int>{60, 60}));
    // Kept in a variable because both iterators of the set's constructor must come from the same
    // vector.
    const auto asked_list = asker2.asked();
    const std::set<std::string> asked(asked_list.begin(), asked_list.end());
    for (int i = 60; i < 70; ++i) EXPECT_FALSE(asked.count("Имя" + std::to_string(100 + i))) << i;
    // Nothing was dropped, so the result still has the input order and index 69 is the last
    // candidate, with its confidence as it was.
    EXPECT_FALSE(out2[69].model_checked);
    EXPECT_DOUBLE_EQ(out2[69].confidence, 0.30 + 0.009 * 69);
}

TEST(JudgeQueue, TimeBudgetIsTestedBeforeEachCandidate) {
    const std::u32string doc = U"Альфа Бета Гамма Дельта Эпсилон";
    double t = 1000.0;
    // Moves a fake clock on by 70 seconds per question. The judge reads the same variable through
    // the lambda passed as its clock, so the budget is tested without waiting.
    struct SlowAsker : ScriptedAsker {
        double* clock;
        std::string ask(const std::string& s, const std::string& u, int m) override {
            *clock += 70.0;
            return ScriptedAsker::ask(s, u, m);
        }
    } asker;
    asker.clock = &t;
    std::vector<Candidate> cs;
    for (auto w : {U"Альфа", U"Бета", U"Гамма", U"Дельта", U"Эпсилон"}) cs.push_back(cand(doc, w, "person", 0.7));
    const auto [out, st] = judge_entities(doc, cs, asker, 60, 180, {}, [&] { return t; });
    // 0 s, 70 s and 140 s are within the budget; at 210 s the last two stay unasked.
    EXPECT_EQ(st.sent, 3);
    EXPECT_EQ(st.approved, 3);
    EXPECT_EQ(st.skipped, 2);
    // The total may pass the budget of 180: the third candidate starts at 140 and is finished, and
    // only the start of the next one is refused.
    EXPECT_DOUBLE_EQ(st.seconds, 210.0);
    // Equal confidence and type leave the document order, so the last two candidates are the
    // unasked ones. They stay in the result unchecked.
    EXPECT_FALSE(out[3].model_checked);
    EXPECT_FALSE(out[4].model_checked);
}

TEST(JudgeFailures, AFailingQuestionEndsThePassAndKeepsWhatWasDecided) {
    const std::u32string doc = U"Альфа Бета Гамма Дельта Эпсилон Дзета Омега";
    std::vector<Candidate> cs;
    for (auto w : {U"Альфа", U"Бета", U"Гамма", U"Дельта", U"Эпсилон"}) cs.push_back(cand(doc, w, "person", 0.7));
    // Two wide-net guesses placed at the ends of the queue: 0.5 is asked before the five names at
    // 0.7, and 0.8 would come after them but is not reached once a question fails.
    for (auto [w, conf] : {std::pair{U"Дзета", 0.5}, std::pair{U"Омега", 0.8}}) {
        cs.push_back(cand(doc, w, "org", conf));
        cs.back().role = std::string(WIDE_NET_ROLE);
    }
    ScriptedAsker asker;
    asker.answers["Бета"] = {"НЕТ", "НЕТ"};
    // Counted from zero: questions 0 to 3 are answered, and number 4 is the first to fail.
    asker.fail_from = 4;  // the fifth question
    const auto [out, st] = judge_entities(doc, cs, asker);
    // Questions: the guess (ДА), Альфа (ДА), Бета (НЕТ, НЕТ), then Гамма fails.
    EXPECT_EQ(st.sent, 3);
    EXPECT_EQ(st.approved, 2);
    EXPECT_EQ(st.rejected, 1);
    EXPECT_EQ(st.skipped, 4);  // Гамма, Дельта, Эпсилон and the second guess
    EXPECT_EQ(st.error, "Генерация не удалась: модель упала на вопросе 5");
    EXPECT_FALSE(find_text(out, U"Омега"));  // a guess without a ДА never survives
    EXPECT_FALSE(find_text(out, U"Бета"));
    EXPECT_TRUE(find_text(out, U"Альфа")->model_checked);
    // The candidate whose question failed keeps the confidence it came with; it is not lowered as
    // an unsure one would be.
    EXPECT_DOUBLE_EQ(find_text(out, U"Гамма")->confidence, 0.7);
    // A confirmed guess gives up the wide-net role for the ordinary one of its type.
    EXPECT_EQ(find_text(out, U"Дзета")->role, "Организация");

    // The error keeps its first 200 characters.
    struct Loud : ScriptedAsker {
        std::string ask(const std::string&, const std::string&, int) override {
            // Replacing two letters by one two-byte letter makes 249 characters in 250 bytes, with
            // the long letter inside the part that is kept.
            throw EmbeddedLLMError(std::string(150, 'a') + std::string(100, 'b').replace(0, 2, "ж"));
        }
    } loud;
    const auto [out2, st2] = judge_entities(doc, {cs[0]}, loud);
    EXPECT_EQ(utf8_to_u32(st2.error).size(), 200u);
    // 150 + 1 + 49 characters, which take 201 bytes. A cut at 200 bytes would lose the last
    // letter.
    EXPECT_EQ(st2.error, std::string(150, 'a') + "ж" + std::string(49, 'b'));
    EXPECT_EQ(st2.sent, 0);
    EXPECT_EQ(st2.skipped, 1);
}

TEST(JudgeWideNet, GuessesSurviveOnlyAConfirmation) {
    const std::u32string doc = U"Представитель: Сидоров Семён, адрес: ул. Мира, д. 1, банк «Вега».";
    // The role is what marks a candidate as a guess. It changes the fate of an undecided one: an
    // ordinary finding stays pending, a guess is dropped.
    auto guess = [&](std::u32string_view what, std::string type) {
        Candidate c = cand(doc, what, std::move(type), 0.5);
        c.role = std::string(WIDE_NET_ROLE);
        return c;
    };
    ScriptedAsker asker;
    asker.answers["Сидоров Семён"] = {"ДА"};
    asker.answers["ул. Мира"] = {"ДА\nГРАНИЦА: ул. Мира, д. 1"};
    asker.answers["банк «Вега»"] = {"НЕ УВЕРЕН"};
    std::vector<Candidate> cs = {guess(U"Сидоров Семён", "person"), guess(U"ул. Мира", "address"),
                                 guess(U"банк «Вега»", "org")};
    const auto [out, st] = judge_entities(doc, cs, asker);
    // The bank is gone because its answer was unsure. A yes with new bounds is confirmation enough
    // to stay, though only as a pending record, whose 0.5 is already below the cap.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, U"Сидоров Семён");
    EXPECT_EQ(out[0].role, "Физическое лицо");
    EXPECT_DOUBLE_EQ(out[0].confidence, 0.95);
    EXPECT_EQ(out[1].text, U"ул. Мира, д. 1");
    EXPECT_EQ(out[1].role, "Адрес");
    EXPECT_DOUBLE_EQ(out[1].confidence, 0.5);
    EXPECT_TRUE(out[1].bounds_changed);

    // A guess beyond the cap is never asked and never kept.
    ScriptedAsker none;
    // With a cap of one, the address goes first among the three equal confidences and is
    // confirmed. The other two count as skipped and are removed from the result as well.
    const auto [out2, st2] = judge_entities(doc, cs, none, 1);
    EXPECT_EQ(st2.skipped, 2);
    EXPECT_EQ(out2.size(), 1u);
}

// The street is asked first at 0.5, and its new bounds cover the house number that was waiting at
// 0.6. That record has lost its only occurrence, so its turn passes without a question or a
// report.
TEST(JudgeProgress, CandidatesTakenOverEarlierAreNotAskedNorReported) {
    const std::u32string doc = U"Место: г. Москва, ул. Ленина, д. 10.";
    ScriptedAsker asker;
    asker.answers["ул. Ленина"] = {"ДА\nГРАНИЦА: г. Москва, ул. Ленина, д. 10"};
    std::vector<std::pair<int, int>> reports;
    const auto [out, st] = judge_entities(
        doc, {cand(doc, U"ул. Ленина", "address", 0.5), cand(doc, U"д. 10", "address", 0.6)}, asker, 60, 180,
        [&](int d, int t) { reports.emplace_back(d, t); });
    EXPECT_EQ(asker.asked(), (std::vector<std::string>{"ул. Ленина"}));
    // The total is fixed when the pass begins, so the last report may be 1 of 2; a progress
    // display cannot count on the two numbers meeting.
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_EQ(st.sent, 1);
    EXPECT_EQ(st.changed, 1);
    // A candidate taken over is not a skipped one: its text is covered by the new record.
    EXPECT_EQ(st.skipped, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, U"г. Москва, ул. Ленина, д. 10");
}

TEST(JudgeStatsRecord, KeysInOrderAndRoundedSeconds) {
    JudgeStats st;
    st.sent = 4;
    st.approved = 1;
    st.rejected = 1;
    st.changed = 1;
    st.unsure = 1;
    st.skipped = 2;
    st.error = "x";
    st.seconds = 1.5;
    // Compared as text because that also checks the order of the keys, which a comparison of
    // values would not name so plainly.
    EXPECT_EQ(st.to_json().dump(),
              R"({"sent":4,"approved":1,"rejected":1,"changed":1,"unsure":1,"skipped":2,"error":"x","seconds":1.5})");

    double t = 0;
    const std::u32string doc = U"Иванов";
    struct Tick : ScriptedAsker {
        double* t;
        std::string ask(const std::string& s, const std::string& u, int m) override {
            *t += 0.25;
            return ScriptedAsker::ask(s, u, m);
        }
    } tick;
    tick.t = &t;
    // One question moves the fake clock from 0 to 0.25, a value exact in binary and so a true tie.
    // The field itself already holds the rounded number, before any conversion to JSON.
    const auto [out, st2] = judge_entities(doc, {cand(doc, U"Иванов", "person", 0.5)}, tick, 60, 180, {}, [&] { return t; });
    EXPECT_DOUBLE_EQ(st2.seconds, 0.2);  // 0.25 rounds to the even tenth
}
