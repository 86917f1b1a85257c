/*
 * Joins the text of a PDF's pages while keeping to a character budget per page, one for the whole
 * document, and a deadline. Each page gets limits computed from what earlier pages left over, and
 * page_text stops inside the page once they are passed. The stop reason and the character count
 * then choose the error, so a passed limit throws and partial text is not returned.
 */
#include "docs/pdf_reader.h"

#include <algorithm>

#include "docs/mupdf_doc.h"

namespace nimbrel::docs {
namespace {

constexpr const char* TOO_LARGE_TO_READ = "документ слишком велик для обработки: ";

// Skips UTF-8 continuation bytes (10xxxxxx), so "Яa" is three bytes but counts as 2.
size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

[[noreturn]] void fail_too_much_text(const PdfTextLimits& limits) {
    throw PdfError(std::string(TOO_LARGE_TO_READ) + "в его тексте больше " + std::to_string(limits.max_chars) +
                   " символов");
}

}  // namespace

std::string extract_text_from_pdf(const std::string& path, const PdfTextLimits& limits) {
    // The clock starts before the file is opened, so opening uses up part of max_time.
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    PdfDocument doc(path);
    const int pages = doc.page_count();
    if (pages > MAX_PDF_PAGES)
        throw PdfError("слишком много страниц (" + std::to_string(pages) +
                       "), допускается не больше " + std::to_string(MAX_PDF_PAGES));
    // MuPDF repairs what it can; a file left without a single page is damaged beyond that.
    if (pages <= 0) throw PdfError("в документе нет ни одной страницы");
    std::string out;
    size_t chars = 0;
    for (int i = 0; i < pages; ++i) {
        if (i) {
            out += "\n\n";
            chars += 2;
        }
        PageTextLimits page_limits;
        // One character more than what is left, so that passing the bound shows.
        const size_t left = limits.max_chars > chars ? limits.max_chars - chars : 0;
        // The added one also keeps the value above 0, which page_text takes as no bound: with 100
        // of 100 characters used, left is 0 and the limit is 1.
        page_limits.max_chars = std::min(limits.max_page_chars, left) + 1;
        page_limits.deadline = deadline;
        PageTextStop stop = PageTextStop::none;
        const std::string text = doc.page_text(i, page_limits, stop);
        if (stop == PageTextStop::out_of_time)
            throw PdfError(std::string(TOO_LARGE_TO_READ) + "чтение его текста заняло больше " +
                           std::to_string(limits.max_time.count() / 1000) + " секунд");
        const size_t page_chars = utf8_chars(text);
        if (stop == PageTextStop::too_much_text || page_chars > limits.max_page_chars) {
            // If the remainder was the tighter bound, the document ran out, not the page.
            if (left <= limits.max_page_chars) fail_too_much_text(limits);
            throw PdfError(std::string(TOO_LARGE_TO_READ) + "на странице " + std::to_string(i + 1) + " больше " +
                           std::to_string(limits.max_page_chars) + " символов");
        }
        chars += page_chars;
        // The separator alone can pass the bound, even when the page is empty.
        if (chars > limits.max_chars) fail_too_much_text(limits);
        out += text;
    }
    return out;
}

}  // namespace nimbrel::docs
