// "/api/upload": saves an uploaded document and turns it into text.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <semaphore>
#include <system_error>

#include "app/app.h"
#include "app/stores.h"
#include "app/upload.h"
#include "docs/docx.h"
#include "docs/ocr_reader.h"
#include "docs/pdf_reader.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

const char* const EMPTY_TEXT = "Не удалось извлечь текст из файла (пустой или нечитаемый документ)";
const char* const ONLY_DOCX_AND_PDF = "Поддерживаются только файлы .docx и читаемый PDF";
const char* const SCANS_DESKTOP_ONLY = "Сканы, фото и скриншоты поддерживаются только в десктоп-версии — см. ";
const char* const READ_FAILED = "Не удалось прочитать файл: ";
const std::array<const char*, 4> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp"};

// Longest file name most file systems hold, in bytes.
constexpr size_t MAX_NAME_BYTES = 255;

bool is_image_extension(const std::string& ext) {
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), ext) != IMAGE_EXTENSIONS.end();
}

// Cuts at the last slash or backslash, since the name may come from either kind of system:
// "a/b\c.pdf" gives "c.pdf", and a name ending in a separator gives an empty part. The view points
// into the argument and must not outlive it.
std::string_view final_part(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string too_large_message(const App& app) {
    return "Файл слишком большой: допускается не больше " + std::to_string(app.config.max_upload_mb) + " МБ";
}

bool is_blank(const std::string& utf8) { return strip(utf8).empty(); }

// An upload's folder is removed unless its record was stored: an unreadable upload is unknown
// to every route, so its file would only sit in the temporary folder.
class UploadFolder {
public:
    UploadFolder(fs::path root, fs::path folder) : root_(std::move(root)), folder_(std::move(folder)) {}
    ~UploadFolder() {
        if (!kept_) remove_owned_folder(root_, folder_);
    }
    // Two guards over one folder would each remove it, so the closures share one object through a
    // shared_ptr instead of copying it.
    UploadFolder(const UploadFolder&) = delete;
    UploadFolder& operator=(const UploadFolder&) = delete;
    void keep() { kept_ = true; }
    // Removes the folder now, before the client hears the outcome.
    void discard() {
        if (!kept_) remove_owned_folder(root_, folder_);
        kept_ = true;
    }

private:
    fs::path root_, folder_;
    // True once nothing is left to remove here: either the stored record answers for the folder or
    // discard() has already run.
    bool kept_ = false;
};

// Reading a DOCX or a text PDF is bounded per document (see the readers' bounds), and at most
// this many run at once, on the worker pool, so concurrent hostile uploads cannot add up their
// memory; the others wait on their HTTP thread, which would wait for the answer anyway.
constexpr std::ptrdiff_t MAX_CONCURRENT_READS = 2;

template <class Read>
auto read_on_pool(App& app, Read read) {
    static std::counting_semaphore<MAX_CONCURRENT_READS> reads(MAX_CONCURRENT_READS);
    reads.acquire();
    // Gives the slot back on each way out, also when submit() or get() throws; slots lost to
    // failed reads would in time leave later calls waiting in acquire() for good.
    struct Release {
        ~Release() { reads.release(); }
    } release;
    return app.pool.submit(std::move(read)).get();
}

// `_encode_upload_success`: the final body of an OCR stream; stores the upload record only
// when text was obtained, so an unreadable upload stays unknown to the other routes.
std::function<std::string(const std::string&)> encode_upload_success(App& app, std::string kind, std::string id,
                                                                     std::string path,
                                                                     std::shared_ptr<UploadFolder> folder = nullptr) {
    return [&app, kind = std::move(kind), id = std::move(id), path = std::move(path),
            folder = std::move(folder)](const std::string& text) {
        if (is_blank(text)) {
            if (folder) folder->discard();
            return encode_json(ojson{{"detail", EMPTY_TEXT}});
        }
        // From here the record answers for the folder: the in-memory backend removes it when the
        // upload is evicted. The destructor must therefore no longer do so.
        if (folder) folder->keep();
        app.stores.put_upload(id, UploadRecord{kind, path, document_text_digest(utf8_to_u32_lossy(text))});
        return encode_json(ojson{{"text", text}, {"upload_id", id}});
    };
}

// `_encode_upload_error`: OCR errors carry messages written for the user; anything else
// gets the generic reading failure.
std::string encode_upload_error(const std::exception& e) {
    // The exception has to arrive by reference, as it does from stream_ocr(): a copy made as
    // std::exception would lose the OCRError type and get the generic prefix.
    if (dynamic_cast<const docs::OCRError*>(&e)) return encode_json(ojson{{"detail", e.what()}});
    return encode_json(ojson{{"detail", std::string(READ_FAILED) + e.what()}});
}

// Hands the recognition to stream_with_keepalive() as a closure that returns the closing JSON
// body. The closures share ownership of the folder, so it outlives upload(); if they are destroyed
// without having run, the guard's destructor still removes it.
void stream_ocr(App& app, httplib::Response& res, std::string (*recognise)(const std::string&),
                const std::string& kind, const std::string& id, const std::string& path,
                std::shared_ptr<UploadFolder> folder) {
    auto on_text = encode_upload_success(app, kind, id, path, folder);
    stream_with_keepalive(
        app, res,
        [recognise, on_text, path, folder]() -> std::string {
            std::string text;
            try {
                text = recognise(path);
            } catch (const std::exception& e) {
                // The frame would log this too, but it cannot tell an OCR error from others.
                spdlog::error("Фоновая обработка упала: {}", e.what());
                // Removed explicitly, because the closures still hold the shared guard here and
                // its destructor may run only after the reply.
                folder->discard();
                return encode_upload_error(e);
            }
            try {
                return on_text(text);
            } catch (...) {
                folder->discard();
                throw;
            }
        },
        [](const std::string& message) { return encode_json(ojson{{"detail", std::string(READ_FAILED) + message}}); });
}

// Nothing touches the disk until the field, the size and the extension have passed. The file is
// then saved into a folder of its own and read: a DOCX or a PDF with a text layer is answered
// directly, a scanned PDF or an image through stream_ocr().
void upload(App& app, const httplib::Request& req, httplib::Response& res) {
    const auto found = req.files.find("file");
    if (found == req.files.end()) {
        send_json(res, ojson{{"detail", ojson::array({ojson{{"type", "missing"}, {"loc", {"body", "file"}},
                                                            {"msg", "Field required"}}})}},
                  422);
        return;
    }
    const httplib::MultipartFormData& file = found->second;
    // Exactly the limit still passes: with max_upload_mb at 10, 10485760 bytes go on and one more
    // gets 413.
    if (file.content.size() > app.config.max_upload_mb * 1024 * 1024) {
        send_detail(res, 413, too_large_message(app));
        return;
    }

    // An unnamed part becomes "document", which has no extension and is therefore refused below
    // with 400.
    const std::string client_name = file.filename.empty() ? "document" : file.filename;
    const std::string ext = upload_extension(client_name);
    const bool accepted = ext == ".docx" || ext == ".pdf" || (app.config.is_desktop && is_image_extension(ext));
    if (!accepted) {
        if (is_image_extension(ext))
            send_detail(res, 400, std::string(SCANS_DESKTOP_ONLY) + PRODUCT_WEBSITE_DOMAIN);
        else
            send_detail(res, 400, ONLY_DOCX_AND_PDF);
        return;
    }

    const std::string id = uuid4_hex();
    const fs::path folder = app.config.temp_dir / "uploads" / id;
    fs::create_directories(folder);
    // From here on an early return or an exception removes the folder, unless keep() was called
    // first.
    auto owned = std::make_shared<UploadFolder>(app.config.temp_dir / "uploads", folder);
    const fs::path saved = folder / upload_file_name(client_name);
    {
        std::ofstream out(saved, std::ios::binary | std::ios::trunc);
        out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
        // Closing flushes the buffer, so a write that fails only at this point is still caught by
        // the check below, and the readers find a complete file under its path.
        out.close();
        if (!out) throw std::runtime_error("cannot save upload to " + saved.string());
    }
    const std::string path = saved.string();

    if (ext == ".docx") {
        std::u32string text;
        try {
            text = read_on_pool(app, [path] { return extract_text_from_docx(path); });
        } catch (const std::exception& e) {
            // The reply is chosen from the uploaded bytes still in memory, not from the saved
            // file; the reader's own message is used only when they start like a zip.
            send_detail(res, 400, _friendly_docx_error(file.content, e.what()));
            return;
        }
        if (strip(text).empty()) {
            send_detail(res, 400, EMPTY_TEXT);
            return;
        }
        owned->keep();
        app.stores.put_upload(id, UploadRecord{"docx", path, document_text_digest(text)});
        send_json(res, ojson{{"text", S(text)}, {"upload_id", id}});
        return;
    }

    if (ext == ".pdf") {
        std::string text;
        try {
            text = read_on_pool(app, [path] { return docs::extract_text_from_pdf(path); });
        } catch (const std::exception& e) {
            send_detail(res, 400, _friendly_pdf_error(file.content, e.what()));
            return;
        }
        // A PDF that opened but gave no text is taken for a scan: the desktop build goes on to
        // OCR, the hosted one answers 400. A PDF whose reader threw was refused above and does not
        // get to OCR.
        if (!is_blank(text)) {
            owned->keep();
            app.stores.put_upload(id, UploadRecord{"pdf", path, document_text_digest(utf8_to_u32_lossy(text))});
            send_json(res, ojson{{"text", text}, {"upload_id", id}});
            return;
        }
        if (!app.config.is_desktop) {
            send_detail(res, 400, EMPTY_TEXT);
            return;
        }
        stream_ocr(app, res, docs::extract_text_from_pdf_scan, "pdf-scan", id, path, owned);
        return;
    }

    stream_ocr(app, res, docs::extract_text_from_image, "scan", id, path, owned);
}

}  // namespace

// Takes everything from the last dot of the last path part, in lower case: "C:\docs\Report.PDF"
// gives ".pdf", "a.tar.gz" gives ".gz", and "name." gives a lone ".". A dot in a folder name does
// not count.
std::string upload_extension(std::string_view client_name) {
    const std::string_view name = final_part(client_name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Keeps the client's last path part where it can serve as a file name, otherwise falls back to
// "document" plus the extension: a 300-byte name ending in ".pdf" becomes "document.pdf", while
// ".." becomes "document", its extension being a lone dot.
std::string upload_file_name(std::string_view client_name) {
    const std::string_view name = final_part(client_name);
    const bool usable = !name.empty() && name != "." && name != ".." && name.size() <= MAX_NAME_BYTES &&
                        name.find('\0') == std::string_view::npos;
    if (usable) return std::string(name);
    const std::string ext = upload_extension(client_name);
    const bool ext_usable = ext.size() > 1 && ext.size() <= 16 && ext.find('\0') == std::string::npos;
    return ext_usable ? "document" + ext : "document";
}

// Judges by the leading bytes: first the old .doc signature, then the "PK" of a zip container,
// which a DOCX is. Without either, a first visible character "<" means HTML, and anything else, an
// empty file included, counts as damaged.
std::string _friendly_docx_error(std::string_view bytes, const std::string& reader_message) {
    if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\xD0\xCF\x11\xE0", 4))
        return "Файл сохранён в старом формате .doc, а не .docx — откройте его в Word и сохраните заново как .docx";
    const bool zip = bytes.size() >= 2 && bytes.substr(0, 2) == "PK";
    if (!zip) {
        const auto first = bytes.find_first_not_of(std::string_view(" \t\n\r\v\f", 6));
        if (first != std::string_view::npos && bytes[first] == '<')
            return "Файл похож на HTML, а не на настоящий Word-документ — переименование расширения не поможет, "
                   "нужно открыть его и сохранить как .docx";
        return "Файл повреждён или не является настоящим .docx-документом";
    }
    return std::string(READ_FAILED) + reader_message;
}

// Passes a Russian reader message through; other text goes to the log, and the user gets one of
// two fixed explanations, depending on whether "%PDF-" occurs in the first 1024 bytes. An empty
// upload gets the "not a PDF" one.
std::string _friendly_pdf_error(std::string_view bytes, const std::string& reader_message) {
    // Our own reader messages are written in Russian (two-byte UTF-8 Cyrillic lead bytes).
    const bool russian = std::any_of(reader_message.begin(), reader_message.end(), [](char c) {
        // Where char is signed, 0xD0 reads as -48 and would not equal the constant without the
        // cast.
        const auto u = static_cast<unsigned char>(c);
        return u == 0xD0 || u == 0xD1;
    });
    if (russian) return std::string(READ_FAILED) + reader_message;
    spdlog::warn("PDF не прочитан: {}", reader_message);
    // Readers accept the header anywhere in the first kilobyte.
    if (bytes.substr(0, 1024).find("%PDF-") == std::string_view::npos)
        return std::string(READ_FAILED) + "это не PDF-документ или файл пуст";
    return std::string(READ_FAILED) +
           "PDF повреждён — откройте его в программе просмотра и сохраните заново в PDF";
}

void register_upload_routes(App& app) {
    app.server.Post("/api/upload",
                    [&app](const httplib::Request& req, httplib::Response& res) { upload(app, req, res); });
}

}  // namespace nimbrel
