/*
 * Checks the three text builders: document text plus entity spans to HTML, the same input to
 * masked text, and marked HTML back to anonymized HTML and text. Small helpers build entities,
 * lookup records and mark elements so that each expectation can be a literal string. The last test
 * chains the first and third builders, standing in for the front end by rewriting span tags as
 * mark tags between the two calls. Strings are UTF-32 inside the builders and become UTF-8 just
 * for comparison, so span offsets count code points, not bytes.
 */
#include <gtest/gtest.h>

#include "core/anonymizer.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// The default text "x" matches none of the documents, which shows that the output is cut from the
// document by its spans and not taken from the entity's own text.
Entity ent(std::string id, EntityType type, std::vector<Span> occ, int seq = 1, std::u32string text = U"x") {
    return Entity(std::move(id), type, std::move(text), "", 0.5, std::move(occ), "regex", std::nullopt, seq);
}

std::string H(std::u32string_view text, const std::vector<Entity>& e) { return u32_to_utf8(build_html(text, e)); }

// Each record's text is the dummy "t". Kept forms in the expected output therefore have to come
// from the mark's content, not from the lookup.
EntityLookup lookup_of(std::initializer_list<std::tuple<std::string, std::string, int>> recs) {
    EntityLookup l;
    for (const auto& [id, type, seq] : recs) {
        EntityLookupRecord r;
        r.type = type;
        r.seq = seq;
        r.text = U"t";
        l.put(id, r);
    }
    return l;
}

// Class and data-type say person whatever the id. An address or id record wrapped this way still
// gets its own treatment, so the type has to come from the lookup record.
std::string mark(const std::string& id, const std::string& inner) {
    return "<mark class=\"ent person\" data-id=\"" + id + "\" data-type=\"person\">" + inner + "</mark>";
}

}  // namespace

TEST(BuildHtml, Paragraphs) {
    // Paragraphs split at each pair of adjacent line feeds, scanned from the left. Four feeds give
    // two breaks with an empty paragraph between them, three give one break and a feed that opens
    // the next paragraph, and CRLF pairs never split because no two feeds touch.
    struct Case {
        std::u32string text;
        std::string html;
    } cases[] = {
        {U"", "<p></p>"},
        {U"a\n\n\n\nb", "<p>a</p><p></p><p>b</p>"},
        {U"a\n\n\nb", "<p>a</p><p>\nb</p>"},
        {U"a\r\n\r\nb\nc", "<p>a\r\n\r\nb\nc</p>"},
        {U"<&>\"'", "<p>&lt;&amp;&gt;&quot;&#x27;</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(H(c.text, {}), c.html) << u32_to_utf8(c.text);
}

TEST(BuildHtml, SpansTouchOverlapAndCrossParagraphs) {
    // Offsets are half-open: А to Д are 0 to 4, the two feeds are 5 and 6, Е is 7 and Ж is 8. A
    // span {4, 8} thus takes Д, both feeds and Е, and leaves Ж.
    const std::u32string text = U"АБВГД\n\nЕЖ";
    // touching occurrences are both marked
    EXPECT_EQ(H(text, {ent("e1", EntityType::PERSON, {{0, 2}}), ent("e2", EntityType::ORG, {{2, 4}})}),
              "<p><span class=\"ent\" data-id=\"e1\" data-type=\"person\">АБ</span>"
              "<span class=\"ent\" data-id=\"e2\" data-type=\"org\">ВГ</span>Д</p><p>ЕЖ</p>");
    // overlapping: smaller start wins; equal starts: list order wins
    EXPECT_EQ(H(text, {ent("e1", EntityType::PERSON, {{1, 3}}), ent("e2", EntityType::IDENTIFIER, {{0, 2}})}),
              "<p><span class=\"ent\" data-id=\"e2\" data-type=\"id\">АБ</span>ВГД</p><p>ЕЖ</p>");
    // The shorter span is listed first and still wins, so length plays no part in breaking a tie.
    EXPECT_EQ(H(text, {ent("e1", EntityType::PERSON, {{0, 1}}), ent("e2", EntityType::ADDRESS, {{0, 3}})}),
              "<p><span class=\"ent\" data-id=\"e1\" data-type=\"person\">А</span>БВГД</p><p>ЕЖ</p>");
    // an occurrence across the separator is not marked at all
    EXPECT_EQ(H(text, {ent("e1", EntityType::PERSON, {{4, 8}})}), "<p>АБВГД</p><p>ЕЖ</p>");
    // ...but masked text replaces it
    EXPECT_EQ(u32_to_utf8(build_masked_text(text, {ent("e1", EntityType::PERSON, {{4, 8}}, 3)})),
              "АБВГ[PERSON_003]Ж");
}

TEST(BuildMaskedText, TagsPerTypeAndOverlaps) {
    // The spans follow this exact wording, so any edit to it shifts them: 13 to 16 is "123", 22 to
    // 24 is "77", 26 to 33 is "г. Тула" and 35 to 45 is "ООО Вектор". Entity e6 at 1 to 3 lies
    // inside e1 and starts later, so it is dropped.
    const std::u32string text = U"Иванов, тел. 123, ИНН 77, г. Тула; ООО Вектор";
    std::vector<Entity> e = {ent("e1", EntityType::PERSON, {{0, 6}}, 2), ent("e2", EntityType::CONTACT, {{13, 16}}),
                             ent("e3", EntityType::IDENTIFIER, {{22, 24}}), ent("e4", EntityType::ADDRESS, {{26, 33}}),
                             ent("e5", EntityType::ORG, {{35, 45}}, 12), ent("e6", EntityType::PERSON, {{1, 3}})};
    // Persons and organisations carry their number padded to three digits; contacts and
    // identifiers share one fixed tag and addresses have another, both without a number.
    EXPECT_EQ(u32_to_utf8(build_masked_text(text, e)),
              "[PERSON_002], тел. [СКРЫТО], ИНН [СКРЫТО], [АДРЕС]; [COMPANY_012]");
}

TEST(BuildAnonymized, StatusesLinksAndKeptForms) {
    const auto lookup = lookup_of({{"e1", "person", 1}, {"e2", "person", 2}, {"e3", "address", 1}, {"e4", "id", 1}});
    const std::string html = "<p>" + mark("e1", "Иванов") + " и " + mark("e2", "Иванову") + "</p><p>" +
                             mark("e3", "г. Тула") + ", " + mark("e4", "123") + ", " + mark("e9", "Неизв") +
                             " &amp; &lt;b&gt;</p>";
    // The link sends e2 to e1, so both spellings print the number of e1.
    LinkMap links{{"e2", "e1"}};
    // Only the rejected entity keeps its text. A pending one, like one with no status at all, is
    // still replaced.
    StatusMap statuses{{"e3", "rejected"}, {"e4", "pending"}};
    const auto [out_html, out_text] = build_anonymized(utf8_to_u32(html), statuses, lookup, &links);
    // The id e9 has no lookup record, so its text stays. Paragraphs are joined by two feeds and
    // character references are decoded.
    EXPECT_EQ(u32_to_utf8(out_text), "[PERSON_001] и [PERSON_001]\n\nг. Тула, [СКРЫТО], Неизв & <b>");
    EXPECT_NE(u32_to_utf8(out_html).find("<span style=\"border-bottom:1px dotted var(--rust)\">г. Тула</span>"),
              std::string::npos);
    EXPECT_NE(u32_to_utf8(out_html).find("<span style=\"font-weight:700\">[PERSON_001]</span>"), std::string::npos);
    // without links each spelling keeps its own tag
    const auto [h2, t2] = build_anonymized(utf8_to_u32(html), statuses, lookup, nullptr);
    // 28 is a byte count: two 12-byte tags around " и ", which takes four bytes because the
    // Cyrillic letter needs two.
    EXPECT_EQ(u32_to_utf8(t2).substr(0, 28), "[PERSON_001] и [PERSON_002]");
}

TEST(BuildAnonymized, MalformedMarksPassAndPlainTextIsUnmarked) {
    const auto lookup = lookup_of({{"e1", "person", 1}});
    // Where a mark is recognised, its tag follows the lookup: the case with data-type "p" still
    // gives a PERSON tag. An empty last paragraph leaves the two joining feeds at the end of the
    // text.
    struct Case {
        std::string html, text;
    } cases[] = {
        // attribute order differs: not recognised, text stays visible
        {"<p><mark data-id=\"e1\" class=\"x\" data-type=\"person\">Иванов</mark></p>", "Иванов"},
        // empty id: not recognised
        {"<p><mark class=\"\" data-id=\"\" data-type=\"person\">Иванов</mark></p>", "Иванов"},
        // span that was never turned into a mark
        {"<p><span class=\"ent\" data-id=\"e1\" data-type=\"person\">Иванов</span></p>", "Иванов"},
        // mark across a line feed, empty class accepted
        {"<p><mark class=\"\"\n data-id=\"e1\"  data-type=\"p\">Ива\nнов</mark>!</p>", "[PERSON_001]!"},
        // escaped less-than in text is never taken for a tag
        {"<p>a &lt;script&gt; b</p><p></p>", "a <script> b\n\n"},
        // content outside paragraphs does not reach the text
        {"<h1>x</h1><p>y</p>", "y"},
    };
    for (const auto& c : cases) {
        const auto [h, t] = build_anonymized(utf8_to_u32(c.html), {}, lookup, nullptr);
        EXPECT_EQ(u32_to_utf8(t), c.text) << c.html;
    }
    // Without marks the HTML has to come back byte for byte.
    const std::string plain = "<p>без пометок</p><p>второй</p>";
    const auto [h, t] = build_anonymized(utf8_to_u32(plain), {}, lookup, nullptr);
    EXPECT_EQ(u32_to_utf8(h), plain);
}

TEST(BuildAnonymized, RoundTripOfBuildHtmlKeepsSpecialCharacters) {
    const std::u32string text = U"A & B <C> \"D\" 'E'\n\nИванов";
    const size_t at = text.find(U"Иванов");
    std::vector<Entity> e = {ent("e1", EntityType::PERSON, {{at, at + 6}})};
    std::u32string html = build_html(text, e);
    // the front end turns spans into marks
    const std::u32string from = U"<span class=\"ent\" data-id=\"e1\" data-type=\"person\">";
    // If the builder's span markup changes, find returns npos and replace throws, so the test
    // fails here instead of passing with nothing marked.
    html.replace(html.find(from), from.size(), U"<mark class=\"ent\" data-id=\"e1\" data-type=\"person\">");
    html.replace(html.find(U"</span>"), 7, U"</mark>");
    const auto [h, t] = build_anonymized(html, {}, lookup_of({{"e1", "person", 1}}), nullptr);
    EXPECT_EQ(u32_to_utf8(t), "A & B <C> \"D\" 'E'\n\n[PERSON_001]");
}
