/*
 * Starts a real App on a loopback port, posts multipart uploads to it over HTTP and checks the
 * status and JSON of the answer together with what stays behind in the upload store and on disk.
 * Every test builds its own Service, which starts the server, writes its input files to a scratch
 * folder and at the end stops the server and deletes the temporary folder. Refusals are compared
 * with the Russian text the user sees, so a changed message in the application fails here. The
 * scan tests are compiled only with NIMBREL_HAVE_OCR.
 */
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/upload.h"
#include "docs/ocr_reader.h"
#include "docs/pdf_reader.h"
#include "docx_fixture.h"
#include "intake_fixtures.h"

namespace fs = std::filesystem;
using nimbrel::App;
using nimbrel::AppConfig;
using nimbrel::ojson;

namespace {

const std::string EMPTY_TEXT = "Не удалось извлечь текст из файла (пустой или нечитаемый документ)";
const std::string ONLY_DOCX_AND_PDF = "Поддерживаются только файлы .docx и читаемый PDF";
// A prefix, unlike the two whole messages above: the reason follows the colon, so tests check the
// start of the answer and that something comes after it.
const std::string READ_FAILED = "Не удалось прочитать файл: ";

// One running server with its client. The app is declared before the client and is therefore
// destroyed after it. Each instance connects to the port its own start returned, so a hosted and a
// desktop service can run side by side in one test.
struct Service {
    std::unique_ptr<App> app;
    std::unique_ptr<httplib::Client> client;
    fs::path scratch;

    explicit Service(bool desktop, size_t max_upload_mb = 100) {
        AppConfig cfg;
        cfg.is_desktop = desktop;
        cfg.web_dir = fs::path(NIMBREL_SOURCE_DIR) / "web";
        cfg.data_dir = fs::path(NIMBREL_SOURCE_DIR) / "data";
        cfg.keepalive_ping = std::chrono::milliseconds(100);
        cfg.worker_threads = 2;
        cfg.http_threads = 4;
        cfg.max_upload_mb = max_upload_mb;
        app = std::make_unique<App>(cfg);
        const int port = app->start_background();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        // 120 seconds and 0 microseconds: recognising a scan can take much longer than an ordinary
        // answer.
        client->set_read_timeout(120, 0);
        // What the application page sends with every upload (the desktop build requires it).
        client->set_default_headers({{"X-Nimbrel-Upload", "1"}});
        // The config built above sets no temp_dir, so the path is read back from the app. The
        // folder lies beside "uploads", which keeps the test inputs out of upload_ids().
        scratch = app->config.temp_dir / "test_inputs";
        fs::create_directories(scratch);
    }
    ~Service() {
        // The server stops before its folder is deleted, so that it isn't still writing there. The
        // error_code form of remove_all reports a failure without throwing, since an exception
        // leaving a destructor would end the program.
        app->stop();
        std::error_code ec;
        fs::remove_all(app->config.temp_dir, ec);
    }

    // Status 0 means that no HTTP answer arrived at all.
    struct Answer {
        int status = 0;
        std::string body;
        ojson json;
    };
    // The filename goes out as given, even when it is empty or holds path parts. A missing answer
    // is recorded as a failure, but the test continues with status 0.
    Answer upload(const std::string& filename, const std::string& content) {
        httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
        auto res = client->Post("/api/upload", items);
        Answer a;
        if (!res) {
            ADD_FAILURE() << "no answer for " << filename;
            return a;
        }
        a.status = res->status;
        a.body = res->body;
        // With exceptions turned off, a body that isn't JSON gives a discarded value, which
        // detail() then reports. The parser skips leading whitespace, so streamed answers that
        // begin with spaces are read the same way.
        a.json = ojson::parse(res->body, nullptr, false);
        return a;
    }
    fs::path uploads() const { return app->config.temp_dir / "uploads"; }
    // The upload folders created so far.
    std::vector<std::string> upload_ids() const {
        std::vector<std::string> ids;
        // directory_iterator throws if the folder is missing, so "uploads" has to exist even when
        // no file has been accepted yet.
        for (const auto& e : fs::directory_iterator(uploads())) ids.push_back(e.path().filename().string());
        return ids;
    }
    std::string file(const fs::path& p) const { return docx_fixture::read_bytes(p); }
};

// Falls back to a marker holding the whole body, so a failed comparison shows what the server
// really sent. The marker also appears when "detail" is a list, as in the 422 answer.
std::string detail(const Service::Answer& a) {
    return a.json.is_object() && a.json.contains("detail") && a.json["detail"].is_string()
               ? a.json["detail"].get<std::string>()
               : "<no detail: " + a.body + ">";
}

std::string docx_with(const std::string& body) { return docx_fixture::build(docx_fixture::PackageLayout{body}); }

}  // namespace

TEST(UploadRoute, ExtensionRulesPerBuild) {
    Service hosted(false), desktop(true);
    const std::string site = std::string("Сканы, фото и скриншоты поддерживаются только в десктоп-версии — см. ") +
                             nimbrel::PRODUCT_WEBSITE_DOMAIN;
    // Each row names its service, so the same file name can be tried against both builds. The
    // content is never a real document: the name alone must decide the refusal. Only the last
    // extension counts, so "archive.pdf.zip" is refused in spite of its ".pdf".
    struct Case { Service* svc; const char* name; std::string message; };
    const Case cases[] = {
        {&hosted, "скан.PNG", site},      {&hosted, "photo.jpeg", site},    {&hosted, "photo.webp", site},
        {&hosted, "notes.txt", ONLY_DOCX_AND_PDF}, {&desktop, "notes.txt", ONLY_DOCX_AND_PDF},
        {&desktop, "archive.pdf.zip", ONLY_DOCX_AND_PDF}, {&desktop, "", ONLY_DOCX_AND_PDF},
        {&desktop, "..", ONLY_DOCX_AND_PDF},
    };
    for (const auto& c : cases) {
        auto a = c.svc->upload(c.name, "content");
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(detail(a), c.message) << c.name;
    }
    // A missing file field is a malformed request.
    auto res = hosted.client->Post("/api/upload", httplib::MultipartFormDataItems{{"other", "x", "a.pdf", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    // Here "detail" is a list of error objects, not a string, and "loc" gives the path to the
    // missing field.
    EXPECT_EQ(ojson::parse(res->body)["detail"][0]["loc"], ojson::array({"body", "file"}));
}

TEST(UploadRoute, DocxReadInlineOrExplained) {
    Service svc(false);
    auto ok = svc.upload("Договор.DOCX", docx_with(docx_fixture::P(docx_fixture::R("Арендатор Петров П. П.")) +
                                                   docx_fixture::P(docx_fixture::R("Срок аренды 11 месяцев"))));
    ASSERT_EQ(ok.status, 200) << ok.body;
    // Paragraphs come back separated by an empty line.
    EXPECT_EQ(ok.json["text"], "Арендатор Петров П. П.\n\nСрок аренды 11 месяцев");
    const std::string id = ok.json["upload_id"];
    auto rec = svc.app->stores.upload(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, "docx");
    // The file is kept under its upload id with the name as sent, including the capitals of the
    // extension.
    EXPECT_EQ(fs::path(rec->path), svc.uploads() / id / "Договор.DOCX");
    EXPECT_TRUE(fs::exists(rec->path));

    const std::string zip_not_word =
        nimbrel::docx::build_zip({{"[Content_Types].xml", "<Types/>"}, {"readme.txt", "hello"}});
    // prefix_only marks the row whose message ends in a reason this test doesn't fix; the other
    // rows must match in full.
    struct Case { const char* name; std::string bytes; std::string message; bool prefix_only; };
    const Case cases[] = {
        {"old.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
         "Файл сохранён в старом формате .doc, а не .docx — откройте его в Word и сохраните заново как .docx", false},
        {"page.docx", "\n\r\n  \t<!DOCTYPE html><html><body>Договор</body></html>",
         "Файл похож на HTML, а не на настоящий Word-документ — переименование расширения не поможет, нужно открыть "
         "его и сохранить как .docx",
         false},
        {"empty.docx", "", "Файл повреждён или не является настоящим .docx-документом", false},
        {"text.docx", "просто текст", "Файл повреждён или не является настоящим .docx-документом", false},
        {"zip.docx", zip_not_word, READ_FAILED, true},
        {"blank.docx", docx_with(docx_fixture::P(docx_fixture::R("   \xC2\xA0 "))), EMPTY_TEXT, false},
    };
    for (const auto& c : cases) {
        auto a = svc.upload(c.name, c.bytes);
        EXPECT_EQ(a.status, 400) << c.name;
        if (c.prefix_only) {
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "begins with".
            EXPECT_EQ(detail(a).rfind(c.message, 0), 0u) << c.name << ": " << detail(a);
            EXPECT_GT(detail(a).size(), c.message.size()) << c.name;
        } else {
            EXPECT_EQ(detail(a), c.message) << c.name;
        }
    }
    // Only the readable document left a record behind.
    for (const auto& up : svc.upload_ids()) EXPECT_EQ(svc.app->stores.upload(up).has_value(), up == id) << up;
}

TEST(UploadRoute, TextPdfInlineAndBadPdfsRefused) {
    Service svc(true);
    nimbrel::testing::make_text_pdf(svc.scratch / "two.pdf", {{"Истец: Иванов Иван Иванович"}, {"Ответчик: ООО «Вектор»"}});
    auto a = svc.upload("иск.pdf", svc.file(svc.scratch / "two.pdf"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.front(), '{');  // answered at once, not streamed
    EXPECT_EQ(a.json["text"], "Истец: Иванов Иван Иванович\n\nОтветчик: ООО «Вектор»");
    auto rec = svc.app->stores.upload(a.json["upload_id"]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, "pdf");

    // The pages are blank, yet the expected answer is the read failure and not EMPTY_TEXT:
    // exceeding the page limit is reason enough to refuse.
    nimbrel::testing::make_blank_pdf(svc.scratch / "bomb.pdf", nimbrel::docs::MAX_PDF_PAGES + 1000);
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        {"broken.pdf", "%PDF-1.7\n1 0 obj garbage"},
        {"zero.pdf", ""},
        {"bomb.pdf", svc.file(svc.scratch / "bomb.pdf")},
    };
    for (const auto& c : cases) {
        auto b = svc.upload(c.name, c.bytes);
        EXPECT_EQ(b.status, 400) << c.name;
        EXPECT_EQ(detail(b).rfind(READ_FAILED, 0), 0u) << c.name << ": " << detail(b);
        EXPECT_GT(detail(b).size(), READ_FAILED.size()) << c.name;
        // The lawyer reads Russian, never the PDF library's own words.
        std::string rest = detail(b).substr(READ_FAILED.size());
        // "PDF" is the one Latin word allowed in the reason, so each occurrence is removed before
        // the search for letters.
        for (auto at = rest.find("PDF"); at != std::string::npos; at = rest.find("PDF")) rest.erase(at, 3);
        // In the default "C" locale isalpha accepts only ASCII letters, so the bytes of UTF-8
        // Cyrillic pass. The cast is needed because a negative char is undefined behaviour for
        // isalpha.
        EXPECT_TRUE(std::none_of(rest.begin(), rest.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); }))
            << c.name << ": " << rest;
    }
    // Still serving.
    EXPECT_EQ(svc.upload("again.pdf", svc.file(svc.scratch / "two.pdf")).status, 200);
}

TEST(UploadRoute, FileNamesNeverLeaveTheirUploadFolder) {
    Service svc(false);
    nimbrel::testing::make_text_pdf(svc.scratch / "one.pdf", {{"Текст"}});
    const std::string pdf = svc.file(svc.scratch / "one.pdf");
    // Both kinds of slash separate folders, and only the last part of the client's name may be
    // used for saving.
    struct Case { const char* client; const char* saved; };
    const Case cases[] = {
        {"../../escape.pdf", "escape.pdf"},
        {"..\\..\\windows.pdf", "windows.pdf"},
        {"/etc/cron.d/abs.pdf", "abs.pdf"},
        {"папка/вложенная/Иск.PDF", "Иск.PDF"},
        {"a/../../../../tmp/x.pdf", "x.pdf"},
    };
    for (const auto& c : cases) {
        auto a = svc.upload(c.client, pdf);
        ASSERT_EQ(a.status, 200) << c.client << ": " << a.body;
        const std::string id = a.json["upload_id"];
        auto rec = svc.app->stores.upload(id);
        ASSERT_TRUE(rec);
        EXPECT_EQ(fs::path(rec->path), svc.uploads() / id / c.saved) << c.client;
        // The distance to the end iterator counts the entries: the saved file must be alone in its
        // folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(svc.uploads() / id), fs::directory_iterator()), 1);
    }
    // Nothing but upload folders appeared beside them, nor anything next to the temporary folder.
    for (const auto& e : fs::directory_iterator(svc.uploads())) EXPECT_TRUE(e.is_directory()) << e.path();
    // Joined unchanged to uploads/<id>, "../../escape.pdf" would climb two levels and land exactly
    // here.
    EXPECT_FALSE(fs::exists(svc.app->config.temp_dir / "escape.pdf"));

    using nimbrel::upload_file_name;
    // With no usable last part the name becomes "document"; an overlong name or one with a null
    // character is replaced too, but keeps its ".pdf".
    EXPECT_EQ(upload_file_name(".."), "document");
    EXPECT_EQ(upload_file_name("dir/.."), "document");
    EXPECT_EQ(upload_file_name("dir/."), "document");
    EXPECT_EQ(upload_file_name("dir/"), "document");
    EXPECT_EQ(upload_file_name(std::string(300, 'a') + ".pdf"), "document.pdf");
    // The explicit length 7 carries the null character into the string; without it the literal
    // would end after "a".
    EXPECT_EQ(upload_file_name(std::string("a\0b.pdf", 7)), "document.pdf");
    EXPECT_EQ(nimbrel::upload_extension("x/Отчёт.Final.DOCX"), ".docx");
    // A dot in a folder name doesn't make an extension.
    EXPECT_EQ(nimbrel::upload_extension("dir.pdf/readme"), "");
}

TEST(UploadRoute, SizeLimitAnswers413InRussian) {
    Service svc(false, 1);
    const std::string message = "Файл слишком большой: допускается не больше 1 МБ";
    // Over the framework's body limit: refused before any route runs.
    auto big = svc.upload("big.pdf", std::string(3 * 1024 * 1024, 'x'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(detail(big), message);
    // Within the body slack for form overhead, but the file itself is over the limit.
    auto edge = svc.upload("edge.pdf", std::string(1024 * 1024 + 1000, 'x'));
    // The file has 1,049,576 bytes, 1000 more than the 1 MB limit, and must get the same answer as
    // the far larger one.
    EXPECT_EQ(edge.status, 413);
    EXPECT_EQ(detail(edge), message);
    EXPECT_TRUE(svc.upload_ids().empty());
    // Still serving.
    EXPECT_EQ(svc.upload("small.txt", "x").status, 400);
}

#ifdef NIMBREL_HAVE_OCR

TEST(UploadRoute, ScanStreamedInDesktopRefusedWhenHosted) {
    Service hosted(false), desktop(true);
    auto& s = desktop.scratch;
    nimbrel::testing::render_text_image(s / "page.png", "Доверенность выдана\nПетровой Анне Сергеевне");
    // The PDF holds only a picture of the text, so there is no text layer to read and the words
    // can come only from OCR.
    nimbrel::testing::make_image_pdf(s / "scan.pdf", {s / "page.png"});
    const std::string scan = desktop.file(s / "scan.pdf");

    auto refused = hosted.upload("scan.pdf", scan);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), EMPTY_TEXT);
    // A refused upload leaves neither a record nor its file.
    EXPECT_TRUE(hosted.upload_ids().empty());

    auto a = desktop.upload("scan.pdf", scan);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.front(), ' ') << "OCR answers through the keep-alive stream";
    // A streamed answer has sent its status before the result is known, so 200 doesn't prove
    // success; the "text" field does.
    ASSERT_TRUE(a.json.contains("text")) << a.body;
    const std::string text = a.json["text"];
    // Searching for phrases instead of comparing the whole text leaves room for differences in
    // spacing and line breaks.
    EXPECT_NE(text.find("Доверенность"), std::string::npos) << text;
    EXPECT_NE(text.find("Петровой Анне Сергеевне"), std::string::npos) << text;
    auto rec = desktop.app->stores.upload(a.json["upload_id"]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, "pdf-scan");

    // A photo, its extension in capitals: accepted by the desktop build, recorded as "scan".
    nimbrel::testing::render_text_image(s / "photo.jpg", "Расписка в получении денег");
    auto photo = desktop.upload("IMG_0042.JPG", desktop.file(s / "photo.jpg"));
    ASSERT_EQ(photo.status, 200) << photo.body;
    ASSERT_TRUE(photo.json.contains("text")) << photo.body;
    EXPECT_NE(photo.json["text"].get<std::string>().find("Расписка в получении денег"), std::string::npos) << photo.body;
    auto photo_rec = desktop.app->stores.upload(photo.json["upload_id"]);
    ASSERT_TRUE(photo_rec);
    EXPECT_EQ(photo_rec->kind, "scan");
    EXPECT_EQ(fs::path(photo_rec->path).filename(), "IMG_0042.JPG");
}

TEST(UploadRoute, OcrWithoutTextOrWithErrorsLeavesNoRecord) {
    Service svc(true);
    auto& s = svc.scratch;
    // Needs the ImageMagick "convert" program on the machine; without it the test stops here.
    ASSERT_TRUE(nimbrel::testing::run_program({"convert", "-size", "600x400", "xc:white", (s / "blank.png").string()}));
    // The header claims 60000 by 60000, or 3.6 billion pixels, with no pixel data behind it, so
    // the size must be refused from the header.
    nimbrel::testing::write_png_header_only(s / "huge.png", 60000, 60000);
    nimbrel::testing::make_blank_pdf(s / "many.pdf", nimbrel::docs::MAX_SCAN_PAGES + 1);

    struct Case { const char* name; fs::path file; std::string detail_prefix; };
    const Case cases[] = {
        {"blank.png", s / "blank.png", EMPTY_TEXT},
        {"huge.PNG", s / "huge.png", "Не удалось открыть изображение: изображение слишком большое"},
        {"many.pdf", s / "many.pdf", READ_FAILED + "слишком много страниц"},
    };
    for (const auto& c : cases) {
        auto a = svc.upload(c.name, svc.file(c.file));
        // Failures found during OCR also arrive with status 200; only "detail" and the absence of
        // "upload_id" tell them from a success.
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(detail(a).rfind(c.detail_prefix, 0), 0u) << c.name << ": " << a.body;
        EXPECT_FALSE(a.json.contains("upload_id")) << c.name;
    }
    // Nothing of them stays in the temporary folder either.
    EXPECT_TRUE(svc.upload_ids().empty());
}

#endif
