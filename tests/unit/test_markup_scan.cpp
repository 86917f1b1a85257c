// The review-markup scanners against the patterns they stand for, and against hostile markup.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/anonymizer.h"
#include "core/markup_scan.h"
#include "text/regex.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// Four groups: the class may be empty, but the id and the type need at least one character. DOTALL
// lets the lazy inner group cross newlines, and it stops at the first </mark>. The static local
// compiles the pattern once, on the first call.
const Regex& mark_pattern() {
    static const Regex re(R"re(<mark\s+class="([^"]*)"\s+data-id="([^"]+)"\s+data-type="([^"]+)">(.*?)</mark>)re",
                          Regex::DOTALL);
    return re;
}
const Regex& paragraph_pattern() {
    static const Regex re(R"(<p>(.*?)</p>)", Regex::DOTALL);
    return re;
}
const Regex& tag_pattern() {
    static const Regex re(R"(<[^>]+>)");
    return re;
}
// No closing '>' is needed here. The greedy [^>]* makes the last usable data-id in a tag win, so
// <mark data-id="e1" data-id="e2"> yields e2, and \b rejects xdata-id.
const Regex& mark_id_pattern() {
    static const Regex re(R"re(<mark\b[^>]*\bdata-id="([^"]+)")re");
    return re;
}

// Every scanner must agree with its pattern on `html`.
void expect_same_as_patterns(const std::u32string& html) {
    const std::string shown = u32_to_utf8(html);
    const auto marks = scan_finding_marks(html);
    const auto want_marks = mark_pattern().find_all(html);
    // The sizes must be equal before the loop may index both vectors by k. A failed ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_EQ(marks.size(), want_marks.size()) << shown;
    for (size_t k = 0; k < marks.size(); ++k) {
        const Match& w = want_marks[k];
        const MarkMatch& m = marks[k];
        // The order has to follow the group numbers of mark_pattern, with the whole match as group
        // 0, because g indexes both sides.
        const Range got[] = {m.whole, m.cls, m.id, m.type, m.inner};
        for (size_t g = 0; g < 5; ++g) {
            EXPECT_EQ(got[g].start, w.start(g)) << shown << " group " << g;
            EXPECT_EQ(got[g].end, w.end(g)) << shown << " group " << g;
        }
    }
    const auto paras = scan_paragraphs(html);
    const auto want_paras = paragraph_pattern().find_all(html);
    ASSERT_EQ(paras.size(), want_paras.size()) << shown;
    for (size_t k = 0; k < paras.size(); ++k) {
        // Only group 1 is compared: the paragraph scanner returns the inner range without the <p>
        // tags.
        EXPECT_EQ(paras[k].start, want_paras[k].start(1)) << shown;
        EXPECT_EQ(paras[k].end, want_paras[k].end(1)) << shown;
    }
    EXPECT_EQ(strip_tags(html), tag_pattern().replace_all(html, U"")) << shown;
    const auto ids = scan_mark_ids(html);
    const auto want_ids = mark_id_pattern().find_all(html);
    ASSERT_EQ(ids.size(), want_ids.size()) << shown;
    for (size_t k = 0; k < ids.size(); ++k) {
        EXPECT_EQ(ids[k].start, want_ids[k].start(1)) << shown;
        EXPECT_EQ(ids[k].end, want_ids[k].end(1)) << shown;
    }
}

}  // namespace

TEST(MarkupScan, AgreesWithPatternsOnTrickyMarkup) {
    // Each case sits on an edge of some pattern. In a<br>b<>c<d</p><p>x < y > z the <> stays,
    // since a tag needs one character inside, while <d</p> and < y > each go as one tag. That
    // leaves ab<>cx, two spaces and z.
    const std::u32string cases[] = {
        U"",
        U"<p></p>",
        U"<p>Иванов <mark class=\"ent\" data-id=\"e1\" data-type=\"person\">Иван</mark> и</p><p>x</p>",
        U"<mark\tclass=\"\"\n data-id=\"m0123456789\"\u00A0data-type=\"org\">a\nb</mark>",
        U"<mark class=\"\" data-id=\"\" data-type=\"x\">empty id</mark>",
        U"<mark class=\"a\" data-id=\"e1\" data-type=\"\">empty type</mark>",
        U"<mark class=\"a\" data-type=\"t\" data-id=\"e1\">wrong order</mark>",
        U"<mark class=\"a\" data-id=\"e1\" data-type=\"t\" >space before gt</mark>",
        U"<mark class=\"a\" data-id=\"e1\" data-type=\"t\">unclosed <mark class=\"b\" data-id=\"e2\" data-type=\"t\">x</mark>",
        U"<mark class=\"a\" data-id=\"e1\" data-type=\"t\">one</mark><mark class=\"a\" data-id=\"e2\" data-type=\"t\">two</mark>",
        U"<markclass=\"a\" data-id=\"e1\" data-type=\"t\">x</mark>",
        U"<mark_x data-id=\"e1\">x</mark>",
        U"<mark data-id=\"e1\" data-id=\"e2\">",
        U"<mark foo=\"data-id=\" data-id=\"e3\" >",
        U"<mark xdata-id=\"e1\" data-id=\"\"  data-id=\"e4\">",
        U"<mark <mark data-id=\"e5\"> <mark> data-id=\"e6\"",
        U"<mark data-id=\"e7",
        U"<p><p>a</p></p><p>b",
        U"<p>a<br>b<>c<d</p><p>x < y > z</p>",
        U"<<a>> <\n> < ",
        U"<p>&lt;b&gt; <mark class=\"\" data-id=\"e1\" data-type=\"t\">&amp;</mark></p>",
    };
    for (const auto& html : cases) expect_same_as_patterns(html);
}

TEST(MarkupScan, AgreesWithPatternsOnRandomMarkup) {
    // Random strings made of the pieces the patterns care about.
    const std::u32string pieces[] = {U"<mark", U" ", U"\n", U"class=", U"data-id=", U"data-type=", U"\"", U">",
                                     U"</mark>", U"<p>", U"</p>", U"<", U"e1", U"x", U"Ж", U"_"};
    // The fixed seed repeats the same strings on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), len(0, 40);
    for (int round = 0; round < 3000; ++round) {
        std::u32string html;
        // The length is drawn once, from 0 to 40 pieces, so empty strings come up too.
        for (size_t n = len(rng); n > 0; --n) html += pieces[piece(rng)];
        expect_same_as_patterns(html);
        // The helper's ASSERT cannot end this test, so the loop checks for itself and stops at the
        // first bad string instead of reporting thousands.
        if (HasFailure()) break;
    }
}

TEST(MarkupScan, UnclosedElementsCostLinearTime) {
    // A regex scan retries every unclosed element up to the end of the text: hours at this size.
    const int n = 50'000;
    const std::u32string head = U"<mark class=\"ent\" data-id=\"e1\" data-type=\"person\">Иван ";
    std::u32string marks, paras, empty_ids, lone_lt;
    for (int i = 0; i < n; ++i) {
        marks += head;                       // finding marks that never close
        paras += U"<p>x";                    // paragraphs that never close
        empty_ids += U"<mark data-id=\"\" ";  // marks with no usable id and no '>'
        lone_lt += U"< ";                    // tags that never end
    }
    // The parts without any '>' must come last. If a finding mark followed empty_ids, its '>'
    // would close the first open "<mark", and strip_tags would remove the whole run as one tag.
    const std::u32string html = marks + paras + empty_ids + lone_lt;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan_finding_marks(html).empty());
    EXPECT_TRUE(scan_paragraphs(html).empty());
    // Only the n finding marks count, because the empty data-id="" attributes give no id.
    EXPECT_EQ(scan_mark_ids(html).size(), static_cast<size_t>(n));
    std::u32string want_stripped;
    for (int i = 0; i < n; ++i) want_stripped += U"Иван ";
    for (int i = 0; i < n; ++i) want_stripped += U"x";
    EXPECT_EQ(strip_tags(html), want_stripped + empty_ids + lone_lt);
    // With no entities the markup must come back unchanged. The expected text is empty, although
    // the input has words, as no paragraph in it closes.
    const auto [anon_html, anon_text] = build_anonymized(html, {}, EntityLookup{});
    EXPECT_EQ(anon_html, html);
    EXPECT_EQ(anon_text, U"");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The limit covers all the scans and build_anonymized together. It is wide enough for a slow
    // machine, yet far below what quadratic work would take.
    EXPECT_LT(seconds, 10.0);
}
