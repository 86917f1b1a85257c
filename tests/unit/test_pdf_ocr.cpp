#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include "docs/mupdf_doc.h"
#include "docs/ocr_reader.h"
#include "docs/pdf_reader.h"
#include "intake_fixtures.h"

namespace fs = std::filesystem;
using namespace nimbrel::docs;
using namespace nimbrel::testing;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "nimbrel_test_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

// Points the system engine at another data folder for the life of the object.
struct TessdataPrefix {
    std::string old;
    bool had = false;
    explicit TessdataPrefix(const fs::path& dir) {
        if (const char* v = std::getenv("TESSDATA_PREFIX")) { old = v; had = true; }
        setenv("TESSDATA_PREFIX", dir.c_str(), 1);
    }
    ~TessdataPrefix() {
        if (had) setenv("TESSDATA_PREFIX", old.c_str(), 1);
        else unsetenv("TESSDATA_PREFIX");
    }
};

std::string expect_ocr_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const OCRError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an OCRError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

const char* const PAGE1_TEXT = "Договор поставки № 15\nзаключён в г. Москве";
const char* const PAGE2_TEXT = "Поставщик: Иванов Иван Иванович";

}  // namespace

TEST(PdfText, PagesInOrderJoinedByBlankLine) {
    TempDir tmp;
    make_text_pdf(tmp / "two.pdf", {{"Договор поставки № 15", "заключён в г. Москве"},
                                    {"Поставщик: Иванов Иван Иванович"}});
    EXPECT_EQ(extract_text_from_pdf((tmp / "two.pdf").string()),
              std::string(PAGE1_TEXT) + "\n\n" + PAGE2_TEXT);

    // Pages without a text layer add empty pieces only: blank overall, the sign of a scan.
    make_text_pdf(tmp / "empty.pdf", {{}, {}});
    EXPECT_EQ(extract_text_from_pdf((tmp / "empty.pdf").string()), "\n\n");
    make_text_pdf(tmp / "mixed.pdf", {{}, {"Только вторая страница"}});
    EXPECT_EQ(extract_text_from_pdf((tmp / "mixed.pdf").string()), "\n\nТолько вторая страница");
}

TEST(PdfText, BadFilesFailWithReadableErrors) {
    TempDir tmp;
    write_file(tmp / "junk.pdf", "это вовсе не PDF, просто текст\n");
    write_file(tmp / "zero.pdf", "");
    write_file(tmp / "no_pages.pdf", "%PDF-1.7\n1 0 obj garbage");  // "repaired" into a document without pages
    for (const char* name : {"junk.pdf", "zero.pdf", "no_pages.pdf", "missing.pdf"}) {
        try {
            extract_text_from_pdf((tmp / name).string());
            ADD_FAILURE() << name << " was read";
        } catch (const PdfError& e) {
            EXPECT_STRNE(e.what(), "") << name;
        }
    }
    // Thousands of tiny pages: refused by count before a single page is read.
    make_blank_pdf(tmp / "bomb.pdf", MAX_PDF_PAGES + 500);
    EXPECT_LT(fs::file_size(tmp / "bomb.pdf"), 2'000'000u);
    try {
        extract_text_from_pdf((tmp / "bomb.pdf").string());
        ADD_FAILURE() << "bomb was read";
    } catch (const PdfError& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(MAX_PDF_PAGES)), std::string::npos) << e.what();
    }
}

TEST(OcrText, SoftWrapJoining) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"в соответствии с условиями,\nнастоящего договора", "в соответствии с условиями, настоящего договора"},
        {"сумма составляет\n150 000 рублей", "сумма составляет 150 000 рублей"},
        {"поставки товара по-\nставщиком", "поставки товара по- ставщиком"},
        {"ёлка\nёж", "ёлка ёж"},
        {"Конец предложения.\nначало", "Конец предложения.\nначало"},
        {"Статья 1:\nпункт", "Статья 1:\nпункт"},
        {"договора\nИванов", "договора\nИванов"},
        {"абзац первый\n\nабзац второй", "абзац первый\n\nабзац второй"},
        {"english line\nnext", "english line\nnext"},
        {"\nначало", "\nначало"},
        {"Вопрос?\nответ; итог!\nдалее", "Вопрос?\nответ; итог!\nдалее"},
    };
    for (const auto& c : cases) EXPECT_EQ(_normalize_ocr_text(c.in), c.out) << c.in;
}

TEST(OcrText, PackagedDataIsATessdataFolderBesideTheProgram) {
    TempDir tmp;
    EXPECT_FALSE(_find_packaged_tessdata(tmp.path).has_value());
    fs::create_directory(tmp / "tessdata");
    EXPECT_EQ(_find_packaged_tessdata(tmp.path), tmp / "tessdata");
    // The test program has no such folder beside it: the system's data is used.
    OcrConfig cfg = _resolve();
    EXPECT_FALSE(cfg.packaged);
    EXPECT_EQ(cfg.tessdata_dir, "");
}

#ifdef NIMBREL_HAVE_OCR

TEST(OcrText, RecognisesRussianPhotosInEveryAcceptedFormat) {
    TempDir tmp;
    const std::string text = "Договор аренды квартиры\nАрендатор Петрова Анна Сергеевна";
    for (const char* name : {"photo.png", "photo.jpg", "photo.webp"}) {
        render_text_image(tmp / name, text);
        std::string got = extract_text_from_image((tmp / name).string());
        for (const char* word : {"Договор", "аренды", "квартиры", "Арендатор", "Петрова", "Анна", "Сергеевна"})
            EXPECT_NE(got.find(word), std::string::npos) << name << ": " << word << " not in [" << got << "]";
    }
}

TEST(OcrText, RecognisesTwoPageScanPageByPage) {
    TempDir tmp;
    render_text_image(tmp / "p1.png", "Исковое заявление\nо взыскании задолженности");
    render_text_image(tmp / "p2.png", "Ответчик Смирнов Дмитрий Олегович");
    make_image_pdf(tmp / "scan.pdf", {tmp / "p1.png", tmp / "p2.png"});
    ASSERT_EQ(extract_text_from_pdf((tmp / "scan.pdf").string()), "\n\n");  // no text layer

    std::string got = extract_text_from_pdf_scan((tmp / "scan.pdf").string());
    auto sep = got.find("\n\n");
    ASSERT_NE(sep, std::string::npos) << got;
    std::string first = got.substr(0, sep), second = got.substr(sep + 2);
    // A line broken before a lower-case word is joined into the sentence.
    EXPECT_NE(first.find("Исковое заявление о взыскании задолженности"), std::string::npos) << got;
    EXPECT_NE(second.find("Ответчик Смирнов Дмитрий Олегович"), std::string::npos) << got;
    EXPECT_EQ(second.find("\n\n"), std::string::npos) << got;
}

TEST(OcrText, UnreadableInputsGiveUserMessages) {
    TempDir tmp;
    write_file(tmp / "fake.png", "not an image at all");
    EXPECT_EQ(expect_ocr_error([&] { extract_text_from_image((tmp / "fake.png").string()); })
                  .rfind("Не удалось открыть изображение: ", 0), 0u);

    // A few hundred bytes declaring 2.5 gigapixels: refused from the header, never decoded.
    write_png_header_only(tmp / "huge.png", 50000, 50000);
    std::string huge = expect_ocr_error([&] { extract_text_from_image((tmp / "huge.png").string()); });
    EXPECT_EQ(huge.rfind("Не удалось открыть изображение: ", 0), 0u) << huge;
    EXPECT_NE(huge.find("50000×50000"), std::string::npos) << huge;

    write_file(tmp / "junk.pdf", "%PDF-garbage");
    std::string pdf = expect_ocr_error([&] { extract_text_from_pdf_scan((tmp / "junk.pdf").string()); });
    EXPECT_EQ(pdf.rfind("Не удалось открыть PDF: ", 0), 0u) << pdf;

    // Page count and page size limits hold for scans too; these are not OCR errors.
    make_blank_pdf(tmp / "many.pdf", MAX_SCAN_PAGES + 1);
    render_text_image(tmp / "small.png", "текст");
    make_image_pdf(tmp / "giant.pdf", {tmp / "small.png"}, 14400, 14400);  // 200 × 200 inches
    const std::pair<const char*, std::string> limited[] = {
        {"many.pdf", "(" + std::to_string(MAX_SCAN_PAGES + 1) + "), допускается не больше " +
                         std::to_string(MAX_SCAN_PAGES)},
        {"giant.pdf", "страница 1 слишком велика для распознавания"}};
    for (const auto& [name, message] : limited) {
        try {
            extract_text_from_pdf_scan((tmp / name).string());
            ADD_FAILURE() << name << " was recognised";
        } catch (const OCRError& e) {
            ADD_FAILURE() << name << ": " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(OcrText, SystemEngineWithoutRussianOrWithoutDataFailsClearly) {
    TempDir tmp;
    render_text_image(tmp / "photo.png", "Текст");
    fs::create_directory(tmp / "eng_only");
    fs::create_directory(tmp / "no_data");
    const fs::path eng = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
    ASSERT_TRUE(fs::exists(eng));
    fs::create_symlink(eng, tmp / "eng_only" / "eng.traineddata");
    {
        TessdataPrefix p(tmp / "eng_only");
        const std::string rus =
            "Русская модель Tesseract не установлена (доступен только английский) — распознавание "
            "кириллицы даст искажённый текст. Установите: brew install tesseract-lang, либо "
            "докачайте rus.traineddata вручную.";
        EXPECT_EQ(expect_ocr_error([&] { extract_text_from_image((tmp / "photo.png").string()); }), rus);
        // Fails before the PDF is even opened.
        EXPECT_EQ(expect_ocr_error([&] { extract_text_from_pdf_scan((tmp / "missing.pdf").string()); }), rus);
    }
    {
        TessdataPrefix p(tmp / "no_data");
        EXPECT_EQ(expect_ocr_error([&] { extract_text_from_image((tmp / "photo.png").string()); }),
                  "Tesseract OCR не найден на этом компьютере. Установите: brew install tesseract-lang.");
        // The image is opened before the engine is needed.
        write_file(tmp / "fake.webp", "RIFF????WEBP");
        EXPECT_EQ(expect_ocr_error([&] { extract_text_from_image((tmp / "fake.webp").string()); })
                      .rfind("Не удалось открыть изображение: ", 0), 0u);
    }
}

#endif
