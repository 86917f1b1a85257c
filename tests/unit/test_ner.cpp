// Offline NER: the pass rules over recognizer spans, and the recognizer on legal text.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/ner/lexicon.h"
#include "core/ner/local_ner.h"
#include "core/ner/recognizer.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// Builds a recognizer span by hand, so the pass rules can be tested without running the
// recognizer. `end` counts characters of the converted UTF-32 text, not UTF-8 bytes: "Москва"
// gives 6, not 12.
ner::NerSpan span(const char* tag, const char* text) {
    ner::NerSpan s;
    s.tag = tag;
    s.text = U(text);
    s.end = s.text.size();
    return s;
}

// "TAG:text" for every span of the given tags, in document order.
std::vector<std::string> tagged(const std::string& text, const std::vector<std::string>& tags = {"PER", "LOC"}) {
    std::vector<std::string> out;
    // Asks the recognizer directly rather than the finding pass, so a test can also see the ORG
    // spans that the pass drops, if it names that tag.
    for (const auto& s : ner::shared_recognizer().recognize(U(text)))
        if (std::find(tags.begin(), tags.end(), s.tag) != tags.end()) out.push_back(s.tag + ":" + S(s.text));
    return out;
}

// Runs the whole local pass and reduces each finding to a (type, text) pair, so a test can compare
// entire results with == and notice a wrong order or an extra finding as well as a missing one.
std::vector<std::pair<std::string, std::string>> findings(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : local_ner::extract_entities(U(text))) out.emplace_back(f.type, S(f.text));
    return out;
}

}  // namespace

// Feeds hand-made spans through the rules alone. Of the seven, the first, fourth and seventh
// survive: the second and fifth have only blanks or nothing before their line break, and ORG and
// MISC have no finding type.
TEST(LocalNerPass, MapsTypesCutsLinesAndDropsTheRest) {
    const std::vector<ner::NerSpan> spans = {
        span("LOC", "Москва  \nул. Ленина"),  // a place over a line break keeps its first line only
        span("PER", "\nИванов"),              // nothing before the break: dropped
        span("ORG", "ООО Ромашка"),           // organizations are not personal data here
        span("PER", "Иванов И.И.\t "),
        span("LOC", " \t\n"),
        span("MISC", "Олимпиада"),
        span("PER", "Иванов И.И."),
    };
    const auto got = local_ner::findings_from_spans(spans);
    // Fatal on purpose: the checks below index got[0] to got[2], which would read past the end of
    // a shorter result.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(S(got[0].text), "Москва");
    EXPECT_EQ(got[0].type, "address");
    // The tab and space at the end of the fourth span are trimmed away, which makes this text
    // equal to the next one.
    EXPECT_EQ(S(got[1].text), "Иванов И.И.");
    EXPECT_EQ(got[1].type, "person");
    // Equal texts are not merged: two spans in, two findings out.
    EXPECT_EQ(S(got[2].text), "Иванов И.И.");
    for (const auto& f : got) {
        // Persons and addresses get the same empty role and the same fixed confidence of 0.75. The
        // optional is asserted before it is dereferenced.
        EXPECT_EQ(f.role, "");
        ASSERT_TRUE(f.confidence.has_value());
        EXPECT_DOUBLE_EQ(*f.confidence, 0.75);
    }
}

TEST(LocalNerPass, EmptyTextGivesNoFindings) {
    EXPECT_TRUE(local_ner::extract_entities(U"").empty());
    // Blanks and line breaks alone must behave like no text at all.
    EXPECT_TRUE(local_ner::extract_entities(U" \n\n ").empty());
}

// The surname stands in three places, so the count must reach 3; a pass that reported a repeated
// name once would stop at 1.
TEST(LocalNerPass, EveryMentionIsItsOwnFinding) {
    const auto got = findings(
        "Договор подписали Шамсутдинов и Петров. Затем Шамсутдинов уехал, а Петров остался. "
        "Позже Шамсутдинов вернулся.");
    int n = 0;
    for (const auto& f : got)
        if (f.second == "Шамсутдинов") {
            EXPECT_EQ(f.first, "person");
            ++n;
        }
    EXPECT_EQ(n, 3);
}

// The court's span ends before "города", so dropping that organization still leaves "Москвы" as a
// span of its own, which becomes an address. Both texts keep the case form they have in the
// sentence; nothing is turned into the nominative.
TEST(LocalNerPass, CourtIsDroppedItsCityStays) {
    const auto got = findings("Арбитражный суд города Москвы рассмотрел иск Иванова Ивана Ивановича.");
    const std::vector<std::pair<std::string, std::string>> want = {{"address", "Москвы"},
                                                                   {"person", "Иванова Ивана Ивановича"}};
    EXPECT_EQ(got, want);
}

// Eight threads use the one shared recognizer at once and must get what a single thread got. This
// guards against scratch data being shared between calls, which would mix the results of different
// texts.
TEST(LocalNerPass, ConcurrentCallsGiveTheSameFindings) {
    const std::vector<std::string> texts = {
        "Истец Иванов Иван Иванович проживает по адресу: 123456, г. Москва, ул. Ленина, д. 5, кв. 17.",
        "ООО «Ромашка» в лице генерального директора Волкова Андрея Николаевича.",
        "Ответчик Петрова М.С. выехала из Казани в Новосибирск.",
        "Представитель Клауса-Петера Вендта по доверенности Соколова-Микитова Е.А.",
    };
    std::vector<std::vector<std::pair<std::string, std::string>>> want;
    // The expected results are computed before the first thread starts, so they cannot be affected
    // by concurrency.
    for (const auto& t : texts) want.push_back(findings(t));
    // One counter per thread: each thread writes only its own element, so no lock is needed. The
    // counters are read only after the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> pool;
    for (int th = 0; th < 8; ++th)
        pool.emplace_back([&, th] {
            for (int it = 0; it < 30; ++it) {
                // Shifts the text by thread number, so neighbouring threads tend to work on
                // different texts at the same moment. Thread 3 on its third round (it = 2) takes
                // text 5 % 4 = 1.
                const size_t k = static_cast<size_t>(th + it) % texts.size();
                if (findings(texts[k]) != want[k]) ++mismatches[th];
            }
        });
    for (auto& t : pool) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A lexicon that cannot be loaded must throw from its constructor instead of giving an object that
// knows no words. For a missing file the message must also contain the path, so that the user can
// tell which file to look for.
TEST(NerLexicon, MissingOrDamagedFileFailsWithItsPath) {
    try {
        ner::Lexicon lex("/nonexistent/nimbrel/lexicon.bin");
        // Reached only if the constructor did not throw. FAIL records the failure and returns from
        // the test.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/nimbrel/lexicon.bin"), std::string::npos);
    }
    const auto path = std::filesystem::temp_directory_path() / "nimbrel_ner_damaged.bin";
    {
        // The inner block closes the stream, so the bytes are flushed to disk before the lexicon
        // opens the file.
        std::ofstream f(path, std::ios::binary);
        f << "NMBRLEX1\x17\0\0\0garbage";
    }
    EXPECT_THROW(ner::Lexicon(path.string()), std::runtime_error);
    std::filesystem::remove(path);
}

// Flags are a bit mask, so each check tests one bit and a word may carry several. The words are
// lower case and mostly inflected ("марию", "москвы"), which shows that the lookup covers case
// forms and not just the dictionary form.
TEST(NerLexicon, KnowsNamesPlacesAndCommonWords) {
    const auto& lex = ner::shared_recognizer().lexicon();
    EXPECT_TRUE(lex.flags(U"ивановну") & ner::LX_PATR);
    // A patronymic must not count as a first name as well, or the two parts of a full name could
    // not be told apart by these bits.
    EXPECT_FALSE(lex.flags(U"ивановну") & ner::LX_NAME);
    EXPECT_TRUE(lex.flags(U"марию") & ner::LX_NAME);
    EXPECT_TRUE(lex.flags(U"москвы") & ner::LX_GEOX);
    EXPECT_TRUE(lex.flags(U"договор") & ner::LX_NOUN);
    EXPECT_TRUE(lex.flags(U"петров") & ner::LX_SURN);
    // An unknown word gives zero, so callers can test bits without a separate "found" check.
    EXPECT_EQ(lex.flags(U"щщщзззж"), 0);
    // Both spellings must give identical flags, because Russian texts often write е for ё.
    EXPECT_EQ(lex.flags(U"актёр"), lex.flags(U"актер"));
}

// Checks the contract that callers rely on: spans are half-open, non-empty, in document order and
// without overlap, and `text` is exactly the slice at those offsets. The emoji at the start is a
// single UTF-32 unit, and the \r\n between the city and the surname must not let the two join or
// shift an offset.
TEST(NerRecognizer, SpansAreExactOrderedAndDisjoint) {
    const std::u32string text =
        U"😀 В Санкт-Петербурге\r\nИванов И.И. встретил Марию Петровну Смирнову (Maria Smirnova) в Казани.";
    const auto spans = ner::shared_recognizer().recognize(text);
    ASSERT_FALSE(spans.empty());
    size_t last = 0;
    for (const auto& s : spans) {
        // Equality is allowed: a span may begin exactly where the previous one ended.
        EXPECT_LE(last, s.start);
        EXPECT_LT(s.start, s.end);
        EXPECT_EQ(s.text, text.substr(s.start, s.end - s.start));
        last = s.end;
    }
    EXPECT_EQ(tagged(S(text)), (std::vector<std::string>{"LOC:Санкт-Петербурге", "PER:Иванов И.И.",
                                                         "PER:Марию Петровну Смирнову", "PER:Maria Smirnova",
                                                         "LOC:Казани"}));
}

// Legal sentences and the person and place spans the recognizer must give (exactly these).
TEST(NerRecognizer, LegalSentences) {
    // `want` lists the PER and LOC spans in document order. An empty list means that the sentence
    // must give none, while ORG spans are filtered out by tagged() and so do not show up in a
    // mismatch.
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // Several rows work as pairs. "Иванову И.И." is a person but "В Иванове" a place. "г. Москвы"
    // alone gives just "Москвы", yet inside a longer address the "г." and the postcode stay in one
    // span. That span ends before "тел.", and before "в Москве", which then forms a second place.
    // Changing a rule for one row can therefore break its counterpart, so run the whole table
    // after each change.
    const std::vector<Case> cases = {
        {"Истец Иванов Иван Иванович обратился в Арбитражный суд города Москвы с иском.",
         {"PER:Иванов Иван Иванович", "LOC:Москвы"}},
        {"Суд признал Сидорову Анну Павловну виновной.", {"PER:Сидорову Анну Павловну"}},
        {"Иванову Марию Петровну уведомить о месте рассмотрения.", {"PER:Иванову Марию Петровну"}},
        {"Взыскать с Кузнецова Петра Алексеевича в пользу Смирновой Ольги Викторовны 100 000 рублей.",
         {"PER:Кузнецова Петра Алексеевича", "PER:Смирновой Ольги Викторовны"}},
        {"ООО «Ромашка» в лице генерального директора Волкова Андрея Николаевича, именуемое «Покупатель».",
         {"PER:Волкова Андрея Николаевича"}},
        {"ШТЕЙН ЛЕВ АРКАДЬЕВИЧ, ИНН 771234567890", {"PER:ШТЕЙН ЛЕВ АРКАДЬЕВИЧ"}},
        {"ИНДИВИДУАЛЬНЫЙ ПРЕДПРИНИМАТЕЛЬ КОВАЛЕНКО АНДРЕЙ ВИКТОРОВИЧ", {"PER:КОВАЛЕНКО АНДРЕЙ ВИКТОРОВИЧ"}},
        {"Представитель Клауса-Петера Вендта по доверенности Соколова-Микитова Е.А.",
         {"PER:Клауса-Петера Вендта", "PER:Соколова-Микитова Е.А."}},
        {"И.И. Иванов, А.С.Пушкин и Пушкин А.С. подписали договор.",
         {"PER:И.И. Иванов", "PER:А.С.Пушкин", "PER:Пушкин А.С."}},
        {"Договор заключен между гр. Белым Олегом и гр. Ким Сергеем.", {"PER:Белым Олегом", "PER:Ким Сергеем"}},
        {"Представитель истца John Smith пояснил, что Mr. Brown не явился.", {"PER:John Smith", "PER:Brown"}},
        {"Заказчик: ИП Ковалёв Дмитрий Сергеевич\nПодпись: ____________ /Ковалёв Д.С./",
         {"PER:Ковалёв Дмитрий Сергеевич", "PER:Ковалёв Д.С."}},
        {"Генеральный директор __________ А.В. Орлов", {"PER:А.В. Орлов"}},
        {"Иск предъявлен к Ахмедову Рустаму Гасан оглы и Мамедовой Айгюль Керим кызы.",
         {"PER:Ахмедову Рустаму Гасан оглы", "PER:Мамедовой Айгюль Керим кызы"}},
        {"Доверитель — Жан-Поль Готье (Jean-Paul Gaultier), гражданин Франции.",
         {"PER:Жан-Поль Готье", "PER:Jean-Paul Gaultier", "LOC:Франции"}},
        {"Нотариус города Москвы Белова Ирина Олеговна удостоверила доверенность.",
         {"LOC:Москвы", "PER:Белова Ирина Олеговна"}},
        {"Волков пояснил, что договор не подписывал. Орлов возражал.", {"PER:Волков", "PER:Орлов"}},
        {"Гражданин Российской Федерации Иванов Пётр Сергеевич, паспорт серии 45 01.",
         {"LOC:Российской Федерации", "PER:Иванов Пётр Сергеевич"}},
        {"Задолженность по Иванову И.И. погашена. В Иванове открыт филиал.",
         {"PER:Иванову И.И.", "LOC:Иванове"}},
        {"Согласно выписке, владельцем является Smith J. из Лондона.", {"PER:Smith J.", "LOC:Лондона"}},
        {"Лица, участвующие в деле: Истец – Захаров А.А., Ответчик – Морозова Е.П.",
         {"PER:Захаров А.А.", "PER:Морозова Е.П."}},
        {"Ответчица Иванова-Петрова Ольга Ивановна не явилась.", {"PER:Иванова-Петрова Ольга Ивановна"}},
        {"Иван Советов и Пётр Банков пришли. Совет директоров решил.", {"PER:Иван Советов", "PER:Пётр Банков"}},
        {"Свидетели Сами аль-Хадж и Халед эль-Масри дали показания. Документ подписал Шарль д’Артаньян.",
         {"PER:Сами аль-Хадж", "PER:Халед эль-Масри", "PER:Шарль д’Артаньян"}},
        {"По данным ФИДЕ Илюмжинов подал заявление в МИДе.", {"PER:Илюмжинов"}},
        {"Акционеры: Ахмед ибн Салих, Людвиг ван Дейк.", {"PER:Ахмед ибн Салих", "PER:Людвиг ван Дейк"}},
        {"Собственником является Оксана Михайловна Кравчук-Бондаренко.",
         {"PER:Оксана Михайловна Кравчук-Бондаренко"}},
        {"Экс-председатель правления возражал. Бизнес-центр «Демидов» открылся.", {}},
        // Places after "г.", "в", "из", "по"; whole postal addresses.
        {"Лев Толстой родился в Ясной Поляне.", {"PER:Лев Толстой", "LOC:Ясной Поляне"}},
        {"В Москве и Московской области, а также в Республике Крым.",
         {"LOC:Москве", "LOC:Московской области", "LOC:Крым"}},
        {"Жилой дом расположен по адресу: Московская обл., Одинцовский р-н, д. Раздоры, ул. Лесная, д. 3.",
         {"LOC:Московская обл., Одинцовский р-н, д. Раздоры, ул. Лесная, д. 3"}},
        {"Продавец обязуется передать Покупателю квартиру в г. Нижний Новгород.", {"LOC:Нижний Новгород"}},
        {"Прибыл из Казахстана через Оренбург в Самару.", {"LOC:Казахстана", "LOC:Оренбург", "LOC:Самару"}},
        {"Доверенность выдана на имя Петровой Марии Сергеевны, проживающей по адресу: 123456, г. Москва, "
         "ул. Ленина, д. 5, корп. 2, кв. 17.",
         {"PER:Петровой Марии Сергеевны", "LOC:123456, г. Москва, ул. Ленина, д. 5, корп. 2, кв. 17"}},
        {"Адрес: 630099, Новосибирская область, Новосибирский район, пос. Краснообск, ул. Центральная, д. 12, "
         "офис 305.",
         {"LOC:630099, Новосибирская область, Новосибирский район, пос. Краснообск, ул. Центральная, д. 12, офис 305"}},
        {"Место нахождения: Российская Федерация, 190000, г. Санкт-Петербург, Невский пр-т, д. 28, лит. А, "
         "пом. 5-Н, этаж 3.",
         {"LOC:Российская Федерация, 190000, г. Санкт-Петербург, Невский пр-т, д. 28, лит. А, пом. 5-Н, этаж 3"}},
        {"Проживает: Россия, Москва, ул. Ленина, д. 5, кв. 7.", {"LOC:Россия, Москва, ул. Ленина, д. 5, кв. 7"}},
        {"Адрес: Нижний Новгород, ул. Минина, 12-45, тел. 8-800.", {"LOC:Нижний Новгород, ул. Минина, 12-45"}},
        {"Офис расположен по адресу ул. Тверская, 7/2 в Москве.", {"LOC:ул. Тверская, 7/2", "LOC:Москве"}},
        // Courts and state bodies are organizations; their places stay places.
        {"Решение Мещанского районного суда г. Москвы от 12.03.2020 по делу № 2-123/2020.", {"LOC:Москвы"}},
        {"Судья Московского городского суда Кузнецова Е.В. рассмотрела дело.", {"PER:Кузнецова Е.В."}},
        {"Управление Федеральной налоговой службы по Республике Татарстан отказало.", {"LOC:Татарстан"}},
        // Sentence-initial common words, party labels and defined terms are no names.
        {"Покупатель оплачивает Товар в течение 5 дней. Продавец вправе расторгнуть Договор.", {}},
        {"Вера в справедливость суда не покидала истца. Роза ветров указана на плане.", {}},
        {"Далее по тексту — «Заказчик», «Исполнитель», «Стороны».", {}},
        {"Согласно условиям Соглашения, Арендатор обязуется вносить плату.", {}},
        {"Надежда Петровна Громова пояснила суду, что проживает в Санкт-Петербурге.",
         {"PER:Надежда Петровна Громова", "LOC:Санкт-Петербурге"}},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows all sentences that a change
    // has broken, each printed with its text.
    for (const auto& c : cases) EXPECT_EQ(tagged(c.text), c.want) << c.text;
}

// Fixes where an organization ends: before the place that follows it. "Министерство юстиции" stops
// ahead of "Российской Федерации", which the last check expects as a separate LOC. The first check
// asks for ORG alone, so the city does not appear in its list.
TEST(NerRecognizer, CourtsAndStateBodiesAreOrganizations) {
    EXPECT_EQ(tagged("Арбитражный суд города Москвы принял решение.", {"ORG"}),
              (std::vector<std::string>{"ORG:Арбитражный суд"}));
    EXPECT_EQ(tagged("Постановлением Девятого арбитражного апелляционного суда решение оставлено.", {"ORG"}),
              (std::vector<std::string>{"ORG:Девятого арбитражного апелляционного суда"}));
    EXPECT_EQ(tagged("Министерство юстиции Российской Федерации зарегистрировало устав.", {"ORG", "LOC"}),
              (std::vector<std::string>{"ORG:Министерство юстиции", "LOC:Российской Федерации"}));
}

// Runs the built program's `ner` command end to end: one JSON object per input line, and one per
// line in the output. The two lines differ in the type of their id and in whether there is any
// text.
TEST(NerCommand, WritesCodePointOffsetsPerLine) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / "nimbrel_ner_in.jsonl", out = dir / "nimbrel_ner_out.jsonl";
    {
        std::ofstream f(in, std::ios::binary);
        f << R"({"id": "a", "text": "😀 Ответчик Петрова Мария Ивановна живёт в Казани."})" << "\n"
          << R"({"id": 7, "text": ""})" << "\n";
    }
    const std::string cmd = std::string(NIMBREL_BINARY) + " ner '" + in.string() + "' '" + out.string() + "'";
    // Fatal, because without a successful run there is no output file worth reading below.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    const auto a = nlohmann::json::parse(line);
    EXPECT_EQ(a["id"], "a");
    // Offsets index this UTF-32 copy. "Петрова" starts at 11: one for the emoji, one space, eight
    // letters of "Ответчик" and another space. UTF-16 units would give 12 and UTF-8 bytes 22, so
    // either mistake would cut the wrong slice.
    const std::u32string text = U("😀 Ответчик Петрова Мария Ивановна живёт в Казани.");
    std::vector<std::string> got;
    for (const auto& e : a["entities"]) {
        const size_t s = e["start"], en = e["end"];
        got.push_back(e["type"].get<std::string>() + ":" + S(text.substr(s, en - s)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"PER:Петрова Мария Ивановна", "LOC:Казани"}));
    ASSERT_TRUE(std::getline(f, line));
    const auto b = nlohmann::json::parse(line);
    // The id is passed through with its JSON type: the number 7 must not come back as a string.
    EXPECT_EQ(b["id"], 7);
    // Empty text still produces a line with an empty list, so output lines stay matched to input
    // lines.
    EXPECT_TRUE(b["entities"].empty());
    std::filesystem::remove(in);
    std::filesystem::remove(out);
}

TEST(NerRecognizer, LongLinesKeepTheirAddresses) {
    // The size is in bytes: the phrase takes 63 bytes for 34 characters, so 143 repeats give 9009
    // bytes but only 4862 characters.
    std::string filler;
    while (filler.size() < 9000) filler += "Стороны договорились о следующем; ";
    // The address sits deep inside one line without breaks, and a run of 6000 letters without a
    // space follows later. If the recognizer works through long lines in pieces, no cut may split
    // the address or lose the name at the very end.
    const std::string text = filler + "Адрес: 420111, г. Казань, ул. Баумана, д. 15, кв. 4. " + filler +
                             std::string(6000, 'x') + " Иванов Иван Иванович";
    const auto got = tagged(text);
    EXPECT_EQ(got, (std::vector<std::string>{"LOC:420111, г. Казань, ул. Баумана, д. 15, кв. 4",
                                             "PER:Иванов Иван Иванович"}));
}

// Throws 3000 random strings at the recognizer and the pass. It does not judge which names are
// found, only that offsets and texts stay consistent on input that no sentence table would
// contain.
TEST(NerRecognizer, ArbitraryTextKeepsSpansExact) {
    // Capitals, initials' dots, digits, quotes, dashes and line breaks are all in the mix, since
    // these are the characters that name and address rules look at.
    const std::u32string alphabet = U"АБВИКМПСТЯабвгдеиклнорстуыя.,;:«»\"()-–/ \n\t1234ЁёA.Zz";
    uint32_t seed = 12345;
    // A fixed seed makes each run produce the same strings, so a failure can be repeated. Unsigned
    // arithmetic wraps modulo 2^32, and callers shift off the low eight bits because those repeat
    // with short periods in such a generator.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int it = 0; it < 3000; ++it) {
        std::u32string text;
        // Lengths run from 0 to 119. The first draw is 3554416254, which shifted gives 13884438,
        // so the first text has 78 characters.
        const size_t len = (next() >> 8) % 120;
        for (size_t k = 0; k < len; ++k) text += alphabet[(next() >> 8) % alphabet.size()];
        size_t last = 0;
        for (const auto& s : ner::shared_recognizer().recognize(text)) {
            ASSERT_LE(last, s.start) << S(text);
            ASSERT_LT(s.start, s.end);
            ASSERT_LE(s.end, text.size());
            ASSERT_EQ(s.text, text.substr(s.start, s.end - s.start));
            last = s.end;
        }
        for (const auto& f : local_ner::extract_entities(text)) {
            ASSERT_FALSE(f.text.empty());
            // Holds because the pass cuts a span at its first line break, and drops it if nothing
            // is left.
            ASSERT_EQ(f.text.find(U'\n'), std::u32string::npos);
        }
    }
}
