/*
 * Prepares the launcher's environment and port and probes the service over TCP. Defaults yield to
 * variables that are already set, and a bad port throws instead of falling back to the default.
 * Readiness means only that a connection was accepted; no request is sent.
 */
#include "desktop/launcher_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace nimbrel::desktop {

namespace {

// A variable set to an empty string counts as set and keeps its empty value.
void set_default(const char* name, const std::string& value) {
    if (std::getenv(name) == nullptr) setenv(name, value.c_str(), 0);
}

// One non-blocking connect with a time-out.
bool try_connect(const sockaddr_in& addr, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            // poll also reports a refused connection as writable, so SO_ERROR decides whether the
            // connect succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

// setenv is not safe beside threads that read the environment, so this belongs before other
// threads start.
void set_env_defaults(const std::string& telemetry_url, const std::string& telemetry_token) {
    set_default("NIMBREL_TELEMETRY_URL", telemetry_url);
    set_default("NIMBREL_TELEMETRY_TOKEN", telemetry_token);
    set_default("NIMBREL_DESKTOP", "1");
}

int port_from_env() {
    const char* raw = std::getenv("NIMBREL_PORT");
    if (raw == nullptr) return 8765;
    const std::string s(raw);
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = s.size();
    while (j > i && (s[j - 1] == ' ' || s[j - 1] == '\t' || s[j - 1] == '\n')) --j;
    const std::string digits = s.substr(i, j - i);
    // Five digits at most, so strtol cannot overflow. " 8080\n" is trimmed and accepted, "+80" is
    // refused here, and "99999" passes but fails the range check.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    const long port = ok ? std::strtol(digits.c_str(), nullptr, 10) : 0;
    if (!ok || port < 1 || port > 65535) {
        throw std::invalid_argument("NIMBREL_PORT должен быть номером порта (1–65535), а не «" + s + "»");
    }
    return static_cast<int>(port);
}

bool wait_until_ready(const std::string& host, int port, std::chrono::milliseconds limit) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a dotted IPv4 address only; a name such as "localhost" returns false at once, without
    // waiting.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (try_connect(addr, std::chrono::milliseconds(500))) return true;
        // Checked after the attempt, so a limit of zero still gets one try.
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Checked again after the pause, so no new attempt of up to half a second begins past the
        // limit.
        if (std::chrono::steady_clock::now() - start >= limit) return false;
    }
}

bool valid_telemetry_token(const std::string& token) {
    if (token.empty()) return true;
    if (token.size() != 32) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace nimbrel::desktop
