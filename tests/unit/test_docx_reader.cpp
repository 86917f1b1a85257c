// DOCX reader: the text model, the content-types repair, and bad packages.
#include <gtest/gtest.h>

#include <cstring>

#include "docs/docx.h"
#include "docs/docx_model.h"
#include "docx_fixture.h"
#include "text/utf.h"

using namespace docx_fixture;
using nimbrel::DocxError;
using nimbrel::DocxErrorKind;
using nimbrel::extract_text_from_docx;
namespace docx = nimbrel::docx;

namespace {

const std::string FOOTER_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml";
// Both literals need an explicit length. The second one begins with a NUL, and a string built from
// the bare pointer would stop there and come out empty.
const std::string OLE_BYTES = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string("\0\x01<<binary", 10);

// Body shared by several tests. TextModelOfBodyAndTables spells out the exact text expected from
// it, so any change here has to be matched in that test's expected string.
std::string text_model_body() {
    // The box hangs inside a run of an ordinary paragraph, but its text is expected under its own
    // heading after the body, not within that paragraph.
    const std::string textbox =
        "<w:r><w:pict><v:shape><v:textbox><w:txbxContent>" + P(R("текстбокс")) +
        "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>";
    // Each row exercises one rule of the grid. The first yields its text three times; the third
    // repeats the merged text from above and trims the padded cell, giving two values. The row
    // holding nothing but blanks, a no-break space among them, produces no line at all. In the
    // last two rows the first cell sits at grid column 1, so the continued merge picks up X from
    // the same column of the row above, although that X carries no restart mark.
    const std::string table =
        "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>"
        // a cell spanning three grid columns counts three times
        "<w:tr>" + TC(P(R("Шапка")), "<w:gridSpan w:val=\"3\"/>") + "</w:tr>"
        "<w:tr>" + TC(P(R("Слияние")), "<w:vMerge w:val=\"restart\"/>") + TC(P(R("Б1"))) + TC(P(R("В1"))) + "</w:tr>"
        // continuing the merge; a blank cell and a nested table add nothing
        "<w:tr>" + TC(P(""), "<w:vMerge/>") + TC(P(R("  Б2 "))) +
        TC("<w:tbl><w:tr>" + TC(P(R("вложено"))) + "</w:tr></w:tbl>" + P("")) + "</w:tr>"
        "<w:tr>" + TC(P(R(" "))) + TC(P(R("\u00a0"))) + TC(P("")) + "</w:tr>"
        // grid columns before the first cell shift the grid positions
        "<w:tr><w:trPr><w:gridBefore w:val=\"1\"/></w:trPr>" + TC(P(R("X"))) +
        TC(P(R("строка1")) + P(R("строка2"))) + "</w:tr>"
        "<w:tr><w:trPr><w:gridBefore w:val=\"1\"/></w:trPr>" + TC(P(""), "<w:vMerge w:val=\"continue\"/>") +
        TC(P(R("Y"))) + "</w:tr>"
        "</w:tbl>";
    // The first paragraph mixes the inline elements that turn into characters. The page break and
    // the carriage return together give one newline, the no-break hyphen becomes a plain hyphen,
    // and the column break with the positional tab gives one tab. The paragraph of no-break spaces
    // and the empty one leave no trace in the expected text, and neither does the field
    // instruction PAGE.
    return P("<w:r><w:t>Договор</w:t><w:tab/><w:t>№ 5</w:t><w:br/><w:t>вторая строка</w:t>"
             "<w:br w:type=\"page\"/><w:cr/><w:t>после</w:t><w:noBreakHyphen/><w:t>дефиса</w:t>"
             "<w:br w:type=\"column\"/><w:ptab w:relativeTo=\"margin\" w:alignment=\"right\" w:leader=\"none\"/></w:r>") +
           P(R("\u00a0\u00a0")) + "<w:p/>" +
           P(R("Почта: ") + "<w:hyperlink r:id=\"rId5\">" + R("a@b.ru") + "</w:hyperlink>") +
           P(R("Видно") + "<w:ins w:id=\"1\" w:author=\"x\"><w:r><w:t>вставка</w:t></w:r></w:ins>" +
             "<w:sdt><w:sdtContent><w:r><w:t>контрол</w:t></w:r></w:sdtContent></w:sdt>" +
             "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>" + textbox) +
           table + P(R("Конец"));
}

// The footer is read because three pieces agree: the relationship rId6 that targets it, the
// Override that types it, and the zip entry that holds it. Drop the relationship and its text
// leaves the result, as the last test of this file shows with a footer nobody refers to.
PackageLayout text_model_spec() {
    PackageLayout s;
    s.body = text_model_body();
    s.document_rels = "<Relationship Id=\"rId5\" Type=\"" + HYPERLINK_TYPE +
                      "\" Target=\"mailto:a@b.ru\" TargetMode=\"External\"/>"
                      "<Relationship Id=\"rId6\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                      "relationships/footer\" Target=\"footer1.xml\"/>";
    s.content_type_extras = "<Override PartName=\"/word/footer1.xml\" ContentType=\"" + FOOTER_TYPE + "\"/>";
    s.extra_entries = {{"word/footer1.xml", "<w:ftr " + NS + ">" + P(R("Колонтитул Иванов")) + "</w:ftr>"}};
    return s;
}

}  // namespace

TEST(DocxReader, TextModelOfBodyAndTables) {
    TempDir dir;
    const std::string path = dir.file("model.docx", build(text_model_spec()));
    // Blocks are joined by an empty line, cells by a bar with spaces, and paragraphs within one
    // cell by a single newline, as in the row with two lines.
    const std::u32string expected = nimbrel::U(
        "Договор\t№ 5\nвторая строка\nпосле-дефиса\t"
        "\n\nПочта: a@b.ru"
        // tracked insertions and inline content controls read where they stand
        "\n\nВидновставкаконтрол"
        "\n\nКонец"
        "\n\nШапка | Шапка | Шапка"
        "\n\nСлияние | Б1 | В1"
        "\n\nСлияние | Б2"
        "\n\nX | строка1\nстрока2"
        "\n\nX | Y"
        // text that stands elsewhere follows, block by block
        "\n\nНадпись:\n\nтекстбокс"
        "\n\nВложенная таблица:\n\nвложено"
        "\n\nНижний колонтитул:\n\nКолонтитул Иванов");
    EXPECT_EQ(nimbrel::S(extract_text_from_docx(path)), nimbrel::S(expected));
    EXPECT_TRUE(docx::Document::open(path).repaired_parts().empty());
}

TEST(DocxReader, DocumentWithoutTextGivesEmptyString) {
    TempDir dir;
    PackageLayout s;
    // Spaces and no-break spaces count as blank both in a paragraph and in a cell, so neither
    // block may leave a separator behind.
    s.body = P(R("  ")) + "<w:tbl><w:tr>" + TC(P(R("\u00a0"))) + "</w:tr></w:tbl>";
    EXPECT_EQ(extract_text_from_docx(dir.file("empty.docx", build(s))), U"");
}

TEST(DocxReader, RepairsBinaryPartDeclaredAsXmlOnlyWhenNeeded) {
    PackageLayout s = text_model_spec();
    // Appending keeps the real footer's Override from the shared layout. The new one claims a
    // WordprocessingML type for bytes that are not XML, which is the condition the repair reacts
    // to.
    s.content_type_extras += "<Override PartName=\"/word/embeddings/oleObject1.bin\" ContentType=\"" + FOOTER_TYPE + "\"/>";
    s.extra_entries.emplace_back("word/embeddings/oleObject1.bin", OLE_BYTES);
    TempDir dir;
    const std::string damaged = dir.file("damaged.docx", build(s));
    const std::string clean = dir.file("clean.docx", build(text_model_spec()));

    const docx::Document doc = docx::Document::open(damaged);
    EXPECT_EQ(doc.repaired_parts(), std::vector<std::string>{"word/embeddings/oleObject1.bin"});
    // The two packages differ just in the embedded binary and its declaration, so equal text shows
    // that the repair neither loses nor adds any.
    EXPECT_EQ(extract_text_from_docx(damaged), extract_text_from_docx(clean));

    // The repaired declarations: the old Override stays, a later octet-stream one wins.
    const std::string ct = doc.package().read("[Content_Types].xml");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the XML declaration must come first in the rewritten part.
    EXPECT_EQ(ct.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u) << ct;
    const size_t old_decl = ct.find("PartName=\"/word/embeddings/oleObject1.bin\" ContentType=\"" + FOOTER_TYPE);
    const size_t new_decl =
        ct.find("PartName=\"/word/embeddings/oleObject1.bin\" ContentType=\"application/octet-stream\"");
    ASSERT_NE(old_decl, std::string::npos) << ct;
    ASSERT_NE(new_decl, std::string::npos) << ct;
    EXPECT_LT(old_decl, new_decl);
    // Every other entry of the repaired copy is the source's, in the same order.
    const docx::Package src = docx::Package::from_bytes(read_bytes(damaged));
    // The loop below indexes both lists with the same i, so a differing count has to end the test
    // here.
    ASSERT_EQ(src.entries().size(), doc.package().entries().size());
    for (size_t i = 0; i < src.entries().size(); ++i) {
        const auto& a = src.entries()[i];
        const auto& b = doc.package().entries()[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.mtime, b.mtime) << a.name;
        EXPECT_EQ(a.comp_method, b.comp_method) << a.name;
        // The content-types part is the one entry whose data the repair rewrites, so it is
        // compared by name, time and method but not by content.
        if (a.name != "[Content_Types].xml") EXPECT_EQ(src.read(a.name), doc.package().read(b.name)) << a.name;
    }

    // A clean package is opened as it is.
    const docx::Document plain = docx::Document::open(clean);
    EXPECT_TRUE(plain.repaired_parts().empty());
    EXPECT_EQ(plain.package().bytes(), read_bytes(clean));
}

namespace {

// A DTD whose entity l11 would expand to 10^11 copies of a word.
std::string entity_bomb(const std::string& root) {
    // Each level from l1 to l11 refers ten times to the level before it: l1 stands for 10 copies
    // of l0, l2 for 100, and so on up to l11. The text itself stays small, twelve short
    // declarations. Callers refer to l11 by name, so the loop bound and their references must
    // change together.
    std::string dtd = "<!DOCTYPE " + root + " [<!ENTITY l0 \"ха-ха\">";
    for (int i = 1; i < 12; ++i) {
        dtd += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + "]>";
}

// Sets the declared uncompressed size of every central-directory record.
std::string with_declared_sizes(std::string zip, uint32_t size) {
    // In a central-directory record the uncompressed size is the four-byte field at offset 24. The
    // local headers and the data keep their real values, so the archive claims far more than it
    // holds.
    for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
        std::memcpy(&zip[at + 24], &size, 4);
    return zip;
}

// Flips bytes inside the compressed data of one entry.
std::string with_corrupt_entry(std::string zip, const std::string& name) {
    // A local file header stores the name length at offset 26, the extra-field length at 28 and
    // the name at 30; the data follows the name and the extra field.
    for (size_t h = zip.find("PK\x03\x04"); h != std::string::npos; h = zip.find("PK\x03\x04", h + 4)) {
        uint16_t name_len, extra_len;
        std::memcpy(&name_len, &zip[h + 26], 2);
        std::memcpy(&extra_len, &zip[h + 28], 2);
        if (zip.compare(h + 30, name_len, name) != 0) continue;
        const size_t data = h + 30 + name_len + extra_len;
        // XOR with a non-zero value changes each byte it touches, here 38 of them. The entry needs
        // at least 40 bytes of compressed data, or the loop would run on into the next record.
        for (size_t i = 2; i < 40; ++i) zip[data + i] = static_cast<char>(zip[data + i] ^ 0x5A);
        break;
    }
    return zip;
}

}  // namespace

TEST(DocxReader, BadPackagesGetTheirOwnErrors) {
    const std::string good = build(text_model_spec());
    // Two copies of a minimal package, each lacking exactly one required entry, so that the two
    // error kinds can be told apart.
    Entries without_main, without_ct;
    for (const auto& e : entries(PackageLayout{P(R("текст")), "", "", {}})) {
        if (e.first != "word/document.xml") without_main.push_back(e);
        if (e.first != "[Content_Types].xml") without_ct.push_back(e);
    }
    // Swaps in raw XML for the main part and leaves the rest of a default package alone, so a
    // failure can be put down to that XML.
    auto with_document = [](const std::string& xml) {
        Entries e = entries(PackageLayout{});
        for (auto& [name, data] : e)
            if (name == "word/document.xml") data = xml;
        return docx::build_zip(e);
    };
    const std::string xxe =
        "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/hostname\">"
        "<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]><w:document " + NS +
        "><w:body><w:p><w:r><w:t>&xxe;&net;</w:t></w:r></w:p></w:body></w:document>";
    const std::string laughs = entity_bomb("w:document") + "<w:document " + NS +
                               "><w:body><w:p><w:r><w:t>&l11;</w:t></w:r></w:p></w:body></w:document>";
    struct Case {
        const char* name;
        std::string bytes;
        DocxErrorKind kind;
    };
    // The kinds draw a line between input that was never a package and a package that broke: half
    // an archive still counts as DAMAGED, while plain text is NOT_ZIP. Both bomb cases hold little
    // real data, so the refusal must rest on the declared sizes. The first declares nearly 2 GiB
    // for each entry, the second 128 MiB for each, which adds up across the entries.
    const std::vector<Case> cases = {
        {"empty file", "", DocxErrorKind::NOT_ZIP},
        {"plain text", "Договор поставки", DocxErrorKind::NOT_ZIP},
        {"html", "\n<html><body>x</body></html>", DocxErrorKind::NOT_ZIP},
        {"old .doc", OLE_BYTES + std::string(600, '\0'), DocxErrorKind::NOT_ZIP},
        {"truncated", good.substr(0, good.size() / 2), DocxErrorKind::DAMAGED},
        {"cut before the end record", good.substr(0, good.size() - 10), DocxErrorKind::DAMAGED},
        {"corrupt entry data", with_corrupt_entry(good, "word/document.xml"), DocxErrorKind::DAMAGED},
        {"no word/document.xml", docx::build_zip(without_main), DocxErrorKind::NO_MAIN_PART},
        {"no content types", docx::build_zip(without_ct), DocxErrorKind::NOT_WORDPROCESSING},
        {"zip bomb, one entry", with_declared_sizes(good, 0x7FFFFFF0u), DocxErrorKind::TOO_LARGE},
        {"zip bomb, in total", with_declared_sizes(good, 0x08000000u), DocxErrorKind::TOO_LARGE},
        {"malformed main part", with_document("<w:document " + NS + "><w:body><w:p></w:body>"),
         DocxErrorKind::MALFORMED_XML},
        {"external entities", with_document(xxe), DocxErrorKind::MALFORMED_XML},
        {"entity expansion bomb", with_document(laughs), DocxErrorKind::MALFORMED_XML},
        {"main part of another kind", with_document("<html><body/></html>"), DocxErrorKind::NOT_WORDPROCESSING},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("bad.docx", c.bytes);
        try {
            extract_text_from_docx(path);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const DocxError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(c.kind)) << c.name << ": " << e.what();
            // The message has to be valid UTF-8 and longer than ten bytes, so an empty or token
            // text fails too.
            EXPECT_TRUE(nimbrel::is_valid_utf8(e.what()) && std::strlen(e.what()) > 10) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": foreign error " << e.what();
        }
    }
    // A path that does not exist cannot be a row of the table, because the loop writes a file for
    // each row.
    try {
        extract_text_from_docx(dir / "missing.docx");
        ADD_FAILURE() << "missing file opened";
    } catch (const DocxError& e) {
        EXPECT_EQ(e.kind(), DocxErrorKind::IO);
    }
}

TEST(DocxReader, EntityDeclarationsInOtherPartsAreNeverResolved) {
    // A part the model does not read may carry a DTD; it is only checked for well-formedness,
    // without loading anything, and the document opens.
    PackageLayout s;
    s.body = P(R("Текст"));
    // The footer is declared and present, but the layout has no relationship to it, so the reader
    // leaves its text out. The same kind of DTD in the main part is refused as MALFORMED_XML in
    // the test above.
    s.content_type_extras = "<Override PartName=\"/word/footer1.xml\" ContentType=\"" + FOOTER_TYPE + "\"/>";
    s.extra_entries = {{"word/footer1.xml", "<!DOCTYPE w:ftr [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><w:ftr " +
                                                NS + ">" + P(R("&x;")) + "</w:ftr>"}};
    TempDir dir;
    EXPECT_EQ(extract_text_from_docx(dir.file("f.docx", build(s))), U"Текст");

    // An entity expansion bomb there costs nothing either: nothing is expanded.
    s.extra_entries = {{"word/footer1.xml", entity_bomb("w:ftr") + "<w:ftr " + NS + ">" + P(R("&l11;")) + "</w:ftr>"}};
    EXPECT_EQ(extract_text_from_docx(dir.file("g.docx", build(s))), U"Текст");
}
