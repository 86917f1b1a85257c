// Pages, static files, admin statistics and the telemetry receiver.
#pragma once
#include <filesystem>
#include <string>

namespace httplib {
class Server;
}

namespace nimbrel {

class App;

struct PagesConfig {
    std::filesystem::path web_dir;     // holds webapp.html, outside the static folder
    std::filesystem::path static_dir;  // web_dir/static: everything the static route may serve
    std::filesystem::path data_dir;    // presentation_1.pdf
    bool desktop = false;
    std::string admin_password;   // NIMBREL_ADMIN_PASSWORD; empty: hosted admin routes answer 403
    std::string telemetry_token;  // TELEMETRY_TOKEN; empty: every report is refused
};

// Reads the two secrets from the environment (after .env has been applied).
PagesConfig pages_config_from_env(std::filesystem::path web_dir, std::filesystem::path data_dir, bool desktop);

// "/", "/app", "/presentation", "/presentation_1", "/download", "/admin",
// "/api/telemetry", "/api/admin/stats", "/api/admin/reset-session".
// The journal calls go to storage/journal.h.
void register_page_routes(httplib::Server& server, const PagesConfig& config);

// The catch-all over the static folder (GET/HEAD; 405 for other methods).
// Must be registered after every other route: httplib matches in order.
void register_static_route(httplib::Server& server, const PagesConfig& config);

// The same two groups on the service, with the secrets read from the environment.
void register_page_routes(App& app);
void register_static_route(App& app);

// Equality whose duration does not depend on where the values differ.
bool constant_time_equals(const std::string& a, const std::string& b);

// Checks a request path against the static folder: the file to serve, or empty
// when the address tries to leave the folder or is otherwise refused.
// `raw_target` is the request target as sent (before percent-decoding).
std::filesystem::path resolve_static_path(const std::filesystem::path& static_dir, const std::string& raw_target,
                                          const std::string& decoded_path);

}  // namespace nimbrel
