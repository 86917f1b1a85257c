/*
 * Checks the reading of PDF files with a text layer, and of photos and scans through OCR. Helpers
 * build small files in a temporary folder, call a reader, and return its error message for
 * comparison. The PDF tests cover page order, broken files and the limits on pages, characters and
 * time. The OCR tests check line joining and the choice of language data first; those that need a
 * real engine are compiled only when NIMBREL_HAVE_OCR is defined. One of them redirects
 * TESSDATA_PREFIX, which belongs to the whole process, so it must not run beside other OCR work in
 * the same process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "docs/mupdf_doc.h"
#include "docs/ocr_reader.h"
#include "docs/pdf_reader.h"
#include "intake_fixtures.h"

namespace fs = std::filesystem;
using namespace nimbrel::docs;
using namespace nimbrel::testing;

namespace {

// Owns a fresh folder for one test and deletes it with its contents when the test ends, including
// when an ASSERT returns early.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // temporary's c_str().
        std::string tmpl = (fs::temp_directory_path() / "nimbrel_test_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

// Points the system engine at another data folder for the life of the object.
struct TessdataPrefix {
    std::string old;
    // Separates a variable that was unset from one that was set to an empty value, so the
    // destructor can restore either state.
    bool had = false;
    explicit TessdataPrefix(const fs::path& dir) {
        // The value is copied before setenv runs, because the pointer from getenv may no longer be
        // valid after the environment changes.
        if (const char* v = std::getenv("TESSDATA_PREFIX")) { old = v; had = true; }
        setenv("TESSDATA_PREFIX", dir.c_str(), 1);
    }
    ~TessdataPrefix() {
        if (had) setenv("TESSDATA_PREFIX", old.c_str(), 1);
        else unsetenv("TESSDATA_PREFIX");
    }
};

// Returns the message so that callers can compare it in full or by prefix. Any other
// std::exception, or none, is recorded as a failure and gives an empty string. ADD_FAILURE is used
// because the fatal macros work only in functions that return void.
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

// A small PDF whose `pages` pages all draw one Flate-compressed content stream made of `unit`
// repeated `repeats` times: a file of kilobytes that expands into as much work as wanted.
void make_shared_stream_pdf(const fs::path& out, int pages, const std::string& unit, size_t repeats) {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
    // The block holds whole units up to about 1 MiB and is reused as input, so a stream of
    // hundreds of megabytes never sits in memory. With a 64-byte unit and 20,000 repeats it holds
    // 16,384 units; the first round feeds all of them and the second the remaining 3,616.
    std::string block;
    while (block.size() < (1u << 20) && block.size() < unit.size() * repeats) block += unit;
    const size_t block_units = block.size() / unit.size();
    std::string packed;
    std::vector<unsigned char> buf(1 << 16);
    size_t left = repeats;
    while (true) {
        const size_t n = std::min(left, block_units);
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(n * unit.size());
        // Z_FINISH goes with the last piece only; sent earlier it would end the stream before all
        // repeats were in it.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer means that zlib may hold more, so the call is repeated
        // until some space is left over. By then the piece has been fully consumed.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            packed.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);

    // Object numbers are positions in this vector plus one: 1 catalog, 2 page tree, 3 font, 4
    // shared stream, pages from 5 on. The references below are written out by hand, so the order
    // of the push_back calls must not change.
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // /Length counts the compressed bytes, not the text they expand to.
    objects.push_back("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
                      "\nendstream");
    for (int i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents 4 0 R >>");
    std::string pdf = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, because the cross-reference table needs the byte
        // position at which "N 0 obj" begins.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table has one entry more than there are objects: entry 0 is the required head of the
    // free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each entry must be exactly 20 bytes, as readers compute positions in the table: ten
        // digits, a space, five digits, a space, "n", a space and the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    write_file(out, pdf);
}

// Unlike expect_ocr_error, this lets exceptions of other types escape, and GoogleTest then reports
// them as the test's failure.
std::string pdf_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const PdfError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no PdfError";
    return {};
}

const char* const PAGE1_TEXT = "Договор поставки № 15\nзаключён в г. Москве";
const char* const PAGE2_TEXT = "Поставщик: Иванов Иван Иванович";

}  // namespace

// Lines within a page are joined by one newline and pages by a blank line. The separator is
// written between pages even if they are empty, so two blank pages give exactly one "\n\n".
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
    // "missing.pdf" is never created, so it covers the path where the file cannot be opened at
    // all.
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
    // Shows that the file is small on disk, so a limit on file size alone would let it through.
    EXPECT_LT(fs::file_size(tmp / "bomb.pdf"), 2'000'000u);
    try {
        extract_text_from_pdf((tmp / "bomb.pdf").string());
        ADD_FAILURE() << "bomb was read";
    } catch (const PdfError& e) {
        // The message has to name the limit, so the user learns how many pages are allowed.
        EXPECT_NE(std::string(e.what()).find(std::to_string(MAX_PDF_PAGES)), std::string::npos) << e.what();
    }
}

// Each bound is tested with a file that breaks it by a wide margin, and the message shows which
// bound stopped the reading.
TEST(PdfText, ExpandingContentStopsEarlyWithAClearError) {
    TempDir tmp;
    const std::string line = "BT /F1 8 Tf 40 400 Td (Ivanov Ivan Ivanovich 4510 123456) Tj ET\n";
    // Pages sharing one stream of text: stops at the text bound, long before the last page.
    make_shared_stream_pdf(tmp / "shared.pdf", 300, line, 20'000);
    EXPECT_LT(fs::file_size(tmp / "shared.pdf"), 200'000u);
    PdfTextLimits small;
    // Each page draws 20,000 × 33 = 660,000 characters, so counting those alone, the bound is
    // passed on the fifth of the 300 pages.
    small.max_chars = 3'000'000;
    std::string msg = pdf_error([&] { extract_text_from_pdf((tmp / "shared.pdf").string(), small); });
    EXPECT_NE(msg.find("документ слишком велик для обработки"), std::string::npos) << msg;
    EXPECT_NE(msg.find("3000000 символов"), std::string::npos) << msg;

    // One page with more text than any page holds: stopped inside the page.
    make_shared_stream_pdf(tmp / "one_page.pdf", 1, line, 400'000);
    PdfTextLimits page_bound;
    // The single page draws 400,000 × 33 = 13.2 million characters, far over this bound, and the
    // message must name the page.
    page_bound.max_page_chars = 100'000;
    msg = pdf_error([&] { extract_text_from_pdf((tmp / "one_page.pdf").string(), page_bound); });
    EXPECT_NE(msg.find("на странице 1 больше 100000 символов"), std::string::npos) << msg;

    // A stream without text that inflates far: stopped by the time bound, inside the page.
    make_shared_stream_pdf(tmp / "busy.pdf", 3, "q 1 0 0 1 0 0 cm Q\n", 10'000'000);
    EXPECT_LT(fs::file_size(tmp / "busy.pdf"), 2'000'000u);
    PdfTextLimits quick;
    quick.max_time = std::chrono::milliseconds(300);
    const auto t0 = std::chrono::steady_clock::now();
    msg = pdf_error([&] { extract_text_from_pdf((tmp / "busy.pdf").string(), quick); });
    EXPECT_NE(msg.find("заняло больше"), std::string::npos) << msg;
    // Leaves generous room over the 300 ms bound for slow machines, while still catching a reader
    // that checks the clock too rarely.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // Within the bounds the same kind of file reads normally.
    make_shared_stream_pdf(tmp / "fine.pdf", 3, line, 10);
    const std::string text = extract_text_from_pdf((tmp / "fine.pdf").string(), small);
    EXPECT_NE(text.find("Ivanov Ivan Ivanovich"), std::string::npos);
}

TEST(OcrText, SoftWrapJoining) {
    struct Case { const char* in; const char* out; };
    // The rows show the rule: a line break becomes a space if the next line starts with a
    // lower-case Russian letter or a digit, unless the line before ends in a mark such as a full
    // stop, colon, "?" or "!". Blank lines, a leading break and Latin text are left alone. A
    // hyphen at the break is kept, giving "по- ставщиком", because the code does not guess whether
    // it belongs to the word.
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
    // The lookup reports a missing folder as an empty optional. Once the folder exists it is
    // returned, even with nothing inside.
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
        // Words are searched one at a time, so the check does not depend on how the engine breaks
        // lines.
        for (const char* word : {"Договор", "аренды", "квартиры", "Арендатор", "Петрова", "Анна", "Сергеевна"})
            EXPECT_NE(got.find(word), std::string::npos) << name << ": " << word << " not in [" << got << "]";
    }
}

TEST(OcrText, RecognisesTwoPageScanPageByPage) {
    TempDir tmp;
    render_text_image(tmp / "p1.png", "Исковое заявление\nо взыскании задолженности");
    render_text_image(tmp / "p2.png", "Ответчик Смирнов Дмитрий Олегович");
    make_image_pdf(tmp / "scan.pdf", {tmp / "p1.png", tmp / "p2.png"});
    // Proves that the file holds images only, so whatever text is found below must come from
    // recognition.
    ASSERT_EQ(extract_text_from_pdf((tmp / "scan.pdf").string()), "\n\n");  // no text layer

    std::string got = extract_text_from_pdf_scan((tmp / "scan.pdf").string());
    auto sep = got.find("\n\n");
    ASSERT_NE(sep, std::string::npos) << got;
    std::string first = got.substr(0, sep), second = got.substr(sep + 2);
    // A line broken before a lower-case word is joined into the sentence.
    EXPECT_NE(first.find("Исковое заявление о взыскании задолженности"), std::string::npos) << got;
    EXPECT_NE(second.find("Ответчик Смирнов Дмитрий Олегович"), std::string::npos) << got;
    // Together with the first separator this shows that the result has exactly two parts, one per
    // page.
    EXPECT_EQ(second.find("\n\n"), std::string::npos) << got;
}

TEST(OcrText, UnreadableInputsGiveUserMessages) {
    TempDir tmp;
    write_file(tmp / "fake.png", "not an image at all");
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this prefix. The rest of the message is left open.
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
    // The test needs Tesseract 5's English data at this system path. The check is fatal because a
    // link to a missing file would make the engine fail for a different reason than the one
    // tested.
    ASSERT_TRUE(fs::exists(eng));
    fs::create_symlink(eng, tmp / "eng_only" / "eng.traineddata");
    {
        // The inner block restores the variable before the next case sets its own, so the two
        // settings do not mix.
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
