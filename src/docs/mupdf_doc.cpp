/*
 * Opens PDF files through MuPDF and delivers page counts, page text, page sizes and RGB rasters.
 * Each document owns a private MuPDF context, and small helpers turn MuPDF errors, which travel by
 * longjmp, into PdfError exceptions. Text without limits takes a direct path. With limits, wrapped
 * device callbacks count characters while a second thread waits for the deadline, and either can
 * stop the run through the abort flag of one shared cookie. The callbacks find their counters
 * through a thread-local pointer, which has to be set for the whole run and cleared afterwards.
 */
#include "docs/mupdf_doc.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <spdlog/spdlog.h>

namespace nimbrel::docs {

namespace {

// MuPDF prints its warnings and errors itself; send them to our log instead of stderr.
void log_mupdf_warning(void*, const char* message) { spdlog::debug("MuPDF: {}", message); }
void log_mupdf_error(void*, const char* message) { spdlog::debug("MuPDF error: {}", message); }

// To be called inside fz_catch, while the context still holds the message. A null or empty message
// gets a fixed text.
[[noreturn]] void throw_caught(fz_context* ctx) {
    const char* msg = fz_caught_message(ctx);
    throw PdfError(msg && *msg ? msg : "unknown MuPDF error");
}

// Each helper below keeps only trivially destructible locals inside fz_try/fz_catch, since
// MuPDF leaves a frame by longjmp; the C++ exception is thrown after the catch has popped it.

fz_document* open_pdf(fz_context* ctx, const char* path) {
    fz_document* doc = nullptr;
    // A local changed inside fz_try may lose its value after longjmp unless it is marked with
    // fz_var. The helpers below do the same.
    fz_var(doc);
    fz_try(ctx) {
        // Opens the file as PDF without trying MuPDF's other formats. The cast works because a
        // pdf_document begins with its fz_document.
        doc = reinterpret_cast<fz_document*>(pdf_open_document(ctx, path));
    }
    fz_catch(ctx) {
        throw_caught(ctx);
    }
    return doc;
}

int count_pages(fz_context* ctx, fz_document* doc) {
    int n = 0;
    fz_var(n);
    fz_try(ctx) { n = fz_count_pages(ctx, doc); }
    fz_catch(ctx) { throw_caught(ctx); }
    return n;
}

int needs_password(fz_context* ctx, fz_document* doc) {
    int r = 0;
    fz_var(r);
    fz_try(ctx) { r = fz_needs_password(ctx, doc); }
    fz_catch(ctx) { throw_caught(ctx); }
    return r;
}

// The caller owns the returned page and has to drop it with the same context.
fz_stext_page* load_stext(fz_context* ctx, fz_document* doc, int page) {
    fz_stext_page* st = nullptr;
    fz_var(st);
    fz_try(ctx) { st = fz_new_stext_page_from_page_number(ctx, doc, page, nullptr); }
    fz_catch(ctx) { throw_caught(ctx); }
    return st;
}

fz_rect page_bounds(fz_context* ctx, fz_document* doc, int page) {
    fz_rect r = fz_empty_rect;
    fz_var(r);
    fz_page* p = nullptr;
    fz_var(p);
    fz_try(ctx) {
        p = fz_load_page(ctx, doc, page);
        r = fz_bound_page(ctx, p);
    }
    // Runs on success and on failure; dropping a null page is harmless when loading failed.
    fz_always(ctx) { fz_drop_page(ctx, p); }
    fz_catch(ctx) { throw_caught(ctx); }
    return r;
}

// Scale 1 gives one pixel per PDF point, that is 72 dpi. The final 0 asks for no alpha channel,
// which leaves three bytes per pixel. The caller drops the pixmap.
fz_pixmap* render(fz_context* ctx, fz_document* doc, int page, float scale) {
    fz_pixmap* pix = nullptr;
    fz_var(pix);
    fz_try(ctx) {
        // fz_run_page draws the page contents, then its annotations and form widgets.
        pix = fz_new_pixmap_from_page_number(ctx, doc, page, fz_scale(scale, scale),
                                             fz_device_rgb(ctx), 0);
    }
    fz_catch(ctx) { throw_caught(ctx); }
    return pix;
}

// Counting text on its way into the structured-text device: the device's own text entry
// points are wrapped, and passing the bound raises the cookie's abort flag, which the content
// interpreter checks between operators. The run is synchronous, so the state is per thread.
struct TextRun {
    fz_cookie cookie{};
    size_t chars = 0;
    // Zero means no bound on characters, as when just a deadline is set.
    size_t max_chars = 0;
    bool over = false;
    // The device's own functions, saved so that the wrappers can forward to them.
    decltype(fz_device::fill_text) fill_text = nullptr;
    decltype(fz_device::stroke_text) stroke_text = nullptr;
    decltype(fz_device::clip_text) clip_text = nullptr;
    decltype(fz_device::clip_stroke_text) clip_stroke_text = nullptr;
    decltype(fz_device::ignore_text) ignore_text = nullptr;
};
// The device callbacks have no parameter for caller data, so the wrappers reach their state
// through this pointer. One per thread keeps parallel runs apart.
thread_local TextRun* t_run = nullptr;

// False once the bound is passed: the text is then dropped and the run winds down.
bool take_text(const fz_text* text) {
    TextRun* run = t_run;
    if (!run || run->max_chars == 0) return true;
    if (run->over) return false;
    for (const fz_text_span* span = text ? text->head : nullptr; span; span = span->next)
        run->chars += static_cast<size_t>(span->len > 0 ? span->len : 0);
    // Reaching the bound exactly is allowed. With a bound of 10 and 8 counted, a text of 2 passes;
    // a further text of 1 makes 11, is dropped and stops the run.
    if (run->chars <= run->max_chars) return true;
    run->over = true;
    // Atomic because the watchdog thread may write the same flag at the same time.
    __atomic_store_n(&run->cookie.abort, 1, __ATOMIC_RELAXED);
    return false;
}

void counted_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                       const float* color, float alpha, fz_color_params cp) {
    // The wrappers use t_run without a check, so it must stay set as long as a wrapped device can
    // be called.
    if (take_text(text)) t_run->fill_text(ctx, dev, text, ctm, cs, color, alpha, cp);
}
void counted_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* st,
                         fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params cp) {
    if (take_text(text)) t_run->stroke_text(ctx, dev, text, st, ctm, cs, color, alpha, cp);
}
void counted_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
    if (take_text(text)) t_run->ignore_text(ctx, dev, text, ctm);
}
// Clips are always passed on, so the device's clip stack stays balanced.
void counted_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
    take_text(text);
    t_run->clip_text(ctx, dev, text, ctm, scissor);
}
void counted_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* st,
                              fz_matrix ctm, fz_rect scissor) {
    take_text(text);
    t_run->clip_stroke_text(ctx, dev, text, st, ctm, scissor);
}

// The originals are saved before they are replaced; otherwise a wrapper would call itself. Entries
// the device leaves null stay null.
void wrap_text_entry_points(fz_device* dev, TextRun& run) {
    run.fill_text = dev->fill_text;
    run.stroke_text = dev->stroke_text;
    run.clip_text = dev->clip_text;
    run.clip_stroke_text = dev->clip_stroke_text;
    run.ignore_text = dev->ignore_text;
    if (dev->fill_text) dev->fill_text = counted_fill_text;
    if (dev->stroke_text) dev->stroke_text = counted_stroke_text;
    if (dev->clip_text) dev->clip_text = counted_clip_text;
    if (dev->clip_stroke_text) dev->clip_stroke_text = counted_clip_stroke_text;
    if (dev->ignore_text) dev->ignore_text = counted_ignore_text;
}

// fz_new_stext_page_from_page_number with a cookie and counted text.
fz_stext_page* load_stext_bounded(fz_context* ctx, fz_document* doc, int number, TextRun* run) {
    fz_page* page = nullptr;
    fz_stext_page* st = nullptr;
    fz_device* dev = nullptr;
    fz_var(page);
    fz_var(st);
    fz_var(dev);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
        st = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
        dev = fz_new_stext_device(ctx, st, nullptr);
        // Must come before the page is run, or its text would go uncounted.
        wrap_text_entry_points(dev, *run);
        fz_run_page(ctx, page, dev, fz_identity, &run->cookie);
        // Closing lets the device finish its pending work and has to come before the drop.
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        // Dropped just on failure; on success the page passes to the caller.
        fz_drop_stext_page(ctx, st);
        throw_caught(ctx);
    }
    return st;
}

// Raises the cookie's abort flag at the deadline unless the run ends first.
class Watchdog {
public:
    Watchdog(fz_cookie& cookie, std::chrono::steady_clock::time_point deadline)
        : thread_([this, &cookie, deadline] {
              std::unique_lock<std::mutex> l(mu_);
              // Returns false when the deadline passes with done_ still unset, so a run that ended
              // in time does not raise the flag.
              if (!cv_.wait_until(l, deadline, [this] { return done_; })) {
                  fired_ = true;
                  __atomic_store_n(&cookie.abort, 1, __ATOMIC_RELAXED);
              }
          }) {}
    // The lock is released before the join, because the thread needs the mutex to leave its wait.
    // After the join nothing in that thread touches the cookie any more.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool fired() {
        std::lock_guard<std::mutex> l(mu_);
        return fired_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    // Declared last so that the mutex, the condition variable and the flags exist before the
    // thread starts using them.
    std::thread thread_;
};

void append_utf8(std::string& out, int rune) {
    char buf[FZ_UTFMAX];
    int n = fz_runetochar(buf, rune);
    out.append(buf, static_cast<size_t>(n));
}

}  // namespace

struct PdfDocument::Impl {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
};

PdfDocument::PdfDocument(const std::string& path) : impl_(std::make_unique<Impl>()) {
    // One private context per document: contexts that are not cloned share nothing,
    // so documents may be read on several threads at once without MuPDF locks.
    impl_->ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!impl_->ctx) throw PdfError("cannot create MuPDF context");
    fz_set_warning_callback(impl_->ctx, log_mupdf_warning, nullptr);
    fz_set_error_callback(impl_->ctx, log_mupdf_error, nullptr);
    // The destructor does not run when a constructor throws, so the document and context are
    // released here before the error goes on.
    try {
        impl_->doc = open_pdf(impl_->ctx, path.c_str());
        // An encrypted file whose user password is empty opens by itself; any other is refused.
        if (needs_password(impl_->ctx, impl_->doc))
            throw PdfError("документ защищён паролем");
    } catch (...) {
        if (impl_->doc) fz_drop_document(impl_->ctx, impl_->doc);
        fz_drop_context(impl_->ctx);
        throw;
    }
}

PdfDocument::~PdfDocument() {
    // The document goes first, since dropping it needs a live context.
    if (impl_->doc) fz_drop_document(impl_->ctx, impl_->doc);
    fz_drop_context(impl_->ctx);
}

int PdfDocument::page_count() { return count_pages(impl_->ctx, impl_->doc); }

std::string PdfDocument::page_text(int page) {
    PageTextStop stop = PageTextStop::none;
    return page_text(page, PageTextLimits{}, stop);
}

// On return, stop tells whether a limit ended the reading. The text is then empty or holds just
// what was gathered before the stop.
std::string PdfDocument::page_text(int page, const PageTextLimits& limits, PageTextStop& stop) {
    fz_context* ctx = impl_->ctx;
    stop = PageTextStop::none;
    fz_stext_page* raw = nullptr;
    if (limits.max_chars == 0 && !limits.deadline) {
        raw = load_stext(ctx, impl_->doc, page);
    } else {
        // A deadline already past is answered without loading the page.
        if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) {
            stop = PageTextStop::out_of_time;
            return {};
        }
        TextRun run;
        run.max_chars = limits.max_chars;
        // Declared after run, so it is destroyed first and its thread cannot outlive the cookie it
        // writes to.
        std::optional<Watchdog> watchdog;
        if (limits.deadline) watchdog.emplace(run.cookie, *limits.deadline);
        t_run = &run;
        // The error is held back so that t_run is cleared and the watchdog stopped on both paths
        // before anything leaves this block.
        std::exception_ptr failure;
        try {
            raw = load_stext_bounded(ctx, impl_->doc, page, &run);
        } catch (...) {
            failure = std::current_exception();
        }
        t_run = nullptr;
        // Has to be read before the reset destroys the watchdog.
        const bool late = watchdog && watchdog->fired();
        watchdog.reset();
        // If both limits were hit, the character bound is the one reported.
        if (run.over) stop = PageTextStop::too_much_text;
        else if (late) stop = PageTextStop::out_of_time;
        // An aborted run may end in an error of its own; the bound is the real reason then.
        if (failure) {
            if (stop != PageTextStop::none) return {};
            std::rethrow_exception(failure);
        }
    }
    // Frees the page even if building the string throws.
    std::unique_ptr<fz_stext_page, std::function<void(fz_stext_page*)>> st(
        raw, [ctx](fz_stext_page* p) { fz_drop_stext_page(ctx, p); });
    std::string out;
    // Lines are joined by one newline, across blocks too, with none at the start or end. Blocks
    // that are not text add nothing.
    bool first = true;
    for (fz_stext_block* b = st->first_block; b; b = b->next) {
        if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
            if (!first) out.push_back('\n');
            first = false;
            for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) append_utf8(out, ch->c);
        }
    }
    return out;
}

// Bounds are in points, 72 to the inch: a 595 by 842 page at 144 dpi gives 1190 by 1684. The
// result is not rounded.
std::pair<double, double> PdfDocument::page_size_px(int page, double dpi) {
    fz_rect r = page_bounds(impl_->ctx, impl_->doc, page);
    double scale = dpi / 72.0;
    return {(r.x1 - r.x0) * scale, (r.y1 - r.y0) * scale};
}

RgbRaster PdfDocument::render_rgb(int page, double dpi) {
    fz_context* ctx = impl_->ctx;
    std::unique_ptr<fz_pixmap, std::function<void(fz_pixmap*)>> pix(
        render(ctx, impl_->doc, page, static_cast<float>(dpi / 72.0)),
        [ctx](fz_pixmap* p) { fz_drop_pixmap(ctx, p); });
    RgbRaster r;
    r.width = fz_pixmap_width(ctx, pix.get());
    r.height = fz_pixmap_height(ctx, pix.get());
    r.stride = static_cast<size_t>(fz_pixmap_stride(ctx, pix.get()));
    const unsigned char* s = fz_pixmap_samples(ctx, pix.get());
    // Copies the samples, so the raster stays valid after the pixmap is dropped. Rows are stride
    // bytes apart, which is the step to use when reading them.
    r.pixels.assign(s, s + r.stride * static_cast<size_t>(r.height));
    return r;
}

}  // namespace nimbrel::docs
