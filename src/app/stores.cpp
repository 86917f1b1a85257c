#include "app/stores.h"

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "text/utf.h"

namespace nimbrel {
namespace fs = std::filesystem;

void remove_owned_folder(const fs::path& root, const fs::path& folder) {
    if (root.empty() || folder.empty()) return;
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec) return;
    // Strictly below the root: a record must never name the root itself or a place outside it.
    auto ri = r.begin();
    auto fi = f.begin();
    for (; ri != r.end(); ++ri, ++fi)
        if (fi == f.end() || *ri != *fi) return;
    if (fi == f.end()) return;
    fs::remove_all(f, ec);
    if (ec) spdlog::warn("Не удалось удалить временную папку {}: {}", f.string(), ec.message());
}

void Stores::configure(StoreLimits limits, fs::path temp_dir) {
    sessions_.configure(limits);
    progress_.configure(limits);
    const fs::path uploads_root = temp_dir / "uploads";
    const fs::path downloads_root = temp_dir / "downloads";
    uploads_.configure(limits, [uploads_root](const std::string&, const UploadRecord& r) {
        remove_owned_folder(uploads_root, fs::path(r.path).parent_path());
    });
    downloads_.configure(limits, [downloads_root](const std::string&, const DownloadRecord& r) {
        remove_owned_folder(downloads_root, fs::path(r.txt).parent_path());
        remove_owned_folder(downloads_root, fs::path(r.docx).parent_path());
    });
}

void Stores::set_clock(std::function<StoreClock::time_point()> now) {
    sessions_.set_clock(now);
    uploads_.set_clock(now);
    downloads_.set_clock(now);
    progress_.set_clock(now);
}

void Stores::put_session(const std::string& id, std::shared_ptr<ReviewSession> s) { sessions_.put(id, std::move(s)); }

std::shared_ptr<ReviewSession> Stores::session(const std::string& id) {
    auto s = sessions_.get(id);
    if (!s) return nullptr;
    // A session in use keeps its uploaded document: finalize may still rewrite it.
    if ((*s)->upload_id) uploads_.touch(*(*s)->upload_id);
    return *s;
}

bool Stores::update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) {
    std::optional<std::string> upload_id;
    const bool found = sessions_.update(id, [&](std::shared_ptr<ReviewSession>& s) {
        fn(*s);
        upload_id = s->upload_id;
    });
    if (upload_id) uploads_.touch(*upload_id);
    return found;
}

void Stores::put_upload(const std::string& id, UploadRecord r) { uploads_.put(id, std::move(r)); }
std::optional<UploadRecord> Stores::upload(const std::string& id) { return uploads_.get(id); }

void Stores::put_download(const std::string& id, DownloadRecord r) { downloads_.put(id, std::move(r)); }
std::optional<DownloadRecord> Stores::download(const std::string& id) { return downloads_.get(id); }

void Stores::set_progress(const std::string& job_id, int done, int total) { progress_.put(job_id, {done, total}); }
ProgressRecord Stores::progress(const std::string& job_id) { return progress_.get(job_id).value_or(ProgressRecord{}); }
void Stores::clear_progress(const std::string& job_id) { progress_.erase(job_id); }

size_t Stores::evict_expired() {
    return sessions_.evict() + uploads_.evict() + downloads_.evict() + progress_.evict();
}

Stores::Sizes Stores::sizes() const {
    return {sessions_.size(), uploads_.size(), downloads_.size(), progress_.size()};
}

std::string document_text_digest(std::u32string_view text) {
    std::u32string normalized;
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\r') {
            normalized.push_back(U'\n');
            if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        } else {
            normalized.push_back(text[i]);
        }
    }
    const std::string bytes = u32_to_utf8(normalized);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

}  // namespace nimbrel
