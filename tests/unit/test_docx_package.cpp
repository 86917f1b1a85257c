// DOCX package layer: archives rewritten in memory, and hostile packages that must end in a
// DocxError rather than a crash or unbounded work.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>

#include "app_test_util.h"

#include "docs/docx.h"
#include "docs/docx_model.h"
#include "docx_fixture.h"
#include "text/utf.h"

using namespace docx_fixture;
using nimbrel::DocxError;
using nimbrel::DocxErrorKind;
using nimbrel::S;
namespace docx = nimbrel::docx;

namespace {

const std::string PHONE = "+7 916 123-45-67";

Entries with_last(Entries e, const std::string& name) {
    for (size_t i = 0; i < e.size(); ++i)
        if (e[i].first == name) {
            auto moved = e[i];
            e.erase(e.begin() + static_cast<long>(i));
            e.push_back(moved);
            break;
        }
    return e;
}

struct Crafted {
    const char* name;
    std::string bytes;
};

// Packages whose in-memory rewrite made libzip free memory it did not own: the main part
// last in an archive of stored entries (rewritten when anonymizing), and a malformed XML
// part with [Content_Types].xml last (rewritten by the content-types repair on opening).
std::vector<Crafted> rewrite_last_entry_packages() {
    // Incompressible bytes early in the archive: libzip clones the unchanged beginning of the
    // archive, the path that went wrong, only when it is longer than what follows.
    std::string filler(4096, '\0');
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 7919 + (i >> 3) * 104729) % 251);
    PackageLayout plain;
    plain.body = P(R("Исполнитель Иванов Иван Иванович, тел. " + PHONE));
    plain.extra_entries = {{"word/media/image1.png", filler}};
    PackageLayout broken = plain;
    broken.content_type_extras =
        "<Override PartName=\"/word/embeddings/oleObject1.bin\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/>";
    broken.extra_entries.push_back({"word/embeddings/oleObject1.bin", std::string("\xD0\xCF\x11\xE0<<not xml", 12)});
    std::vector<Crafted> out;
    for (const bool stored : {true, false}) {
        out.push_back({stored ? "stored, main part last" : "deflated, main part last",
                       docx::build_zip(with_last(entries(plain), "word/document.xml"), stored)});
        out.push_back({stored ? "stored, malformed part, content types last" : "deflated, malformed part, content types last",
                       docx::build_zip(with_last(entries(broken), "[Content_Types].xml"), stored)});
    }
    return out;
}

// Runs the command line; true only for a normal exit with status 0 (a crash is a signal,
// or 128 + signal when a shell stands in between).
bool runs_cleanly(const std::string& args) {
    const int st = std::system((std::string(NIMBREL_BINARY) + " " + args + " >/dev/null 2>&1").c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

TEST(DocxPackage, RewritingTheLastEntryInMemoryNeitherCrashesNorLosesEntries) {
    TempDir dir;
    for (const Crafted& c : rewrite_last_entry_packages()) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("in.docx", c.bytes);
        const std::string out = dir / "out.docx";
        EXPECT_EQ(S(nimbrel::extract_text_from_docx(in)), "Исполнитель Иванов Иван Иванович, тел. " + PHONE);
        nimbrel::anonymize_docx(in, out, {{nimbrel::U("Иванов Иван Иванович"), nimbrel::U("[PERSON_001]")}});
        EXPECT_EQ(S(nimbrel::extract_text_from_docx(out)), "Исполнитель [PERSON_001], тел. " + PHONE);
        const auto src = docx::Package::from_bytes(c.bytes);
        const auto dst = docx::Package::from_bytes(read_bytes(out));
        ASSERT_EQ(dst.entries().size(), src.entries().size());
        for (size_t i = 0; i < src.entries().size(); ++i) {
            EXPECT_EQ(dst.entries()[i].name, src.entries()[i].name);
            EXPECT_EQ(dst.entries()[i].comp_method, src.entries()[i].comp_method);
        }
        // The same files through the command line, which a double free used to abort.
        const std::string cli_out = dir / "cli.docx";
        EXPECT_TRUE(runs_cleanly("anonymize " + in + " -o " + cli_out));
        EXPECT_EQ(S(nimbrel::extract_text_from_docx(cli_out)).find(PHONE), std::string::npos);
    }
}

namespace {

struct Bomb {
    const char* name;
    PackageLayout layout;
};

// Small archives that expand past one of the reading bounds each.
std::vector<Bomb> expanding_packages() {
    std::vector<Bomb> out;
    {
        PackageLayout s;  // a main part over the size bound, refused before it is unpacked
        s.body = P(R("Договор")) + std::string(33u << 20, ' ');
        out.push_back({"main part over 32 MB", s});
    }
    {
        PackageLayout s;  // small, yet a million empty paragraphs
        s.body.reserve(7'000'000);
        for (int i = 0; i < 1'000'001; ++i) s.body += "<w:p/>";
        out.push_back({"too many nodes", s});
    }
    {
        // Text and attribute values count together: each alone stays under the bound (and
        // under the parser's own per-node limit), both together do not.
        PackageLayout s;
        s.body = P(R(std::string(9u << 20, 'x'))) + "<w:p w:rsidR=\"" + std::string(9u << 20, 'A') + "\"/>";
        out.push_back({"too much text", s});
    }
    {
        PackageLayout s;  // the main part is small; another XML part, checked when opening, is not
        s.body = P(R("Договор"));
        std::string styles = "<w:styles " + NS + ">";
        for (int i = 0; i < 1'000'001; ++i) styles += "<w:b/>";
        s.extra_entries = {{"word/styles.xml", styles + "</w:styles>"}};
        out.push_back({"another part with too many nodes", s});
    }
    {
        // Each part alone passes the check on opening; the main part and the header that the
        // reader reads with it do not, together.
        PackageLayout s;
        s.body.reserve(4'000'000);
        for (int i = 0; i < 600'000; ++i) s.body += "<w:p/>";
        std::string header = "<w:hdr " + NS + ">";
        for (int i = 0; i < 600'000; ++i) header += "<w:p/>";
        s.document_rels = "<Relationship Id=\"rIdH\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                          "relationships/header\" Target=\"header1.xml\"/>";
        s.content_type_extras = "<Override PartName=\"/word/header1.xml\" ContentType=\"application/"
                                "vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/>";
        s.extra_entries = {{"word/header1.xml", header + "</w:hdr>"}};
        out.push_back({"main part and header together with too many nodes", s});
    }
    return out;
}

// A long contract as Word writes it: every paragraph with properties and two formatted runs.
std::string long_contract_body(int paragraphs) {
    std::string body;
    for (int i = 0; i < paragraphs; ++i)
        body += "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00A1B2C3\"><w:pPr><w:spacing w:after=\"0\"/><w:jc w:val=\"both\"/>"
                "</w:pPr>" +
                R("Исполнитель обязуется оказать услуги в срок ",
                  "<w:rFonts w:ascii=\"Times New Roman\" w:hAnsi=\"Times New Roman\"/><w:sz w:val=\"24\"/>") +
                R(std::to_string(i), "<w:b/>") + "</w:p>";
    return body;
}

}  // namespace

TEST(DocxPackage, ExpandingPackagesStopAtTheReadingBoundsWithTheReadersError) {
    TempDir dir;
    for (const Bomb& b : expanding_packages()) {
        SCOPED_TRACE(b.name);
        const std::string path = dir.file("bomb.docx", build(b.layout));
        EXPECT_LT(fs::file_size(path), 1u << 20);  // the archive itself is small
        try {
            nimbrel::extract_text_from_docx(path);
            ADD_FAILURE() << "read without error";
        } catch (const DocxError& e) {
            EXPECT_EQ(e.kind(), DocxErrorKind::TOO_LARGE);
            EXPECT_EQ(std::string(e.what()).rfind("документ слишком велик для обработки: ", 0), 0u) << e.what();
        }
    }
    // A contract of several hundred pages stays well inside the bounds.
    PackageLayout contract;
    contract.body = long_contract_body(20'000);
    const std::string text = S(nimbrel::extract_text_from_docx(dir.file("contract.docx", build(contract))));
    EXPECT_EQ(text.substr(text.size() - 5), "19999");
}

TEST(DocxPackage, ConcurrentHostileUploadsAreRefusedAndTheServiceGoesOn) {
    nimbrel::testing::TestServer server;
    const std::vector<Bomb> bombs = expanding_packages();
    std::vector<std::string> archives;
    for (size_t i : {1u, 3u}) archives.push_back(build(bombs[i].layout));  // too many nodes, in the main part or not
    std::vector<std::future<httplib::Result>> answers;
    for (int i = 0; i < 4; ++i) {
        const std::string& bytes = archives[static_cast<size_t>(i) % archives.size()];
        answers.push_back(std::async(std::launch::async, [&server, &bytes] {
            httplib::MultipartFormDataItems items = {{"file", bytes, "bomb.docx", "application/octet-stream"}};
            return server.client().Post("/api/upload", items);
        }));
    }
    for (auto& a : answers) {
        const httplib::Result res = a.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        const std::string detail = nlohmann::json::parse(res->body).value("detail", "");
        EXPECT_EQ(detail.rfind("Не удалось прочитать файл: документ слишком велик для обработки: ", 0), 0u) << detail;
    }
    PackageLayout fine;
    fine.body = P(R("Договор поставки"));
    httplib::MultipartFormDataItems items = {{"file", build(fine), "ok.docx", "application/octet-stream"}};
    const auto res = server.client().Post("/api/upload", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body).value("text", ""), "Договор поставки");
}
