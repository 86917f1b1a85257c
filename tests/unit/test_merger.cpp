/*
 * Runs merge on short Russian documents and checks which findings survive as entities, with what
 * text, confidence, role and number. Detector findings arrive with their spans, while model
 * findings carry only text that merge must locate in the document itself. Overlapping claims are
 * then settled, and the survivors are numbered in document order. Spans are half-open offsets into
 * UTF-32 strings, so one Cyrillic letter counts as one. The tag, search and organization key
 * helpers are also tested on their own.
 */
#include <gtest/gtest.h>

#include "core/merger.h"
#include "core/models.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// The default confidence lies above the 0.9 that confirms an entity, so a test wanting a pending
// one must pass less. The spans are taken as given and have to come from the same document that
// goes to merge.
RawFinding raw(std::string type, std::u32string text, std::vector<Span> occ, double conf = 0.95,
               std::optional<std::string> subtype = std::nullopt) {
    RawFinding r;
    r.type = std::move(type);
    r.text = std::move(text);
    r.occurrences = std::move(occ);
    r.confidence = conf;
    r.subtype = std::move(subtype);
    r.role = "роль";
    return r;
}

// There is no span to give. An empty role or an unset confidence leaves merge to fill in its
// default.
ModelFinding model(std::u32string text, std::string type, std::string role = "", std::optional<double> conf = {}) {
    return ModelFinding{std::move(text), std::move(type), std::move(role), conf};
}

// nth counts from zero, and each search restarts one character on, so overlapping hits count. The
// needle must occur at least nth + 1 times, because npos is not checked.
Span span_of(const std::u32string& text, const std::u32string& needle, size_t nth = 0) {
    size_t pos = text.find(needle);
    while (nth-- > 0) pos = text.find(needle, pos + 1);
    return {pos, pos + needle.size()};
}

}  // namespace

TEST(Tags, ComputeIdTag) {
    // Numbers are padded to three digits but grow beyond them: 12 gives 012 and 1000 stays 1000.
    // The contact, id and address tags carry no number at all.
    struct Case {
        std::string type;
        int seq;
        std::string tag;
    } cases[] = {
        {"person", 1, "[PERSON_001]"}, {"person", 12, "[PERSON_012]"}, {"person", 1000, "[PERSON_1000]"},
        {"org", 7, "[COMPANY_007]"},   {"contact", 3, "[СКРЫТО]"},     {"id", 9, "[СКРЫТО]"},
        {"address", 2, "[АДРЕС]"},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_id_tag(c.type, std::nullopt, U"x", c.seq), c.tag) << c.type;
    try {
        compute_id_tag("identifier", std::nullopt, U"x", 1);
        FAIL() << "identifier is not a type key";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown entity_type: identifier");
    }
}

TEST(Entities, ConstructionRuleConfirmsAtPointNine) {
    // The threshold is inclusive: 0.9 confirms and 0.89 does not. A status passed explicitly beats
    // the rule, so 0.95 with REJECTED stays rejected.
    EXPECT_EQ(Entity("e1", EntityType::PERSON, U"a", "", 0.9, {}, "regex").status, EntityStatus::CONFIRMED);
    EXPECT_EQ(Entity("e1", EntityType::PERSON, U"a", "", 0.89, {}, "regex").status, EntityStatus::PENDING);
    EXPECT_EQ(Entity("e1", EntityType::PERSON, U"a", "", 0.95, {}, "regex", {}, 0, EntityStatus::REJECTED).status,
              EntityStatus::REJECTED);
}

TEST(Search, FindAllAndFuzzy) {
    // Hits may overlap: the two-letter needle is found at 0 and again at 1. An empty needle finds
    // nothing rather than matching at every position.
    EXPECT_EQ(find_all(U"ааа", U"аа"), (std::vector<Span>{{0, 2}, {1, 3}}));
    EXPECT_TRUE(find_all(U"abc", U"").empty());
    const std::u32string doc = U"в лице директора Смирнова Дмитрия Олеговича, действующего";
    // The document has the name in another grammatical case. The match must cover the inflected
    // words to their ends, not just the shared stems.
    const auto fz = fuzzy_find_all(doc, U"Смирнов Дмитрий Олегович");
    ASSERT_EQ(fz.size(), 1u);
    EXPECT_EQ(doc.substr(fz[0].first, fz[0].second - fz[0].first), U"Смирнова Дмитрия Олеговича");
    EXPECT_TRUE(fuzzy_find_all(doc, U"   ").empty());
    // Pattern characters in the needle are literal.
    EXPECT_EQ(fuzzy_find_all(U"ООО (Ромашка) и", U"(Ромашка)").size(), 1u);
}

TEST(Merge, TiersLengthAndEntryOrderDecideOverlaps) {
    const std::u32string doc = U"Адрес: г. Москва, тел. +7 900 111-22-33, Тверская ул.";
    const std::u32string phone = U"+7 900 111-22-33";
    const std::u32string addr = U"г. Москва, тел. +7 900 111-22-33, Тверская ул.";
    // The phone lies inside the longer address, so a rule based on length alone would keep the
    // address instead.
    auto ents = merge(doc, {raw("contact", phone, {span_of(doc, phone)}, 0.95, "phone")},
                      {model(addr, "address")});
    // The phone wins (tier 0); the model address loses its only occurrence.
    ASSERT_EQ(ents.size(), 1u);
    EXPECT_EQ(ents[0].type, EntityType::CONTACT);
    // A discarded span of another source still corroborates the winner.
    EXPECT_TRUE(ents[0].corroborated);
}

TEST(Merge, SameSpanDetectorAndModelCorroborate) {
    const std::u32string doc = U"проживающий по адресу г. Москва, ул. Ленина, д. 1.";
    const std::u32string addr = U"г. Москва, ул. Ленина, д. 1";
    // The model's higher 0.9 only corroborates; the winning detector entity keeps its own 0.8.
    auto ents = merge(doc, {raw("address", addr, {span_of(doc, addr)}, 0.8)}, {model(addr, "address", "", 0.9)});
    ASSERT_EQ(ents.size(), 1u);
    EXPECT_EQ(ents[0].source, "regex");
    EXPECT_TRUE(ents[0].corroborated);
    EXPECT_DOUBLE_EQ(ents[0].confidence, 0.8);
}

TEST(Merge, ModelFindingsGroupSearchAndNumber) {
    const std::u32string doc =
        U"Иванов подписал. Позже Иванов ушёл. Иванов вернулся. Адрес: г. Тула. Петров пришёл к Смирнову Ивану.";
    // Six findings give four entities: the two for the same surname form one group, and the name
    // that is not in the document is dropped. The group takes its role from the second finding, as
    // the first has none.
    auto ents = merge(doc, {},
                      {model(U"Иванов", "person", "", 0.6), model(U"Иванов", "person", "Истец", 0.8),
                       model(U"г. Тула", "address"), model(U"Петров", "person"), model(U"Смирнов Иван", "person"),
                       model(U"Нигде Нет", "person")});
    ASSERT_EQ(ents.size(), 4u);
    EXPECT_EQ(ents[0].text, U"Иванов");
    EXPECT_EQ(ents[0].occurrences.size(), 3u);
    EXPECT_DOUBLE_EQ(ents[0].confidence, 0.8);
    EXPECT_EQ(ents[0].role, "Истец");
    EXPECT_EQ(ents[0].source, "gigachat");
    EXPECT_FALSE(ents[0].subtype);
    // ids follow document order; numbers are per type
    EXPECT_EQ(ents[1].id, "e2");
    EXPECT_EQ(ents[1].type, EntityType::ADDRESS);
    EXPECT_EQ(ents[1].role, "Адрес");
    // The model gave no confidence, so the default applies.
    EXPECT_DOUBLE_EQ(ents[1].confidence, 0.7);
    EXPECT_EQ(ents[1].seq, 1);
    // The address between the two people has its own counter, so this second person gets 2
    // although it is the third entity.
    EXPECT_EQ(ents[2].seq, 2);
    EXPECT_EQ(ents[3].text, U"Смирнову Ивану");  // found by stems, text from the document
    EXPECT_EQ(ents[3].seq, 3);
    EXPECT_EQ(ents[3].role, "Физическое лицо");
}

TEST(Merge, OverlappingOccurrencesOfOneNeedleClaimOnlyTheFirst) {
    const std::u32string doc = U"ааа";
    // The search yields {0, 2} and {1, 3}. Once the first is claimed, the second overlaps it and
    // is discarded.
    auto ents = merge(doc, {}, {model(U"аа", "person")});
    ASSERT_EQ(ents.size(), 1u);
    EXPECT_EQ(ents[0].occurrences, (std::vector<Span>{{0, 2}}));
}

TEST(Merge, EqualLengthLowerEntryWinsAndDetectorsNeverCorroborateEachOther) {
    const std::u32string doc = U"ООО «Альфа» и ООО «Альфа»";
    const auto a = span_of(doc, U"ООО «Альфа»"), b = span_of(doc, U"ООО «Альфа»", 1);
    // Both findings claim span a with equal length. The org comes first and wins, which leaves the
    // person with no occurrence and so no entity. Two detectors agreeing does not count as
    // corroboration.
    auto ents = merge(doc, {raw("org", U"ООО «Альфа»", {a, b}, 0.8), raw("person", U"ООО «Альфа»", {a}, 0.8)}, {});
    ASSERT_EQ(ents.size(), 1u);
    EXPECT_EQ(ents[0].type, EntityType::ORG);
    EXPECT_EQ(ents[0].occurrences.size(), 2u);
    EXPECT_FALSE(ents[0].corroborated);
}

TEST(Numbering, OrganizationKeysShareNumbers) {
    const std::u32string doc =
        U"ООО «Ромашка» и Общество с ограниченной ответственностью \"Ромашка\" и ООО Лютик и АО «Вектор»";
    std::vector<RawFinding> found = {
        raw("org", U"ООО «Ромашка»", {span_of(doc, U"ООО «Ромашка»")}),
        raw("org", U"Общество с ограниченной ответственностью \"Ромашка\"",
            {span_of(doc, U"Общество с ограниченной ответственностью \"Ромашка\"")}),
        raw("org", U"ООО Лютик", {span_of(doc, U"ООО Лютик")}),
        raw("org", U"АО «Вектор»", {span_of(doc, U"АО «Вектор»")}),
    };
    // The short and the spelled-out legal form with the same quoted name share number 1 but stay
    // separate entities. The next two names are new keys and get 2 and 3.
    auto ents = merge(doc, found, {});
    ASSERT_EQ(ents.size(), 4u);
    EXPECT_EQ(ents[0].seq, 1);
    EXPECT_EQ(ents[1].seq, 1);
    EXPECT_EQ(ents[2].seq, 2);
    EXPECT_EQ(ents[3].seq, 3);
    // With quotes, the key is the quoted name alone, trimmed and in lower case. Without quotes,
    // the legal form stays part of the key.
    EXPECT_EQ(canonical_org_key(U"ООО « Ромашка »"), U"ромашка");
    EXPECT_EQ(canonical_org_key(U" ООО Лютик "), U"ооо лютик");
}

TEST(Numbering, MixedTypesInDocumentOrder) {
    const std::u32string doc = U"Пётр, г. Омск, Павел";
    // The findings go in reverse order, so the ids and numbers can only come from the positions in
    // the document.
    auto ents = merge(doc,
                      {raw("person", U"Павел", {span_of(doc, U"Павел")}, 0.5),
                       raw("address", U"г. Омск", {span_of(doc, U"г. Омск")}),
                       raw("person", U"Пётр", {span_of(doc, U"Пётр")})},
                      {});
    ASSERT_EQ(ents.size(), 3u);
    EXPECT_EQ(ents[0].id, "e1");
    EXPECT_EQ(ents[0].text, U"Пётр");
    EXPECT_EQ(ents[0].seq, 1);
    EXPECT_EQ(ents[1].seq, 1);
    EXPECT_EQ(ents[2].seq, 2);
    EXPECT_EQ(ents[2].status, EntityStatus::PENDING);
    EXPECT_EQ(ents[0].status, EntityStatus::CONFIRMED);
    EXPECT_TRUE(merge(U"", {}, {}).empty());
}

TEST(Merge, InputsAreLeftUnchanged) {
    const std::u32string doc = U"Иванов и Иванов";
    std::vector<RawFinding> found = {raw("person", U"Иванов", {{0, 6}, {9, 15}})};
    const auto copy = found;
    // This text covers 0 to 8 and so overlaps the detector span 0 to 6. Merge has a conflict to
    // settle and must do so without touching its arguments.
    std::vector<ModelFinding> models = {model(U"Иванов и", "person")};
    merge(doc, found, models);
    EXPECT_EQ(found[0].occurrences, copy[0].occurrences);
    EXPECT_EQ(models[0].text, U"Иванов и");
}
