#include <gtest/gtest.h>

#include "text/regex.h"
#include "text/regex_limits.h"
#include "text/strings.h"
#include "text/utf.h"

using namespace nimbrel;

TEST(Utf, RoundTripAndRejectsMalformed) {
    const std::string s = "Иванов И.И. — 𝔸 test";
    EXPECT_EQ(u32_to_utf8(utf8_to_u32(s)), s);
    EXPECT_EQ(utf8_to_u32("Жж").size(), 2u);
    for (const std::string bad : {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xE2\x82"),
                                  std::string("a\xFF"), std::string("\xF4\x90\x80\x80")}) {
        EXPECT_THROW(utf8_to_u32(bad), Utf8Error) << bad;
        EXPECT_FALSE(is_valid_utf8(bad));
    }
    EXPECT_EQ(utf8_to_u32_lossy("a\xFFz"), U"a\uFFFDz");
}

TEST(Regex, PythonSemantics) {
    // \Z is end of text only, $ also matches before a final newline.
    EXPECT_FALSE(Regex(R"(abc\Z)").search(U"abc\n"));
    EXPECT_TRUE(Regex(R"(abc$)").search(U"abc\n"));
    // {,n} means {0,n}.
    auto m = Regex(R"(a{,2}b)").search(U"aaab");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 1u);
    // Cyrillic case folding in a scoped group, \w and \b on Cyrillic.
    EXPECT_TRUE(Regex(R"((?i:гражданин)\s+\w+)").search(U"ГРАЖДАНИН Иванов"));
    auto w = Regex(R"(\b\w+\b)").find_all(U"Иван, Пётр");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].str(U"Иван, Пётр"), U"Пётр");
    // Empty matches follow Python's finditer.
    EXPECT_EQ(Regex(R"(x*)").find_all(U"axb").size(), 4u);
    EXPECT_THROW(Regex("(unclosed"), RegexError);
}

// A search per window: a match may start only inside a window, may run past its end, and its
// lookarounds see the whole text; a limit hit inside a window loses only the costly positions.
TEST(Regex, FindAllInWindowsStartsOnlyInsideThem) {
    const auto starts = [](const std::vector<Match>& ms) {
        std::vector<size_t> out;
        for (const auto& m : ms) out.push_back(m.start());
        return out;
    };
    const std::u32string text = U"xab cd xab cd";
    const Regex re(R"((?<=x)ab|cd)");
    EXPECT_EQ(starts(re.find_all(text)), (std::vector<size_t>{1, 4, 8, 11}));
    EXPECT_EQ(starts(re.find_all_in(text, {{1, 1}, {11, 12}})), (std::vector<size_t>{1, 11}));
    EXPECT_EQ(starts(re.find_all_in(text, {{0, 3}, {5, 8}})), (std::vector<size_t>{1, 8}));
    EXPECT_TRUE(re.find_all_in(text, {}).empty());
    EXPECT_TRUE(re.find_all_in(text, {{2, 3}, {12, 40}}).empty());
    const auto run = Regex(R"(a+)").find_all_in(U"baaaab aa", {{1, 1}, {3, 8}});
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].end(), 5u);  // past its window
    EXPECT_EQ(run[1].start(), 7u);  // the second window's search goes on after the first's match
    const Regex evil(R"((a+)+$|b\d)");
    const std::u32string hard = U"b1 " + std::u32string(28, U'a') + U"! b2 b3";
    EXPECT_EQ(starts(evil.find_all_in(hard, {{0, hard.size() - 1}})), starts(evil.find_all(hard)));
}

TEST(Regex, CatastrophicPatternEndsAsNoMatch) {
    const Regex evil(R"((a+)+$)");
    const std::u32string text(40, U'a');
    EXPECT_FALSE(evil.search(text + U"!"));
}

TEST(Regex, FindAllGoesOnAfterMatchLimitInTheMiddle) {
    // The run of "a" before "!" makes the first alternative backtrack past the match limit at its
    // first few start positions; findings after that run must still be reported.
    const Regex evil(R"((a+)+$|b\d)");
    const std::u32string text = U"b1 " + std::u32string(28, U'a') + U"! b2 b3";
    const auto found = evil.find_all(text);
    std::vector<std::u32string> got;
    for (const auto& m : found) got.push_back(m.str(text));
    EXPECT_EQ(got, (std::vector<std::u32string>{U"b1", U"b2", U"b3"}));
    EXPECT_GT(last_find_all_limit_hits(), 0u);
    // Without limit trouble nothing is counted.
    EXPECT_EQ(Regex(R"(b\d)").find_all(text).size(), 3u);
    EXPECT_EQ(last_find_all_limit_hits(), 0u);
}

TEST(Html, EscapeAndUnescapeFollowTheStandard) {
    EXPECT_EQ(html_escape(U"a&b<c>\"d'"), U"a&amp;b&lt;c&gt;&quot;d&#x27;");
    struct Case {
        std::u32string in, out;
    } cases[] = {
        {U"&lt;p&gt;", U"<p>"},
        {U"&amp;amp;", U"&amp;"},
        {U"&#1046;&#x416;&#X416", U"ЖЖЖ"},
        {U"&copy2026", U"©2026"},      // known prefix without semicolon
        {U"&nbsp;", U"\u00A0"},
        {U"&#128;", U"\u20AC"},        // Windows-1252 replacement
        {U"&#0;", U"\uFFFD"},
        {U"&#xD800;", U"\uFFFD"},
        {U"&unknownname;", U"&unknownname;"},
        {U"&", U"&"},
        {U"&laquo;Ромашка&raquo;", U"«Ромашка»"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << u32_to_utf8(c.in);
}

TEST(Strings, CaseAndSpace) {
    EXPECT_EQ(to_lower(U"ООО «РОМАШКА» Ёлка"), U"ооо «ромашка» ёлка");
    EXPECT_EQ(strip(U"\u00A0 Иванов \n"), U"Иванов");
    EXPECT_EQ(split_ws(U"  a \t b\n"), (std::vector<std::u32string>{U"a", U"b"}));
    const auto id = uuid4_hex();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(id, uuid4_hex());
}
