// The HTTP service: configuration, the four in-memory stores, the worker pool, shared helpers
// for JSON bodies and the keep-alive stream. Route groups live in routes_*.cpp files.
#pragma once
#include <httplib.h>

#include <chrono>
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

#include "app/worker_pool.h"
#include "core/lookup.h"
#include "core/models.h"

namespace nimbrel {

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
    size_t http_threads = 32;
    size_t max_upload_mb = 100;

    // Reads the environment (after the .env file has filled unset variables).
    static AppConfig from_env();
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
    ojson usage = ojson::object();
    int manual_count = 0;
    double extracted_at = 0.0;
};

struct UploadRecord {
    std::string kind;  // "docx", "pdf", "pdf-scan", "scan"
    std::string path;
};

struct DownloadRecord {
    std::string txt;
    std::string docx;
};

struct ProgressRecord {
    int done = 0;
    int total = 0;
};

// SESSIONS, UPLOADS, DOWNLOADS, PROGRESS behind one lock; every access is one short critical section.
class Stores {
public:
    void put_session(const std::string& id, std::shared_ptr<ReviewSession> s);
    std::shared_ptr<ReviewSession> session(const std::string& id) const;
    // Runs fn on the session under the lock; false when there is no such session.
    bool update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn);

    void put_upload(const std::string& id, UploadRecord r);
    std::optional<UploadRecord> upload(const std::string& id) const;

    void put_download(const std::string& id, DownloadRecord r);
    std::optional<DownloadRecord> download(const std::string& id) const;

    void set_progress(const std::string& job_id, int done, int total);
    ProgressRecord progress(const std::string& job_id) const;
    void clear_progress(const std::string& job_id);

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<ReviewSession>> sessions_;
    std::unordered_map<std::string, UploadRecord> uploads_;
    std::unordered_map<std::string, DownloadRecord> downloads_;
    std::unordered_map<std::string, ProgressRecord> progress_;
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
    httplib::Server server;

    // Stage one, replaceable by tests (a slow seam for the keep-alive stream, for instance).
    std::function<std::vector<RawFinding>(std::u32string_view)> stage_one;

private:
    void install_common_handlers();
    void register_routes();
    std::thread background_;
    bool db_initialized_ = false;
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
