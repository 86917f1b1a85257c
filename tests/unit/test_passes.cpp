/*
 * Checks how regex passes turn a document into findings. A runner applies passes in the order they
 * are added, skips matches that overlap positions claimed earlier, and groups equal texts into one
 * finding with several spans. The interval set behind the claiming is tested alone first, then the
 * runner with and without claiming. The last tests cover the pattern registry and character sets
 * that must agree with the regex engine.
 */
#include <gtest/gtest.h>

#include "core/detect/passes.h"

using namespace nimbrel;
using namespace nimbrel::detect;

namespace {

// The lookarounds reject runs longer than four digits, so no part of "12345" matches.
const Pattern& DIGITS4_RE = define_pattern("TEST_DIGITS4_RE", R"((?<!\d)\d{4}(?!\d))");
const Pattern& LABELLED_RE = define_pattern("TEST_LABELLED_RE", R"(код\s*(\d{2})(\d{2}))", Regex::IGNORECASE);

}  // namespace

TEST(ClaimedSpans, UnionOfIntervals) {
    ClaimedSpans c;
    // After {15, 35} is added below, the three claims act as one interval from 10 to 40.
    c.claim({10, 20});
    c.claim({30, 40});
    EXPECT_TRUE(c.overlaps({19, 25}));
    EXPECT_FALSE(c.overlaps({20, 30}));  // touching is not overlapping
    EXPECT_FALSE(c.overlaps({0, 10}));
    c.claim({15, 35});  // bridges both
    EXPECT_TRUE(c.overlaps({22, 23}));
    EXPECT_FALSE(c.overlaps({40, 41}));
    EXPECT_TRUE(c.overlaps({0, 100}));
    c.claim({5, 5});  // empty span claims nothing
    EXPECT_FALSE(c.overlaps({4, 6}));
}

TEST(PassRunner, LaterPassesSkipClaimedPositionsAndGroupByText) {
    const std::u32string doc = U"Код 1234, затем 1234 и 5678, снова КОД 1234.";
    std::vector<RawFinding> out;
    PassRunner runner(doc);
    // Order matters: the labelled pass claims [4, 6) and [39, 41), so the bare pass must skip the
    // four-digit matches that contain them.
    runner.add({{{&LABELLED_RE, 1}}, "id", "first", "Первый", 0.9}, out);
    runner.add({{{&DIGITS4_RE, 0}}, "id", std::nullopt, "Второй", 0.5}, out);
    ASSERT_EQ(out.size(), 3u);
    // Group 1 of both labelled matches: one finding with two spans.
    EXPECT_EQ(out[0].text, U"12");
    EXPECT_EQ(out[0].occurrences, (std::vector<Span>{{4, 6}, {39, 41}}));
    // The bare pass: the labelled places overlap the claimed "12"; the free 1234 remains.
    EXPECT_EQ(out[1].text, U"1234");
    EXPECT_EQ(out[1].occurrences, (std::vector<Span>{{16, 20}}));
    EXPECT_EQ(out[2].text, U"5678");
    EXPECT_EQ(out[2].role, "Второй");
    EXPECT_EQ(out[2].source, "regex");
    EXPECT_FALSE(out[2].subtype);
}

TEST(PassRunner, RulesFiltersReshapeAndNoClaiming) {
    const std::u32string doc = U"1111 2222 3333";
    // The filter drops "2222" by its first digit. The reshape then moves each start by one, so [0,
    // 4) becomes [1, 4), or "111".
    Pass pass{{{&DIGITS4_RE, 0, [](std::u32string_view d, const Match& m) { return d[m.start()] != U'2'; },
                [](std::u32string_view, Span s) { return Span{s.first + 1, s.second}; }}},
              "id"};
    // The rule sees the reshaped span, hence "r1:3": start 1, length 3.
    pass.rule = [](std::u32string_view, std::u32string_view value, Span first) {
        return Verdict{"r" + std::to_string(first.first) + ":" + std::to_string(value.size()), 0.6};
    };
    std::vector<RawFinding> out;
    PassRunner runner(doc);
    runner.add(pass, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, U"111");
    EXPECT_EQ(out[0].role, "r1:3");
    EXPECT_EQ(out[1].occurrences, (std::vector<Span>{{11, 14}}));
    // A second identical pass finds everything claimed; without claiming it repeats.
    runner.add(pass, out);
    EXPECT_EQ(out.size(), 2u);
    PassRunner free_runner(doc, false);
    free_runner.add(pass, out);
    free_runner.add(pass, out);
    // Two findings from before, plus two from each unclaimed run.
    EXPECT_EQ(out.size(), 6u);
}

TEST(PassRunner, DetectorPatternsAreListed) {
    bool seen = false;
    for (const Pattern* p : detector_patterns()) seen |= p->name == "TEST_LABELLED_RE" && p->flags == Regex::IGNORECASE;
    EXPECT_TRUE(seen);
}

// A character set means what its class means inside a pattern, for every code point.
TEST(CharSet, AgreesWithTheEngine) {
    // `in` must belong to the class and `out` must not. In the third row U+1C80 counts as в when
    // case is ignored, while Latin B only looks like it.
    const struct {
        const char* cls;
        std::u32string in, out;
    } cases[] = {
        {R"([\w\s,.()\-])", U"аЯё7٣_ \n\u00A0\x1c,.()-\u1C80Ǆ𝔄", U"/:;«»№@\"|\uFFFD"},
        {R"([^\n])", U"a/я \t«", U"\n"},
        {R"((?i:в)|\s)", U"вВ\u1C80 \t\n\x1f", U"бvBᲁ"},
        {R"([A-Za-zÀ-ÿ\d\s'’.,/\-])", U"Aÿ×9’/ x", U"яĀ\u201C+"},
    };
    for (const auto& c : cases) {
        const detect::CharSet set(c.cls);
        for (char32_t ch : c.in) EXPECT_TRUE(set.contains(ch)) << c.cls << " U+" << std::hex << uint32_t(ch);
        for (char32_t ch : c.out) EXPECT_FALSE(set.contains(ch)) << c.cls << " U+" << std::hex << uint32_t(ch);
    }
}
