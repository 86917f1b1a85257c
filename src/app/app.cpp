#include "nimbrel_build_paths.h"
#include "app/app.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/routes_pages.h"
#include "core/detect/detectors.h"
#include "storage/journal.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

void ensure_logger() {
    if (spdlog::get("nimbrel")) return;
    try {
        auto logger = spdlog::stderr_color_mt("nimbrel");
        spdlog::set_default_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered it first.
    }
}

fs::path make_private_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel_XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create temporary folder " + templ);
    const fs::path dir(templ);
    // mkdtemp already creates 0700; the subfolders get the same.
    for (const char* sub : {"uploads", "downloads"}) {
        const fs::path p = dir / sub;
        if (mkdir(p.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + p.string());
    }
    return dir;
}

fs::path default_tree_dir(const char* sub) { return fs::path(NIMBREL_SOURCE_DIR) / sub; }

std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool has_body(const httplib::Request& req) {
    const std::string len = req.get_header_value("Content-Length");
    return (!len.empty() && len != "0") || req.has_header("Transfer-Encoding");
}

}  // namespace

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

void load_dotenv(const fs::path& start) {
    std::error_code ec;
    for (fs::path dir = fs::absolute(start, ec); !dir.empty(); dir = dir.parent_path()) {
        const fs::path candidate = dir / ".env";
        if (fs::is_regular_file(candidate, ec)) {
            std::ifstream in(candidate);
            std::string line;
            while (std::getline(in, line)) {
                line = strip(line);
                if (line.empty() || line[0] == '#') continue;
                if (line.rfind("export ", 0) == 0) line = strip(line.substr(7));
                const auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                std::string key = strip(line.substr(0, eq));
                std::string value = strip(line.substr(eq + 1));
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                if (!key.empty()) setenv(key.c_str(), value.c_str(), 0);
            }
            return;
        }
        if (dir == dir.parent_path()) break;
    }
}

AppConfig AppConfig::from_env() {
    AppConfig c;
    c.host = env_or("NIMBREL_HOST", "127.0.0.1");
    try {
        c.port = std::stoi(env_or("NIMBREL_PORT", "8765"));
    } catch (const std::exception&) {
        throw std::runtime_error("NIMBREL_PORT is not a number");
    }
    const char* desk = std::getenv("NIMBREL_DESKTOP");
    c.is_desktop = desk && *desk;
    c.web_dir = env_or("NIMBREL_WEB_DIR", default_tree_dir("web").string());
    c.static_dir = c.web_dir / "static";
    c.data_dir = env_or("NIMBREL_DATA_DIR", default_tree_dir("data").string());
    try {
        c.max_upload_mb = std::stoul(env_or("NIMBREL_MAX_UPLOAD_MB", "100"));
        c.worker_threads = std::stoul(env_or("NIMBREL_WORKERS", "8"));
        c.http_threads = std::stoul(env_or("NIMBREL_HTTP_THREADS", "32"));
    } catch (const std::exception&) {
        throw std::runtime_error("NIMBREL_MAX_UPLOAD_MB, NIMBREL_WORKERS and NIMBREL_HTTP_THREADS must be numbers");
    }
    return c;
}

// ---- stores ----

void Stores::put_session(const std::string& id, std::shared_ptr<ReviewSession> s) {
    std::lock_guard<std::mutex> l(mu_);
    sessions_[id] = std::move(s);
}
std::shared_ptr<ReviewSession> Stores::session(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}
bool Stores::update_session(const std::string& id, const std::function<void(ReviewSession&)>& fn) {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    fn(*it->second);
    return true;
}
void Stores::put_upload(const std::string& id, UploadRecord r) {
    std::lock_guard<std::mutex> l(mu_);
    uploads_[id] = std::move(r);
}
std::optional<UploadRecord> Stores::upload(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
}
void Stores::put_download(const std::string& id, DownloadRecord r) {
    std::lock_guard<std::mutex> l(mu_);
    downloads_[id] = std::move(r);
}
std::optional<DownloadRecord> Stores::download(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = downloads_.find(id);
    if (it == downloads_.end()) return std::nullopt;
    return it->second;
}
void Stores::set_progress(const std::string& job_id, int done, int total) {
    std::lock_guard<std::mutex> l(mu_);
    progress_[job_id] = {done, total};
}
ProgressRecord Stores::progress(const std::string& job_id) const {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = progress_.find(job_id);
    return it == progress_.end() ? ProgressRecord{} : it->second;
}
void Stores::clear_progress(const std::string& job_id) {
    std::lock_guard<std::mutex> l(mu_);
    progress_.erase(job_id);
}

void set_progress(App& app, const std::string& job_id, int done, int total) {
    if (!job_id.empty()) app.stores.set_progress(job_id, done, total);
}

// ---- JSON helpers ----

std::string encode_json(const ojson& payload) {
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_json(httplib::Response& res, const ojson& payload, int status) {
    res.status = status;
    res.set_content(encode_json(payload), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& message) {
    send_json(res, ojson{{"detail", message}}, status);
}

BodyReader::BodyReader(const std::string& body, bool body_optional) {
    if (body.empty() && body_optional) return;
    if (!is_valid_utf8(body)) {
        parse_failed_ = true;
        add_error("json_invalid", {"body"}, "Invalid UTF-8 in request body");
        return;
    }
    try {
        body_ = ojson::parse(body);
    } catch (const std::exception& e) {
        body_ = ojson::object();
        parse_failed_ = true;
        add_error("json_invalid", {"body"}, "JSON decode error");
        return;
    }
    if (!body_.is_object()) {
        body_ = ojson::object();
        parse_failed_ = true;
        add_error("model_attributes_type", {"body"}, "Input should be a valid dictionary or object to extract fields from");
    }
}

void BodyReader::add_error(const std::string& type, const std::vector<std::string>& loc, const std::string& msg) {
    errors_.push_back({{"type", type}, {"loc", loc}, {"msg", msg}});
}

std::string BodyReader::required_string(const char* field) {
    if (!body_.contains(field)) {
        if (!parse_failed_) add_error("missing", {"body", field}, "Field required");
        return {};
    }
    const auto& v = body_[field];
    if (!v.is_string()) {
        add_error("string_type", {"body", field}, "Input should be a valid string");
        return {};
    }
    return v.get<std::string>();
}

std::optional<std::string> BodyReader::optional_string(const char* field, std::optional<std::string> fallback) {
    if (!body_.contains(field)) return fallback;
    const auto& v = body_[field];
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) {
        add_error("string_type", {"body", field}, "Input should be a valid string");
        return std::nullopt;
    }
    return v.get<std::string>();
}

std::optional<ojson> BodyReader::optional_value(const char* field) {
    if (!body_.contains(field)) return std::nullopt;
    return body_[field];
}

bool BodyReader::reject(httplib::Response& res) const {
    if (errors_.empty()) return false;
    send_json(res, ojson{{"detail", errors_}}, 422);
    return true;
}

// ---- keep-alive stream ----

void stream_with_keepalive(App& app, httplib::Response& res, KeepaliveWork work, KeepaliveError encode_error) {
    auto fut = std::make_shared<std::shared_future<std::string>>(
        app.pool.submit([work = std::move(work), encode_error = std::move(encode_error)]() -> std::string {
            try {
                return work();
            } catch (const std::exception& e) {
                spdlog::error("Фоновая обработка упала: {}", e.what());
                return encode_error(e.what());
            } catch (...) {
                spdlog::error("Фоновая обработка упала: unknown failure");
                return encode_error("unknown failure");
            }
        }).share());
    const auto interval = app.config.keepalive_ping;
    res.status = 200;
    res.set_chunked_content_provider("application/json", [fut, interval](size_t, httplib::DataSink& sink) {
        if (fut->wait_for(interval) == std::future_status::ready) {
            const std::string& body = fut->get();
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        }
        // The wait never cancels the work; a gone client just stops the pings.
        return sink.write(" ", 1);
    });
}

// ---- the app ----

App::App(AppConfig cfg) : config(std::move(cfg)), pool(config.worker_threads) {
    ensure_logger();
    if (config.temp_dir.empty()) config.temp_dir = make_private_temp_dir();
    if (config.static_dir.empty()) config.static_dir = config.web_dir / "static";
    const size_t http_threads = config.http_threads;
    server.new_task_queue = [http_threads] { return new httplib::ThreadPool(http_threads); };
    server.set_payload_max_length(config.max_upload_mb * 1024 * 1024 + 64 * 1024);
    stage_one = [](std::u32string_view text) { return stage_one_regex(text); };
    install_common_handlers();
    register_routes();
}

App::~App() { stop(); }

void App::install_common_handlers() {
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        spdlog::error("Ошибка обработки запроса {} {}: {}", req.method, req.path, what);
        send_detail(res, 500, "Внутренняя ошибка сервера");
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!config.is_desktop) return httplib::Server::HandlerResponse::Unhandled;
        // Loopback safety: a page elsewhere may not reach this service by a rebound DNS name,
        // nor post a "simple" form body to a JSON route without a CORS preflight.
        const std::string host = lower_ascii(req.get_header_value("Host"));
        const std::string port = std::to_string(config.port);
        const bool host_ok = host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
        if (!host_ok) {
            send_detail(res, 403, "Запрос отклонён: неизвестный адрес сервиса");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.path.rfind("/api/", 0) == 0 && req.path != "/api/upload" &&
            has_body(req)) {
            const std::string ct = lower_ascii(req.get_header_value("Content-Type"));
            if (ct.rfind("application/json", 0) != 0) {
                send_detail(res, 415, "Ожидается тело запроса в формате application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

void App::register_routes() {
    register_extract_routes(*this);
    register_finalize_routes(*this);
    register_upload_routes(*this);
    register_page_routes(*this);
    // The catch-all over the static folder goes last: httplib takes the first matching route.
    register_static_route(*this);
}

bool App::listen() {
    if (!db_initialized_) {
        init_db();
        db_initialized_ = true;
    }
    return server.listen(config.host, config.port);
}

int App::start_background() {
    if (!db_initialized_) {
        init_db();
        db_initialized_ = true;
    }
    const int port = server.bind_to_any_port(config.host);
    if (port <= 0) throw std::runtime_error("cannot bind a port on " + config.host);
    config.port = port;
    background_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

void App::stop() {
    server.stop();
    if (background_.joinable()) background_.join();
}

}  // namespace nimbrel
