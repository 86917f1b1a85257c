// Recognition of scans and photos with the Tesseract library, Russian and English together.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel::docs {

// A recognition failure whose message is written for the user and shown unchanged.
struct OCRError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Rendering resolution of scanned PDF pages.
inline constexpr int _PDF_RENDER_DPI = 200;
inline constexpr const char* OCR_LANGUAGES = "rus+eng";
// Images (and rendered pages) above this many pixels are refused before decoding: a small
// compressed file can declare a raster of many gigabytes. 100 megapixels holds an A4 page
// scanned at 1200 dpi and any phone photo.
inline constexpr long long MAX_IMAGE_PIXELS = 100'000'000;
// A scanned PDF with more pages than this is refused before recognition starts: each page
// costs seconds of a worker, so a few-kilobyte file of thousands of pages would hold it for hours.
inline constexpr int MAX_SCAN_PAGES = 500;

// Text of an image file (JPEG, PNG, WebP and whatever else Leptonica decodes).
// Throws OCRError for the user-facing cases; other engine failures propagate as they are.
std::string extract_text_from_image(const std::string& path);
// Text of a PDF without a text layer: every page rendered at 200 dpi and recognised,
// pages joined with "\n\n". The whole call fails when one page fails.
std::string extract_text_from_pdf_scan(const std::string& path);

// Where the engine's language data comes from.
struct OcrConfig {
    bool packaged = false;       // data shipped beside the program: always has Russian
    std::string tessdata_dir;    // "" means the library's own default (system data, TESSDATA_PREFIX)
};

// The packaged engine is the linked library plus a "tessdata" folder beside the program.
std::optional<std::filesystem::path> _find_packaged_tessdata(const std::filesystem::path& program_dir);
// Decided again on every call; the answer is the same each time.
OcrConfig _resolve();
// Joins lines that a scan broke inside a sentence.
std::string _normalize_ocr_text(std::string_view text);

}  // namespace nimbrel::docs
