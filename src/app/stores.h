// The service's in-memory stores: review sessions, uploads, downloads and progress records.
// Each is a BoundedStore: entries leave after an idle time and, beyond a size cap, the least
// recently used leave first; an eviction hook removes what an entry owns on disk. A shared
// backend (another process, another machine) only has to provide the same five operations.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lookup.h"

namespace nimbrel {

using StoreClock = std::chrono::steady_clock;

struct StoreLimits {
    std::chrono::seconds idle_ttl{0};  // 0: entries never expire
    size_t max_items = 0;              // 0: no cap
};

// get/put/erase/touch/evict over string ids. Thread-safe; every operation is one critical
// section, and eviction hooks run after the lock is released.
template <class V>
class BoundedStore {
public:
    using OnEvict = std::function<void(const std::string& id, const V& value)>;
    using Now = std::function<StoreClock::time_point()>;

    void configure(StoreLimits limits, OnEvict on_evict = {}) {
        std::lock_guard<std::mutex> l(mu_);
        limits_ = limits;
        on_evict_ = std::move(on_evict);
    }
    void set_clock(Now now) {
        std::lock_guard<std::mutex> l(mu_);
        now_ = std::move(now);
    }

    // The value, marking it used; nothing when absent or expired.
    std::optional<V> get(const std::string& id) {
        std::vector<std::pair<std::string, V>> gone;
        std::optional<V> out;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (Entry* e = live(id, gone)) {
                use(id, *e);
                out = e->value;
            }
        }
        run_hooks(gone);
        return out;
    }
    // Stores or replaces; evicts the least recently used entries beyond the cap.
    void put(const std::string& id, V value) {
        std::vector<std::pair<std::string, V>> gone;
        {
            std::lock_guard<std::mutex> l(mu_);
            auto it = map_.find(id);
            if (it != map_.end()) {
                it->second.value = std::move(value);
                use(id, it->second);
            } else {
                order_.push_back(id);
                map_.emplace(id, Entry{std::move(value), now_(), std::prev(order_.end())});
            }
            while (limits_.max_items > 0 && map_.size() > limits_.max_items) remove(order_.front(), gone);
        }
        run_hooks(gone);
    }
    // Removes without the eviction hook: the caller decides what happens to the value.
    bool erase(const std::string& id) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) return false;
        order_.erase(it->second.order);
        map_.erase(it);
        return true;
    }
    // Marks an entry used; false when absent or expired.
    bool touch(const std::string& id) {
        std::vector<std::pair<std::string, V>> gone;
        bool found = false;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (Entry* e = live(id, gone)) {
                use(id, *e);
                found = true;
            }
        }
        run_hooks(gone);
        return found;
    }
    // Runs fn on the stored value under the lock (and marks it used); false when absent.
    bool update(const std::string& id, const std::function<void(V&)>& fn) {
        std::vector<std::pair<std::string, V>> gone;
        bool found = false;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (Entry* e = live(id, gone)) {
                use(id, *e);
                fn(e->value);
                found = true;
            }
        }
        run_hooks(gone);
        return found;
    }
    // Removes every expired entry through the eviction hook; returns how many left.
    size_t evict() {
        std::vector<std::pair<std::string, V>> gone;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (limits_.idle_ttl.count() > 0) {
                const auto now = now_();
                // `order_` runs from least to most recently used, so the expired ones lead.
                while (!order_.empty() && now - map_.at(order_.front()).used >= limits_.idle_ttl)
                    remove(order_.front(), gone);
            }
        }
        run_hooks(gone);
        return gone.size();
    }
    size_t size() const {
        std::lock_guard<std::mutex> l(mu_);
        return map_.size();
    }

private:
    struct Entry {
        V value;
        StoreClock::time_point used;
        typename std::list<std::string>::iterator order;
    };

    Entry* live(const std::string& id, std::vector<std::pair<std::string, V>>& gone) {
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        if (limits_.idle_ttl.count() > 0 && now_() - it->second.used >= limits_.idle_ttl) {
            remove(id, gone);
            return nullptr;
        }
        return &it->second;
    }
    void use(const std::string&, Entry& e) {
        e.used = now_();
        order_.splice(order_.end(), order_, e.order);
    }
    void remove(const std::string& id, std::vector<std::pair<std::string, V>>& gone) {
        auto it = map_.find(id);
        if (it == map_.end()) return;
        std::string key = id;  // `id` may refer into `order_`
        order_.erase(it->second.order);
        gone.emplace_back(std::move(key), std::move(it->second.value));
        map_.erase(it);
    }
    void run_hooks(std::vector<std::pair<std::string, V>>& gone) {
        OnEvict hook;
        {
            std::lock_guard<std::mutex> l(mu_);
            hook = on_evict_;
        }
        if (hook)
            for (const auto& [id, v] : gone) hook(id, v);
    }

    mutable std::mutex mu_;
    StoreLimits limits_;
    OnEvict on_evict_;
    Now now_ = [] { return StoreClock::now(); };
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> order_;
};

struct ReviewSession {
    std::u32string text;
    EntityLookup entity_lookup;
    std::string engine;
    std::optional<std::string> model;
    std::optional<std::string> upload_id;
    std::string input_kind = "text";
    bool used_fallback = false;
    std::string fallback_reason;
    nlohmann::ordered_json usage = nlohmann::ordered_json::object();
    int manual_count = 0;
    double extracted_at = 0.0;
};

struct UploadRecord {
    std::string kind;  // "docx", "pdf", "pdf-scan", "scan"
    std::string path;
    // document_text_digest of the text read from the file: finalize rewrites the file in place
    // only for a session whose text is still that text.
    std::string text_digest;
};

// SHA-256 (hex) of a document text, line endings taken as "\n" (a text box may turn "\r\n"
// into "\n" without changing a word).
std::string document_text_digest(std::u32string_view text);

struct DownloadRecord {
    std::string txt;
    std::string docx;
};

struct ProgressRecord {
    int done = 0;
    int total = 0;
};

struct StoreSizes {
    size_t sessions, uploads, downloads, progress;
};

// The operations the service needs of the four stores; in process memory by default, or a
// shared server when several instances serve one site.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    virtual void put_session(const std::string& id, std::shared_ptr<ReviewSession> s) = 0;
    // A copy of the session (or the shared object in memory); nullptr when absent or expired.
    virtual std::shared_ptr<ReviewSession> session(const std::string& id) = 0;
    // Runs fn on the session as one atomic step; false when there is no such session.
    virtual bool update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) = 0;
    virtual void put_upload(const std::string& id, UploadRecord r) = 0;
    virtual std::optional<UploadRecord> upload(const std::string& id) = 0;
    virtual void put_download(const std::string& id, DownloadRecord r) = 0;
    virtual std::optional<DownloadRecord> download(const std::string& id) = 0;
    virtual void set_progress(const std::string& job_id, int done, int total) = 0;
    virtual ProgressRecord progress(const std::string& job_id) = 0;
    virtual void clear_progress(const std::string& job_id) = 0;
    // Drops what has expired (and the folders it owned); returns how many entries left.
    virtual size_t evict_expired() = 0;
    virtual StoreSizes sizes() const = 0;
    // For tests of the in-memory backend: a clock that can be moved forward.
    virtual void set_clock(std::function<StoreClock::time_point()>) {}
};

// SESSIONS, UPLOADS, DOWNLOADS, PROGRESS. Uploads and downloads own a folder each under the
// service's temporary (or shared) folder; the folder goes with the record.
class Stores {
public:
    // In process memory (the default). Limits apply to each store; `temp_dir` bounds which
    // folders eviction may remove.
    void configure(StoreLimits limits, std::filesystem::path temp_dir);
    // Any other backend, e.g. the shared one of a multi-instance site.
    void use(std::unique_ptr<StoreBackend> backend) { backend_ = std::move(backend); }
    void set_clock(std::function<StoreClock::time_point()> now) { backend_->set_clock(std::move(now)); }

    void put_session(const std::string& id, std::shared_ptr<ReviewSession> s) { backend_->put_session(id, std::move(s)); }
    std::shared_ptr<ReviewSession> session(const std::string& id) { return backend_->session(id); }
    bool update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) {
        return backend_->update_session(id, fn);
    }
    void put_upload(const std::string& id, UploadRecord r) { backend_->put_upload(id, std::move(r)); }
    std::optional<UploadRecord> upload(const std::string& id) { return backend_->upload(id); }
    void put_download(const std::string& id, DownloadRecord r) { backend_->put_download(id, std::move(r)); }
    std::optional<DownloadRecord> download(const std::string& id) { return backend_->download(id); }
    void set_progress(const std::string& job_id, int done, int total) { backend_->set_progress(job_id, done, total); }
    ProgressRecord progress(const std::string& job_id) { return backend_->progress(job_id); }
    void clear_progress(const std::string& job_id) { backend_->clear_progress(job_id); }
    size_t evict_expired() { return backend_->evict_expired(); }
    using Sizes = StoreSizes;
    Sizes sizes() const { return backend_->sizes(); }

private:
    std::unique_ptr<StoreBackend> backend_;
};

// The in-process backend: bounded, least recently used first out, idle expiry.
class MemoryStores final : public StoreBackend {
public:
    MemoryStores(StoreLimits limits, std::filesystem::path temp_dir);
    void set_clock(std::function<StoreClock::time_point()> now) override;
    void put_session(const std::string& id, std::shared_ptr<ReviewSession> s) override;
    std::shared_ptr<ReviewSession> session(const std::string& id) override;
    bool update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) override;
    void put_upload(const std::string& id, UploadRecord r) override;
    std::optional<UploadRecord> upload(const std::string& id) override;
    void put_download(const std::string& id, DownloadRecord r) override;
    std::optional<DownloadRecord> download(const std::string& id) override;
    void set_progress(const std::string& job_id, int done, int total) override;
    ProgressRecord progress(const std::string& job_id) override;
    void clear_progress(const std::string& job_id) override;
    size_t evict_expired() override;
    StoreSizes sizes() const override;

private:
    BoundedStore<std::shared_ptr<ReviewSession>> sessions_;
    BoundedStore<UploadRecord> uploads_;
    BoundedStore<DownloadRecord> downloads_;
    BoundedStore<ProgressRecord> progress_;
};

// Session records as JSON, for backends outside the process.
nlohmann::ordered_json session_to_json(const ReviewSession& s);
// Throws nlohmann::json::exception on a record of another shape.
ReviewSession session_from_json(const nlohmann::ordered_json& j);

// Removes `folder` when it lies inside `root`; never follows a path out of it.
void remove_owned_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace nimbrel
