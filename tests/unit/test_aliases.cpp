/*
 * Checks how different spellings of one person or company are brought under one replacement tag. A
 * small lookup of records is built by hand, and links from one spelling id to another are cleaned,
 * followed to a tag and used to group the marks of an HTML page into a table. The name tests cover
 * the steps below link suggestions: parsing a person, comparing inflected words and judging
 * whether two names can be the same. The suggestion tests then combine these with rejected
 * spellings and existing links.
 */
#include <gtest/gtest.h>

#include "core/aliases.h"
#include "text/utf.h"

using namespace nimbrel;
using json = nlohmann::ordered_json;

namespace {

// One lookup row in brief; seq is the number shown in person and company tags, and 0 is used for
// types whose tag has no number.
struct Rec {
    const char* id;
    const char* type;
    const char* text;
    int seq;
};

// Records are put in the order given, and several tests rely on that order. The text is also the
// sole variant, and the confidence is the same for all, so neither can explain a difference in
// results.
EntityLookup make_lookup(std::initializer_list<Rec> recs) {
    EntityLookup lk;
    for (const auto& r : recs) {
        EntityLookupRecord rec;
        rec.type = r.type;
        rec.text = U(r.text);
        rec.variants = {rec.text};
        rec.seq = r.seq;
        rec.confidence = 0.95;
        lk.put(r.id, rec);
    }
    return lk;
}

// Builds a mark with its attributes in a fixed order; the table test writes one by hand to cover
// another order.
std::string mark(const std::string& id, const std::string& type, const std::string& inner) {
    return "<mark class=\"ent\" data-id=\"" + id + "\" data-type=\"" + type + "\">" + inner + "</mark>";
}

// Copied to a vector so that EXPECT_EQ compares the order of the links as well as their contents.
std::vector<std::pair<std::string, std::string>> entries(const LinkMap& m) { return {m.begin(), m.end()}; }

}  // namespace

TEST(AliasesResolveLinks, CleansAndFlattensTable) {
    const EntityLookup lk = make_lookup({{"e1", "person", "Иванов Иван Иванович", 1},
                                         {"e2", "person", "Иванов И.И.", 2},
                                         {"e3", "person", "Иванову", 3},
                                         {"e4", "org", "ООО «Ромашка»", 1},
                                         {"e5", "address", "г. Москва", 0},
                                         {"e6", "address", "Москва", 0},
                                         {"e7", "contact", "a@b.ru", 0},
                                         {"e8", "contact", "c@d.ru", 0}});
    using E = std::vector<std::pair<std::string, std::string>>;
    // links is an ordered_json, so the links are read in the order written, which the chain case
    // depends on.
    struct Case {
        const char* name;
        json links;
        StatusMap statuses;
        E expected;
    };
    // Expected rules, by example: e3 to e2 to e1 flattens to e3 to e1, while a chain that runs
    // into a cycle loses all its links. Both ends must be known and of compatible kinds, so a
    // person cannot link to a company. A rejected status matters on the target, not on the source.
    const std::vector<Case> cases = {
        {"absent", json(), {}, {}},
        {"not an object", json::array({"e1", "e2"}), {}, {}},
        {"simple", json{{"e2", "e1"}}, {}, {{"e2", "e1"}}},
        {"non-string target dropped", json{{"e2", 5}, {"e3", nullptr}, {"e1", json::array()}}, {}, {}},
        {"self link", json{{"e1", "e1"}}, {}, {}},
        {"unknown ids", json{{"e2", "e99"}, {"e99", "e1"}}, {}, {}},
        {"person to company", json{{"e1", "e4"}}, {}, {}},
        {"addresses and contacts are not linkable", json{{"e6", "e5"}, {"e8", "e7"}}, {}, {}},
        {"link from a rejected spelling stays", json{{"e2", "e1"}}, {{"e2", "rejected"}}, {{"e2", "e1"}}},
        {"link to a rejected spelling dropped", json{{"e2", "e1"}}, {{"e1", "rejected"}}, {}},
        {"chain flattened in given order", json{{"e3", "e2"}, {"e2", "e1"}}, {}, {{"e3", "e1"}, {"e2", "e1"}}},
        {"two-cycle drops both", json{{"e1", "e2"}, {"e2", "e1"}}, {}, {}},
        {"chain into a cycle drops all", json{{"e1", "e2"}, {"e2", "e3"}, {"e3", "e2"}}, {}, {}},
        {"pending target fine", json{{"e2", "e1"}}, {{"e1", "pending"}}, {{"e2", "e1"}}},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure, as the compared vectors alone do not tell which row
        // broke.
        EXPECT_EQ(entries(resolve_links(c.links, lk, c.statuses)), c.expected) << c.name;
    }
}

TEST(AliasesEffectiveTag, FollowsLinkAndFailsOnUnknownId) {
    const EntityLookup lk = make_lookup({{"e1", "person", "Иванов Иван", 1}, {"e2", "person", "Иванов И.", 2},
                                         {"e3", "id", "1234", 0}});
    // e2 has its own number 2 but points at e1 with number 1, so the two calls for e2 below differ
    // just by the link table.
    const LinkMap links{{"e2", "e1"}};
    EXPECT_EQ(effective_tag("e2", lk, &links), "[PERSON_001]");
    // A null table means no links, so e2 falls back to its own number.
    EXPECT_EQ(effective_tag("e2", lk, nullptr), "[PERSON_002]");
    // Identifiers share one unnumbered tag, so having a link table makes no difference here.
    EXPECT_EQ(effective_tag("e3", lk, &links), "[СКРЫТО]");
    EXPECT_THROW(effective_tag("e9", lk, &links), std::out_of_range);
}

TEST(AliasesReplacementTable, GroupsOrdersAndCounts) {
    // Lookup order deliberately differs from the expected group order.
    const EntityLookup lk = make_lookup({{"e1", "contact", "+7 900 000-00-00", 0},
                                         {"e2", "address", "г. Москва, ул. Ленина", 0},
                                         {"e3", "org", "ООО «Ромашка»", 2},
                                         {"e4", "person", "Петрова А.С.", 3},
                                         {"e5", "id", "7707083893", 0},
                                         {"e6", "person", "Иванов И.И.", 2},
                                         {"e7", "person", "Петрова Анна Сергеевна", 4},
                                         {"e8", "org", "ООО «Лютик»", 1},
                                         {"e9", "person", "Сидоров", 5},
                                         {"e10", "person", "Иванов Иван Иванович", 1},
                                         {"m0123456789", "person", "Кузнецов", 6}});
    // e10 (the target of e6) is never marked; e9 is rejected; the manual one is never marked.
    const std::string html = "<p>" + mark("e1", "contact", "x") + mark("e5", "id", "x") + mark("e5", "id", "x") +
                             mark("e2", "address", "x") + mark("e3", "org", "x") + mark("e4", "person", "x") +
                             mark("e7", "person", "x") + mark("e7", "person", "x") + mark("e6", "person", "x") +
                             mark("e8", "org", "x") + mark("e9", "person", "x") +
                             // a loose mark (other attribute order) still counts
                             "<mark data-type=\"org\" data-id=\"e3\" class=\"\">y</mark>" +
                             mark("e42", "person", "unknown id ignored") + "</p>";
    // e9 is marked once in the page, yet its group must not appear: rejected spellings are left
    // out of the table.
    const StatusMap statuses{{"e9", "rejected"}};
    // The two links cover both situations: the target e10 has no mark in the page, while the
    // target e7 is marked twice.
    const LinkMap links{{"e6", "e10"}, {"e4", "e7"}};
    const auto table = build_replacement_table(U(html), lk, statuses, links);

    // Two person groups, two companies, one address and one shared group for contact and id make
    // six.
    ASSERT_EQ(table.size(), 6u);
    // persons: [PERSON_001] (ordering lowered to e10's seq 1) before [PERSON_004] (opened by e4, ordering 3)
    EXPECT_EQ(table[0].tag, "[PERSON_001]");
    EXPECT_EQ(table[0].root_id, "e6");  // no unlinked spelling marked: the first item
    ASSERT_EQ(table[0].items.size(), 1u);
    // Still reported as linked although its target is missing from the page, and the tag still
    // comes from that target, e10.
    EXPECT_TRUE(table[0].items[0].linked);
    EXPECT_EQ(table[0].items[0].count, 1);

    // The number comes from the link target e7, whose seq is 4, and not from e4, whose seq is 3.
    EXPECT_EQ(table[1].tag, "[PERSON_004]");
    EXPECT_EQ(table[1].type, "person");
    EXPECT_TRUE(table[1].linkable);
    // e7 is the spelling without a link, so it is the root even though e4 opened the group.
    EXPECT_EQ(table[1].root_id, "e7");
    ASSERT_EQ(table[1].items.size(), 2u);
    EXPECT_EQ(table[1].items[0].id, "e7");  // count 2 sorts before count 1
    EXPECT_EQ(table[1].items[0].count, 2);
    EXPECT_FALSE(table[1].items[0].linked);
    EXPECT_EQ(table[1].items[1].id, "e4");
    EXPECT_TRUE(table[1].items[1].linked);

    // e8 with seq 1 comes before e3 with seq 2, although e3 is earlier in both the lookup and the
    // page.
    EXPECT_EQ(table[2].tag, "[COMPANY_001]");
    EXPECT_EQ(table[3].tag, "[COMPANY_002]");
    // One regular mark and the loose one with reordered attributes add up to 2.
    EXPECT_EQ(table[3].items[0].count, 2);
    EXPECT_EQ(table[4].tag, "[АДРЕС]");
    EXPECT_FALSE(table[4].linkable);
    EXPECT_EQ(table[5].tag, "[СКРЫТО]");
    EXPECT_EQ(table[5].type, "contact");  // the first of contact/id in lookup order opens the group
    ASSERT_EQ(table[5].items.size(), 2u);
    // Within the group the count decides: e5 is marked twice and e1 once, so e5 leads although e1
    // gave the group its type.
    EXPECT_EQ(table[5].items[0].id, "e5");
    EXPECT_EQ(table[5].items[1].id, "e1");

    // Stored as ordered_json, which keeps insertion order; the plain json type would sort the keys
    // and the order checks below would not match.
    const json j = replacements_to_json(table);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tag", "type", "linkable", "root_id", "items"}));
    keys.clear();
    for (const auto& [k, v] : j[0]["items"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "count", "linked"}));
}

TEST(AliasesReplacementTable, SharedCompanyNumberAndNumericOrder) {
    // Two companies with the same number share a group without any link.
    const EntityLookup lk = make_lookup({{"e1", "org", "ООО «Альфа»", 1}, {"e2", "org", "Альфа", 1},
                                         {"e3", "person", "Петров", 1000}, {"e4", "person", "Сидоров", 999}});
    const std::string html = "<p>" + mark("e1", "org", "a") + mark("e2", "org", "b") + mark("e2", "org", "b") +
                             mark("e3", "person", "c") + mark("e4", "person", "d") + "</p>";
    const auto table = build_replacement_table(U(html), lk, {}, {});
    ASSERT_EQ(table.size(), 3u);
    // Groups are ordered by number, not by tag text: as text, [PERSON_1000] would come first
    // because 1 sorts before 9. The lookup and the page also list 1000 first, so neither order can
    // produce this result by chance.
    EXPECT_EQ(table[0].tag, "[PERSON_999]");
    // Numbers are padded to at least three digits and grow beyond that instead of being cut.
    EXPECT_EQ(table[1].tag, "[PERSON_1000]");
    EXPECT_EQ(table[2].tag, "[COMPANY_001]");
    // Neither spelling is linked, so the root is e1, the earlier one, even though e2 has more
    // marks and heads the item list.
    EXPECT_EQ(table[2].root_id, "e1");
    ASSERT_EQ(table[2].items.size(), 2u);
    EXPECT_EQ(table[2].items[0].id, "e2");
}

TEST(AliasesNames, ParsePerson) {
    struct Case {
        const char* text;
        bool parses;
        const char* surname;
        // A slot is a given name or patronymic in the order written: 'w' for a whole word, 'i' for
        // an initial.
        std::vector<NameSlot> slots;
    };
    // The rows fix the parser's limits. Text is lowercased and ё becomes е; initials may stand
    // before the surname; a leading job title is skipped. At most two slots are kept, so the extra
    // word after "М. Е." is dropped. "Ив." counts as a word despite its dot, while a lone letter
    // without a dot gives no slot. Latin names and lowercase phrases do not parse.
    const std::vector<Case> cases = {
        {"Иванов Иван Иванович", true, "иванов", {{'w', U"иван"}, {'w', U"иванович"}}},
        {"Иванов И.И.", true, "иванов", {{'i', U"и"}, {'i', U"и"}}},
        {"И.И. Иванов", true, "иванов", {{'i', U"и"}, {'i', U"и"}}},
        {"директор Семёнов Пётр", true, "семенов", {{'w', U"петр"}}},
        {"Салтыков-Щедрин М. Е. Лишнее", true, "салтыков-щедрин", {{'i', U"м"}, {'i', U"е"}}},
        {"Иванов Ив. Петр", true, "иванов", {{'w', U"ив"}, {'w', U"петр"}}},
        {"Иванов И Петр", true, "иванов", {{'w', U"петр"}}},
        {"Ivanov Ivan", false, "", {}},
        {"и. о. директора", false, "", {}},
        {"", false, "", {}},
    };
    for (const auto& c : cases) {
        const auto p = _parse_person(U(c.text));
        ASSERT_EQ(p.has_value(), c.parses) << c.text;
        // Rows that are meant to fail end here, since reading through an empty optional is
        // undefined.
        if (!p) continue;
        EXPECT_EQ(S(p->surname), c.surname) << c.text;
        EXPECT_EQ(p->slots, c.slots) << c.text;
    }
}

TEST(AliasesNames, SameWordAndCompatible) {
    struct W {
        const char* a;
        const char* b;
        // Shortest word length for which a match may count: the identical pair "ли" and "ли" fails
        // at 4.
        size_t min_len;
        bool same;
    };
    // The pairs mark where an inflected ending stops being tolerated: "петр" and "петров" differ
    // by two letters and match, while "петровский" adds six and does not. With a minimum of 3,
    // "кот" and "кол" still match on their first two letters, but "кот" and "ток" do not.
    for (const auto& c : std::vector<W>{{"иванова", "ивановой", 4, true},
                                        {"иванов", "иванчук", 4, false},
                                        {"смирнов", "смирнова", 4, true},
                                        {"иван", "ивану", 3, true},
                                        {"ли", "ли", 4, false},
                                        {"лиза", "лиза", 4, true},
                                        {"петр", "петров", 4, true},
                                        {"петр", "петровский", 4, false},
                                        {"кот", "кол", 3, true},
                                        {"кот", "ток", 3, false}}) {
        EXPECT_EQ(_same_word(U(c.a), U(c.b), c.min_len), c.same) << c.a << " / " << c.b;
        // Repeated with the arguments swapped, because the comparison must not depend on which
        // word comes first.
        EXPECT_EQ(_same_word(U(c.b), U(c.a), c.min_len), c.same) << c.b << " / " << c.a;
    }
    struct C {
        const char* a;
        const char* b;
        bool compatible;
    };
    // An initial matches a word starting with it, so "Д.О." fits "Дмитрия Олеговича", but "И.И."
    // conflicts with "Иван Сергеевич" at the second slot. Missing slots do not conflict, so a bare
    // surname fits a full name. "Ли Ван" does not match even itself, as its surname is too short
    // to compare.
    for (const auto& c : std::vector<C>{{"Смирнова Дмитрия Олеговича", "Смирнов Д.О.", true},
                                        {"Иванов И.И.", "Иванов Иван Иванович", true},
                                        {"Иванов И.И.", "Иванов Иван Сергеевич", false},
                                        {"Иванов", "Иванов Иван Сергеевич", true},
                                        {"Ли Ван", "Ли Ван", false},
                                        {"Иванов Иван", "Иванчук Иван", false},
                                        {"Ёлкина Анна", "Елкиной А.", true}}) {
        const auto a = _parse_person(U(c.a));
        const auto b = _parse_person(U(c.b));
        // Both names must parse before they are dereferenced; a failure here ends the test.
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        EXPECT_EQ(_compatible(*a, *b), c.compatible) << c.a << " / " << c.b;
    }
}

TEST(AliasesSuggestions, PicksUnambiguousMoreSpecificTarget) {
    // e1 and e2 share a surname and first name but differ in patronymic, so "И.И." in e3 fits just
    // e1, while the bare surname e4 fits both and is ambiguous. The company e7 repeats the text of
    // e1 to show that other types are not considered.
    const EntityLookup lk = make_lookup({{"e1", "person", "Иванов Иван Иванович", 1},
                                         {"e2", "person", "Иванов Иван Сергеевич", 2},
                                         {"e3", "person", "Иванов И.И.", 3},
                                         {"e4", "person", "Иванов", 4},
                                         {"e5", "person", "Смирнова Дмитрия Олеговича", 5},
                                         {"e6", "person", "Смирнов Д.О.", 6},
                                         {"e7", "org", "Иванов Иван Иванович", 1}});
    auto s = suggest_person_links(lk, {}, {});
    // Suggestions for e3 and e6 alone: e4 is ambiguous, and the full names have nothing more
    // specific to point at.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].id, "e3");
    EXPECT_EQ(s[0].target_id, "e1");
    EXPECT_EQ(S(s[0].target_text), "Иванов Иван Иванович");
    EXPECT_EQ(s[0].target_tag, "[PERSON_001]");
    EXPECT_EQ(s[1].id, "e6");
    EXPECT_EQ(s[1].target_id, "e5");
    EXPECT_EQ(S(s[1].text), "Смирнов Д.О.");

    // Without the conflicting full name the lone surname is suggested; rejected spellings do not count.
    s = suggest_person_links(lk, {{"e2", "rejected"}}, {});
    // With e2 rejected, e1 is the one full name left that fits e4, so e4 joins between e3 and e6.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].id, "e4");
    EXPECT_EQ(s[1].target_id, "e1");

    // A linked spelling gets no suggestion; a candidate that is linked points at its own target.
    const EntityLookup lk2 = make_lookup({{"e1", "person", "Петров П.", 1},
                                          {"e2", "person", "Петров Пётр Петрович", 2},
                                          {"e3", "person", "Петров", 3}});
    // e2 is the most specific name but is itself linked to e1, so a suggestion built on it has to
    // lead to e1.
    const LinkMap links{{"e2", "e1"}};
    s = suggest_person_links(lk2, {}, links);
    // Just e3 remains: e2 is already linked, and for e1 the matching e2 leads back to e1 itself.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].id, "e3");
    EXPECT_EQ(s[0].target_id, "e1");
    // The tag follows the final target too: number 1 from e1, not 2 from e2.
    EXPECT_EQ(s[0].target_tag, "[PERSON_001]");

    // A candidate linked to P itself is never suggested back to P.
    const LinkMap back{{"e2", "e3"}};
    // Now e2 leads to e3, so for e3 that candidate would be a link to itself and e1 has to be
    // chosen instead.
    s = suggest_person_links(lk2, {}, back);
    bool seen = false;
    for (const auto& x : s) {
        // Suggestions for other spellings are passed over, because this case is about e3 alone.
        if (x.id != "e3") continue;
        seen = true;
        EXPECT_EQ(x.target_id, "e1");
    }
    // Without this check the loop would also pass when e3 had no suggestion at all.
    EXPECT_TRUE(seen);
}
