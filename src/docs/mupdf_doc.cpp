#include "docs/mupdf_doc.h"

#include <cstring>
#include <functional>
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

[[noreturn]] void throw_caught(fz_context* ctx) {
    const char* msg = fz_caught_message(ctx);
    throw PdfError(msg && *msg ? msg : "unknown MuPDF error");
}

// Each helper below keeps only trivially destructible locals inside fz_try/fz_catch, since
// MuPDF leaves a frame by longjmp; the C++ exception is thrown after the catch has popped it.

fz_document* open_pdf(fz_context* ctx, const char* path) {
    fz_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx) {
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
    fz_always(ctx) { fz_drop_page(ctx, p); }
    fz_catch(ctx) { throw_caught(ctx); }
    return r;
}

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
    if (impl_->doc) fz_drop_document(impl_->ctx, impl_->doc);
    fz_drop_context(impl_->ctx);
}

int PdfDocument::page_count() { return count_pages(impl_->ctx, impl_->doc); }

std::string PdfDocument::page_text(int page) {
    fz_context* ctx = impl_->ctx;
    std::unique_ptr<fz_stext_page, std::function<void(fz_stext_page*)>> st(
        load_stext(ctx, impl_->doc, page), [ctx](fz_stext_page* p) { fz_drop_stext_page(ctx, p); });
    std::string out;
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
    r.pixels.assign(s, s + r.stride * static_cast<size_t>(r.height));
    return r;
}

}  // namespace nimbrel::docs
