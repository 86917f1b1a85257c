// Thin C++ shell around one MuPDF document: opening, page count, page text and page rasters.
// MuPDF reports errors by longjmp, so every call into it sits in a small function whose locals
// are plain pointers and whose failure turns into a C++ exception only after the MuPDF frame ends.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::docs {

// A failure reported by MuPDF, carrying MuPDF's own message.
struct PdfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An 8-bit RGB raster without alpha, rows `stride` bytes apart.
struct RgbRaster {
    int width = 0;
    int height = 0;
    size_t stride = 0;
    std::vector<unsigned char> pixels;
};

// Bounds on reading one page's text. A few kilobytes of PDF can expand into gigabytes of
// content stream, so the interpreter is stopped from the inside once either bound is passed.
struct PageTextLimits {
    size_t max_chars = 0;  // 0: no bound
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class PageTextStop { none, too_much_text, out_of_time };

class PdfDocument {
public:
    // Opens the file as a PDF (whatever its name says). Throws PdfError when MuPDF cannot open
    // it or when it is protected by a password other than the empty one.
    explicit PdfDocument(const std::string& path);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int page_count();
    // Plain text of one page: characters grouped by MuPDF into lines in reading order,
    // lines separated by "\n". A page without text gives "".
    std::string page_text(int page);
    // The same within `limits`; when one is passed the run stops early, `stop` says which and
    // the text read so far is returned.
    std::string page_text(int page, const PageTextLimits& limits, PageTextStop& stop);
    // Page size in pixels at the given resolution, before rendering.
    std::pair<double, double> page_size_px(int page, double dpi);
    // Renders the page (annotations included) at the given resolution.
    RgbRaster render_rgb(int page, double dpi);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::docs
