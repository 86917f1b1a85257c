// DOCX writer: replacements in place across runs and paragraphs, hyperlink targets, untouched
// parts, generated documents, and what LibreOffice makes of the files.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <set>
#include <sys/wait.h>

#include "docs/docx.h"
#include "docs/docx_model.h"
#include "docx_fixture.h"
#include "text/utf.h"
#include "shell_run.h"

using namespace docx_fixture;
using nimbrel::DocxReplacements;
using nimbrel::S;
using nimbrel::U;
namespace docx = nimbrel::docx;

namespace {

// The result keeps the order of the list and any repeated spelling, and the tests depend on both:
// one of them lists the same surname twice with different replacements.
DocxReplacements reps(std::initializer_list<std::pair<const char*, const char*>> list) {
    DocxReplacements out;
    for (const auto& [k, v] : list) out.emplace_back(U(k), U(v));
    return out;
}

// Level 0 and format 0 make libxml2 add no indentation or line breaks, so the result can be
// compared with literal markup. The text is copied into the string before the buffer that owns it
// is freed.
std::string node_xml(xmlNode* n) {
    if (!n) return "";
    xmlBuffer* buf = xmlBufferCreate();
    xmlNodeDump(buf, n->doc, n, 0, 0);
    std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)));
    xmlBufferFree(buf);
    return s;
}

// (properties, text) of every run of a paragraph.
std::vector<std::pair<std::string, std::string>> runs_of(xmlNode* p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (xmlNode* r : docx::iter_all_runs(p)) {
        xmlNode* rpr = nullptr;
        // The properties element is found by its local name, whatever its prefix.
        for (xmlNode* c = r->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "rPr")) rpr = c;
        std::string props;
        // Serializes the children of rPr and not rPr itself, so bold reads as a bare w:b element,
        // and a run without properties gives an empty string.
        for (xmlNode* c = rpr ? rpr->children : nullptr; c; c = c->next) props += node_xml(c);
        out.emplace_back(props, S(docx::run_text(r)));
    }
    return out;
}

// Takes the paragraphs as they stand in the tree, blank ones included, so a test can see that a
// paragraph emptied by a replacement is still there.
std::vector<std::string> paragraph_texts(const std::vector<xmlNode*>& ps) {
    std::vector<std::string> out;
    for (xmlNode* p : ps) out.push_back(S(docx::paragraph_text(p)));
    return out;
}

// Anonymizes a document built from layout; returns the output path.
std::string anonymize(const TempDir& dir, const PackageLayout& layout, const DocxReplacements& r) {
    // The file names are fixed, so a second call with the same directory overwrites the first
    // call's files. Tests that need the output path again rebuild it from the directory and
    // out.docx.
    const std::string in = dir.file("in.docx", build(layout));
    const std::string out = dir / "out.docx";
    nimbrel::anonymize_docx(in, out, r);
    return out;
}

}  // namespace

TEST(DocxWriter, SurnameSplitOverThreeRunsTakesTheFirstRunsFormatting) {
    TempDir dir;
    PackageLayout s;
    s.body = P(R("Гражданин Ив", "<w:b/>") + R("ано", "<w:i/>") + R("в подписал", "<w:u w:val=\"single\"/>"));
    const auto out = docx::Document::open(anonymize(dir, s, reps({{"Иванов", "[PERSON_001]"}})));
    const auto runs = runs_of(out.body_paragraphs().at(0));
    // The surname covers characters 10 to 15 of the paragraph: two in the first run, three in the
    // second, one in the third. The replacement lands whole in the run where the match starts. The
    // second run is left empty but keeps its italics, and the third loses just its first letter.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"<w:b/>", "Гражданин [PERSON_001]"}, {"<w:i/>", ""}, {"<w:u w:val=\"single\"/>", " подписал"}};
    EXPECT_EQ(runs, expected);
    // Leading space of the last run survives the rewrite.
    EXPECT_NE(node_xml(docx::iter_all_runs(out.body_paragraphs()[0])[2]).find("xml:space=\"preserve\""),
              std::string::npos);
}

TEST(DocxWriter, MatchesAreFoundAndResolvedLikeTheDocumentText) {
    // Each row is a full round trip: build the body, anonymize it with the map, reopen the output
    // and compare its body paragraphs.
    struct Case {
        const char* name;
        std::string body;
        DocxReplacements map;
        std::vector<std::string> expected;  // body paragraph texts afterwards
    };
    // Matching runs over the text of the whole body, not over runs. Of two spellings that start
    // together the longer wins. In a row of four equal letters a two-letter spelling occurs at 0,
    // 1 and 2; the one at 1 overlaps the first and is dropped, which leaves two replacements. For
    // a spelling listed twice the expected result is the value listed last. In the final row the
    // blank paragraph adds nothing to the searched text, so the match spans it: the replacement
    // goes into the first paragraph, the blank one keeps its space, and the third keeps what
    // follows the match.
    std::vector<Case> cases = {
        {"two in one run, later first", P(R("Иванов и Петров заключили")),
         reps({{"Иванов", "[PERSON_001]"}, {"Петров", "[PERSON_002]"}}), {"[PERSON_001] и [PERSON_002] заключили"}},
        {"longest at a shared start", P(R("Иванов И.И. и Иванов")),
         reps({{"Иванов", "[PERSON_001]"}, {"Иванов И.И.", "[PERSON_002]"}}), {"[PERSON_002] и [PERSON_001]"}},
        {"match inside a kept one is dropped", P(R("ИП Иванов И.И.") + R(", ИП")),
         reps({{"Иванов И.И.", "[PERSON_001]"}, {"ИП Иванов И.И.", "[COMPANY_001]"}}), {"[COMPANY_001], ИП"}},
        {"equal matches keep map order", P(R("Иванов")),
         reps({{"Иванов", "[PERSON_001]"}, {"Петров", "[PERSON_002]"}, {"Иванов", "[PERSON_003]"}}),
         {"[PERSON_003]"}},
        {"inside a longer word, unmarked too", P(R("Ивановский район, ") + R("Иванов", "<w:b/>")),
         reps({{"Иванов", "[X]"}}), {"[X]ский район, [X]"}},
        {"overlapping occurrences", P(R("аааа")), reps({{"аа", "[X]"}}), {"[X][X]"}},
        {"empty spelling ignored", P(R("текст")), reps({{"", "[X]"}}), {"текст"}},
        {"tab and line break inside a spelling", P("<w:r><w:t>ООО</w:t><w:tab/><w:t>Ромашка</w:t><w:br/><w:t>Москва</w:t></w:r>"),
         reps({{"ООО\tРомашка", "[COMPANY_001]"}}), {"[COMPANY_001]\nМосква"}},
        {"over a blank paragraph, body as one text",
         P(R("ООО «Ромашка» и Общество с ограниченной")) + P(R(" ")) + P(R("ответственностью «Лютик»") + R(" ниже")),
         reps({{"Общество с ограниченной\n\nответственностью «Лютик»", "[COMPANY_002]"}}),
         {"ООО «Ромашка» и [COMPANY_002]", " ", " ниже"}},
    };
    // A body long enough to be searched through its character index follows the same rules.
    std::string filler;
    // The filler letter takes two bytes in UTF-8, so this makes 5000 characters but 10000 bytes.
    for (int i = 0; i < 5000; ++i) filler += "ю";
    // The map deletes the filler in pairs. 5000 letters make exactly 2500 matches, so nothing of
    // it remains before the two replacements; an odd count would leave one letter and break the
    // expected text. The second paragraph repeats the split-run and longest-spelling rules beyond
    // the filler, where a wrong offset would show.
    cases.push_back({"long body", P(R(filler + "аааа")) + P(R("Ив", "<w:b/>") + R("анов И.И. и Иванов")),
                     reps({{"аа", "[X]"}, {"Иванов", "[PERSON_001]"}, {"Иванов И.И.", "[PERSON_002]"}, {"юю", ""}}),
                     {"[X][X]", "[PERSON_002] и [PERSON_001]"}});
    for (const Case& c : cases) {
        TempDir dir;
        PackageLayout s;
        s.body = c.body;
        const auto out = docx::Document::open(anonymize(dir, s, c.map));
        EXPECT_EQ(paragraph_texts(out.body_paragraphs()), c.expected) << c.name;
    }
}

TEST(DocxWriter, ResolveOverlapsKeepsLongestAndFirstListed) {
    // The matches carry pointers to these strings, so the strings have to outlive the result, and
    // a replacement can be recognized below by its address.
    const std::u32string a = U"A", b = U"B", c = U"C";
    // The ranges are half-open and deliberately not in order of position. Taken by start they are
    // [0,3), [0,6), [5,8), [6,9) and [8,9); the last starts inside the kept [6,9) and drops out as
    // well, which leaves two.
    const auto kept = docx::resolve_overlaps({{5, 8, &a}, {0, 3, &b}, {0, 6, &c}, {6, 9, &a}, {8, 9, &b}});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].replacement, &c);  // [0,6) beats [0,3); [5,8) starts inside it
    EXPECT_EQ(kept[1].start, 6u);        // [6,9) starts where the kept one ends
}

TEST(DocxWriter, TablesAreProcessedCellByCell) {
    TempDir dir;
    PackageLayout s;
    // Grid columns 0 and 1 belong to the first cell of each row and column 2 to the vertical
    // merge. That is why the continued merge in the second row reads the text of the cell above
    // it.
    s.body = "<w:tbl><w:tr>" +
             TC(P(R("Иванов")) + P(R("Иван", "<w:b/>")) + P(R("Иванович") + R(", директор")), "<w:gridSpan w:val=\"2\"/>") +
             TC(P(R("Петров")), "<w:vMerge w:val=\"restart\"/>") + "</w:tr><w:tr>" +
             TC(P(R("Петров П.")), "<w:gridSpan w:val=\"2\"/>") + TC(P(""), "<w:vMerge/>") + "</w:tr></w:tbl>";
    // The shorter spelling comes first in the map and still loses to the full name.
    const std::string out =
        anonymize(dir, s, reps({{"Иванов", "[PERSON_009]"}, {"Иванов\nИван\nИванович", "[PERSON_001]"}, {"Петров", "[PERSON_002]"}}));
    const auto doc = docx::Document::open(out);
    const auto rows = docx::table_rows(doc.tables().at(0));
    const auto cell = docx::cell_paragraphs(docx::row_cells(rows[0])[0]);
    // Inside a cell the paragraphs are joined by one newline, which is how a spelling with two
    // newlines covers three of them. The replacement goes into the first paragraph, the second
    // becomes empty, and the third keeps the text after the match.
    EXPECT_EQ(paragraph_texts(cell), (std::vector<std::string>{"[PERSON_001]", "", ", директор"}));
    // The emptied middle paragraph still counts in the cell text, so two newlines stand between
    // the replacement and the rest. The cell appears twice because it spans two columns.
    EXPECT_EQ(S(nimbrel::extract_text_from_docx(out)),
              "[PERSON_001]\n\n, директор | [PERSON_001]\n\n, директор | [PERSON_002]"
              "\n\n[PERSON_002] П. | [PERSON_002] П. | [PERSON_002]");
}

TEST(DocxWriter, HyperlinkAddressLeavesLinkAndRelationships) {
    TempDir dir;
    PackageLayout s;
    // The history attribute is there so that the links carry something besides the target.
    auto link = [](const char* id, const std::string& runs) {
        return std::string("<w:hyperlink r:id=\"") + id + "\" w:history=\"1\">" + runs + "</w:hyperlink>";
    };
    // Four links over three relationships. The first shows its address split over two runs. The
    // second and third share rId11, and the third displays a plain word, so the address behind it
    // is found nowhere in its visible text. The last leads to a site the map does not mention and
    // must keep its target.
    s.body = P(R("E-mail: ") + link("rId10", R("ivanov", "<w:rStyle w:val=\"Hyperlink\"/>") + R("@example.ru"))) +
             P(link("rId11", R("petrov@example.ru"))) + P(R("Написать: ") + link("rId11", R("ему"))) +
             P(link("rId12", R("суд")));
    auto rel = [](const char* id, const char* target) {
        return std::string("<Relationship Id=\"") + id + "\" Type=\"" + HYPERLINK_TYPE + "\" Target=\"" + target +
               "\" TargetMode=\"External\"/>";
    };
    s.document_rels = rel("rId10", "mailto:ivanov@example.ru") + rel("rId11", "mailto:petrov@example.ru") +
                      rel("rId12", "https://sud.example/");
    const std::string out =
        anonymize(dir, s, reps({{"ivanov@example.ru", "[СКРЫТО]"}, {"petrov@example.ru", "[СКРЫТО]"}}));

    const std::string doc_xml = entry(out, "word/document.xml");
    const std::string rels_xml = entry(out, "word/_rels/document.xml.rels");
    EXPECT_EQ(S(nimbrel::extract_text_from_docx(out)), "E-mail: [СКРЫТО]\n\n[СКРЫТО]\n\nНаписать: ему\n\nсуд");
    // Searches the raw XML of both parts, since the extracted text would not show an address that
    // survived in a relationship or an attribute. The ids must go along with the addresses.
    for (const char* gone : {"ivanov", "petrov", "rId10", "rId11"}) {
        EXPECT_EQ(doc_xml.find(gone), std::string::npos) << gone;
        EXPECT_EQ(rels_xml.find(gone), std::string::npos) << gone;
    }
    EXPECT_NE(rels_xml.find("https://sud.example/"), std::string::npos);
    EXPECT_NE(doc_xml.find("r:id=\"rId12\""), std::string::npos);
    // The hyperlink elements stay, only without their targets.
    size_t links = 0;
    // The search string starts with the opening bracket and the prefix, so closing tags, which
    // have a slash there, are not counted.
    for (size_t at = doc_xml.find("<w:hyperlink"); at != std::string::npos; at = doc_xml.find("<w:hyperlink", at + 1))
        ++links;
    EXPECT_EQ(links, 4u);
    // Every r:id left in the part points at a relationship that exists.
    const auto doc = docx::Document::open(out);
    // Gathers the relationship ids that remain in the written package, to be held against the
    // references still standing in the document part.
    std::set<std::string> ids;
    for (xmlNode* c = xmlDocGetRootElement(doc.rels_xml())->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) {
            // xmlGetProp returns a fresh copy that the caller must release with xmlFree; the set
            // stores its own string before that.
            xmlChar* id = xmlGetProp(c, BAD_CAST "Id");
            ids.insert(reinterpret_cast<const char*>(id));
            xmlFree(id);
        }
    for (size_t at = doc_xml.find("r:id=\""); at != std::string::npos; at = doc_xml.find("r:id=\"", at + 1)) {
        // The searched text is six characters long, so b is the first character of the id, which
        // runs up to the next quote.
        const size_t b = at + 6;
        EXPECT_TRUE(ids.count(doc_xml.substr(b, doc_xml.find('"', b) - b))) << doc_xml.substr(at, 20);
    }
}

TEST(DocxWriter, TextBeyondTheBodyIsReplacedAndUntouchedPartsKeepTheirBytes) {
    TempDir dir;
    PackageLayout s;
    const std::string textbox = "<w:r><w:pict><v:shape><v:textbox><w:txbxContent>" + P(R("Иванов в рамке")) +
                                "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>";
    // The same surname stands in the paragraph, in the text box anchored to it, in a nested table
    // and in the cell around that table, so each of these places has to be reached separately.
    s.body = P(R("Иванов И.И.") + textbox) + "<w:tbl><w:tr>" +
             TC("<w:tbl><w:tr>" + TC(P(R("Иванов во вложенной"))) + "</w:tr></w:tbl>" + P(R("Иванов"))) +
             "</w:tr></w:tbl>";
    // The header is one the document refers to; the footnotes part is not referred to at all,
    // and its text is still cleaned, node by node.
    s.document_rels = "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                      "relationships/header\" Target=\"header1.xml\"/>";
    const std::string hdr = "<w:hdr " + NS + ">" + P(R("Иванов в колонтитуле")) + "</w:hdr>";
    const std::string ftn = "<w:footnotes " + NS + ">" + P(R("Иванов в сноске")) + "</w:footnotes>";
    const std::string ftr = "<w:ftr " + NS + ">" + P(R("Страница")) + "</w:ftr>";
    s.content_type_extras =
        "<Override PartName=\"/word/header1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/>"
        "<Override PartName=\"/word/footer1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/>"
        "<Override PartName=\"/word/footnotes.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml\"/>";
    // The footer holds no match, and the image is binary with embedded NUL bytes, hence its
    // explicit length. Both have to come through with unchanged content.
    s.extra_entries = {{"word/header1.xml", hdr},
                       {"word/footer1.xml", ftr},
                       {"word/footnotes.xml", ftn},
                       {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}};
    const std::string in = dir.file("in.docx", build(s));
    const std::string out = dir / "out.docx";
    nimbrel::anonymize_docx(in, out, reps({{"Иванов", "[PERSON_001]"}}));

    // Text outside the main flow follows the body in a fixed order: text box, nested table,
    // header. The footnote is absent from this text, which is why its part is read directly below.
    EXPECT_EQ(S(nimbrel::extract_text_from_docx(out)),
              "[PERSON_001] И.И.\n\n[PERSON_001]\n\nНадпись:\n\n[PERSON_001] в рамке"
              "\n\nВложенная таблица:\n\n[PERSON_001] во вложенной\n\nВерхний колонтитул:\n\n[PERSON_001] в колонтитуле");
    EXPECT_NE(entry(out, "word/footnotes.xml").find("[PERSON_001] в сноске"), std::string::npos);

    // The three parts that contain the surname. An entry missing from this set must have the same
    // content in source and output.
    const std::set<std::string> changed = {"word/document.xml", "word/header1.xml", "word/footnotes.xml"};
    const auto src = docx::Package::from_bytes(read_bytes(in));
    const auto dst = docx::Package::from_bytes(read_bytes(out));
    ASSERT_EQ(src.entries().size(), dst.entries().size());
    // Entry order, times and compression methods have to hold for the rewritten parts too; the
    // exemption covers their content alone.
    for (size_t i = 0; i < src.entries().size(); ++i) {
        const auto& a = src.entries()[i];
        const auto& b = dst.entries()[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.mtime, b.mtime) << a.name;
        EXPECT_EQ(a.comp_method, b.comp_method) << a.name;
        if (!changed.count(a.name)) EXPECT_EQ(src.read(a.name), dst.read(b.name)) << a.name;
    }

    // Nothing to replace: the copy is the source, byte for byte.
    const std::string same = dir / "same.docx";
    // With no match the summary is empty and the output is still written. Comparing whole files is
    // stricter than comparing entries, since a rewritten archive could differ in its headers.
    EXPECT_EQ(nimbrel::anonymize_docx(in, same, reps({{"Сидоров", "[PERSON_002]"}})).summary(), "");
    EXPECT_EQ(read_bytes(same), read_bytes(in));
}

TEST(DocxWriter, RepairedPackageCarriesItsRepairedDeclarations) {
    TempDir dir;
    PackageLayout s;
    s.body = P(R("Иванов"));
    const std::string ole_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml";
    s.content_type_extras = "<Override PartName=\"/word/embeddings/oleObject1.bin\" ContentType=\"" + ole_type + "\"/>";
    s.extra_entries = {{"word/embeddings/oleObject1.bin", std::string("\xD0\xCF\x11\xE0\0\x01<binary", 12)}};
    // The writer has to save from the repaired package and not from the source file, otherwise the
    // wrong declaration would return in the output. The binary part itself must keep its bytes.
    const std::string out = anonymize(dir, s, reps({{"Иванов", "[PERSON_001]"}}));
    EXPECT_NE(entry(out, "[Content_Types].xml")
                  .find("PartName=\"/word/embeddings/oleObject1.bin\" ContentType=\"application/octet-stream\""),
              std::string::npos);
    EXPECT_EQ(entry(out, "word/embeddings/oleObject1.bin"), s.extra_entries[0].second);
    EXPECT_EQ(nimbrel::extract_text_from_docx(out), U"[PERSON_001]");
}

TEST(DocxWriter, GeneratedDocumentHoldsOneParagraphPerPiece) {
    TempDir dir;
    // An empty line separates pieces, so four newlines in a row enclose one empty piece. Single
    // newlines and tabs stay within a piece, as do leading and trailing spaces. The control
    // character U+0001 is not allowed in XML 1.0 and is expected to vanish, while the ampersand
    // and angle brackets must come back as text.
    const std::u32string text = U"Договор № 1\nот 01.02.2024\tг.\n\nСтороны: [PERSON_001] & <[COMPANY_001]>\n\n\n\n"
                                U"  Последний\u0001 абзац ";
    const std::string out = dir / "gen.docx";
    nimbrel::generate_docx_from_text(text, out);
    const auto doc = docx::Document::open(out);
    EXPECT_TRUE(doc.repaired_parts().empty());
    EXPECT_EQ(paragraph_texts(doc.body_paragraphs()),
              (std::vector<std::string>{"Договор № 1\nот 01.02.2024\tг.", "Стороны: [PERSON_001] & <[COMPANY_001]>", "",
                                        "  Последний абзац "}));
    // An empty piece becomes a paragraph with no run in it, not a paragraph with an empty run.
    EXPECT_TRUE(docx::iter_all_runs(doc.body_paragraphs()[2]).empty());
    const std::string xml = entry(out, "word/document.xml");
    EXPECT_NE(xml.find("<w:br/>"), std::string::npos);
    EXPECT_NE(xml.find("<w:tab/>"), std::string::npos);
    // Page sizes are given in twentieths of a point: 11906 / 1440 is about 8.27 inches, or 210 mm,
    // and 16838 / 1440 about 11.69 inches, or 297 mm.
    EXPECT_NE(xml.find("w:w=\"11906\" w:h=\"16838\""), std::string::npos);  // A4
    EXPECT_NE(entry(out, "word/styles.xml").find("w:val=\"ru-RU\""), std::string::npos);

    // An empty text is one empty paragraph.
    nimbrel::generate_docx_from_text(U"", dir / "empty.docx");
    EXPECT_EQ(docx::Document::open(dir / "empty.docx").body_paragraphs().size(), 1u);
    // An output that cannot be written is the writer's error.
    EXPECT_THROW(nimbrel::generate_docx_from_text(U"x", dir / "no/such/dir/x.docx"), nimbrel::DocxError);
}

namespace {

// Returns the first of the two names that the shell can resolve, or an empty string, which the
// test below takes as the signal to skip.
std::string find_libreoffice() {
    for (const char* name : {"libreoffice", "soffice"}) {
        const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return name;
    }
    return "";
}

}  // namespace

TEST(DocxWriter, LibreOfficeReadsGeneratedAndAnonymizedFiles) {
    const std::string lo = find_libreoffice();
    if (lo.empty()) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    nimbrel::generate_docx_from_text(U"Первый абзац [PERSON_001]\nновая строка\n\nВторой абзац [АДРЕС]", dir / "gen.docx");
    PackageLayout s;
    // The full name runs over three runs with different formatting, and the address stands both in
    // the link text and in its mailto target, so the converted text tests the replacements as
    // another program sees them.
    s.body = P(R("Покупатель: Ив", "<w:b/>") + R("анов", "<w:i/>") + R(" Иван Иванович")) +
             P(R("Почта: ") + "<w:hyperlink r:id=\"rId7\">" + R("ivanov@example.ru") + "</w:hyperlink>") +
             "<w:tbl><w:tr>" + TC(P(R("ООО «Ромашка»"))) + TC(P(R("ИНН 7701234567"))) + "</w:tr></w:tbl>";
    s.document_rels = "<Relationship Id=\"rId7\" Type=\"" + HYPERLINK_TYPE +
                      "\" Target=\"mailto:ivanov@example.ru\" TargetMode=\"External\"/>";
    anonymize(dir, s,
              reps({{"Иванов Иван Иванович", "[PERSON_001]"},
                    {"ivanov@example.ru", "[СКРЫТО]"},
                    {"ООО «Ромашка»", "[COMPANY_001]"},
                    {"7701234567", "[СКРЫТО]"}}));
    // A profile directory inside the temporary one keeps the conversion apart from the user's own
    // settings and from an instance already running. The quotes hold the filter name together, as
    // it contains spaces. The converter names its results after the inputs, hence gen.txt and
    // out.txt.
    const std::string cmd = lo + " --headless --norestore -env:UserInstallation=file://" + (dir / "lo-profile") +
                            " --convert-to 'txt:Text (encoded):UTF8' --outdir '" + (dir / "txt") + "' '" +
                            (dir / "gen.docx") + "' '" + (dir / "out.docx") + "' >/dev/null 2>&1";
    // The reads below depend on the converted files, so a failed conversion stops the test here.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string gen = read_bytes(dir / "txt/gen.txt");
    const std::string anon = read_bytes(dir / "txt/out.txt");
    EXPECT_NE(gen.find("Первый абзац [PERSON_001]"), std::string::npos) << gen;
    EXPECT_NE(gen.find("новая строка"), std::string::npos) << gen;
    EXPECT_NE(gen.find("Второй абзац [АДРЕС]"), std::string::npos) << gen;
    EXPECT_NE(anon.find("Покупатель: [PERSON_001]"), std::string::npos) << anon;
    EXPECT_NE(anon.find("Почта: [СКРЫТО]"), std::string::npos) << anon;
    EXPECT_NE(anon.find("[COMPANY_001]"), std::string::npos) << anon;
    EXPECT_NE(anon.find("ИНН [СКРЫТО]"), std::string::npos) << anon;
    // The first string is the common beginning of the surname, given name and patronymic, so one
    // search catches a remnant of any of the three.
    for (const char* leaked : {"Иван", "ivanov", "Ромашка", "7701234567"})
        EXPECT_EQ(anon.find(leaked), std::string::npos) << leaked << " in " << anon;
}

TEST(DocxCommandLine, AnonymizeWritesTheDocxWhoseTextIsTheMaskedText) {
    TempDir dir;
    PackageLayout s;
    // The surname is split over two differently formatted runs and stands in an inflected form,
    // and further data sits in a second paragraph and in table cells. What to mask is left to the
    // program, as no map is passed.
    s.body = P(R("Договор между Ив", "<w:b/>") + R("ановым Иваном Ивановичем и ООО «Ромашка», ИНН 7707083893")) +
             P(R("E-mail: ivanov@example.ru, тел. +7 (495) 123-45-67")) + "<w:tbl><w:tr>" +
             TC(P(R("Паспорт 4510 123456"))) + TC(P(R("Москва, ул. Тверская, д. 1"))) + "</w:tr></w:tbl>";
    const std::string in = dir.file("contract.docx", build(s));
    const std::string bin = NIMBREL_BINARY;
    // Without an output option the command prints the masked text, which is captured here as the
    // reference for the document written next.
    const auto [text_rc, masked] = nimbrel::testing::run_command("'" + bin + "' anonymize '" + in + "'");
    ASSERT_EQ(text_rc, 0);
    const auto [docx_rc, quiet] = nimbrel::testing::run_command("'" + bin + "' anonymize '" + in + "' -o '" + (dir / "out.docx") + "'");
    ASSERT_EQ(docx_rc, 0);
    // With an output file given, standard output must stay empty.
    EXPECT_EQ(quiet, "");
    // Every finding is masked in place, so the written document reads as the masked text.
    EXPECT_EQ(S(nimbrel::extract_text_from_docx(dir / "out.docx")), masked);

    // Error output is merged into the captured text, because the check below looks for the
    // message. A file that has the right extension but holds HTML must end with exit code 1.
    const auto [bad_rc, bad_out] = nimbrel::testing::run_command("'" + bin + "' anonymize '" + dir.file("bad.docx", "<html></html>") + "' 2>&1");
    EXPECT_EQ(bad_rc, 1);
    EXPECT_NE(bad_out.find("не является ZIP"), std::string::npos) << bad_out;
}
