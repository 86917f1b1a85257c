// The HTTP service: configuration, the four in-memory stores, the worker pool, shared helpers
// for JSON bodies and the keep-alive stream. Route groups live in routes_*.cpp files.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/http_server.h"
#include "app/stores.h"
#include "app/worker_pool.h"
#include "core/llm/judge_pipeline.h"
#include "core/lookup.h"
#include "core/models.h"

namespace nimbrel {

namespace finetune {
struct InstallPlan;
}

using ojson = nlohmann::ordered_json;

struct AppConfig {
    std::string host = "127.0.0.1";
    int port = 8765;
    bool is_desktop = false;
    std::filesystem::path web_dir;     // webapp.html lives here
    std::filesystem::path static_dir;  // web_dir / "static"
    std::filesystem::path data_dir;    // demo sample, presentation, journal
    std::filesystem::path temp_dir;    // private "nimbrel_…" folder; created by App when empty
    std::chrono::milliseconds keepalive_ping{15000};
    size_t worker_threads = 8;
    size_t http_threads = 64;
    size_t max_upload_mb = 100;
    // Requests that hold an HTTP thread for their whole run (keep-alive streams); 0: derived from
    // http_threads, leaving a quarter (at least two) for short routes and progress polls.
    size_t max_long_jobs = 0;
    // Sessions, uploads, downloads and progress records leave after this idle time and beyond
    // this many entries per store (oldest first), with their temporary files. 0: never.
    double session_ttl_hours = 24;
    size_t store_max_items = 2000;
    // Slow clients: the request head must arrive within header_timeout, the body within
    // body_timeout; connections waiting for a head are bounded.
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{120000};
    size_t max_pending_connections = 512;
    // Hosted sites with several instances: the stores live in Redis and uploaded and result
    // files in a folder every instance mounts. Both empty: one process keeps everything.
    std::string redis_url;
    std::filesystem::path shared_dir;

    size_t long_job_budget() const;

    // Reads the environment (after the .env file has filled unset variables).
    static AppConfig from_env();
};

class App {
public:
    explicit App(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Blocks serving on config.host:config.port; false when the port cannot be bound.
    bool listen();
    // For tests: binds an ephemeral port and serves on a background thread; returns the port.
    int start_background();
    void stop();

    AppConfig config;
    Stores stores;
    WorkerPool pool;
    std::mutex finalize_mutex;  // finalize and relink never interleave
    HttpServer server;

    // A place for one long job (a keep-alive stream); empty when the budget is used up.
    class LongJobSlot;
    std::shared_ptr<LongJobSlot> try_long_job();

    // Stage one, replaceable by tests (a slow seam for the keep-alive stream, for instance).
    std::function<std::vector<RawFinding>(std::u32string_view)> stage_one;
    // The judge pipeline's model and recognizer; empty hooks mean the embedded model and the
    // offline recognizer. Tests put scripted ones here.
    JudgePipelineHooks judge_hooks;
    // How the fine-tuned judge model is installed; empty means the build's own plan (adapter
    // address, digests, free-space probe). Tests point it at servers of their own.
    std::function<finetune::InstallPlan()> finetune_plan;

private:
    void install_common_handlers();
    void register_routes();
    void start_janitor();
    void stop_janitor();
    std::thread background_;
    bool db_initialized_ = false;
    bool owns_temp_dir_ = false;
    std::atomic<size_t> long_jobs_{0};
    std::thread janitor_;
    std::mutex janitor_mu_;
    std::condition_variable janitor_cv_;
    bool janitor_stop_ = false;
};

// ---- helpers shared by route files ----

// `_encode_json`: UTF-8 JSON with non-ASCII characters as they are.
std::string encode_json(const ojson& payload);
void send_json(httplib::Response& res, const ojson& payload, int status = 200);
void send_detail(httplib::Response& res, int status, const std::string& message);

// Request-record validation in the framework's shape: 422 with a list of errors under "detail".
class BodyReader {
public:
    // Parses the body as a JSON object; a failure is recorded, not thrown.
    explicit BodyReader(const std::string& body, bool body_optional = false);
    std::string required_string(const char* field);
    std::optional<std::string> optional_string(const char* field, std::optional<std::string> fallback = std::nullopt);
    std::optional<ojson> optional_value(const char* field);
    const ojson& json() const { return body_; }
    bool ok() const { return errors_.empty(); }
    // Writes the 422 answer; returns true when there were errors.
    bool reject(httplib::Response& res) const;
    void add_error(const std::string& type, const std::vector<std::string>& loc, const std::string& msg);

private:
    ojson body_ = ojson::object();
    ojson errors_ = ojson::array();
    bool parse_failed_ = false;
};

// `_stream_with_keepalive`: runs `work` on the pool; while it runs, writes one space every ping
// interval; then writes the success bytes or, when `work` throws, the error bytes.
using KeepaliveWork = std::function<std::string()>;
using KeepaliveError = std::function<std::string(const std::string& message)>;
void stream_with_keepalive(App& app, httplib::Response& res, KeepaliveWork work, KeepaliveError encode_error);

// `_set_progress`: nothing for an empty job id.
void set_progress(App& app, const std::string& job_id, int done, int total);

// Route groups.
void register_extract_routes(App& app);
void register_finalize_routes(App& app);
void register_upload_routes(App& app);

// Reads the nearest .env from `start` upwards into unset environment variables.
void load_dotenv(const std::filesystem::path& start);
std::string env_or(const char* name, const std::string& fallback);

}  // namespace nimbrel
