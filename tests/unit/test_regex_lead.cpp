// The words every match of a pattern starts with, and the pass runner that tries a pattern only
// where they occur: its matches must be exactly those of a search over the whole text.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/detect/passes.h"
#include "file_text.h"
#include "text/regex.h"
#include "text/regex_lead.h"
#include "text/utf.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// No value prints as "-", which keeps it apart from an empty list, printed as an empty string.
// Words appear in the order they are stored, so the expected strings below pin that order too:
// "сер.|серии|серия", not the order of the alternatives in the pattern.
std::string joined(const std::optional<std::vector<std::u32string>>& words) {
    if (!words) return "-";
    std::string out;
    for (const auto& w : *words) out += (out.empty() ? "" : "|") + u32_to_utf8(w);
    return out;
}

// Each case pairs a pattern with the joined words, or "-" where no set of words can be given.
// Alternatives and optional parts are multiplied out and followed by what comes next: (?:ab|a)c
// gives abc and ac, a?b gives ab and b. An open repeat ends the word at its minimum count, so
// x{2,}y gives xx, while the exact x{2}y runs on to xxy.
TEST(LeadingWords, ReadFromThePattern) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(ИНН\s*(\d{10}))", "инн"},
        {R"((?<![\w])(?:серия|серии|сер\.)\s*\d)", "сер.|серии|серия"},  // lookbehind takes nothing
        {R"(\bсч[её]т)", "счет|счёт"},
        {R"((?i:р/с|к/с)\s)", "к/с|р/с"},
        {R"(выдан[а]?[ \t]+\d)", "выдан\t|выдан |выдана"},
        {R"(a?b)", "ab|b"},
        {R"((?:ab|a)c)", "abc|ac"},
        {R"(x{2}y)", "xxy"},
        {R"(№\s*\d+)", "№"},
        {R"((?P<label>ОГРН|ОГРНИП)\d)", "огрн"},   // "огрнип" starts with "огрн"
        {R"(паспортные\s+данные)", "паспор"},      // long words are cut
        {R"(\d{10})", "-"},                        // a class may start anything
        {R"([А-ЯЁ][а-яё]+)", "-"},
        {R"(a*b)", "a|b"},
        {R"(a|)", "-"},                            // may be empty
        {R"((?x) a b)", "-"},                      // verbose: white space means nothing
        {R"(.абв)", "-"},
        {R"([^а]бв)", "-"},
        {R"((?=\d)абв)", "абв"},
        {R"(\(\d{3}\))", "("},
        {R"(x{,2}y)", "x|y"},
        {R"(x{2,}y)", "xx"},
        {R"(a{}b)", "a{}b"},                       // a literal brace in Python
    };
    // The pattern is printed on failure because every case shares this one line.
    for (const auto& [pattern, words] : cases) EXPECT_EQ(joined(leading_words(pattern)), words) << pattern;
}

// Every character a caseless match takes as equal to a word's character folds to the same one.
TEST(LeadingWords, FoldingAgreesWithTheEngine) {
    // Collects the characters whose folding matters: those in the words of the detector patterns,
    // both leading and anchor words, plus two plain alphabets. The range а to я does not contain ё
    // (U+0451), so ё gets in only through the patterns' words.
    std::set<char32_t> used;
    for (const detect::Pattern* p : detect::detector_patterns())
    {
        if (p->lead)
            for (const auto& w : *p->lead) used.insert(w.begin(), w.end());
        if (p->anchor)
            for (const auto& w : p->anchor->words) used.insert(w.begin(), w.end());
    }
    for (char32_t c = U'а'; c <= U'я'; ++c) used.insert(c);
    for (char32_t c = U'a'; c <= U'z'; ++c) used.insert(c);
    // The two ranges give 32 + 26 = 58 characters, so passing 60 needs at least three more from
    // the patterns. That proves the loop above did read their words.
    ASSERT_GT(used.size(), 60u);
    // One text with every code point except zero and the surrogates, which are not characters.
    // Because of that gap an index here is not simply the code point minus one, so the matched
    // character is read back as every[m.start()].
    std::u32string every;
    for (char32_t c = 1; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF) every.push_back(c);
    for (char32_t c : used) {
        // Words may hold characters such as "." or "(", which must be escaped to stand for
        // themselves. A bare "." would match nearly the whole text.
        const Regex caseless(Regex::escape(std::u32string(1, c)), Regex::IGNORECASE);
        // The engine itself lists what it takes as equal to c. If one of these folded differently,
        // a search by folded words could pass over a place where the pattern does match.
        for (const Match& m : caseless.find_all(every))
            EXPECT_EQ(fold_case(every[m.start()]), fold_case(c))
                << "U+" << std::hex << static_cast<uint32_t>(every[m.start()]) << " vs U+" << static_cast<uint32_t>(c);
    }
}

// Reads only the .txt files directly inside the folder, without going into subfolders, in whatever
// order the file system gives. The texts are decoded to code points, so match offsets count
// characters and not bytes.
std::vector<std::u32string> texts_under(const fs::path& dir) {
    std::vector<std::u32string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".txt") out.push_back(utf8_to_u32(nimbrel::testing::read_file_text(e.path())));
    return out;
}

// Labels in odd spellings and places: capitals, mixed case, old letter shapes that case-match,
// at the very start and end, glued to words, repeated back to back.
std::vector<std::u32string> adversarial_texts() {
    // Neighbouring literals with no comma between them form one text. The long runs produce many
    // false starts: in 3000 "и" followed by "нн", each "и" could begin "инн", but only the last
    // one does.
    return {
        U"ИНН 7707083893",
        U"иНн7707083893 кпп:770701001 ОгРн 1027700132195",
        U"р/с40702810354829678353 к/с30101810400000000225 БИК044525225",
        U"Паспорт\u1C83ерия 46 08 № 512903 выдан\u1C80 ОВД",   // U+1C83 case-matches "с"
        U"ИННИННИНН 1234567890ИНН",
        U"сер.сер.серии серия 4608 512903",
        U"выдана выдан\tвыдан 01.02.2003",
        U"тел. 8 (81552) 3-14-07, +7 (3812) 44-90-21, +44 20 7946 0958, @k_sorokina, live:oleg.m_77",
        U"ООО «Ромашка» ОООООО «» АО\"Лютик\" ПАО",
        U"адрес: г. Москва, ул. Ленина, д. 1, кв. 2; адресадрес",
        U"№№№ № 12-А/2023 №",
        U"\U0001F600ИНН 1234567890 \U0001F600",
        std::u32string(3000, U'и') + U"нн 1234567890",
        // patterns found through a word inside them: what may stand before the word
        U"Россия,\n620014,\nг. Екатеринбург,\nа/я 112; Свердловская область (Средний Урал), г.Екатеринбург, А/Я 5",
        U"620014, г. Екатеринбург, ул. Ленина, д. 5, п/я №7 и абонентский ящик 12",
        U"\u1C82МВД России по району Хорошёво, ГУ\tМВД по г. Москве, Межрайонная ИФНС № 3 по Тульской области, "
        U"УФССП России, ОУФМС, РУВД, Арбитражный суд Пермского края, Мировой судебный участок № 4",
        U"дело № А40-12345/2023-15-7, №\nА40-1/23, 33а-567/2023, 2-5120/2022, 12АП-1/2021",
        U"сайт sub.Example-Shop.RU, ИП.РФ, www.site.info, mail@host.ru, example.\u212Az",
        U"в\u00A0лице Hans Kessler, \u1C80 лице John Smith, Директору Margaret Fulton",
        U"Musterstraße 5, 10115 Berlin, Germany; 12 Baker Street, London, United Kingdom; Flat 3, 12 Baker St., London, UK",
        U"2001:db8::10, fe80::1/64, 10.20.0.0/22, 192.168.1.1",
        U"Пермский филиал АО «Банк», ТОМСКОЕ ОТДЕЛЕНИЕ ПАО «Сбербанк», Северо-Западный банк ПАО Сбербанк",
        U"Г.О. ГОРОД Подольск, УЛ Ленина, Д. 7, КВ. 40; Московская обл., г.о.\nБалашиха, ул. Мира, вл. 3, стр. 1",
        std::u32string(3000, U'а') + U" а/я 5 " + std::u32string(3000, U' ') + U"г. Москва, а/я 6",
        U"o.k+tag%1@Mail-Host.example.com; 77/12-н/77-2023-2-117; 3 марта 1962 года\nрождения, 17.09.1988 г. р., "
        U"1969 гр., 1970 Г.РОЖД.",
        U"Ромашка Плюс ЗАО, Лютик \u1C82АО, Вектор\tФГУП, Горводоканал МУП, Альфа ООО",
        U"паспорт 46 08 № 512903, 46 АБ №512903; СНИЛС 123-456-789 01, 123 - 456 - 789 01",
        U"Иванов Иван Иванович, Петрова\nАнна\nСергеевна, ИВАНОВ ИВАН ИВАНОВИЧ, МАМЕДОВ ТЕЙМУР ОГЛЫ",
        U"Иванов\nИ.И., Петров  П. П., т.д.; 420000, г. Казань, Чистопольская, 11-3-58; Ростов-на-Дону, Садовая, 5-7",
        U"Договор со стороны покупателя подписал Ёлкин\tЁ.А. в присутствии представителей сторон и свидетелей",
        U"госномер А 123 ВС 77, A123BC777, Х\u00A0001\u00A0ХХ\u00A0197; А ١٢٣ ВС ٧٧ (other digits)",
        U"Москва  г., ул. Ленина, д. 1; Ростов-на-Дону\nгород, пр-кт Мира, 5; ГОРОД Тверь, Советская ул., 3; "
        U"гор.Пермь, ш. Космонавтов 12",
        std::u32string(3000, U'г') + U" г. Москва, ул. Ленина, д. 1; Казань г. ул. Баумана 5",
    };
}

// Runs each pattern over each text twice, once as a plain search of the whole text and once
// through PassRunner, and requires the same matches in the same order with the same groups.
TEST(LeadingWords, TryingOnlyTheStartsFindsEveryMatch) {
    auto texts = texts_under(fs::path(NIMBREL_TEST_FIXTURES) / "legal");
    const auto corpus = texts_under(fs::path(NIMBREL_SOURCE_DIR) / "tests" / "corpus" / "docs");
    texts.insert(texts.end(), corpus.begin(), corpus.end());
    const auto odd = adversarial_texts();
    texts.insert(texts.end(), odd.begin(), odd.end());
    // The 33 odd texts cannot reach this number alone, so an empty fixture or corpus folder cannot
    // go unnoticed.
    ASSERT_GT(texts.size(), 50u);
    // the prefilter may skip a pattern on its filter's words (the stage-one test covers it)
    detect::set_prefilter_enabled(false);
    // The prefilter switch outlives this test. The destructor turns it back on even when an ASSERT
    // below returns early, so later tests do not run with it off.
    struct Restore {
        ~Restore() { detect::set_prefilter_enabled(true); }
    } restore;
    size_t narrowed = 0, matched = 0;
    for (const auto& t : texts) {
        const detect::SharedDocumentFacts facts(t);
        for (const detect::Pattern* p : detect::detector_patterns()) {
            // The reference search uses the ASCII digit variant only if the pattern has one and
            // the text's digits are all ASCII. A text such as "А ١٢٣ ВС ٧٧" goes to the full
            // pattern.
            const Regex& re = p->ascii_digits && detect::only_ascii_digits(t) ? *p->ascii_digits : p->re;
            const std::vector<Match> whole = re.find_all(t);
            // A new runner for each pattern, so the result does not depend on which patterns were
            // tried before.
            detect::PassRunner runner(t);
            const std::vector<Match>& seen = runner.matches_of(p);
            // Must stop the test on a difference, since the loop below indexes seen with the
            // length of whole.
            ASSERT_EQ(seen.size(), whole.size()) << p->name << " in " << u32_to_utf8(t.substr(0, 80));
            for (size_t k = 0; k < whole.size(); ++k) EXPECT_EQ(seen[k].groups, whole[k].groups) << p->name;
            if (p->lead) ++narrowed;
            matched += whole.size();
        }
    }
    // These totals keep the test from passing emptily: some patterns must have had leading words,
    // and the texts must have given real matches to compare.
    EXPECT_GT(narrowed, 0u);
    EXPECT_GT(matched, 1000u);
}

}  // namespace
