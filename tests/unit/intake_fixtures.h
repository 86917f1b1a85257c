// Builders of the intake test documents: text PDFs (MuPDF writer with DejaVu Sans), pictures of
// Russian text (ImageMagick) and scanned PDFs made of such pictures. Shared by the unit tests and
// the intake benchmark, so header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
}

namespace nimbrel::testing {

inline const char* const FIXTURE_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Runs a program with its arguments (no shell); true when it exits with status 0.
inline bool run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A picture of the given lines, black on white, in the format its extension names.
inline void render_text_image(const std::filesystem::path& out, const std::string& text,
                              int pointsize = 36) {
    std::vector<std::string> argv = {"convert", "-background", "white", "-fill", "black",
                                     "-font", FIXTURE_FONT, "-pointsize", std::to_string(pointsize),
                                     "label:" + text, "-bordercolor", "white", "-border", "60",
                                     "-alpha", "off", "-quality", "92", out.string()};
    if (!run_program(argv) || !std::filesystem::exists(out))
        throw std::runtime_error("convert failed for " + out.string());
}

// An A4 page scanned at 200 dpi: the text set at about 12 pt, starting at the top-left margin.
inline void render_text_page(const std::filesystem::path& out, const std::string& text) {
    std::vector<std::string> argv = {"convert", "-size", "1654x2339", "xc:white", "-font", FIXTURE_FONT,
                                     "-pointsize", "33", "-fill", "black", "-annotate", "+150+200", text,
                                     "-type", "Grayscale", out.string()};
    if (!run_program(argv) || !std::filesystem::exists(out))
        throw std::runtime_error("convert failed for " + out.string());
}

namespace detail {
inline void fixture_fail(fz_context* ctx) {
    std::string msg = fz_caught_message(ctx);
    fz_drop_context(ctx);
    throw std::runtime_error("fixture PDF: " + msg);
}
}  // namespace detail

// A PDF with a text layer: one A4 page per entry, each line of the entry on its own baseline.
// An empty entry makes a page without text.
inline void make_text_pdf(const std::filesystem::path& out,
                          const std::vector<std::vector<std::string>>& pages) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_document_writer* wri = nullptr;
    fz_font* font = nullptr;
    fz_text* text = nullptr;
    fz_var(wri);
    fz_var(font);
    fz_var(text);
    bool failed = false;
    fz_try(ctx) {
        wri = fz_new_pdf_writer(ctx, out.c_str(), "");
        font = fz_new_font_from_file(ctx, "DejaVuSans", FIXTURE_FONT, 0, 0);
        const float black[3] = {0, 0, 0};
        for (const auto& lines : pages) {
            fz_device* dev = fz_begin_page(ctx, wri, fz_make_rect(0, 0, 595, 842));
            float y = 72;
            for (const auto& line : lines) {
                text = fz_new_text(ctx);
                fz_show_string(ctx, text, font, fz_make_matrix(12, 0, 0, -12, 72, y), line.c_str(),
                               0, 0, FZ_BIDI_LTR, FZ_LANG_UNSET);
                fz_fill_text(ctx, dev, text, fz_identity, fz_device_rgb(ctx), black, 1,
                             fz_default_color_params);
                fz_drop_text(ctx, text);
                text = nullptr;
                y += 20;
            }
            fz_end_page(ctx, wri);
        }
        fz_close_document_writer(ctx, wri);
    }
    fz_always(ctx) {
        fz_drop_text(ctx, text);
        fz_drop_font(ctx, font);
        fz_drop_document_writer(ctx, wri);
    }
    fz_catch(ctx) { failed = true; }
    if (failed) detail::fixture_fail(ctx);
    fz_drop_context(ctx);
}

// A PDF whose pages are the given pictures only, each sized so that 200 dpi gives back its pixels.
// A page size in points may be forced (for oversized pages).
inline void make_image_pdf(const std::filesystem::path& out,
                           const std::vector<std::filesystem::path>& images,
                           float force_w = 0, float force_h = 0) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_document_writer* wri = nullptr;
    fz_image* img = nullptr;
    fz_var(wri);
    fz_var(img);
    bool failed = false;
    fz_try(ctx) {
        wri = fz_new_pdf_writer(ctx, out.c_str(), "");
        for (const auto& path : images) {
            img = fz_new_image_from_file(ctx, path.c_str());
            float w = force_w ? force_w : img->w * 72.0f / 200.0f;
            float h = force_h ? force_h : img->h * 72.0f / 200.0f;
            fz_device* dev = fz_begin_page(ctx, wri, fz_make_rect(0, 0, w, h));
            fz_fill_image(ctx, dev, img, fz_make_matrix(w, 0, 0, h, 0, 0), 1, fz_default_color_params);
            fz_end_page(ctx, wri);
            fz_drop_image(ctx, img);
            img = nullptr;
        }
        fz_close_document_writer(ctx, wri);
    }
    fz_always(ctx) {
        fz_drop_image(ctx, img);
        fz_drop_document_writer(ctx, wri);
    }
    fz_catch(ctx) { failed = true; }
    if (failed) detail::fixture_fail(ctx);
    fz_drop_context(ctx);
}

// A PDF of `pages` empty pages: a few kilobytes per hundred pages.
inline void make_blank_pdf(const std::filesystem::path& out, int pages) {
    std::vector<std::vector<std::string>> empty(static_cast<size_t>(pages));
    make_text_pdf(out, empty);
}

// A valid PNG signature and header declaring width x height grey pixels, followed by a token
// data chunk: decoders that trust the header would allocate the whole raster.
inline void write_png_header_only(const std::filesystem::path& out, uint32_t width, uint32_t height) {
    auto be32 = [](std::string& s, uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto chunk = [&](std::string& s, const char* type, const std::string& data) {
        be32(s, static_cast<uint32_t>(data.size()));
        std::string td = std::string(type, 4) + data;
        s += td;
        be32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()),
                                            static_cast<uInt>(td.size()))));
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk(png, "IEND", "");
    std::ofstream(out, std::ios::binary) << png;
}

inline void write_file(const std::filesystem::path& out, const std::string& bytes) {
    std::ofstream(out, std::ios::binary) << bytes;
}

}  // namespace nimbrel::testing
