// Text layer of a PDF, page by page.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace nimbrel::docs {

// A PDF with more pages than this is refused before any page is read: a few kilobytes can
// declare hundreds of thousands of pages that all point to one page object, and reading them
// would hold the service thread for minutes. Real case files stay well below it.
inline constexpr int MAX_PDF_PAGES = 2000;

// The page cap bounds pages, not work: pages may share one content stream of millions of text
// operators, or one that inflates to gigabytes. Reading stops as soon as one of these is passed.
// A 2,000-page case file holds a few million characters and reads in seconds.
struct PdfTextLimits {
    size_t max_chars = 20'000'000;                // the whole text, in characters
    size_t max_page_chars = 2'000'000;             // one page's text (a real page: a few thousand)
    std::chrono::milliseconds max_time{45'000};    // under the web view's one-minute patience
};

// Text of every page in order (MuPDF structured text: lines in reading order separated by
// "\n"), pages joined with "\n\n". A PDF without a text layer gives a blank string.
// Throws PdfError (mupdf_doc.h) when the file cannot be opened or read, when it has no page
// at all, when it has more than MAX_PDF_PAGES pages and when it passes one of the limits.
std::string extract_text_from_pdf(const std::string& path, const PdfTextLimits& limits = {});

}  // namespace nimbrel::docs
