// A fake model hub on 127.0.0.1 for one revision of any repository: listings, the storage
// redirect of large files, slow and broken transfers. Shared by the download tests.
#pragma once
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "llm_test_support.h"

namespace hub_test {

// Imitates a model hub over HTTP, with content, hashes and faults set per file. A listing
// describes the files; a resolve request either streams the content or redirects large files to
// the storage route, and both ways of sending end in serve(), which can slow or cut the body.
// Handlers run on server threads, so they take mu around files and log. Each calls record() before
// locking, because record() takes the same non-recursive mutex and would deadlock otherwise.
// count() then searches the logged requests.
inline std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        static const char* d = "0123456789abcdef";
        // High four bits first, so byte 0x4f becomes "4f".
        hex += d[out[i] >> 4];
        hex += d[out[i] & 15];
    }
    return hex;
}

// The standard fixes the mt19937 sequence, so equal n and seed give equal bytes on every platform.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// The hub's public interface as the client uses it, for one revision of any repository.
struct FakeHub {
    struct File {
        std::string content;
        bool lfs = false;        // listed with a SHA-256 and sent through the storage redirect
        // Slept in tenths using integer division, so a value below 10 adds no delay.
        int slow_ms = 0;         // spread the body over this time
        bool break_once = false; // the next transfer stops half-way
        // Replaces the SHA-256 of an lfs file, or the blobId of any other.
        std::string listed_hash; // overrides the listed hash (a hub lying about content)
    };
    // The listing reports this hash whatever revision was asked for, while resolve accepts nothing
    // else: a request for "main" lists fine but resolves to 404.
    std::string revision = "4e1b0c5d9a7f3e2b1c0d9e8f7a6b5c4d3e2f1a0b";
    std::map<std::string, File> files;
    // Atomic because the listing handler reads it before taking mu.
    std::atomic<int> listing_status{200};
    std::mutex mu;
    std::vector<std::string> log;  // "METHOD path range=… auth=…"
    // Declared last, so it is destroyed first, while the files, log and mutex its handlers use
    // still exist.
    std::unique_ptr<llm_test::RunningServer> server;

    FakeHub() {
        auto srv = std::make_unique<httplib::Server>();
        srv->Get(R"(/api/models/([^/]+)/([^/]+)/revision/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (listing_status != 200) {
                res.status = listing_status;
                res.set_content(R"({"error": "Repository not found"})", "application/json");
                return;
            }
            nlohmann::json siblings = nlohmann::json::array();
            std::lock_guard lock(mu);
            for (const auto& [path, f] : files) {
                nlohmann::json s = {{"rfilename", path}, {"size", f.content.size()}};
                if (f.lfs) {
                    // A hash of the path, not of the content; for these files the content hash is
                    // the SHA-256 under lfs.
                    s["blobId"] = digest(EVP_sha1(), path);
                    s["lfs"] = {{"sha256", f.listed_hash.empty() ? digest(EVP_sha256(), f.content) : f.listed_hash},
                                {"size", f.content.size()}};
                } else {
                    // Git's blob id covers a header as well as the content: "hello" is hashed as
                    // "blob 5", a zero byte, then "hello". The zero byte is built as a string of
                    // length one because a "\0" literal would append nothing.
                    const std::string obj = "blob " + std::to_string(f.content.size()) + std::string(1, '\0') + f.content;
                    s["blobId"] = f.listed_hash.empty() ? digest(EVP_sha1(), obj) : f.listed_hash;
                }
                siblings.push_back(s);
            }
            res.set_content(nlohmann::json{{"id", req.matches[1].str() + "/" + req.matches[2].str()},
                                           {"sha", revision},
                                           {"siblings", siblings}}
                                .dump(),
                            "application/json");
        });
        // The last group also matches slashes, so files in subfolders resolve.
        srv->Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            const std::string path = req.matches[4];
            std::lock_guard lock(mu);
            auto it = files.find(path);
            if (it == files.end() || req.matches[3] != revision) {
                res.status = 404;
                return;
            }
            if (it->second.lfs) {
                // Another host name, as the hub's file storage is: the token must not follow.
                res.set_redirect("http://localhost:" + std::to_string(server->port()) + "/storage/" + path, 302);
                return;
            }
            serve(it->second, res);
        });
        srv->Get(R"(/storage/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard lock(mu);
            auto it = files.find(req.matches[1]);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            serve(it->second, res);
        });
        // Routes are registered before the server is handed over; the redirect reads server only
        // when a request arrives, after this assignment.
        server = std::make_unique<llm_test::RunningServer>(std::move(srv));
    }

    void record(const httplib::Request& req) {
        std::lock_guard lock(mu);
        // The closing bar marks the end of the header value, so searching for "auth=|" finds just
        // the requests sent without a token.
        log.push_back(req.method + " " + req.path + " range=" + req.get_header_value("Range") +
                      " auth=" + req.get_header_value("Authorization") + "|");
    }
    size_t count(const std::string& needle) {
        std::lock_guard lock(mu);
        size_t n = 0;
        // Adds one per matching entry, even if the needle occurs in it twice.
        for (const auto& l : log) n += l.find(needle) != std::string::npos;
        return n;
    }

    // Called under mu. The server answers ranges itself from the provider.
    void serve(File& f, httplib::Response& res) {
        // Copied because the provider runs after the handler has returned and released mu.
        const std::string content = f.content;
        const int slow_ms = f.slow_ms;
        const bool cut = f.break_once;
        // Cleared under mu as the transfer is set up, so a retry gets the whole body.
        f.break_once = false;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [content, slow_ms, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // About ten pieces for a full body: 1000 bytes go out 100 at
                                     // a time. The minimum of 1 keeps the loop moving for content
                                     // under 10 bytes.
                                     const size_t step = std::max<size_t>(1, content.size() / 10);
                                     size_t sent = 0;
                                     while (sent < length) {
                                         // Half of the requested range, not of the file: with 1000
                                         // bytes asked for, five pieces of 100 are sent and the
                                         // sixth pass stops.
                                         if (cut && sent >= length / 2) return false;  // connection drops
                                         const size_t n = std::min(step, length - sent);
                                         if (!sink.write(content.data() + offset + sent, n)) return false;
                                         sent += n;
                                         if (slow_ms) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms / 10));
                                     }
                                     return true;
                                 });
    }
    // Uses the numeric loopback address while the storage redirect says localhost; the two must
    // stay different for that redirect to count as another host.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

}  // namespace hub_test
