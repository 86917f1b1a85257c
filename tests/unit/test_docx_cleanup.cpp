// The anonymized DOCX leaves nothing behind: text in headers, footers, notes, comments, text
// boxes, nested tables, content controls and tracked insertions is read and replaced; tracked
// deletions, author names, personal properties, custom data and the thumbnail are removed.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "docs/docx.h"
#include "docs/docx_model.h"
#include "docs/pdf_reader.h"
#include "docx_fixture.h"
#include "text/strings.h"
#include "text/utf.h"
#include "shell_run.h"
#include "review_html.h"

using namespace docx_fixture;
using nimbrel::S;
using nimbrel::U;
namespace docx = nimbrel::docx;

namespace {

// Builds one DOCX package in memory, with known values spread over its parts, and runs it through
// the reader, the writer, the HTTP service, the command line and LibreOffice. full_package()
// yields the zip entries together with the strings that must vanish; the tests zip the entries
// into a temporary directory and hand the path or bytes on. Two tests call the writer directly
// with fixture_replacements(), while the service and command line tests pass no list and depend on
// what the program detects itself. Those two and the writer test end in expect_nothing_left(),
// which searches the raw content of the output's entries. Texts, secrets, replacements and
// expected counts describe the same fixture, so they have to change together.
const std::string MORE_NS =
    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" )"
    R"(xmlns:w15="http://schemas.microsoft.com/office/word/2012/wordml")";
// Prefix for the short relationship type names given to rel(); "header" becomes this URI followed
// by "header".
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const std::string WML = "application/vnd.openxmlformats-officedocument.wordprocessingml.";

// A type containing "://" is taken as a full URI and used unchanged, which the package-level and
// Microsoft types need; a short name gets REL in front. Set external for targets outside the
// package, such as mailto:, because without TargetMode a target is resolved as a part name
// relative to the source part. Arguments are inserted without escaping, so callers must pass text
// that is valid inside an attribute.
std::string rel(const std::string& id, const std::string& type, const std::string& target, bool external = false) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + (type.find("://") == std::string::npos ? REL + type : type) +
           "\" Target=\"" + target + "\"" + (external ? " TargetMode=\"External\"" : "") + "/>";
}
// Takes the part name as the zip entry spells it and adds the leading slash that content type
// overrides require: "word/header1.xml" is listed as "/word/header1.xml".
std::string override_of(const std::string& part, const std::string& type) {
    return "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
}
std::string xml_head() { return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"; }

// A text box as Word writes it: the drawing, and a VML copy for older readers.
std::string text_box(const std::string& text) {
    // The text is written three times: in the descr attribute of the drawing, in the mc:Choice box
    // and in the VML fallback. The reader is expected to report it once, yet the writer has to
    // clear all three, or the package search still finds the name. Since it also lands in an
    // attribute unescaped, it must hold no quotes or markup.
    return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
           "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"2400000\" cy=\"400000\"/>"
           "<wp:docPr id=\"1\" name=\"Надпись 1\" descr=\"" + text + "\"/>"
           "<a:graphic><a:graphicData uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\">"
           "<wps:wsp><wps:cNvSpPr txBox=\"1\"/><wps:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"2400000\" "
           "cy=\"400000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></wps:spPr>"
           "<wps:txbx><w:txbxContent>" + P(R(text)) + "</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp>"
           "</a:graphicData></a:graphic></wp:inline></w:drawing></mc:Choice><mc:Fallback><w:pict>"
           "<v:shape style=\"width:190pt;height:32pt\"><v:textbox><w:txbxContent>" + P(R(text)) +
           "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

// One package with every kind of place a personal value hides in, each value in one place only.
struct FullPackage {
    // Entry name and content pairs, in the order they are given to build_zip().
    Entries entries;
    std::vector<std::string> secrets;  // must not occur anywhere in the anonymized package
};

// Assembles the parts as plain strings. The ids are what joins them: rIdH and rIdF in the section
// properties resolve through word/_rels/document.xml.rels, rIdL through the footnotes' own
// relationships, and the note and comment references in the body match the w:id of their notes and
// comment. Changing an id on one side only detaches that part.
FullPackage full_package() {
    // NS and MORE_NS end up on the same root element, so a prefix may be declared in just one of
    // them; a repeated xmlns attribute makes the XML malformed.
    const std::string all_ns = NS + " " + MORE_NS;
    // Each paragraph sets a different task. The inserted name counts as live text while the
    // deleted one does not, and the spaces around them sit in the neighbouring runs, so the
    // sentence reads without gaps once the deletion is skipped. The link field holds its address
    // twice, in the instruction and in the visible result. The cell with the nested table ends in
    // an empty paragraph because WordprocessingML requires a cell to end with one.
    const std::string body =
        P(R("Договор подряда № 17")) +
        P(R("Заказчик: ") +
          "<w:ins w:id=\"1\" w:author=\"Петрова Анна\" w:date=\"2024-01-01T00:00:00Z\">" +
          R("Васильев Олег Николаевич") + "</w:ins>" +
          "<w:del w:id=\"2\" w:author=\"Петрова Анна\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:delText>Морозов "
          "Сергей Павлович</w:delText></w:r></w:del>" +
          "<w:commentRangeStart w:id=\"0\"/>" + R(", действующий лично") + "<w:commentRangeEnd w:id=\"0\"/>"
          "<w:r><w:commentReference w:id=\"0\"/></w:r>" +
          R(" (сведения в сноске") + "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr>"
          "<w:footnoteReference w:id=\"1\"/></w:r>" + R(" и в концевой сноске") +
          "<w:r><w:endnoteReference w:id=\"1\"/></w:r>" + R(").")) +
        P(R("Подпись исполнителя: ") + text_box("Кузнецов Павел Игоревич")) +
        P(R("Почта для уведомлений: ") + "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
          "<w:r><w:instrText xml:space=\"preserve\"> HYPERLINK \"mailto:orlov@example.ru\" </w:instrText></w:r>"
          "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + R("orlov@example.ru") +
          "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>") +
        "<w:tbl><w:tblGrid><w:gridCol w:w=\"4500\"/><w:gridCol w:w=\"4500\"/></w:tblGrid><w:tr>" +
        TC(P(R("Ответственный"))) +
        TC("<w:tbl><w:tblGrid><w:gridCol w:w=\"4000\"/></w:tblGrid><w:tr>" + TC(P(R("Соколов Игорь Петрович"))) +
           "</w:tr></w:tbl>" + P("")) +
        "</w:tr></w:tbl>" +
        "<w:sdt><w:sdtPr><w:alias w:val=\"Поставщик\"/><w:id w:val=\"5\"/></w:sdtPr><w:sdtContent>" +
        P(R("Поставщик: ООО «Ромашка»")) + "</w:sdtContent></w:sdt>";
    // The section properties come last in the body, as the schema demands, and are the only place
    // that puts the header and footer into use.
    const std::string document =
        xml_head() + "<w:document " + all_ns + "><w:body>" + body +
        "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rIdH\"/><w:footerReference w:type=\"default\" "
        "r:id=\"rIdF\"/><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"850\" "
        "w:bottom=\"1134\" w:left=\"1701\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>"
        "</w:body></w:document>";
    // The separator notes take ids -1 and 0, so the real note starts at 1. They hold no text, and
    // the reader test expects no block for them, only one labelled with number 1.
    const std::string separators = "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
                                   "</w:footnote><w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r>"
                                   "<w:continuationSeparator/></w:r></w:p></w:footnote>";
    std::string end_separators = separators;
    // Turns the footnote separators into endnote ones. "footnote" has 8 characters, and its
    // replacement does not contain the word, so every pass removes one occurrence; the four in the
    // string (two opening and two closing tags) take four passes.
    for (size_t at; (at = end_separators.find("footnote")) != std::string::npos;)
        end_separators.replace(at, 8, "endnote");

    FullPackage pkg;
    // The thumbnail has no Override of its own and is covered by the Default for jpeg, so it can
    // be dropped without editing [Content_Types].xml. No relationship here points to
    // customXml/item1.xml, so its value can't be reached by following links from the document. The
    // thumbnail's length of 20 is passed explicitly because its bytes include a zero, at which a
    // plain C string would end.
    pkg.entries = {
        {"[Content_Types].xml",
         xml_head() + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>" +
             override_of("word/document.xml", WML + "document.main+xml") +
             override_of("word/styles.xml", WML + "styles+xml") + override_of("word/header1.xml", WML + "header+xml") +
             override_of("word/footer1.xml", WML + "footer+xml") +
             override_of("word/footnotes.xml", WML + "footnotes+xml") +
             override_of("word/endnotes.xml", WML + "endnotes+xml") +
             override_of("word/comments.xml", WML + "comments+xml") +
             override_of("word/people.xml", WML + "people+xml") +
             override_of("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml") +
             override_of("docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml") +
             override_of("docProps/custom.xml", "application/vnd.openxmlformats-officedocument.custom-properties+xml") +
             "</Types>"},
        {"_rels/.rels",
         xml_head() + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
             rel("rId1", "officeDocument", "word/document.xml") +
             rel("rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                 "docProps/core.xml") +
             rel("rId3", "extended-properties", "docProps/app.xml") +
             rel("rId4", "custom-properties", "docProps/custom.xml") +
             rel("rId5", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail",
                 "docProps/thumbnail.jpeg") +
             "</Relationships>"},
        {"word/document.xml", document},
        {"word/_rels/document.xml.rels",
         xml_head() + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
             rel("rIdS", "styles", "styles.xml") + rel("rIdH", "header", "header1.xml") +
             rel("rIdF", "footer", "footer1.xml") + rel("rIdN", "footnotes", "footnotes.xml") +
             rel("rIdE", "endnotes", "endnotes.xml") + rel("rIdC", "comments", "comments.xml") +
             rel("rIdP", "http://schemas.microsoft.com/office/2011/relationships/people", "people.xml") +
             "</Relationships>"},
        {"word/styles.xml", xml_head() + "<w:styles " + NS + "><w:style w:type=\"paragraph\" w:default=\"1\" "
                                         "w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style></w:styles>"},
        // The surname is split over two runs, as spell checking leaves it.
        {"word/header1.xml", xml_head() + "<w:hdr " + all_ns + ">" +
                                 P(R("Исполнитель Смир") + R("нов Дмитрий Олегович", "<w:b/>")) + "</w:hdr>"},
        {"word/footer1.xml",
         xml_head() + "<w:ftr " + all_ns + ">" + P(R("Телефон для связи +7 (495) 123-45-67")) + "</w:ftr>"},
        {"word/footnotes.xml",
         xml_head() + "<w:footnotes " + all_ns + ">" + separators + "<w:footnote w:id=\"1\">" +
             P("<w:r><w:footnoteRef/></w:r>" + R(" Сведения: ИНН 7707083893, почта ") +
               "<w:hyperlink r:id=\"rIdL\">" + R("sidorov@example.ru") + "</w:hyperlink>") +
             "</w:footnote></w:footnotes>"},
        {"word/_rels/footnotes.xml.rels",
         xml_head() + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
             rel("rIdL", "hyperlink", "mailto:sidorov@example.ru", true) + "</Relationships>"},
        {"word/endnotes.xml", xml_head() + "<w:endnotes " + all_ns + ">" + end_separators +
                                  "<w:endnote w:id=\"1\">" + P(R("Адресат: petrov@example.ru")) +
                                  "</w:endnote></w:endnotes>"},
        {"word/comments.xml",
         xml_head() + "<w:comments " + all_ns + "><w:comment w:id=\"0\" w:author=\"Петрова Анна\" w:initials=\"ПА\" "
                                               "w:date=\"2024-01-01T00:00:00Z\">" +
             P(R("Проверить данные: Козлов Андрей Викторович")) + "</w:comment></w:comments>"},
        {"word/people.xml", xml_head() + "<w15:people " + all_ns + "><w15:person w15:author=\"Петрова Анна\">"
                                         "<w15:presenceInfo w15:providerId=\"AD\" w15:userId=\"petrova@firm.example\"/>"
                                         "</w15:person></w15:people>"},
        {"docProps/core.xml",
         xml_head() +
             "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>Договор с Новиковым</dc:title>"
             "<dc:subject>Новиков</dc:subject><dc:creator>Лебедев Лев Львович</dc:creator>"
             "<cp:keywords>Новиков; подряд</cp:keywords><dc:description>Черновик для Новикова</dc:description>"
             "<cp:lastModifiedBy>Лебедев Л.Л.</cp:lastModifiedBy><cp:revision>3</cp:revision>"
             "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-01-01T00:00:00Z</dcterms:created>"
             "</cp:coreProperties>"},
        {"docProps/app.xml",
         xml_head() +
             "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
             "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"><Application>Microsoft Office Word</Application><Company>ООО «Тайна»</Company>"
             "<Manager>Орлов Олег</Manager><TitlesOfParts><vt:vector size=\"1\" baseType=\"lpstr\">"
             "<vt:lpstr>Договор с Новиковым</vt:lpstr></vt:vector></TitlesOfParts></Properties>"},
        {"docProps/custom.xml",
         xml_head() +
             "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
             "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
             "<property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" name=\"Клиент\">"
             "<vt:lpwstr>Зайцев Захар</vt:lpwstr></property></Properties>"},
        {"customXml/item1.xml", xml_head() + "<client><name>Зайцев Захар</name></client>"},
        {"docProps/thumbnail.jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF-thumbnail", 20)},
    };
    // These are matched against raw part bytes, so they are pieces that stand unbroken in the
    // source. The surname in the header is cut by run tags, hence "Смир" and the first name
    // instead of the full spelling. Stems such as "Новиков" also catch the inflected forms in the
    // properties. An entry that occurs nowhere in the fixture fails the check of the source in the
    // writer test.
    pkg.secrets = {"Васильев",  "Морозов", "Кузнецов", "Соколов",  "Ромашка", "orlov@example.ru", "Смир",
                   "Дмитрий",   "123-45-67", "7707083893", "sidorov@example.ru", "petrov@example.ru", "Козлов",
                   "Петрова",   "petrova@firm.example", "Лебедев", "Новиков", "Тайна", "Орлов", "Зайцев"};
    return pkg;
}

// Goes through the input once, so the ampersand of an entity it has just written is never escaped
// again: "a&b" gives "a&amp;b". Working on single bytes is fine for UTF-8, where the bytes of a
// multibyte character never equal these ASCII ones. The present secrets contain none of the four
// characters, so their escaped form equals the plain one; the function matters once a value like a
// quoted company name is added.
std::string xml_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Every secret, plain and XML-escaped, searched in every entry after decompression.
void expect_nothing_left(const std::string& docx_path, const std::vector<std::string>& secrets) {
    const auto pkg = docx::Package::from_bytes(read_bytes(docx_path));
    // Walks the archive's own entry list, not the relationships, so a part that nothing links to
    // is searched as well.
    for (const auto& e : pkg.entries()) {
        const std::string data = pkg.read(e.name);
        for (const std::string& s : secrets) {
            // EXPECT rather than ASSERT, so one run reports all remaining values with the parts
            // that hold them.
            EXPECT_EQ(data.find(s), std::string::npos) << s << " left in " << e.name;
            EXPECT_EQ(data.find(xml_escaped(s)), std::string::npos) << s << " (escaped) left in " << e.name;
        }
    }
}

// The spellings a reviewer confirms in the fixture, as finalize would hand them to the writer.
nimbrel::DocxReplacements fixture_replacements() {
    // Names from the deleted text, the document properties and the custom data are left out on
    // purpose of the list: they have to disappear because their places are cleared, not because a
    // spelling matched. The reviser's name is listed, but it occurs only as an author, where the
    // output is expected to show the neutral author instead of its tag. The header name is given
    // whole although the source splits it over two runs.
    nimbrel::DocxReplacements r;
    for (const auto& [spelling, tag] : std::vector<std::pair<const char*, const char*>>{
             {"Васильев Олег Николаевич", "[PERSON_001]"},
             {"Кузнецов Павел Игоревич", "[PERSON_002]"},
             {"orlov@example.ru", "[СКРЫТО]"},
             {"Соколов Игорь Петрович", "[PERSON_003]"},
             {"ООО «Ромашка»", "[COMPANY_001]"},
             {"Смирнов Дмитрий Олегович", "[PERSON_004]"},
             {"+7 (495) 123-45-67", "[СКРЫТО]"},
             {"7707083893", "[СКРЫТО]"},
             {"sidorov@example.ru", "[СКРЫТО]"},
             {"petrov@example.ru", "[СКРЫТО]"},
             {"Козлов Андрей Викторович", "[PERSON_005]"},
             {"Петрова Анна", "[PERSON_006]"},
         })
        r.emplace_back(U(spelling), U(tag));
    return r;
}

}  // namespace

// Fixes the exact text and block order a reviewer gets. Text box, nested table and content control
// are taken out of the flow and follow the body, then come header, footer, notes and comments. The
// paragraph with the text box therefore ends in a bare trailing space, the footnote keeps the
// leading space of its run, and the deleted name does not appear.
TEST(DocxCleanup, ReaderAddsLabelledBlocksAfterTheBody) {
    TempDir dir;
    const std::string path = dir.file("full.docx", nimbrel::docx::build_zip(full_package().entries));
    const std::string text = S(nimbrel::extract_text_from_docx(path));
    const std::string expected =
        "Договор подряда № 17"
        "\n\nЗаказчик: Васильев Олег Николаевич, действующий лично (сведения в сноске и в концевой сноске)."
        "\n\nПодпись исполнителя: "
        "\n\nПочта для уведомлений: orlov@example.ru"
        "\n\nОтветственный"
        "\n\nНадпись:\n\nКузнецов Павел Игоревич"
        "\n\nВложенная таблица:\n\nСоколов Игорь Петрович"
        "\n\nЭлемент управления содержимым:\n\nПоставщик: ООО «Ромашка»"
        "\n\nВерхний колонтитул:\n\nИсполнитель Смирнов Дмитрий Олегович"
        "\n\nНижний колонтитул:\n\nТелефон для связи +7 (495) 123-45-67"
        "\n\nСноска 1:\n\n Сведения: ИНН 7707083893, почта sidorov@example.ru"
        "\n\nКонцевая сноска 1:\n\nАдресат: petrov@example.ru"
        "\n\nКомментарий (Петрова Анна):\n\nПроверить данные: Козлов Андрей Викторович";
    EXPECT_EQ(text, expected);
}

// Checks the writer in stages: the source holds the secrets, the output does not, the tags stand
// in the right places, single parts look as they should, the report counts correctly, and a second
// run changes nothing. The last stage takes this test's output as its input.
TEST(DocxCleanup, WriterLeavesNoValueAnywhereAndKeepsOtherPartsIntact) {
    TempDir dir;
    const FullPackage full = full_package();
    const std::string in = dir.file("full.docx", nimbrel::docx::build_zip(full.entries));
    const std::string out = dir / "out.docx";
    // Every secret is in the source, so finding none in the output means something.
    const auto source = docx::Package::from_bytes(read_bytes(in));
    for (const std::string& secret : full.secrets) {
        // One entry holding the secret is enough; once it is found, the short circuit below skips
        // reading the remaining entries.
        bool held = false;
        for (const auto& e : source.entries()) held = held || source.read(e.name).find(secret) != std::string::npos;
        EXPECT_TRUE(held) << secret;
    }
    const nimbrel::DocxCleanup report = nimbrel::anonymize_docx(in, out, fixture_replacements());
    expect_nothing_left(out, full.secrets);

    // Every block now reads with its tags where the values stood.
    const std::string text = S(nimbrel::extract_text_from_docx(out));
    // The fragments include the words next to the tags, so a replacement that swallowed its
    // surroundings or left part of a name behind would fail here.
    for (const char* line : {"Заказчик: [PERSON_001], действующий", "Надпись:\n\n[PERSON_002]",
                             "Почта для уведомлений: [СКРЫТО]", "Вложенная таблица:\n\n[PERSON_003]",
                             "Поставщик: [COMPANY_001]", "Исполнитель [PERSON_004]", "Телефон для связи [СКРЫТО]",
                             "ИНН [СКРЫТО], почта [СКРЫТО]", "Адресат: [СКРЫТО]",
                             "Комментарий (Автор):\n\nПроверить данные: [PERSON_005]"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // The split surname takes the first run's formatting; the second run keeps the rest.
    const std::string header = entry(out, "word/header1.xml");
    // The match covers "Смир" at the end of the first run and the whole of the second. The closing
    // w:t directly after the tag shows that the tag was put into the first run with nothing of the
    // surname following it.
    EXPECT_NE(header.find("Исполнитель [PERSON_004]</w:t>"), std::string::npos) << header;
    // The tracked deletion is gone with its text; the insertion stays, by a neutral author.
    const std::string body = entry(out, "word/document.xml");
    // The trailing space limits the match to an opening w:del tag with attributes; w:delText has
    // its own check on the next line.
    EXPECT_EQ(body.find("w:del "), std::string::npos);
    EXPECT_EQ(body.find("delText"), std::string::npos);
    EXPECT_NE(body.find("<w:ins w:id=\"1\" w:author=\"Автор\""), std::string::npos) << body;
    // The field instruction is no visible text, yet it repeats the address, so it must be
    // rewritten too; the mailto: prefix and the quotes stay, which keeps the instruction well
    // formed.
    EXPECT_NE(body.find("HYPERLINK \"mailto:[СКРЫТО]\""), std::string::npos);
    // The link in the footnote loses its address, in the part and in its relationships.
    EXPECT_EQ(entry(out, "word/footnotes.xml").find("r:id"), std::string::npos);
    // The two go together: removing only the relationship would leave an r:id that refers to
    // nothing, and removing only the r:id would leave the address in the package.
    EXPECT_EQ(entry(out, "word/_rels/footnotes.xml.rels").find("mailto"), std::string::npos);
    // Initials identify the author as well, so they are replaced along with the name.
    EXPECT_NE(entry(out, "word/comments.xml").find("w:author=\"Автор\" w:initials=\"А\""), std::string::npos);
    // Properties: personal values cleared, the rest kept.
    const std::string core = entry(out, "docProps/core.xml");
    EXPECT_NE(core.find("<cp:revision>3</cp:revision>"), std::string::npos);
    // The element is emptied, not removed.
    EXPECT_NE(core.find("<dc:creator/>"), std::string::npos) << core;
    EXPECT_NE(entry(out, "docProps/app.xml").find("<Application>Microsoft Office Word</Application>"),
              std::string::npos);
    // The thumbnail is gone, with its relationship.
    const auto pkg = docx::Package::from_bytes(read_bytes(out));
    EXPECT_FALSE(pkg.has("docProps/thumbnail.jpeg"));
    // A relationship left behind would point to a part that no longer exists.
    EXPECT_EQ(pkg.read("_rels/.rels").find("thumbnail"), std::string::npos);

    // Parts without any finding or personal value are the source's bytes.
    const auto src = docx::Package::from_bytes(read_bytes(in));
    EXPECT_EQ(pkg.read("word/styles.xml"), src.read("word/styles.xml"));
    EXPECT_EQ(pkg.read("word/_rels/document.xml.rels"), src.read("word/_rels/document.xml.rels"));
    // Holds even though the thumbnail is removed, since only the Default for its extension covers
    // it.
    EXPECT_EQ(pkg.read("[Content_Types].xml"), src.read("[Content_Types].xml"));

    // One name in the header and one phone number in the footer.
    EXPECT_EQ(report.headers_footers, 2u);
    // Tax number and e-mail address in the footnote, plus the address in the endnote. The link
    // target in the footnotes' relationships is not part of the count.
    EXPECT_EQ(report.notes, 3u);
    // Only the name inside the comment's text counts; its author is reported separately, in the
    // last clause of the summary.
    EXPECT_EQ(report.comments, 1u);
    EXPECT_EQ(report.deletions, 1u);
    EXPECT_TRUE(report.properties && report.custom_xml && report.thumbnail);
    // Compared as a whole, so the wording, the order of the places and the Russian plural forms
    // ("1 замена", "2 замены") are fixed as well. The text box counts once although its text
    // stands in three places.
    EXPECT_EQ(report.summary(),
              "колонтитулы: 2 замены; сноски: 3 замены; комментарии: 1 замена; надписи: 1 замена; "
              "вложенные таблицы: 1 замена; элементы управления содержимым: 1 замена; прочие места: 2 замены; "
              "удалены исправления, свойства документа, пользовательские данные XML, эскиз страницы и адреса "
              "ссылок; имена авторов правок и комментариев скрыты");

    // A second pass over the result finds nothing more to do.
    const std::string again = dir / "again.docx";
    // An empty summary means nothing was replaced or removed, so the neutral author and the
    // emptied properties must not be taken for new findings.
    EXPECT_EQ(nimbrel::anonymize_docx(out, again, fixture_replacements()).summary(), "");
    // Compares the complete archives, not just the parts, so a package that needs no change has to
    // come out byte for byte as it went in.
    EXPECT_EQ(read_bytes(again), read_bytes(out));
}

// Follows a document through the service as a browser would. Each answer supplies the key for a
// later request: upload_id goes to extraction, session_id to finalize, download_id to the
// download, so the steps can't be reordered.
TEST(DocxCleanup, UploadReviewFinalizeDownloadLeavesNothingBehind) {
    // Keeps the result independent of credentials set on the machine; the extraction below asks
    // for the cloud engine and must succeed without them. It is done before the application starts
    // its threads, because changing the environment while other threads read it is not
    // thread-safe.
    unsetenv("GIGACHAT_CREDENTIALS");
    namespace fs = std::filesystem;
    const FullPackage full = full_package();
    nimbrel::AppConfig cfg;
    cfg.web_dir = fs::path(NIMBREL_SOURCE_DIR) / "web";
    cfg.data_dir = fs::path(NIMBREL_SOURCE_DIR) / "data";
    cfg.worker_threads = 2;
    cfg.http_threads = 4;
    nimbrel::App app(cfg);
    // The client uses the port returned here, so no number is fixed in the test.
    const int port = app.start_background();
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(120, 0);
    cli.set_default_headers({{"X-Nimbrel-Upload", "1"}});

    auto up = cli.Post("/api/upload", httplib::MultipartFormDataItems{
                                          {"file", nimbrel::docx::build_zip(full.entries), "contract.docx", ""}});
    // A failed connection gives an empty result, so it is tested before the status, and the
    // message avoids reading a body that isn't there.
    ASSERT_TRUE(up && up->status == 200) << (up ? up->body : "no answer");
    const auto upload = nimbrel::ojson::parse(up->body);
    const std::string text = upload["text"];
    EXPECT_NE(text.find("Верхний колонтитул:\n\nИсполнитель Смирнов Дмитрий Олегович"), std::string::npos) << text;

    // The text alone could not give back a DOCX with its headers and notes; upload_id refers to
    // the package uploaded before.
    const nimbrel::ojson ask = {{"text", text}, {"engine", "cloud"}, {"upload_id", upload["upload_id"]}};
    auto ex = cli.Post("/api/extract", nimbrel::encode_json(ask), "application/json");
    ASSERT_TRUE(ex && ex->status == 200);
    const auto extracted = nimbrel::ojson::parse(ex->body);
    // Takes the place of the reviewer: the found spans are sent back as marks and no statuses are
    // changed. What gets replaced is therefore what the program detected, without the fixture's
    // list.
    const nimbrel::ojson fin_req = {{"html", nimbrel::testing::spans_to_marks(extracted["html"])},
                                    {"statuses", nimbrel::ojson::object()},
                                    {"session_id", extracted["session_id"]}};
    auto fin = cli.Post("/api/finalize", nimbrel::encode_json(fin_req), "application/json");
    ASSERT_TRUE(fin && fin->status == 200) << (fin ? fin->body : "no answer");
    const auto result = nimbrel::ojson::parse(fin->body);
    // A missing "docx" key gives an empty string, so the checks below fail with a message instead
    // of an exception.
    const std::string cleaned = result["report"].value("docx", "");
    EXPECT_NE(cleaned.find("колонтитулы: 2 замены"), std::string::npos) << cleaned;
    EXPECT_NE(cleaned.find("удалены исправления"), std::string::npos) << cleaned;

    auto got = cli.Get("/api/download/" + result["download_id"].get<std::string>() + "?format=docx");
    ASSERT_TRUE(got && got->status == 200);
    TempDir dir;
    const std::string out = dir.file("out.docx", got->body);
    expect_nothing_left(out, full.secrets);
    // The service is stopped before its temporary directory is deleted, so no running request can
    // still be using the files.
    app.stop();
    // With an error code, remove_all reports a failure here instead of throwing, so a cleanup
    // problem doesn't fail the test.
    std::error_code ec;
    fs::remove_all(app.config.temp_dir, ec);
}

// Runs the built program as a separate process with only input and output paths, so detection,
// replacement and cleanup all have to work without a review step.
TEST(DocxCleanup, CommandLineLeavesNothingBehind) {
    TempDir dir;
    const FullPackage full = full_package();
    const std::string in = dir.file("contract.docx", nimbrel::docx::build_zip(full.entries));
    const std::string out = dir / "out.docx";
    // Single quotes keep paths with spaces in one piece. Standard error is merged into the
    // captured output, so a failing run shows its message in the assertion below.
    const auto [rc, said] = nimbrel::testing::run_command("'" + std::string(NIMBREL_BINARY) + "' anonymize '" + in + "' -o '" + out + "' 2>&1");
    ASSERT_EQ(rc, 0) << said;
    EXPECT_NE(said.find("удалены исправления"), std::string::npos) << said;
    expect_nothing_left(out, full.secrets);
}

// Has an independent program open the result, which shows that the rewritten package is still a
// valid document and that the tags are visible on the page. The PDF shows rendered text only;
// hidden parts are left to the tests that search the package.
TEST(DocxCleanup, LibreOfficeShowsTheTagsInHeaderAndFootnote) {
    // "command -v" fails when the program isn't on the PATH; the test is then skipped, not failed.
    if (nimbrel::testing::run_command("command -v soffice >/dev/null 2>&1").first != 0) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    const std::string in = dir.file("full.docx", nimbrel::docx::build_zip(full_package().entries));
    nimbrel::anonymize_docx(in, dir / "out.docx", fixture_replacements());
    // A profile inside the temporary directory keeps the conversion apart from the user's settings
    // and from a LibreOffice that is already running. The converter names its result after the
    // input, so out.docx becomes out.pdf in the output directory.
    const std::string cmd = "soffice --headless --norestore -env:UserInstallation=file://" + (dir / "lo-profile") +
                            " --convert-to pdf --outdir '" + dir.path.string() + "' '" + (dir / "out.docx") +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string pdf = nimbrel::docs::extract_text_from_pdf(dir / "out.pdf");
    EXPECT_NE(pdf.find("Исполнитель [PERSON_004]"), std::string::npos) << pdf;     // header
    EXPECT_NE(pdf.find("ИНН [СКРЫТО]"), std::string::npos) << pdf;                  // footnote
    EXPECT_NE(pdf.find("Телефон для связи [СКРЫТО]"), std::string::npos) << pdf;     // footer
    EXPECT_NE(pdf.find("Заказчик: [PERSON_001]"), std::string::npos) << pdf;          // tracked insertion
    // The loop runs over a member of a temporary package, which the language keeps alive until the
    // loop ends. Calling full_package() again is fine because it always builds the same values.
    for (const std::string& s : full_package().secrets) EXPECT_EQ(pdf.find(s), std::string::npos) << s << "\n" << pdf;
}
