// Text layer of a PDF, page by page.
#pragma once
#include <string>

namespace nimbrel::docs {

// A PDF with more pages than this is refused before any page is read: a few kilobytes can
// declare hundreds of thousands of pages that all point to one page object, and reading them
// would hold the service thread for minutes. Real case files stay well below it.
inline constexpr int MAX_PDF_PAGES = 2000;

// Text of every page in order (MuPDF structured text: lines in reading order separated by
// "\n"), pages joined with "\n\n". A PDF without a text layer gives a blank string.
// Throws PdfError (mupdf_doc.h) when the file cannot be opened or read, when it has no page
// at all and when it has more than MAX_PDF_PAGES pages.
std::string extract_text_from_pdf(const std::string& path);

}  // namespace nimbrel::docs
