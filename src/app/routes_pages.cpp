/*
 * Serves the site's pages and static folder, takes in telemetry reports and gives out the
 * statistics. Each route handler holds its own copy of a PagesConfig made at registration, so a
 * changed environment variable takes effect only when the routes are registered again. Static
 * requests go through resolve_static_path, which maps an address to a path inside the folder or
 * refuses it, and then to serve_file; the statistics routes ask admin_allowed first. The static
 * route matches any path and httplib takes the first pattern that fits, so it has to be registered
 * after the other routes.
 */
#include "app/routes_pages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "storage/journal.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// The parameter is an unsigned char because tolower is undefined for negative values, which the
// bytes of non-ASCII text would be where char is signed.
std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string media_type_for(const fs::path& p) {
    static const std::pair<const char*, const char*> TYPES[] = {
        {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},               {".png", "image/png"},
        {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},                 {".gif", "image/gif"},
        {".ico", "image/x-icon"},                {".pdf", "application/pdf"},
        {".txt", "text/plain; charset=utf-8"},   {".woff2", "font/woff2"},
        {".woff", "font/woff"},                  {".xml", "application/xml"},
    };
    // The extension includes its dot and is lowered first, so "LOGO.PNG" finds ".png". An
    // extension outside the table, or none, gives the generic binary type.
    const std::string ext = lower_ascii(p.extension().string());
    for (const auto& [e, t] : TYPES)
        if (ext == e) return t;
    return "application/octet-stream";
}

// `out` is written on success alone. An empty file is a success with an empty body: the failed
// insertion marks the string stream, while the check asks the file stream.
bool read_whole_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

// Page files are read on every request, so replacing them needs no restart.
void serve_file(httplib::Response& res, const fs::path& p, const std::string& media_type) {
    std::string body;
    if (!read_whole_file(p, body)) {
        // A page that cannot be read is a server error here; callers that want a 404 for a missing
        // file test for it before calling.
        send_detail(res, 500, "Internal Server Error");
        return;
    }
    res.status = 200;
    // "no-cache" lets the browser keep a copy but makes it ask before using it again, so a
    // replaced page shows up at once.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(body), media_type.c_str());
}

// A browser navigating to a missing page should get a page, not a JSON body; API
// clients and scripts (which do not ask for HTML first) keep the JSON answer.
bool wants_html(const httplib::Request& req) {
    const std::string accept = lower_ascii(req.get_header_value("Accept"));
    const auto html = accept.find("text/html");
    if (html == std::string::npos) return false;
    const auto json = accept.find("application/json");
    return json == std::string::npos || html < json;
}

// Works character by character over the input, so the ampersands it writes are not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string html_escape_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One 404 in two forms: `detail` goes into the JSON answer and `explanation` into the page. The
// explanation is the one variable piece of the markup, hence the escaping.
void send_not_found(const httplib::Request& req, httplib::Response& res, const std::string& detail,
                    const std::string& explanation) {
    if (!wants_html(req)) {
        send_detail(res, 404, detail);
        return;
    }
    std::string body =
        "<!doctype html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex\">\n"
        "<title>Страница не найдена — Nimbrel</title>\n"
        "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
        "<link rel=\"stylesheet\" href=\"/site.css\">\n</head>\n<body>\n"
        "<div class=\"wrap not-found\">\n<nav class=\"nav\"><a class=\"brand\" href=\"/\">"
        "<img src=\"/favicon.svg\" alt=\"\">Nimbrel</a></nav>\n"
        "<main class=\"card not-found-card\">\n<p class=\"code\">404</p>\n<h1>Страница не найдена</h1>\n<p>" +
        html_escape_text(explanation) +
        "</p>\n<p class=\"actions\"><a class=\"btn btn-primary\" href=\"/\">На главную</a> "
        "<a class=\"btn btn-ghost\" href=\"/app\">Открыть приложение</a></p>\n</main>\n</div>\n</body>\n</html>\n";
    res.status = 404;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(body), "text/html; charset=utf-8");
}

// Accepts the IPv6 loopback address, the IPv4 one in its mapped form, as a dual-stack socket
// reports it, and the whole IPv4 loopback block. rfind with position 0 is a "starts with" test.
bool is_loopback(const std::string& addr) {
    return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1" || addr.rfind("127.", 0) == 0;
}

// Returns an empty string for input it cannot decode, including a length that is no multiple of 4,
// so callers cannot tell that apart from empty content.
std::string base64_decode(const std::string& in) {
    if (in.empty() || in.size() % 4 != 0) return {};
    std::string out(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero
    // bytes, so one byte is taken off per trailing "=". "YTpi" gives the three bytes "a:b"; "YTo="
    // gives three, less one, which is "a:".
    size_t len = static_cast<size_t>(n);
    if (in.size() >= 1 && in[in.size() - 1] == '=') --len;
    if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// The password of "Authorization: Basic base64(user:password)"; the user name is not checked.
std::optional<std::string> basic_auth_password(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    // The scheme name is compared without regard to case, as HTTP asks, and the six characters
    // include the space after it.
    if (h.size() < 6 || lower_ascii(h.substr(0, 6)) != "basic ") return std::nullopt;
    std::string token = h.substr(6);
    // Removes extra spaces before the token. If nothing else follows, find_first_not_of returns
    // npos, the whole token is erased, and the missing colon below ends it as "no password".
    token.erase(0, token.find_first_not_of(' '));
    const std::string decoded = base64_decode(token);
    // Splits at the first colon, since a user name cannot contain one but a password can:
    // "admin:a:b" gives "a:b".
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return decoded.substr(colon + 1);
}

// Statistics never stand open on a public service: with a password every request
// must carry it; without one only the desktop build's local user gets in.
bool admin_allowed(const httplib::Request& req, httplib::Response& res, const PagesConfig& cfg) {
    // When this returns false the 401 or 403 answer is already written, so a caller has to return
    // without touching the response.
    if (!cfg.admin_password.empty()) {
        const auto given = basic_auth_password(req);
        if (given && constant_time_equals(*given, cfg.admin_password)) return true;
        // This header is what makes a browser ask for the password instead of just showing the
        // error.
        res.set_header("WWW-Authenticate", "Basic realm=\"Nimbrel admin\", charset=\"UTF-8\"");
        send_detail(res, 401, "Требуется пароль администратора");
        return false;
    }
    // Reached only with no password configured. Both conditions are needed: the hosted build
    // refuses even local requests, and the desktop build refuses other machines.
    if (cfg.desktop && is_loopback(req.remote_addr)) return true;
    send_detail(res, 403, "Статистика закрыта: не задан пароль администратора");
    return false;
}


// Telemetry comes from the outside: every value is bounded to what one real operation can
// hold, so a report cannot wrap a counter, overflow the statistics or fill the journal.
constexpr long long TELEMETRY_MAX_COUNT = 1'000'000'000;
constexpr double TELEMETRY_MAX_SECONDS = 100'000'000.0;  // about three years of review
// Limits two levels: the number of types in a breakdown and the number of counters within one
// type.
constexpr size_t TELEMETRY_MAX_BREAKDOWN_TYPES = 16;
constexpr size_t TELEMETRY_MAX_KEY_CHARS = 32;

size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// An integer field within [0, TELEMETRY_MAX_COUNT]; the error (type, message) otherwise.
std::optional<std::pair<std::string, std::string>> bounded_count(const ojson& v, long long& out) {
    const auto too_big = std::make_pair(std::string("less_than_equal"),
                                        "Input should be less than or equal to " + std::to_string(TELEMETRY_MAX_COUNT));
    const auto negative = std::make_pair(std::string("greater_than_equal"), std::string("Input should be greater than or equal to 0"));
    // Has to come first. The JSON library also counts unsigned values as integers, and one beyond
    // the signed range would turn negative in the conversion below: 18446744073709551615 would
    // become -1 and get the wrong message.
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(TELEMETRY_MAX_COUNT)) return too_big;
        out = static_cast<long long>(u);
        return std::nullopt;
    }
    long long value = 0;
    if (v.is_number_integer()) {
        value = v.get<long long>();
    } else if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::floor(v.get<double>()) &&
               std::fabs(v.get<double>()) < 9e15) {
        // Whole floats are accepted, so 3.0 is 3 while 3.5 is refused. The bound of 9e15 keeps the
        // cast defined and stays below 2^53, up to which a double holds every integer exactly.
        value = static_cast<long long>(v.get<double>());
    } else {
        return std::make_pair(std::string("int_type"), std::string("Input should be a valid integer"));
    }
    if (value < 0) return negative;
    if (value > TELEMETRY_MAX_COUNT) return too_big;
    // Written only for a value in range, so after an error the caller's field keeps what it had.
    out = value;
    return std::nullopt;
}

// TelemetryRequest: the operation record as sent by a desktop installation. Returns false
// after writing the 422 answer when the body does not fit.
bool read_telemetry(const httplib::Request& req, httplib::Response& res, OperationRecord& rec) {
    BodyReader body(req.body);
    const ojson& j = body.json();
    // An optional field that is absent keeps the record's default. A required one is reported as
    // missing only while body.ok() still holds, whereas a value that is present but wrong adds its
    // error in any case.
    const auto integer = [&](const char* field, long long& out, bool required) {
        if (!j.contains(field)) {
            if (required && body.ok()) body.add_error("missing", {"body", field}, "Field required");
            return;
        }
        if (const auto err = bounded_count(j[field], out)) body.add_error(err->first, {"body", field}, err->second);
    };
    const auto text = [&](const char* field, std::string& out, bool required, size_t max_chars) {
        if (!j.contains(field)) {
            if (required && body.ok()) body.add_error("missing", {"body", field}, "Field required");
            return;
        }
        if (!j[field].is_string()) {
            body.add_error("string_type", {"body", field}, "Input should be a valid string");
            return;
        }
        // A reference to the string inside the JSON value, so the length is checked without a
        // copy; only a text that fits is copied into the record.
        const std::string& v = j[field].get_ref<const std::string&>();
        if (utf8_chars(v) > max_chars)
            body.add_error("string_too_long", {"body", field},
                           "String should have at most " + std::to_string(max_chars) + " characters");
        else
            out = v;
    };
    // Field checks make sense only for a body that was read as JSON. Otherwise they are skipped
    // and the answer carries the parse error alone.
    const bool parsed = body.ok();
    if (parsed) {
        text("engine", rec.engine, true, 200);
        integer("found", rec.found, true);
        integer("confirmed", rec.confirmed, true);
        integer("rejected", rec.rejected, true);
        if (j.contains("used_fallback")) {
            const auto& v = j["used_fallback"];
            // Takes true and false, and also the integers 0 and 1. Anything else, such as 2 or the
            // string "true", is an error.
            if (v.is_boolean()) rec.used_fallback = v.get<bool>();
            else if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) rec.used_fallback = v.get<long long>() == 1;
            else body.add_error("bool_type", {"body", "used_fallback"}, "Input should be a valid boolean");
        }
        integer("prompt_tokens", rec.prompt_tokens, false);
        integer("completion_tokens", rec.completion_tokens, false);
        integer("total_tokens", rec.total_tokens, false);
        text("fallback_reason", rec.fallback_reason, false, 2000);
        text("input_kind", rec.input_kind, false, TELEMETRY_MAX_KEY_CHARS);
        integer("manual_added", rec.manual_added, false);
        if (j.contains("type_breakdown")) {
            // Type key -> {counter name -> count}: the statistics add these up.
            const auto& v = j["type_breakdown"];
            if (v.is_null()) {
                // Null is allowed and stored as it is, so code that reads the record has to expect
                // it next to an object.
                rec.type_breakdown = v;
            } else if (!v.is_object()) {
                body.add_error("dict_type", {"body", "type_breakdown"}, "Input should be a valid dictionary");
            } else if (v.size() > TELEMETRY_MAX_BREAKDOWN_TYPES) {
                body.add_error("too_long", {"body", "type_breakdown"},
                               "Dictionary should have at most " + std::to_string(TELEMETRY_MAX_BREAKDOWN_TYPES) + " items");
            } else {
                // Turns false at the first misfit, but the loops go on, so that the answer names
                // each bad entry. The breakdown is stored whole or not at all.
                bool fits = true;
                for (const auto& [type, counts] : v.items()) {
                    if (utf8_chars(type) > TELEMETRY_MAX_KEY_CHARS) {
                        body.add_error("string_too_long", {"body", "type_breakdown", type},
                                       "String should have at most " + std::to_string(TELEMETRY_MAX_KEY_CHARS) + " characters");
                        fits = false;
                    } else if (!counts.is_object() || counts.size() > TELEMETRY_MAX_BREAKDOWN_TYPES) {
                        body.add_error("dict_type", {"body", "type_breakdown", type}, "Input should be a valid dictionary");
                        fits = false;
                    } else {
                        for (const auto& [name, n] : counts.items()) {
                            // The count is only checked, because the object is copied as a whole
                            // afterwards. {"x": {"found": 3}} passes, while {"x": {"found": -1}}
                            // gives an error located at body, type_breakdown, x, found.
                            long long ignored = 0;
                            const auto err = utf8_chars(name) > TELEMETRY_MAX_KEY_CHARS
                                                 ? std::make_optional(std::make_pair(
                                                       std::string("string_too_long"),
                                                       "String should have at most " +
                                                           std::to_string(TELEMETRY_MAX_KEY_CHARS) + " characters"))
                                                 : bounded_count(n, ignored);
                            if (err) {
                                body.add_error(err->first, {"body", "type_breakdown", type, name}, err->second);
                                fits = false;
                            }
                        }
                    }
                }
                if (fits) rec.type_breakdown = v;
            }
        }
        if (j.contains("review_seconds")) {
            const auto& v = j["review_seconds"];
            // Finiteness is tested before the range because NaN compares false with everything and
            // would slip past both limits.
            if (!v.is_number() || !std::isfinite(v.get<double>()))
                body.add_error("float_type", {"body", "review_seconds"}, "Input should be a valid number");
            else if (v.get<double>() < 0)
                body.add_error("greater_than_equal", {"body", "review_seconds"}, "Input should be greater than or equal to 0");
            else if (v.get<double>() > TELEMETRY_MAX_SECONDS)
                body.add_error("less_than_equal", {"body", "review_seconds"},
                               "Input should be less than or equal to " + std::to_string(static_cast<long long>(TELEMETRY_MAX_SECONDS)));
            else
                rec.review_seconds = v.get<double>();
        }
        integer("local_gen_tokens", rec.local_gen_tokens, false);
        text("stop_reason", rec.stop_reason, false, TELEMETRY_MAX_KEY_CHARS * 2);
        integer("judge_sent", rec.judge_sent, false);
        integer("judge_rejected", rec.judge_rejected, false);
        integer("judge_changed", rec.judge_changed, false);
    }
    // reject writes the answer if errors were collected. The record may be partly filled in that
    // case and is not to be logged.
    return !body.reject(res);
}

}  // namespace

bool constant_time_equals(const std::string& a, const std::string& b) {
    // Hashing first makes the comparison independent of the lengths as well.
    unsigned char ha[SHA256_DIGEST_LENGTH], hb[SHA256_DIGEST_LENGTH];
    // Both inputs become digests of one fixed size, and CRYPTO_memcmp reads them to the end
    // wherever the first difference lies. The comparison of sizes is reached only when the digests
    // are equal.
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb);
    return CRYPTO_memcmp(ha, hb, sizeof ha) == 0 && a.size() == b.size();
}

fs::path resolve_static_path(const fs::path& static_dir, const std::string& raw_target,
                             const std::string& decoded_path) {
    // Only the part before "?" or "#" is searched, so an encoded slash in a query does no harm.
    // Lowering makes "%2F" and "%2f" the same.
    const std::string raw_path = lower_ascii(raw_target.substr(0, raw_target.find_first_of("?#")));
    // Encoded separators and NUL would let a path say one thing to us and another to the file system.
    for (const char* bad : {"%2f", "%5c", "%00"})
        if (raw_path.find(bad) != std::string::npos) return {};
    // From here on a returned empty path means "refused", which callers must test before use.
    if (decoded_path.empty() || decoded_path[0] != '/') return {};
    if (decoded_path.find('\\') != std::string::npos || decoded_path.find('\0') != std::string::npos) return {};

    fs::path rel;
    std::string segment;
    // The leading slash is cut off so that the rest stays relative. Empty segments are dropped:
    // "/css//site.css" becomes "css/site.css", and "/" leaves `rel` empty, which stands for the
    // folder itself.
    std::istringstream parts(decoded_path.substr(1));
    while (std::getline(parts, segment, '/')) {
        if (segment.empty()) continue;
        // Dot segments are refused and not resolved, so a path can never climb upwards, not even
        // to come back into the folder.
        if (segment == "." || segment == "..") return {};
        rel /= segment;
    }

    std::error_code ec;
    // canonical needs an existing folder; if it is missing, each request is refused and nothing
    // throws.
    const fs::path root = fs::canonical(static_dir, ec);
    if (ec) return {};
    const fs::path candidate = root / rel;
    // Symbolic links inside the folder must not lead out of it either.
    const fs::path real = fs::weakly_canonical(candidate, ec);
    if (ec) return {};
    auto r = root.begin();
    auto c = real.begin();
    // Compared component by component, because a plain string prefix would accept a neighbour:
    // "/srv/static" is also the start of "/srv/static-old/a".
    for (; r != root.end(); ++r, ++c)
        if (c == real.end() || *r != *c) return {};
    // Returns the path as requested and not the link's target, so the caller sees the file name
    // and extension from the address.
    return candidate;
}

PagesConfig pages_config_from_env(fs::path web_dir, fs::path data_dir, bool desktop) {
    PagesConfig cfg;
    // Has to stand before the move on the next line, which leaves web_dir without a usable value.
    cfg.static_dir = web_dir / "static";
    cfg.web_dir = std::move(web_dir);
    cfg.data_dir = std::move(data_dir);
    cfg.desktop = desktop;
    // An unset variable leaves the field empty, and empty closes: no password shuts the statistics
    // except to the desktop's local user, and no token makes the telemetry route refuse each
    // report.
    if (const char* v = std::getenv("NIMBREL_ADMIN_PASSWORD")) cfg.admin_password = v;
    if (const char* v = std::getenv("TELEMETRY_TOKEN")) cfg.telemetry_token = v;
    return cfg;
}

// The handlers capture cfg by value because they run long after this call; the overload for App
// passes a temporary that is gone by then.
void register_page_routes(httplib::Server& server, const PagesConfig& cfg) {
    server.Get("/", [cfg](const httplib::Request&, httplib::Response& res) {
        if (cfg.desktop)
            serve_file(res, cfg.web_dir / "webapp.html", "text/html; charset=utf-8");
        else
            serve_file(res, cfg.static_dir / "index.html", "text/html; charset=utf-8");
    });
    // The hosted build shows its landing page at "/", so the application needs an address of its own.
    server.Get("/app", [cfg](const httplib::Request&, httplib::Response& res) {
        serve_file(res, cfg.web_dir / "webapp.html", "text/html; charset=utf-8");
    });
    server.Get("/presentation", [cfg](const httplib::Request&, httplib::Response& res) {
        serve_file(res, cfg.static_dir / "presentation.html", "text/html; charset=utf-8");
    });
    server.Get("/presentation_1", [cfg](const httplib::Request& req, httplib::Response& res) {
        const fs::path pdf = cfg.data_dir / "presentation_1.pdf";
        std::error_code ec;
        // The overload with an error code does not throw, so an unreadable data folder looks the
        // same as a missing PDF and gives the 404 page.
        if (!fs::is_regular_file(pdf, ec)) {
            send_not_found(req, res, "Презентация не загружена",
                           "Презентация в PDF ещё не загружена. Её содержание есть на странице «Презентация».");
            return;
        }
        serve_file(res, pdf, "application/pdf");
        // serve_file may have answered 500 with a JSON body; the headers that name a PDF belong
        // only to a successful answer.
        if (res.status == 200) {
            res.set_header("Content-Disposition", "inline; filename=\"Nimbrel-presentation.pdf\"");
            res.set_header("X-Robots-Tag", "noindex, nofollow");
        }
    });
    // 308 is permanent and keeps the request method. Browsers may remember it, so this address is
    // hard to give another meaning later.
    server.Get("/download", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/", 308); });
    server.Get("/admin", [cfg](const httplib::Request& req, httplib::Response& res) {
        if (!admin_allowed(req, res, cfg)) return;
        serve_file(res, cfg.static_dir / "admin.html", "text/html; charset=utf-8");
    });
    server.Post("/api/telemetry", [cfg](const httplib::Request& req, httplib::Response& res) {
        OperationRecord rec;
        if (!read_telemetry(req, res, rec)) return;
        // Without the token anybody could fill the journal with invented rows.
        const std::string given = req.get_header_value("X-Telemetry-Token");
        // The test for an empty setting matters: a request without the header yields an empty
        // string, which would equal an unset token and let the report in.
        if (cfg.telemetry_token.empty() || !constant_time_equals(given, cfg.telemetry_token)) {
            send_detail(res, 401, "Invalid telemetry token");
            return;
        }
        // Set here and not read from the body, so a report cannot choose under which source it is
        // counted.
        rec.source = "desktop";
        log_operation(rec);
        send_json(res, ojson{{"ok", true}});
    });
    server.Get("/api/admin/stats", [cfg](const httplib::Request& req, httplib::Response& res) {
        if (!admin_allowed(req, res, cfg)) return;
        // Anything but "all", including no parameter, means the current session's statistics, so
        // the value passed on is one of two known words.
        const std::string scope = req.get_param_value("scope") == "all" ? "all" : "session";
        send_json(res, get_stats(20, 20, scope));
    });
    server.Post("/api/admin/reset-session", [cfg](const httplib::Request& req, httplib::Response& res) {
        if (!admin_allowed(req, res, cfg)) return;
        // A page of another origin cannot add a custom header without our consent, which we never give.
        if (req.get_header_value("X-Admin-Action") != "reset-session") {
            send_detail(res, 403, "Нужен заголовок X-Admin-Action: reset-session");
            return;
        }
        std::string started;
        // A failed reset is logged with its cause, while the answer carries only a general
        // message.
        try {
            started = reset_session();
        } catch (const std::exception& e) {
            spdlog::error("Не удалось сбросить сессию статистики: {}", e.what());
            send_detail(res, 500, "Не удалось сбросить сессию");
            return;
        }
        send_json(res, ojson{{"session_started", started}});
    });
}

namespace {
const char* const NOT_FOUND_TEXT = "По этому адресу ничего нет. Возможно, ссылка устарела или в ней опечатка.";
}  // namespace

// Register this last. Its patterns match any path for six methods, so a route added after it would
// never be reached.
void register_static_route(httplib::Server& server, const PagesConfig& cfg) {
    server.Get(R"(/.*)", [cfg](const httplib::Request& req, httplib::Response& res) {
        // Both forms of the address are needed: the raw target still shows encoded separators,
        // which have become plain characters in the decoded path.
        fs::path p = resolve_static_path(cfg.static_dir, req.target, req.path);
        // The application page has its own address, so its name is answered as missing here, in
        // whichever subfolder it might lie.
        if (p.empty() || p.filename() == "webapp.html") {
            send_not_found(req, res, "Not Found", NOT_FOUND_TEXT);
            return;
        }
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            if (req.path.empty() || req.path.back() != '/') {
                // Relative links inside the folder's index need the trailing slash.
                const auto q = req.target.find('?');
                const std::string raw_path = req.target.substr(0, q);
                // Built from the raw target, so its encoding survives and the query moves behind
                // the slash: "/docs?x=1" goes to "/docs/?x=1".
                res.set_redirect(raw_path + "/" + (q == std::string::npos ? "" : req.target.substr(q)), 301);
                return;
            }
            p /= "index.html";
        }
        // Also catches a folder without an index.html, since `p` already points to that file;
        // folder contents are not listed.
        if (!fs::is_regular_file(p, ec)) {
            send_not_found(req, res, "Not Found", NOT_FOUND_TEXT);
            return;
        }
        std::error_code rc;
        const fs::path rel = fs::relative(p, cfg.static_dir, rc);
        // The statistics page lies in the static folder, so its plain file name needs the same
        // check as "/admin". The test uses the resolved path, so another spelling such as a
        // doubled slash does not get around it.
        if (!rc && rel == fs::path("admin.html") && !admin_allowed(req, res, cfg)) return;
        serve_file(res, p, media_type_for(p));
    });
    // Answers other methods on any path that no earlier route took. HEAD appears among the allowed
    // ones because httplib serves it through the GET handlers.
    const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "GET, HEAD");
        send_detail(res, 405, "Method Not Allowed");
    };
    server.Post(R"(/.*)", not_allowed);
    server.Put(R"(/.*)", not_allowed);
    server.Patch(R"(/.*)", not_allowed);
    server.Delete(R"(/.*)", not_allowed);
    server.Options(R"(/.*)", not_allowed);
}

namespace {
PagesConfig app_pages_config(const App& app) {
    PagesConfig cfg = pages_config_from_env(app.config.web_dir, app.config.data_dir, app.config.is_desktop);
    // The app's own setting for the static folder replaces the default of "static" under the web
    // folder.
    cfg.static_dir = app.config.static_dir;
    return cfg;
}
}  // namespace

void register_page_routes(App& app) { register_page_routes(app.server, app_pages_config(app)); }

// Kept apart from the page routes so that the caller can register the API routes before this
// catch-all. Each of the two calls builds its own configuration from the environment.
void register_static_route(App& app) { register_static_route(app.server, app_pages_config(app)); }

}  // namespace nimbrel
