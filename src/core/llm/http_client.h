// Blocking HTTP(S) POST over libcurl for the model clients: TLS verification always on,
// separate connect and read time-outs, no redirects, no proxies from the environment.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::http {

struct PostRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long timeout_seconds = 30;           // connect, and longest pause between received bytes
    std::optional<std::string> ca_bundle;  // PEM file; absent: the system trust store
};

struct Response {
    long status = 0;
    std::string body;
};

// The request never reached a complete answer (connection, TLS, time-out).
// The message is curl's description and never holds request headers.
struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws TransportError; any status is returned as a response.
Response post(const PostRequest& req);

// Form encoding of one value (application/x-www-form-urlencoded).
std::string form_encode(const std::string& value);

}  // namespace nimbrel::http
