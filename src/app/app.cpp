/*
 * Sets up and runs the HTTP application. Settings are read from the environment, so load_dotenv
 * must come before AppConfig::from_env to have an effect. The App constructor then settles the
 * file folder, the session stores, the server limits and the routes, and listen() or
 * start_background() starts serving. A request passes the pre-routing checks before its route;
 * long work goes to the worker pool and is answered through a stream that sends spaces until the
 * result is ready, with an atomic counter limiting such streams. A janitor thread evicts expired
 * sessions meanwhile.
 */
#include "nimbrel_build_paths.h"
#include "app/app.h"
#include "app/redis_stores.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/routes_pages.h"
#include "app/routes_settings.h"
#include "core/demo_sample.h"
#include "core/detect/detectors.h"
#include "storage/journal.h"
#include "text/json_guard.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

void ensure_logger() {
    // The logger registry belongs to the process, so a second App finds the existing logger and
    // leaves it in place.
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
    // mkdtemp replaces the X characters in place, so this must be a writable string; afterwards it
    // holds the real folder name. An empty TMPDIR counts as unset.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel_XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create temporary folder " + templ);
    const fs::path dir(templ);
    // mkdtemp already creates 0700; the subfolders get the same.
    for (const char* sub : {"uploads", "downloads"}) {
        const fs::path p = dir / sub;
        // Passing the mode to mkdir means the folder never exists with wider rights, as it could
        // if they were narrowed in a second step.
        if (mkdir(p.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + p.string());
    }
    return dir;
}

// The shared folder of a multi-instance site: created when missing, kept when the process ends.
void prepare_shared_dir(const fs::path& dir) {
    for (const char* sub : {"uploads", "downloads"}) {
        fs::create_directories(dir / sub);
        // Replaces the mode even if the folder already existed, so group and other rights are
        // removed. Changing a mode needs ownership, so instances sharing the folder have to run as
        // its owner or with equivalent privileges; otherwise this throws.
        fs::permissions(dir / sub, fs::perms::owner_all, fs::perm_options::replace);
    }
}

fs::path default_tree_dir(const char* sub) { return fs::path(NIMBREL_SOURCE_DIR) / sub; }

std::string lower_ascii(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

constexpr const char* BUSY_MESSAGE =
    "Сервис занят обработкой других документов, попробуйте ещё раз через минуту";
constexpr const char* MALFORMED_UPLOAD_MESSAGE =
    "Не удалось прочитать файл: форма загрузки повреждена (ожидается multipart/form-data с полем file)";
constexpr const char* RANGE_REFUSED_MESSAGE = "Запрошенный диапазон байтов не поддерживается";

const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        // Codes without their own case fall back by class: 502 becomes "Internal Server Error",
        // 409 becomes "Bad Request".
        default: return status >= 500 ? "Internal Server Error" : "Bad Request";
    }
}

std::string too_large_message(size_t max_upload_mb) {
    return "Файл слишком большой: допускается не больше " + std::to_string(max_upload_mb) + " МБ";
}

// A cross-site form can post multipart bodies without a preflight, but it cannot set a custom
// header, and the browser names its origin. The application page passes by either.
bool upload_origin_ok(const httplib::Request& req, const std::string& port) {
    // An Origin header settles the matter by itself: a foreign origin is refused even if the
    // custom header is also there. The custom header counts only when no Origin was sent.
    if (req.has_header("Origin")) {
        const std::string origin = lower_ascii(req.get_header_value("Origin"));
        return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port ||
               origin == "http://[::1]:" + port;
    }
    return req.get_header_value("X-Nimbrel-Upload") == "1";
}

bool has_body(const httplib::Request& req) {
    const std::string len = req.get_header_value("Content-Length");
    // A chunked request carries no length, so its Transfer-Encoding header alone counts as a body.
    // "Content-Length: 0" counts as none.
    return (!len.empty() && len != "0") || req.has_header("Transfer-Encoding");
}

}  // namespace

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable set to an empty string is treated as unset, so it cannot be used to blank out a
    // non-empty fallback.
    return v && *v ? std::string(v) : fallback;
}

// Walks from `start` towards the root and reads the first .env it meets; files higher up are not
// merged in. If the absolute path cannot be found, the path is empty and the loop does not run.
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
                // Splits at the first '=', so the value may contain more of them. The line `export
                // NIMBREL_PORT = "9000"` loses its prefix, then gives the key NIMBREL_PORT and,
                // once the quotes are removed, the value 9000.
                const auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                std::string key = strip(line.substr(0, eq));
                std::string value = strip(line.substr(eq + 1));
                // Only a matching pair is removed. The size check keeps a value that is one lone
                // quote from counting as both ends.
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                // The last argument 0 means do not overwrite: a variable already in the
                // environment wins over the file, and for a key repeated in the file the first
                // line wins.
                if (!key.empty()) setenv(key.c_str(), value.c_str(), 0);
            }
            return;
        }
        // The parent of the root is the root itself, so without this check the walk would never
        // end.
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
    // Any non-empty value switches desktop mode on, "0" included.
    c.is_desktop = desk && *desk;
    c.web_dir = env_or("NIMBREL_WEB_DIR", default_tree_dir("web").string());
    c.static_dir = c.web_dir / "static";
    c.data_dir = env_or("NIMBREL_DATA_DIR", default_tree_dir("data").string());
    // Parses one non-negative setting and names the variable in the error, so that a typing
    // mistake stops the start-up instead of silently becoming some default.
    const auto number = [](const char* name, const std::string& fallback) -> double {
        const std::string raw = env_or(name, fallback);
        size_t used = 0;
        double v = 0;
        try {
            v = std::stod(raw, &used);
        } catch (const std::exception&) {
            // Marks the failure for the check below: `raw` is not empty, since every fallback
            // passed in has text, so 0 can never equal its size.
            used = 0;
        }
        // The whole text must have been consumed: for "12abc" stod stops after 2 of 5 characters,
        // so the value is refused. "inf" and "nan" do parse, which is why isfinite is needed.
        if (used != raw.size() || !std::isfinite(v) || v < 0)
            throw std::runtime_error(std::string(name) + " must be a non-negative number, got \"" + raw + "\"");
        return v;
    };
    const auto count = [&](const char* name, size_t fallback) {
        // A fraction is cut off, so "2.9" counts as 2.
        return static_cast<size_t>(number(name, std::to_string(fallback)));
    };
    const auto seconds = [&](const char* name, std::chrono::milliseconds fallback) {
        // Settings are in seconds but kept in milliseconds, so "0.5" becomes 500. The default
        // makes the same round trip: 2500 ms is passed as "2.500000" and comes back as 2500.
        return std::chrono::milliseconds(static_cast<long long>(
            1000 * number(name, std::to_string(static_cast<double>(fallback.count()) / 1000))));
    };
    c.max_upload_mb = count("NIMBREL_MAX_UPLOAD_MB", c.max_upload_mb);
    c.worker_threads = count("NIMBREL_WORKERS", c.worker_threads);
    c.http_threads = count("NIMBREL_HTTP_THREADS", c.http_threads);
    c.max_long_jobs = count("NIMBREL_MAX_LONG_JOBS", c.max_long_jobs);
    // The desktop build keeps its sessions for the life of the process unless told otherwise.
    c.session_ttl_hours = number("NIMBREL_SESSION_TTL_HOURS", c.is_desktop ? "0" : "24");
    c.store_max_items = count("NIMBREL_STORE_MAX_ITEMS", c.is_desktop ? 0 : c.store_max_items);
    c.header_timeout = seconds("NIMBREL_HEADER_TIMEOUT_SECONDS", c.header_timeout);
    c.body_timeout = seconds("NIMBREL_BODY_TIMEOUT_SECONDS", c.body_timeout);
    c.max_pending_connections = count("NIMBREL_MAX_CONNECTIONS", c.max_pending_connections);
    // The desktop build serves one person on one machine: its state never leaves the process.
    if (!c.is_desktop) {
        c.redis_url = env_or("NIMBREL_REDIS_URL", "");
        c.shared_dir = env_or("NIMBREL_SHARED_DIR", "");
        // The reverse is accepted: with a shared folder but no Redis address, the constructor does
        // not use that folder.
        if (!c.redis_url.empty() && c.shared_dir.empty())
            throw std::runtime_error(
                "NIMBREL_REDIS_URL needs NIMBREL_SHARED_DIR: a folder every instance mounts for uploaded and "
                "result files");
    }
    return c;
}

// An explicit limit is taken as it is. Otherwise a quarter of the HTTP threads, but at least two,
// stay free for short requests: 16 threads leave 12 for long jobs, 8 leave 6. With 2 threads the
// result is still 1, so long jobs remain possible.
size_t AppConfig::long_job_budget() const {
    if (max_long_jobs > 0) return max_long_jobs;
    const size_t reserve = std::max<size_t>(2, http_threads / 4);
    return http_threads > reserve ? http_threads - reserve : 1;
}

void set_progress(App& app, const std::string& job_id, int done, int total) {
    // Callers may pass the id through unchecked; an empty one means no progress is recorded.
    if (!job_id.empty()) app.stores.set_progress(job_id, done, total);
}

// ---- JSON helpers ----

std::string encode_json(const ojson& payload) {
    // Invalid UTF-8 inside a string is replaced by U+FFFD. With the default handler, dump would
    // throw on it and the whole answer would be lost.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_json(httplib::Response& res, const ojson& payload, int status) {
    res.status = status;
    res.set_content(encode_json(payload), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& message) {
    send_json(res, ojson{{"detail", message}}, status);
}

// Problems are collected, not thrown. A handler builds the reader, asks for its fields, then calls
// reject() before using any of them.
BodyReader::BodyReader(const std::string& body, bool body_optional) {
    // Only an optional body may be empty; an empty required one goes on and is refused as invalid
    // JSON.
    if (body.empty() && body_optional) return;
    if (!is_valid_utf8(body)) {
        parse_failed_ = true;
        add_error("json_invalid", {"body"}, "Invalid UTF-8 in request body");
        return;
    }
    // Refused before parsing: the value's own copies and destructors recurse per level.
    if (!json_nesting_ok(body)) {
        parse_failed_ = true;
        add_error("json_invalid", {"body"},
                  "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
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
        // Valid JSON of another kind, such as [1], ends up as an empty object, so the field
        // getters can still be called and simply find nothing.
        body_ = ojson::object();
        parse_failed_ = true;
        add_error("model_attributes_type", {"body"}, "Input should be a valid dictionary or object to extract fields from");
    }
}

void BodyReader::add_error(const std::string& type, const std::vector<std::string>& loc, const std::string& msg) {
    // `loc` is the path to the faulty value: a missing field "text" is reported at ["body",
    // "text"].
    errors_.push_back({{"type", type}, {"loc", loc}, {"msg", msg}});
}

// Returns an empty string for a missing field as well as for a wrong type, so the result means
// something only once reject() has returned false. A JSON null counts as a wrong type here.
std::string BodyReader::required_string(const char* field) {
    if (!body_.contains(field)) {
        // After a failed parse every field would look missing; staying silent leaves the parse
        // error as the one useful report.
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

// Absence and null differ: an absent field gives the fallback, while an explicit null gives
// nullopt, which lets a client switch the fallback off. A wrong type also gives nullopt but
// records an error.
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
    // A field that is present but null comes back as a JSON null inside the optional, distinct
    // from nullopt for an absent field. Checking the type is left to the caller.
    return body_[field];
}

// Call it after all fields have been read, so that one 422 answer lists every problem. When it
// returns true the response is already written and the handler must return.
bool BodyReader::reject(httplib::Response& res) const {
    if (errors_.empty()) return false;
    send_json(res, ojson{{"detail", errors_}}, 422);
    return true;
}

// ---- keep-alive stream ----

// Holds one place of the long-job budget for as long as its stream lives.
class App::LongJobSlot {
public:
    // Does not count by itself: try_long_job has already raised the counter, and the destructor
    // takes back exactly that one place.
    explicit LongJobSlot(std::atomic<size_t>& counter) : counter_(counter) {}
    ~LongJobSlot() { --counter_; }
    // A copy would lower the counter a second time, so the slot is shared through a shared_ptr
    // instead.
    LongJobSlot(const LongJobSlot&) = delete;
    LongJobSlot& operator=(const LongJobSlot&) = delete;

private:
    // Refers to the App's own counter, so the App must outlive every slot.
    std::atomic<size_t>& counter_;
};

std::shared_ptr<App::LongJobSlot> App::try_long_job() {
    const size_t budget = config.long_job_budget();
    size_t cur = long_jobs_.load();
    // Check and increment have to be one atomic step, or two threads could both take the last
    // place. With a budget of 6 and a count of 5, one thread moves it to 6; the other's exchange
    // fails, reloads `cur` as 6 and returns nullptr.
    do {
        if (cur >= budget) return nullptr;
    } while (!long_jobs_.compare_exchange_weak(cur, cur + 1));
    return std::make_shared<LongJobSlot>(long_jobs_);
}

// `work` must return the complete JSON body as text, since it is sent unchanged.
void stream_with_keepalive(App& app, httplib::Response& res, KeepaliveWork work, KeepaliveError encode_error) {
    // Each stream holds an HTTP thread until its work ends; beyond the budget the client is told
    // to come back rather than every other route (progress polls included) waiting behind it.
    auto slot = app.try_long_job();
    if (!slot) {
        res.set_header("Retry-After", "30");
        return send_detail(res, 503, BUSY_MESSAGE);
    }
    // httplib keeps the provider in a std::function, which needs copyable captures, and a plain
    // std::future can only be moved.
    auto fut = std::make_shared<std::shared_future<std::string>>(
        app.pool.submit([work = std::move(work), encode_error = std::move(encode_error)]() -> std::string {
            // Failures must become a body here: the status 200 may already be sent when the work
            // fails, so the client can learn of it only from the JSON. An exception that left the
            // task would instead be rethrown by get() inside the provider.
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
    // The provider is called repeatedly until done() or a failed write. Each call waits at most
    // one interval; if the result is not ready it sends one space, which JSON allows before a
    // value, so the client can parse the full body as it stands. Capturing the slot ties the
    // budget place to the response: it is released when the provider is destroyed.
    res.set_chunked_content_provider("application/json", [fut, interval, slot](size_t, httplib::DataSink& sink) {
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
    // A temp_dir already set by the caller wins over the shared folder. In shared mode
    // owns_temp_dir_ is not set, so the destructor leaves files that other instances may still
    // need.
    if (!config.redis_url.empty() && config.temp_dir.empty()) {
        prepare_shared_dir(config.shared_dir);
        config.temp_dir = config.shared_dir;
    }
    if (config.temp_dir.empty()) {
        config.temp_dir = make_private_temp_dir();
        // Set only for a folder created here; this flag is what allows the destructor to delete it
        // with all its content.
        owns_temp_dir_ = true;
    }
    if (config.static_dir.empty()) config.static_dir = config.web_dir / "static";
    const auto ttl = std::chrono::duration<double, std::ratio<3600>>(config.session_ttl_hours);
    // Hours may be fractional: 0.5 becomes 1800 s. Rounding up keeps a tiny positive lifetime from
    // turning into 0: 0.0001 h is 0.36 s and becomes 1 s.
    const StoreLimits limits{std::chrono::ceil<std::chrono::seconds>(ttl), config.store_max_items};
    if (config.redis_url.empty()) {
        stores.configure(limits, config.temp_dir);
    } else {
        auto redis = std::make_shared<RedisClient>(parse_redis_url(config.redis_url));
        redis->ping();  // a site that cannot reach its shared state must not start half-working
        stores.use(std::make_unique<RedisStores>(std::move(redis), limits, config.temp_dir));
        spdlog::info("Сессии обработки хранятся в Redis, файлы в {}", config.temp_dir.string());
    }
    server.limits.handler_threads = config.http_threads;
    server.limits.header_timeout = config.header_timeout;
    server.limits.body_timeout = config.body_timeout;
    server.limits.max_pending_connections = config.max_pending_connections;
    // Half of the pending limit but at least 64: a limit of 1000 gives 500, a limit of 100 gives
    // 64.
    server.limits.max_ready_connections = std::max<size_t>(64, config.max_pending_connections / 2);
    // The extra 64 KiB leaves room for the multipart boundaries and part headers, so a file of
    // exactly the permitted size is not refused because of its wrapping. For 20 MB the payload
    // limit is 20,971,520 + 65,536 = 21,037,056 bytes.
    server.set_payload_max_length(config.max_upload_mb * 1024 * 1024 + 64 * 1024);
    // Kept as a member callable, so it can be replaced after construction. The qualified name is
    // needed: inside the class, plain stage_one would mean this member.
    stage_one = [](std::u32string_view text) { return nimbrel::stage_one(text); };
    // Read now, so a missing or broken demo sample is reported at start-up, not mid-request.
    find_demo_sample(config.data_dir);
    install_common_handlers();
    register_routes();
}

App::~App() {
    // Comes first, so that the server and the janitor no longer work with the folder when it is
    // removed.
    stop();
    // Uploaded documents and anonymized files are client secrets: none outlives the process.
    if (owns_temp_dir_) {
        // The error_code form is used because an exception leaving a destructor would end the
        // process.
        std::error_code ec;
        fs::remove_all(config.temp_dir, ec);
        if (ec) spdlog::warn("Не удалось удалить временную папку {}: {}", config.temp_dir.string(), ec.message());
    }
}

void App::start_janitor() {
    // Assigning to a thread that is still joinable would terminate the process, so a second start
    // does nothing. A lifetime of 0 means sessions do not expire, and no thread is needed.
    if (janitor_.joinable() || config.session_ttl_hours <= 0) return;
    // Reset so that the janitor can run again after stop_janitor(); no janitor thread exists at
    // this point, so the lock is not needed.
    janitor_stop_ = false;
    // A sweep every tenth of the idle time (between 1 s and 1 min) keeps late removal small.
    const double tenth_s = config.session_ttl_hours * 360.0;
    // A tenth of the lifetime in seconds is hours * 360. 24 h gives 8640 s, cut to 60; 0.05 h (180
    // s) gives 18 s; 0.001 h gives 0.36 s, raised to 1.
    const auto every = std::chrono::milliseconds(static_cast<long long>(1000 * std::clamp(tenth_s, 1.0, 60.0)));
    janitor_ = std::thread([this, every] {
        std::unique_lock<std::mutex> l(janitor_mu_);
        // wait_for returns the stop flag: false after a timeout means sweep, true ends the thread.
        // The first sweep therefore comes one full interval after the start.
        while (!janitor_cv_.wait_for(l, every, [this] { return janitor_stop_; })) {
            // Released during the sweep so that stop_janitor() can set the flag without waiting
            // for the stores. A stop requested meanwhile is not lost, because wait_for tests the
            // flag before it sleeps.
            l.unlock();
            // An exception leaving the thread function would terminate the process; here a failed
            // sweep is logged and the next one tries again.
            try {
                const size_t n = stores.evict_expired();
                if (n > 0) spdlog::info("Удалено устаревших записей: {}", n);
            } catch (const std::exception& e) {
                spdlog::error("Очистка хранилищ не удалась: {}", e.what());
            }
            l.lock();
        }
    });
}

void App::stop_janitor() {
    {
        std::lock_guard<std::mutex> l(janitor_mu_);
        // Set under the lock, so the notification cannot fall between the janitor's test of the
        // flag and its sleep, which would delay the stop by up to a whole interval.
        janitor_stop_ = true;
    }
    janitor_cv_.notify_all();
    // Does nothing if the janitor never started or was already joined, as when stop() follows a
    // finished listen().
    if (janitor_.joinable()) janitor_.join();
}

void App::install_common_handlers() {
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        // The exception text goes to the log only; the client gets a general message, so internal
        // details such as file paths do not leave the process this way.
        spdlog::error("Ошибка обработки запроса {} {}: {}", req.method, req.path, what);
        send_detail(res, 500, "Внутренняя ошибка сервера");
    });
    // The framework answers some refusals itself, before any route, with an empty body.
    server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                        httplib::Response& res) {
        // A body means the answer already explains itself, for example a 422 with field errors,
        // and it must not be overwritten.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413) {
            send_detail(res, 413, too_large_message(config.max_upload_mb));
        } else if (res.status == 400 && req.path == "/api/upload") {
            // A multipart body the framework could not take apart.
            send_detail(res, 400, MALFORMED_UPLOAD_MESSAGE);
        } else if (res.status == 416) {
            send_detail(res, 416, RANGE_REFUSED_MESSAGE);
        } else if (res.status >= 400) {
            send_detail(res, res.status, reason_phrase(res.status));
        } else {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Handlers answer 200; the framework cuts the body to the one range asked for, so the status
    // must say the answer is partial.
    server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Only a 200 is changed, so an error answer to a ranged request keeps its own status.
        if (!req.ranges.empty() && res.status == 200 && res.has_header("Content-Range")) res.status = 206;
    });
    // Runs before routing: Handled ends the request with the response written here, Unhandled lets
    // it go on to its route. The range check applies in both modes, the checks after it only to
    // the desktop build.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (HttpServer::range_refused()) {
            send_detail(res, 416, RANGE_REFUSED_MESSAGE);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!config.is_desktop) return httplib::Server::HandlerResponse::Unhandled;
        // Loopback safety: a page elsewhere may not reach this service by a rebound DNS name,
        // nor post a "simple" form body to a JSON route without a CORS preflight.
        const std::string host = lower_ascii(req.get_header_value("Host"));
        // Read at request time because start_background() learns the real port only after the
        // routes and handlers are installed. With port 8765, "localhost:8765" passes and a bare
        // "localhost" does not.
        const std::string port = std::to_string(config.port);
        const bool host_ok = host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
        if (!host_ok) {
            send_detail(res, 403, "Запрос отклонён: неизвестный адрес сервиса");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.path == "/api/upload" && !upload_origin_ok(req, port)) {
            send_detail(res, 403, "Запрос отклонён: загрузка файла разрешена только со страницы приложения");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.path.rfind("/api/", 0) == 0 && req.path != "/api/upload" &&
            has_body(req)) {
            const std::string ct = lower_ascii(req.get_header_value("Content-Type"));
            // Compares only the start, so "application/json; charset=utf-8" passes. A POST without
            // a body never gets here and needs no content type.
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
    register_settings_routes(*this);
    register_page_routes(*this);
    // The catch-all over the static folder goes last: httplib takes the first matching route.
    register_static_route(*this);
}

bool App::listen() {
    // The flag is shared with start_background(), so the database is prepared once per App, before
    // the first request can arrive.
    if (!db_initialized_) {
        init_db();
        db_initialized_ = true;
    }
    start_janitor();
    // Blocks until the server stops or fails to start; in both cases the janitor is then joined.
    const bool ok = server.listen(config.host, config.port);
    stop_janitor();
    return ok;
}

int App::start_background() {
    if (!db_initialized_) {
        init_db();
        db_initialized_ = true;
    }
    // Binding happens on the caller's thread, so a failure is thrown to the caller and the port is
    // known before the server thread starts.
    const int port = server.bind_to_any_port(config.host);
    if (port <= 0) throw std::runtime_error("cannot bind a port on " + config.host);
    // The Host and Origin checks compare against config.port, so it must hold the real port before
    // requests are served; otherwise the desktop build would refuse its own page.
    config.port = port;
    start_janitor();
    // The caller gets the port only once the server reports that it is running, so it can connect,
    // or call stop(), right away.
    background_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

void App::stop() {
    // Stopping the server makes listen_after_bind() return; joining the background thread before
    // this call would wait forever. A repeated call finds nothing left to join, which matters
    // because the destructor calls stop() again.
    server.stop();
    if (background_.joinable()) background_.join();
    stop_janitor();
}

}  // namespace nimbrel
