#include "docs/ocr_reader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "docs/mupdf_doc.h"
#include "text/regex.h"
#include "text/utf.h"

#ifdef NIMBREL_HAVE_OCR
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#endif

namespace nimbrel::docs {

namespace fs = std::filesystem;

namespace {

const char* const NO_OCR_IMAGE = "Модуль OCR не установлен в этой сборке (tesseract/leptonica).";
const char* const NO_OCR_PDF = "Модуль OCR не установлен в этой сборке (tesseract/leptonica/mupdf).";
const char* const RUS_MISSING =
    "Русская модель Tesseract не установлена (доступен только английский) — распознавание "
    "кириллицы даст искажённый текст. Установите: brew install tesseract-lang, либо докачайте "
    "rus.traineddata вручную.";
const char* const ENGINE_NOT_FOUND =
    "Tesseract OCR не найден на этом компьютере. Установите: brew install tesseract-lang.";

const Regex& soft_wrap_re() {
    static const Regex re("(?<=[^\n.:;!?])\n(?=[а-яё0-9])");
    return re;
}

// The engine ends every text with a line feed; the page's own text stops before it.
std::string rstrip_ws(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' ||
                          s.back() == '\t' || s.back() == '\f'))
        s.pop_back();
    return s;
}

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

#ifdef NIMBREL_HAVE_OCR

// Leptonica writes its complaints to stderr; keep the last one of this thread as the
// decoder's error text instead.
thread_local std::string t_lept_message;

void capture_lept_message(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (!s.empty()) t_lept_message = s;
}

void quiet_libraries_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        leptSetStderrHandler(capture_lept_message);
        // Tesseract's diagnostics ("Estimating resolution", missing data files) go to its
        // debug file, a process-wide setting; set it once before any engine runs.
        tesseract::TessBaseAPI api;
        api.SetVariable("debug_file", "/dev/null");
        // Debian's Tesseract parallelises each recognition with OpenMP. Several recognitions
        // already run side by side on the worker pool, and OpenMP's spinning threads then fight
        // over the cores: one page took several times longer than single-threaded. Keep each
        // recognition on its own thread unless OMP_THREAD_LIMIT says otherwise. The OpenMP
        // runtime comes with Tesseract, so it is looked up rather than linked.
        if (!std::getenv("OMP_THREAD_LIMIT")) {
            using SetLevels = void (*)(int);
            if (auto set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels")))
                set_levels(0);
        }
    });
}

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

std::string decoder_error(const char* fallback) {
    return t_lept_message.empty() ? std::string(fallback) : t_lept_message;
}

// Decodes an image file into a raster Tesseract accepts: 1, 8 or 32 bits, no colour map,
// transparency flattened onto white (a transparent background would read as black).
PixPtr decode_image(const std::string& path) {
    const std::string prefix = "Не удалось открыть изображение: ";
    t_lept_message.clear();
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
    if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &iscmap) != 0)
        throw OCRError(prefix + decoder_error("unknown or damaged image format"));
    if (static_cast<long long>(w) * h > MAX_IMAGE_PIXELS)
        throw OCRError(prefix + "изображение слишком большое (" + std::to_string(w) + "×" +
                       std::to_string(h) + " точек, допускается не больше " +
                       std::to_string(MAX_IMAGE_PIXELS) + ")");
    PixPtr pix(pixRead(path.c_str()));
    if (!pix) throw OCRError(prefix + decoder_error("cannot decode image"));
    if (pixGetColormap(pix.get())) {
        PixPtr plain(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
        if (!plain) throw OCRError(prefix + decoder_error("cannot convert colour map"));
        pix = std::move(plain);
    }
    const int depth = pixGetDepth(pix.get());
    PixPtr converted;
    if (depth == 32 && pixGetSpp(pix.get()) == 4) converted.reset(pixRemoveAlpha(pix.get()));
    else if (depth == 16) converted.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
    else if (depth == 2 || depth == 4) converted.reset(pixConvertTo8(pix.get(), 0));
    else return pix;
    if (!converted) throw OCRError(prefix + decoder_error("unsupported pixel format"));
    return converted;
}

// One engine run over all images of one call: loading "rus+eng" takes over a second,
// so a scanned PDF loads it once, not once per page.
class Engine {
public:
    explicit Engine(const OcrConfig& cfg) {
        const char* datapath = cfg.tessdata_dir.empty() ? nullptr : cfg.tessdata_dir.c_str();
        ready_ = api_.Init(datapath, OCR_LANGUAGES) == 0;
    }
    ~Engine() { api_.End(); }

    // The engine's installed languages; nothing when the engine could not start.
    std::optional<std::vector<std::string>> languages() {
        if (!ready_) return std::nullopt;
        std::vector<std::string> langs;
        api_.GetAvailableLanguagesAsVector(&langs);
        return langs;
    }

    std::string recognize(Pix* pix) {
        if (!ready_) throw OCRError(ENGINE_NOT_FOUND);
        api_.SetImage(pix);
        return take_text();
    }

    std::string recognize(const RgbRaster& r, int dpi) {
        if (!ready_) throw OCRError(ENGINE_NOT_FOUND);
        api_.SetImage(r.pixels.data(), r.width, r.height, 3, static_cast<int>(r.stride));
        api_.SetSourceResolution(dpi);
        return take_text();
    }

private:
    std::string take_text() {
        char* out = api_.GetUTF8Text();
        if (!out) {
            api_.Clear();
            throw std::runtime_error("Tesseract не смог распознать изображение");
        }
        std::string text(out);
        delete[] out;
        api_.Clear();
        return text;
    }

    tesseract::TessBaseAPI api_;
    bool ready_ = false;
};

// The packaged data always has Russian. Otherwise, without Russian data the engine would not
// fail on "rus+eng": it would quietly read Cyrillic as Latin look-alikes, which nothing
// downstream could tell from a real result.
void _ensure_rus_language_available(const OcrConfig& cfg, Engine& engine) {
    if (cfg.packaged) return;
    auto langs = engine.languages();
    if (!langs) return;  // the engine could not answer; recognition will report why
    if (std::find(langs->begin(), langs->end(), "rus") == langs->end()) throw OCRError(RUS_MISSING);
}

#endif  // NIMBREL_HAVE_OCR

}  // namespace

std::optional<fs::path> _find_packaged_tessdata(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    std::error_code ec;
    fs::path data = dir / "tessdata";
    if (fs::is_directory(data, ec)) return data;
    return std::nullopt;
}

OcrConfig _resolve() {
    OcrConfig cfg;
    if (auto data = _find_packaged_tessdata(program_dir())) {
        cfg.packaged = true;
        cfg.tessdata_dir = data->string();
    }
    return cfg;
}

std::string _normalize_ocr_text(std::string_view text) {
    return S(soft_wrap_re().replace_all(utf8_to_u32_lossy(text), U" "));
}

std::string extract_text_from_image(const std::string& path) {
#ifndef NIMBREL_HAVE_OCR
    (void)path;
    throw OCRError(NO_OCR_IMAGE);
#else
    quiet_libraries_once();
    const OcrConfig cfg = _resolve();
    Engine engine(cfg);
    _ensure_rus_language_available(cfg, engine);
    PixPtr pix = decode_image(path);
    return rstrip_ws(_normalize_ocr_text(engine.recognize(pix.get())));
#endif
}

std::string extract_text_from_pdf_scan(const std::string& path) {
#ifndef NIMBREL_HAVE_OCR
    (void)path;
    throw OCRError(NO_OCR_PDF);
#else
    quiet_libraries_once();
    const OcrConfig cfg = _resolve();
    Engine engine(cfg);
    _ensure_rus_language_available(cfg, engine);
    std::unique_ptr<PdfDocument> doc;
    try {
        doc = std::make_unique<PdfDocument>(path);
    } catch (const PdfError& e) {
        throw OCRError(std::string("Не удалось открыть PDF: ") + e.what());
    }
    const int pages = doc->page_count();
    if (pages > MAX_SCAN_PAGES)
        throw std::runtime_error("слишком много страниц для распознавания (" +
                                 std::to_string(pages) + "), допускается не больше " +
                                 std::to_string(MAX_SCAN_PAGES));
    std::string out;
    for (int i = 0; i < pages; ++i) {
        auto [w, h] = doc->page_size_px(i, _PDF_RENDER_DPI);
        if (w * h > static_cast<double>(MAX_IMAGE_PIXELS))
            throw std::runtime_error("страница " + std::to_string(i + 1) +
                                     " слишком велика для распознавания");
        RgbRaster raster = doc->render_rgb(i, _PDF_RENDER_DPI);
        if (i) out += "\n\n";
        out += rstrip_ws(_normalize_ocr_text(engine.recognize(raster, _PDF_RENDER_DPI)));
    }
    return out;
#endif
}

}  // namespace nimbrel::docs
