/*
 * Keeps the service's records in process memory and limits what eviction may delete from disk.
 * Stores passes its calls to a backend, so configure() or use() has to come first: the backend
 * pointer starts out null. MemoryStores spreads the calls over four BoundedStores, of which the
 * upload and download stores remove folders through their eviction hooks. The text digest and the
 * JSON codec at the end work on their arguments alone.
 */
#include "app/stores.h"

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "text/utf.h"

namespace nimbrel {
namespace fs = std::filesystem;

// Resolves both paths, then compares them part by part, so links and ".." in existing parts are
// settled first. With the root /t/uploads, /t/uploads/ab is removed, but /t/uploads-old is not,
// though a plain string prefix would match. A path that cannot be resolved is left alone.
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
    // The whole root matched and nothing follows it, so the folder is the root itself.
    if (fi == f.end()) return;
    fs::remove_all(f, ec);
    if (ec) spdlog::warn("Не удалось удалить временную папку {}: {}", f.string(), ec.message());
}

void Stores::configure(StoreLimits limits, fs::path temp_dir) {
    backend_ = std::make_unique<MemoryStores>(limits, std::move(temp_dir));
}

MemoryStores::MemoryStores(StoreLimits limits, fs::path temp_dir) {
    sessions_.configure(limits);
    progress_.configure(limits);
    const fs::path uploads_root = temp_dir / "uploads";
    const fs::path downloads_root = temp_dir / "downloads";
    // The root is captured by value, because the hook runs long after the constructor's locals are
    // gone.
    uploads_.configure(limits, [uploads_root](const std::string&, const UploadRecord& r) {
        remove_owned_folder(uploads_root, fs::path(r.path).parent_path());
    });
    downloads_.configure(limits, [downloads_root](const std::string&, const DownloadRecord& r) {
        remove_owned_folder(downloads_root, fs::path(r.txt).parent_path());
        // When both files lie in one folder, this second call finds nothing, which remove_all does
        // not treat as an error. An empty path has an empty parent and is skipped.
        remove_owned_folder(downloads_root, fs::path(r.docx).parent_path());
    });
}

void MemoryStores::set_clock(std::function<StoreClock::time_point()> now) {
    sessions_.set_clock(now);
    uploads_.set_clock(now);
    downloads_.set_clock(now);
    progress_.set_clock(now);
}

// The pointer must not be null: session() and update_session() dereference it unchecked.
void MemoryStores::put_session(const std::string& id, std::shared_ptr<ReviewSession> s) { sessions_.put(id, std::move(s)); }

std::shared_ptr<ReviewSession> MemoryStores::session(const std::string& id) {
    auto s = sessions_.get(id);
    if (!s) return nullptr;
    // A session in use keeps its uploaded document: finalize may still rewrite it.
    if ((*s)->upload_id) uploads_.touch(*(*s)->upload_id);
    // This is the stored object, not a copy, so changes made through it are not covered by the
    // store's lock; update_session() is the way to change it under that lock.
    return *s;
}

// `fn` runs while the session store is locked, so it must not call back into that store: the mutex
// is not recursive. The upload id is read after `fn`, so a newly set one counts, and touched after
// the lock is released, so the two stores' locks are not nested.
bool MemoryStores::update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) {
    std::optional<std::string> upload_id;
    const bool found = sessions_.update(id, [&](std::shared_ptr<ReviewSession>& s) {
        fn(*s);
        upload_id = s->upload_id;
    });
    if (upload_id) uploads_.touch(*upload_id);
    return found;
}

// Going over the cap evicts the least recently used uploads, and their folders are removed on this
// thread before the call returns.
void MemoryStores::put_upload(const std::string& id, UploadRecord r) { uploads_.put(id, std::move(r)); }
std::optional<UploadRecord> MemoryStores::upload(const std::string& id) { return uploads_.get(id); }

void MemoryStores::put_download(const std::string& id, DownloadRecord r) { downloads_.put(id, std::move(r)); }
std::optional<DownloadRecord> MemoryStores::download(const std::string& id) { return downloads_.get(id); }

void MemoryStores::set_progress(const std::string& job_id, int done, int total) { progress_.put(job_id, {done, total}); }
// An unknown or expired job reads as 0 of 0 rather than as an error.
ProgressRecord MemoryStores::progress(const std::string& job_id) { return progress_.get(job_id).value_or(ProgressRecord{}); }
void MemoryStores::clear_progress(const std::string& job_id) { progress_.erase(job_id); }

size_t MemoryStores::evict_expired() {
    return sessions_.evict() + uploads_.evict() + downloads_.evict() + progress_.evict();
}

// Each size is taken under its own store's lock, so the four numbers are not one snapshot, and
// they include expired entries not yet evicted.
StoreSizes MemoryStores::sizes() const {
    return {sessions_.size(), uploads_.size(), downloads_.size(), progress_.size()};
}

// Makes "a\r\nb", "a\rb" and "a\nb" hash alike, then hashes the UTF-8 bytes. The result is 64
// lower-case hex digits, high half of each byte first: 0xA3 gives "a3".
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

namespace nimbrel {

using ojson = nlohmann::ordered_json;

// Every field of a session crosses to the shared store; a field added to ReviewSession or to
// EntityLookupRecord must be added here too, or instances would see different sessions.
static_assert(sizeof(ReviewSession) == 328, "ReviewSession changed: update session_to_json/session_from_json");
static_assert(sizeof(EntityLookupRecord) == 152, "EntityLookupRecord changed: update the session codec");

ojson session_to_json(const ReviewSession& s) {
    ojson entities = ojson::array();
    for (const std::string& id : s.entity_lookup.ids()) {
        const EntityLookupRecord& r = *s.entity_lookup.find(id);
        ojson variants = ojson::array();
        for (const auto& v : r.variants) variants.push_back(u32_to_utf8(v));
        entities.push_back({{"id", id},
                            {"type", r.type},
                            {"subtype", r.subtype ? ojson(*r.subtype) : ojson(nullptr)},
                            {"text", u32_to_utf8(r.text)},
                            {"variants", std::move(variants)},
                            {"seq", r.seq},
                            {"confidence", r.confidence},
                            {"manual", r.manual}});
    }
    return {{"text", u32_to_utf8(s.text)},
            {"entities", std::move(entities)},
            {"engine", s.engine},
            {"model", s.model ? ojson(*s.model) : ojson(nullptr)},
            {"upload_id", s.upload_id ? ojson(*s.upload_id) : ojson(nullptr)},
            {"input_kind", s.input_kind},
            {"used_fallback", s.used_fallback},
            {"fallback_reason", s.fallback_reason},
            {"usage", s.usage},
            {"manual_count", s.manual_count},
            {"extracted_at", s.extracted_at}};
}

ReviewSession session_from_json(const ojson& j) {
    // Null becomes an absent value, while an empty string stays a present one, matching what
    // session_to_json() writes.
    const auto opt = [](const ojson& v) { return v.is_null() ? std::optional<std::string>() : v.get<std::string>(); };
    ReviewSession s;
    s.text = utf8_to_u32(j.at("text").get<std::string>());
    // Reads with at() throughout, so a missing key throws instead of leaving a default; keys must
    // stay in step with session_to_json().
    for (const ojson& e : j.at("entities")) {
        EntityLookupRecord r;
        r.type = e.at("type").get<std::string>();
        r.subtype = opt(e.at("subtype"));
        r.text = utf8_to_u32(e.at("text").get<std::string>());
        for (const ojson& v : e.at("variants")) r.variants.push_back(utf8_to_u32(v.get<std::string>()));
        r.seq = e.at("seq").get<int>();
        r.confidence = e.at("confidence").get<double>();
        r.manual = e.at("manual").get<bool>();
        s.entity_lookup.put(e.at("id").get<std::string>(), std::move(r));
    }
    s.engine = j.at("engine").get<std::string>();
    s.model = opt(j.at("model"));
    s.upload_id = opt(j.at("upload_id"));
    s.input_kind = j.at("input_kind").get<std::string>();
    s.used_fallback = j.at("used_fallback").get<bool>();
    s.fallback_reason = j.at("fallback_reason").get<std::string>();
    s.usage = j.at("usage");
    s.manual_count = j.at("manual_count").get<int>();
    s.extracted_at = j.at("extracted_at").get<double>();
    return s;
}

}  // namespace nimbrel
