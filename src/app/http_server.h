// The HTTP server under the routes: cpp-httplib's request handling with our own connection
// handling in front of it. The library gives each accepted connection a thread that waits as
// long as the client dribbles bytes; here a single gate thread collects request heads (and
// waits on idle keep-alive connections) with deadlines, and a connection takes a handler thread
// only once its head is complete. Both queues are bounded; beyond them a client gets 503.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel {

struct HttpLimits {
    size_t handler_threads = 32;
    // Connections waiting for their request head or idling between keep-alive requests.
    size_t max_pending_connections = 512;
    // Connections with a complete head waiting for a handler thread.
    size_t max_ready_connections = 256;
    std::chrono::milliseconds header_timeout{10000};   // from accept (or the next request's first byte)
    std::chrono::milliseconds body_timeout{120000};    // from the end of the head
    std::chrono::milliseconds keepalive_idle{5000};    // idle keep-alive connection is closed after this
    std::chrono::milliseconds write_timeout{5000};     // one write may wait this long for the client
    size_t max_head_bytes = 64 * 1024;
    // Byte ranges a request may ask for; more are answered 416 rather than multiplying the answer.
    size_t max_ranges = 1;
};

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer() override;

    // Set before the server starts.
    HttpLimits limits;

    // True while the current thread handles a request whose Range header was refused;
    // the pre-routing handler answers 416 for it.
    static bool range_refused();

    struct Counters {
        size_t pending = 0;
        size_t ready = 0;
        size_t active = 0;
        unsigned long long refused_busy = 0;
        unsigned long long timed_out = 0;
    };
    Counters counters() const;

    struct Connection;

private:
    class Gate;

    // Called by the library for each accepted socket (on its accepting thread).
    bool process_and_close_socket(socket_t sock) override;

    void start_machinery();
    void stop_machinery();
    void handler_loop();
    void serve(std::unique_ptr<Connection> conn);
    // From the gate: a connection whose head is complete.
    void dispatch(std::unique_ptr<Connection> conn);

    std::unique_ptr<Gate> gate_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Connection>> ready_;
    std::vector<std::thread> handlers_;
    std::atomic<size_t> active_{0};
    std::atomic<unsigned long long> refused_busy_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
};

}  // namespace nimbrel
