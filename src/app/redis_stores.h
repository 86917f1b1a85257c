// The four stores in Redis, for a site whose instances share review sessions: any instance may
// take the next request of a review. Files live in a folder every instance mounts.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/stores.h"
#include "storage/redis.h"

namespace nimbrel {

class RedisStores final : public StoreBackend {
public:
    // `shared_dir` holds the "uploads" and "downloads" folders of every instance.
    RedisStores(std::shared_ptr<RedisClient> redis, StoreLimits limits, std::filesystem::path shared_dir,
                std::string prefix = "nimbrel:");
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
    // Redis expires the records itself; this removes the folders whose record has gone.
    size_t evict_expired() override;
    StoreSizes sizes() const override;

private:
    std::string key(const char* store, const std::string& id) const { return prefix_ + store + ":" + id; }
    void touch_upload(const std::optional<std::string>& upload_id);

    std::shared_ptr<RedisClient> redis_;
    std::chrono::milliseconds ttl_;
    std::filesystem::path shared_dir_;
    std::string prefix_;
};

// Progress records serve a running extraction only; they leave after this time untouched.
inline constexpr std::chrono::hours SHARED_PROGRESS_TTL{1};

}  // namespace nimbrel
