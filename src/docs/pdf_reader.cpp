#include "docs/pdf_reader.h"

#include "docs/mupdf_doc.h"

namespace nimbrel::docs {

std::string extract_text_from_pdf(const std::string& path) {
    PdfDocument doc(path);
    const int pages = doc.page_count();
    if (pages > MAX_PDF_PAGES)
        throw PdfError("слишком много страниц (" + std::to_string(pages) +
                       "), допускается не больше " + std::to_string(MAX_PDF_PAGES));
    // MuPDF repairs what it can; a file left without a single page is damaged beyond that.
    if (pages <= 0) throw PdfError("в документе нет ни одной страницы");
    std::string out;
    for (int i = 0; i < pages; ++i) {
        if (i) out += "\n\n";
        out += doc.page_text(i);
    }
    return out;
}

}  // namespace nimbrel::docs
