// Starts the service on an ephemeral loopback port for a test and talks to it.
#pragma once
#include "nimbrel_test_paths.h"
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "storage/journal.h"
#include <unistd.h>

namespace nimbrel::testing {

inline AppConfig test_config() {
    // Each test process journals into its own file, never into the source tree's data folder.
    static const bool journal_set = [] {
        set_db_path((std::filesystem::temp_directory_path() / ("nimbrel_test_" + std::to_string(getpid()) + ".db")).string());
        return true;
    }();
    (void)journal_set;
    AppConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.web_dir = std::string(NIMBREL_SOURCE_DIR) + "/web";
    c.static_dir = c.web_dir / "static";
    c.data_dir = std::string(NIMBREL_SOURCE_DIR) + "/data";
    c.worker_threads = 4;
    c.http_threads = 8;
    return c;
}

struct TestServer {
    std::unique_ptr<App> app;
    int port = 0;

    explicit TestServer(AppConfig cfg = test_config(), std::function<void(App&)> before_start = {}) {
        app = std::make_unique<App>(std::move(cfg));
        if (before_start) before_start(*app);
        port = app->start_background();
    }
    ~TestServer() { app->stop(); }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c;
    }
    httplib::Result post_json(const std::string& path, const nlohmann::ordered_json& body) const {
        return client().Post(path.c_str(), body.dump(), "application/json");
    }
    httplib::Result post_raw(const std::string& path, const std::string& body,
                             const std::string& ctype = "application/json") const {
        return client().Post(path.c_str(), body, ctype.c_str());
    }
    httplib::Result get(const std::string& path) const { return client().Get(path.c_str()); }
};

// A keep-alive body is spaces followed by one JSON document.
inline nlohmann::ordered_json parse_body(const std::string& body) { return nlohmann::ordered_json::parse(body); }

}  // namespace nimbrel::testing
