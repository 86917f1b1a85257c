/*
 * Sends one blocking POST through libcurl and returns the status and body the server gives; it
 * also encodes single form values. Each call builds its own easy handle and header list, points
 * curl at the caller's strings and a local Response, runs the transfer, then reads the status. A
 * failed transfer leaves as TransportError, while a 404 or 500 is a normal return.
 */
#include "core/llm/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace nimbrel::http {

namespace {

void global_init() {
    static std::once_flag once;
    // call_once holds back concurrent first callers until curl's global set-up has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // curl takes any other count as a write error and aborts the transfer.
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Response post(const PostRequest& req) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw TransportError("cannot create an HTTP client handle");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : req.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw TransportError("out of memory building request headers");
        // curl_slist_append returns the list head, which for a non-empty list is the pointer
        // already held; reset without release would free the list just extended. When an append
        // fails, the old list is still owned and the throw above frees it.
        headers.release();
        headers.reset(next);
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    {
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        if (!next) throw TransportError("out of memory building request headers");
        headers.release();
        headers.reset(next);
    }

    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxies from the environment apply (corporate networks need them), never for loopback.
    std::string no_proxy = "localhost,127.0.0.1,::1";
    // An explicit CURLOPT_NOPROXY replaces curl's own reading of these variables, so their hosts
    // are appended here.
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(var); v && *v) no_proxy += std::string(",") + v;
    }
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // curl keeps only a pointer to the body, so req must outlive the transfer; the explicit size
    // lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.timeout_seconds);
    // A read time-out: give up when nothing arrives for timeout_seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.timeout_seconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.ca_bundle && !req.ca_bundle->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_bundle->c_str());

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string msg = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') msg += std::string(": ") + errbuf;
        throw TransportError(msg);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The unsigned type keeps ch >> 4
// within 0 to 15 for bytes above 7F.
std::string form_encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : value) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '_' || ch == '.' || ch == '*') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

}  // namespace nimbrel::http
