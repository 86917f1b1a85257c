// Helpers for the model-client tests: environment and folder guards, a log capture on the
// "nimbrel" logger, small HTTP(S) servers on 127.0.0.1 and a self-signed certificate.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace llm_test {

// Sets or unsets variables for one test and restores the old values afterwards.
class EnvGuard {
public:
    // Restores each remembered name. One that was absent before the test is unset, since an empty
    // value would still count as present to getenv.
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        // Just the first touch of a name is saved. After set("A", "1") and set("A", "2") the saved
        // value is still the one from before the test, not "1".
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        // Copied into a string at once, because the pointer from getenv can stop being valid when
        // setenv changes the variable.
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string; afterwards it holds the real folder name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel_llm_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Everything the "nimbrel" logger writes while the capture lives.
class LogCapture {
public:
    // The sink holds a reference to out_, so out_ is declared before sink_ and is built first. The
    // pattern gives lines such as "warning text": the level, then the message.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        logger_ = spdlog::get("nimbrel");
        if (!logger_) {
            logger_ = std::make_shared<spdlog::logger>("nimbrel");
            spdlog::register_logger(logger_);
            // Remembers that the logger was registered here, so the destructor drops it from the
            // registry; a logger that already existed stays registered.
            created_ = true;
        }
        // Read before the switch to trace, so that the destructor can put the old level back.
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::trace);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        // The sink is found by identity and taken out, because a logger that outlives this object
        // would otherwise keep writing into the destroyed out_.
        auto& sinks = logger_->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (*it == sink_) {
                sinks.erase(it);
                break;
            }
        }
        logger_->set_level(old_level_);
        if (created_) spdlog::drop("nimbrel");
    }
    std::string text() const {
        logger_->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_ = spdlog::level::info;
    bool created_ = false;
};

// Runs a server on 127.0.0.1 on a free port until destroyed.
class RunningServer {
public:
    explicit RunningServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
        // Binding happens before the thread starts, so port() is already valid when the
        // constructor returns. A failed bind gives a port that is not positive.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
        // The constructor then waits until the server reports that it is running, so a test cannot
        // send a request too early and the destructor's stop() meets a running server.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RunningServer() {
        // stop() makes listen_after_bind return, which lets join finish. The join is required:
        // destroying a joinable std::thread terminates the program.
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    httplib::Server& server() { return *server_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A port on which nothing listens: bound once by the system's choice, then closed.
inline int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the requested port is 0 and the system picks a free one; getsockname then writes
    // the chosen port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1, made once per test run with the openssl tool.
inline const Certificate& localhost_certificate() {
    // Initialised once, even with several threads calling. If the lambda throws, the next call
    // runs it again.
    static const Certificate cert = [] {
        // Static so that the folder outlives the lambda; the returned paths stay usable until the
        // process exits.
        static TempDir dir;
        Certificate c{dir.path() / "cert.pem", dir.path() / "key.pem"};
        // The subjectAltName carries the IP address because clients connect by address, not by
        // host name. -nodes leaves the key without a passphrase, so the server can load it
        // unattended.
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                c.key.string() + "' -out '" + c.cert.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
        return c;
    }();
    return cert;
}

// Wall-clock seconds since the epoch, because expires_at is an absolute time and a steady clock
// could not express it.
inline double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The OAuth and chat endpoints of the service, with scripted answers and recorded requests.
struct FakeGigaChat {
    struct Reply {
        int status = 200;
        std::string body;
    };
    // Held by both handlers while they record the request and call the reply function. A reply
    // function must therefore not lock mu again, and a test that touches the recorded requests
    // during traffic has to take it.
    std::mutex mu;
    std::function<Reply()> oauth_reply;
    std::function<Reply()> chat_reply;
    std::vector<httplib::Request> oauth_requests;
    std::vector<httplib::Request> chat_requests;
    int token_seq = 0;
    // Declared last, so it is destroyed first: the server thread is joined before the mutex, reply
    // functions and request lists used by its handlers go away.
    std::unique_ptr<llm_test::RunningServer> server;

    FakeGigaChat() {
        const auto& cert = llm_test::localhost_certificate();
        auto srv = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
        srv->Post("/api/v2/oauth", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            oauth_requests.push_back(req);
            // Without a scripted reply the token is valid for 1800 seconds, half an hour from now.
            Reply r = oauth_reply ? oauth_reply() : token_reply(now_s() + 1800);
            res.status = r.status;
            res.set_content(r.body, "application/json");
        });
        srv->Post("/api/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            chat_requests.push_back(req);
            Reply r = chat_reply ? chat_reply() : chat_answer(R"({"entities": []})");
            res.status = r.status;
            res.set_content(r.body, "application/json");
        });
        // Started after both routes are registered, so no request can arrive before its handler
        // exists.
        server = std::make_unique<llm_test::RunningServer>(std::move(srv));
    }

    Reply token_reply(double expires_at_seconds) {
        // Tokens are numbered tok-1, tok-2 and so on, which lets a test tell a refreshed token
        // from a reused one. The expiry is sent in milliseconds: 1.5 seconds becomes 1500.
        return {200, nlohmann::json{{"access_token", "tok-" + std::to_string(++token_seq)},
                          {"expires_at", static_cast<long long>(expires_at_seconds * 1000)}}
                         .dump()};
    }
    static Reply chat_answer(const std::string& content, const std::string& extra = R"("usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150})") {
        // The content is dumped as a JSON string, so its quotes are escaped and the model's JSON
        // travels as text. extra is pasted in raw as further members; an empty one leaves the
        // usage block out.
        return {200, R"({"choices": [{"message": {"role": "assistant", "content": )" + nlohmann::json(content).dump() +
                         R"(}, "finish_reason": "stop"}])" + (extra.empty() ? "" : ", " + extra) + "}"};
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server->port()) + path; }

    // Points the client at this service, trusting the test certificate.
    void configure(EnvGuard& env, const std::string& key) const {
        env.set("GIGACHAT_OAUTH_URL", url("/api/v2/oauth"));
        env.set("GIGACHAT_API_URL", url("/api/v1/chat/completions"));
        env.set("GIGACHAT_CA_BUNDLE", localhost_certificate().cert.string());
        env.set("GIGACHAT_CREDENTIALS", key);
        // Unset so that values from the developer's own shell cannot change what the client sends.
        env.unset("GIGACHAT_SCOPE");
        env.unset("GIGACHAT_MODEL");
    }
};

}  // namespace llm_test
