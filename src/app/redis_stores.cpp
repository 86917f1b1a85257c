/*
 * Keeps sessions, uploads, downloads and job progress as JSON strings in Redis, so that several
 * instances can work on the same records. Each record is written with a lifetime, and reading a
 * session, upload or download passes that lifetime again, so idle records run out while used ones
 * stay. Files live in a shared folder outside Redis, and evict_expired removes the folders whose
 * record is gone.
 */
#include "app/redis_stores.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace nimbrel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// A folder whose record is gone is removed only after this long, so an upload still being
// read (its record is written at the end) is never taken away.
constexpr std::chrono::hours MIN_ORPHAN_AGE{1};

// Malformed text throws, so a damaged record surfaces as an exception in the caller and is not
// mistaken for a missing one.
ojson parse(const std::string& raw) { return ojson::parse(raw); }

}  // namespace

RedisStores::RedisStores(std::shared_ptr<RedisClient> redis, StoreLimits limits, fs::path shared_dir,
                         std::string prefix)
    : redis_(std::move(redis)),
      ttl_(std::chrono::duration_cast<std::chrono::milliseconds>(limits.idle_ttl)),
      shared_dir_(std::move(shared_dir)),
      prefix_(std::move(prefix)) {}

void RedisStores::put_session(const std::string& id, std::shared_ptr<ReviewSession> s) {
    redis_->set(key("session", id), session_to_json(*s).dump(), ttl_);
}

void RedisStores::touch_upload(const std::optional<std::string>& upload_id) {
    // A session in use keeps its uploaded document: finalize may still rewrite it.
    if (upload_id) redis_->expire(key("upload", *upload_id), ttl_);
}

// Returns a copy parsed from the stored JSON. Changes made to it stay local; they reach Redis only
// through put_session or update_session.
std::shared_ptr<ReviewSession> RedisStores::session(const std::string& id) {
    const auto raw = redis_->get_touch(key("session", id), ttl_);
    if (!raw) return nullptr;
    auto s = std::make_shared<ReviewSession>(session_from_json(parse(*raw)));
    touch_upload(s->upload_id);
    return s;
}

// Parses the stored session, lets fn edit it and hands the new JSON back through raw. Concurrent
// edits should go through here, since reading with session() and writing with put_session could
// overwrite another instance's change.
bool RedisStores::update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) {
    // Copied out because the parsed session exists only inside the callback; it stays empty when
    // the callback does not run, and touch_upload then does nothing.
    std::optional<std::string> upload_id;
    const bool found = redis_->update(key("session", id), ttl_, [&](std::string& raw) {
        ReviewSession s = session_from_json(parse(raw));
        fn(s);
        upload_id = s.upload_id;
        raw = session_to_json(s).dump();
        return true;
    });
    touch_upload(upload_id);
    return found;
}

void RedisStores::put_upload(const std::string& id, UploadRecord r) {
    redis_->set(key("upload", id), ojson{{"kind", r.kind}, {"path", r.path}, {"text_digest", r.text_digest}}.dump(),
                ttl_);
}

std::optional<UploadRecord> RedisStores::upload(const std::string& id) {
    const auto raw = redis_->get_touch(key("upload", id), ttl_);
    if (!raw) return std::nullopt;
    const ojson j = parse(*raw);
    // kind and path must be present or at() throws; a record without text_digest reads as an empty
    // digest.
    return UploadRecord{j.at("kind").get<std::string>(), j.at("path").get<std::string>(),
                        j.value("text_digest", std::string())};
}

void RedisStores::put_download(const std::string& id, DownloadRecord r) {
    redis_->set(key("download", id), ojson{{"txt", r.txt}, {"docx", r.docx}}.dump(), ttl_);
}

std::optional<DownloadRecord> RedisStores::download(const std::string& id) {
    const auto raw = redis_->get_touch(key("download", id), ttl_);
    if (!raw) return std::nullopt;
    const ojson j = parse(*raw);
    return DownloadRecord{j.at("txt").get<std::string>(), j.at("docx").get<std::string>()};
}

// Uses its own lifetime rather than ttl_, and each report starts it afresh.
void RedisStores::set_progress(const std::string& job_id, int done, int total) {
    redis_->set(key("progress", job_id), ojson{{"done", done}, {"total", total}}.dump(),
                std::chrono::duration_cast<std::chrono::milliseconds>(SHARED_PROGRESS_TTL));
}

// Polling does not extend the record's life, unlike the other readers; an unknown or expired job
// gives a default record, not an error.
ProgressRecord RedisStores::progress(const std::string& job_id) {
    const auto raw = redis_->get(key("progress", job_id));
    if (!raw) return {};
    const ojson j = parse(*raw);
    return {j.at("done").get<int>(), j.at("total").get<int>()};
}

void RedisStores::clear_progress(const std::string& job_id) { redis_->del(key("progress", job_id)); }

// Returns the number of folders cleared, not of records: those expire in Redis by themselves.
size_t RedisStores::evict_expired() {
    // Without an idle limit nothing is cleaned up, even folders that have no record.
    if (ttl_.count() <= 0) return 0;
    // The longer of the two wins: a ttl of 24 h gives 24 h, a ttl of 10 min gives 1 h.
    const auto min_age = std::max<fs::file_time_type::duration>(MIN_ORPHAN_AGE, ttl_);
    const auto now = fs::file_time_type::clock::now();
    size_t removed = 0;
    for (const auto& [store, folder] : {std::pair{"upload", "uploads"}, std::pair{"download", "downloads"}}) {
        const fs::path root = shared_dir_ / folder;
        std::error_code ec;
        // The error-code form ends the walk quietly when the root does not exist or cannot be
        // read, and the next store is still processed.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (!it->is_directory(e2)) continue;
            const auto written = fs::last_write_time(it->path(), e2);
            // A folder whose age cannot be read is kept.
            if (e2 || now - written < min_age) continue;
            // Folder names are the records' ids (random, made by the service).
            if (redis_->exists(key(store, it->path().filename().string()))) continue;
            remove_owned_folder(root, it->path());
            ++removed;
        }
    }
    return removed;
}

StoreSizes RedisStores::sizes() const {
    // Counts by listing every matching key, so the cost grows with the data; the prefix leaves out
    // keys stored under other names.
    const auto n = [this](const char* store) { return redis_->scan(prefix_ + store + ":*").size(); };
    return {n("session"), n("upload"), n("download"), n("progress")};
}

}  // namespace nimbrel
