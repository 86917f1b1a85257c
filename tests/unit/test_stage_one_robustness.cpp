// Adversarial inputs complete and give well-formed findings (their time is measured in
// bench_stage_one, not here).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/detect/detectors.h"
#include "core/merger.h"

using namespace nimbrel;

namespace {

// Whole copies are appended until the length is reached, then the text is cut to exactly size
// characters, so the last copy may be partial: the 22-character names unit at 100'000 gives 4545
// copies and ten characters more. An empty unit would loop forever.
std::u32string repeated(std::u32string_view unit, size_t size) {
    std::u32string s;
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
}

// Occurrences are half-open ranges in char32_t units. Bounds are asserted before substr, which
// throws when s lies past the end. A failed ASSERT leaves only this helper, so the calling test
// still goes on to its next check.
void expect_well_formed(const std::u32string& text, const std::vector<RawFinding>& found) {
    for (const RawFinding& f : found) {
        ASSERT_FALSE(f.occurrences.empty());
        for (const auto& [s, e] : f.occurrences) {
            ASSERT_LT(s, e);
            ASSERT_LE(e, text.size());
            EXPECT_EQ(text.substr(s, e - s), f.text);
        }
    }
}

}  // namespace

TEST(StageOneRobustness, AdversarialInputsGiveSaneResults) {
    struct Case {
        const char* name;
        std::u32string text;
        // An upper bound, not an expected count: finding nothing passes in every row.
        size_t max_findings;
    } cases[] = {
        {"one letter", repeated(U"а", 100'000), 0},
        {"one digit", repeated(U"7", 100'000), 0},
        {"capitalized words", repeated(U"Иванов Петров Сидоров ", 100'000), 0},
        {"city markers", repeated(U"г. ", 30'000), 0},
        {"unbalanced quotes", repeated(U"ООО «Ромашка \"Лютик „Ива ", 100'000), 1},
        {"controls and nulls", repeated(std::u32string(U"ИНН\x1c" U"1234567894\0\x7f", 16), 50'000), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = stage_one(c.text);
        EXPECT_LE(found.size(), c.max_findings);
        expect_well_formed(c.text, found);
        EXPECT_NO_THROW(merge(c.text, found, {}));
    }
}

TEST(StageOneRobustness, RepeatedRealFindingsStayOneRecordEach) {
    const std::u32string unit = U"Петров П.П., тел. +7 (495) 123-45-67, ИНН 7707083893. ";
    // The length is an exact multiple of the unit, so the final cut removes nothing and each value
    // occurs exactly 2'000 times.
    const std::u32string text = repeated(unit, unit.size() * 2'000);
    const auto found = detect_identifiers(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].occurrences.size(), 2'000u);
    EXPECT_EQ(found[1].occurrences.size(), 2'000u);
    expect_well_formed(text, found);
}

TEST(StageOneRobustness, ConcurrentCallsAgreeWithASingleCall) {
    const std::u32string text = U"ООО «Ромашка», ИНН/КПП 7707083893/773601001, тел. +7 (495) 123-45-67, "
                                U"р/с 40702810900000012345, к/с 30101810400000000225, БИК 044525225, "
                                U"паспорт серии 45 06 № 123456, e-mail: petrov.p@romashka.ru";
    const auto expected = stage_one(text);
    // Without a minimum, threads that found nothing would agree with an equally empty expectation.
    ASSERT_GE(expected.size(), 7u);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto got = stage_one(text);
                bool same = got.size() == expected.size();
                for (size_t k = 0; same && k < got.size(); ++k)
                    same = got[k].text == expected[k].text && got[k].occurrences == expected[k].occurrences &&
                           got[k].role == expected[k].role;
                if (!same) ++mismatches;
            }
        });
    // Joining must come before the count is read and before the vector goes away: destroying a
    // joinable std::thread ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
