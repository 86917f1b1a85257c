/*
 * Collects request heads for many connections on one thread and hands a connection to a handler
 * thread only when its head is complete. An accepted socket goes from process_and_close_socket to
 * Gate::add, then through the gate's loop to dispatch, the ready_ queue and serve, which lets
 * cpp-httplib process one request and returns a reusable connection to the gate. A unique_ptr
 * carries each connection along this path, so one stage owns it at a time and dropping it closes
 * the socket. The gate and the server each have their own mutex, and shutdown must stop the gate
 * before the handlers.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace nimbrel {

using Clock = std::chrono::steady_clock;

namespace {

// Per thread because range_refused() is static and gets no request; serve resets it around each
// request, since handler threads are reused.
thread_local bool tls_range_refused = false;

// The gate reads until EAGAIN and ConnectionStream::write polls after EAGAIN; on a blocking socket
// one silent client would stall the whole gate thread.
void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Best effort: the socket is non-blocking and the answer small, so a client that reads
// nothing cannot hold the caller.
void send_and_close(int fd, int status, const char* reason, const char* detail_json) {
    // detail_json is pasted in unescaped, so callers pass a complete JSON value, quotes included,
    // as the *_DETAIL constants do.
    const std::string body = std::string("{\"detail\":") + detail_json + "}";
    const std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + (status == 503 ? "\r\nRetry-After: 5" : "") + "\r\n\r\n" +
                            body;
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

constexpr const char* BUSY_DETAIL = "\"Сервис перегружен, попробуйте ещё раз через несколько секунд\"";
constexpr const char* TIMEOUT_DETAIL = "\"Запрос не получен целиком за отведённое время\"";
constexpr const char* HEAD_TOO_LARGE_DETAIL = "\"Заголовки запроса слишком велики\"";

// Rounds down to whole milliseconds and caps at 1000000 so the value fits poll's int: 120 s left
// gives 120000, a passed deadline gives 0, which makes poll return at once.
int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// True also for an error or hang-up on the socket, since poll reports those as events; the recv or
// send that follows then shows what happened.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

// One client connection and the bytes read from it that no request has consumed yet.
struct HttpServer::Connection {
    int fd = -1;
    std::string buf;
    // Bytes before pos are consumed, those from pos on belong to the current or a later request;
    // pos never exceeds buf.size().
    size_t pos = 0;
    // Gate state: when the current wait ends, and whether the next request has begun.
    Clock::time_point deadline;
    // Separates a client that is sending a request, which gets a 408 on timeout, from an idle
    // keep-alive one, which is closed without an answer.
    bool started = false;
    size_t scanned = 0;  // head-terminator search resumes here

    ~Connection() {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
    size_t unread() const { return buf.size() - pos; }
    // Drops the consumed prefix and shifts scanned with it: pos 100 and scanned 150 become 0 and
    // 50. Without this, buf would keep bytes of earlier requests across keep-alive rounds.
    void compact() {
        if (pos == 0) return;
        buf.erase(0, pos);
        scanned = scanned > pos ? scanned - pos : 0;
        pos = 0;
    }
    bool head_complete() {
        // A head ends with an empty line; bare LF endings are tolerated like the library does.
        const size_t from = std::max(pos, scanned >= 3 ? scanned - 3 : size_t{0});
        // Stepping back three bytes catches a terminator split between reads: if the buffer ended
        // in "\r\n\r", the "\n" arriving next completes a match that starts three bytes before
        // scanned.
        const std::string_view v(buf.data() + from, buf.size() - from);
        const bool done = v.find("\r\n\r\n") != std::string_view::npos || v.find("\n\n") != std::string_view::npos;
        scanned = buf.size();
        return done;
    }
    // Passes ownership of the descriptor to the caller. The destructor then sees -1 and does not
    // close the number a second time, when it might already belong to another connection.
    int close_fd_release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// A request's view of its connection: buffered bytes first, then the socket, never past
// the read deadline.
class ConnectionStream : public httplib::Stream {
public:
    // Keeps a reference, so the connection must outlive the stream; the deadline is one fixed
    // moment for the whole request and is not extended by arriving bytes.
    ConnectionStream(HttpServer::Connection& c, Clock::time_point read_deadline, std::chrono::milliseconds write_timeout)
        : c_(c), read_deadline_(read_deadline), write_timeout_(write_timeout) {}

    bool is_readable() const override {
        return c_.unread() > 0 ||
               (Clock::now() < read_deadline_ && wait_fd(c_.fd, POLLIN, millis_until(read_deadline_)));
    }
    bool is_writable() const override {
        return wait_fd(c_.fd, POLLOUT, static_cast<int>(write_timeout_.count()));
    }
    // Serves what the gate has already buffered, such as the head and the start of a body, before
    // touching the socket. A call returns at most what is buffered, so the caller may get less
    // than it asked for; 0 means the client closed its side, -1 an error or the deadline.
    ssize_t read(char* ptr, size_t size) override {
        if (c_.unread() == 0) {
            // Everything buffered has been consumed, so the buffer can be replaced outright and
            // its offsets start again from zero.
            c_.buf.clear();
            c_.pos = 0;
            c_.scanned = 0;
            for (;;) {
                // Past the deadline nothing more is read, however eagerly the client sends.
                if (Clock::now() >= read_deadline_) {
                    timed_out_ = true;
                    return -1;
                }
                // A wait that ends with nothing to read goes back to the deadline check above,
                // which alone decides that the request has timed out.
                if (!wait_fd(c_.fd, POLLIN, millis_until(read_deadline_))) continue;
                char chunk[16384];
                const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) return n;
                c_.buf.assign(chunk, static_cast<size_t>(n));
                break;
            }
        }
        const size_t n = std::min(size, c_.unread());
        std::memcpy(ptr, c_.buf.data() + c_.pos, n);
        c_.pos += n;
        return static_cast<ssize_t>(n);
    }
    // May send only part of the data and returns that count. The write timeout applies to each
    // wait for buffer space, not to the answer as a whole, so a slow client that keeps reading is
    // not cut off.
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!is_writable()) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return c_.fd; }
    bool timed_out() const { return timed_out_; }

private:
    // Leaves ip and port untouched when the socket call fails; an address family other than IPv4
    // or IPv6 gives an empty ip.
    void address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int r = peer ? ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len)
                           : ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {0};
        if (addr.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    HttpServer::Connection& c_;
    Clock::time_point read_deadline_;
    std::chrono::milliseconds write_timeout_;
    bool timed_out_ = false;
};

// Waits on connections that have no complete request head yet, one thread for all of them.
class HttpServer::Gate {
public:
    explicit Gate(HttpServer& server) : server_(server) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        // An eventfd lets other threads interrupt epoll_wait, so a new connection or a stop
        // request is seen without waiting out the 100 ms tick.
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot create the connection gate");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        // Started last, because the loop uses both descriptors as soon as it runs.
        thread_ = std::thread([this] { run(); });
    }
    ~Gate() {
        stop();
        ::close(epoll_);
        ::close(wake_);
    }
    // Safe to repeat: the destructor calls it again after stop_machinery has. The join happens
    // without mu_, which the gate thread itself takes at the top of each round.
    void stop() {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        // The thread is gone by now, so connections queued after its last round are closed here.
        std::lock_guard<std::mutex> l(mu_);
        incoming_.clear();
    }

    // A new connection (from the accepting thread) or one back from a finished request.
    void add(std::unique_ptr<Connection> conn, bool fresh) {
        const auto& lim = server_.limits;
        const auto now = Clock::now();
        conn->compact();
        // An earlier search may already have passed the end of a pipelined second head, so the
        // search restarts at the first unread byte.
        conn->scanned = conn->pos;
        conn->started = fresh || conn->unread() > 0;
        // With the defaults, a new client has 10 s to finish its head, while an idle keep-alive
        // connection has 5 s to begin the next one.
        conn->deadline = conn->started ? now + lim.header_timeout : now + lim.keepalive_idle;
        {
            std::lock_guard<std::mutex> l(mu_);
            // count_ covers both incoming_ and the connections held by the loop, so a burst cannot
            // pass the bound before the gate thread picks it up. With a limit of 512, the 513th is
            // refused.
            if (!stopping_ && count_ < lim.max_pending_connections) {
                ++count_;
                incoming_.push_back(std::move(conn));
            }
        }
        // Still set means it was not moved into the queue; the refusal is sent outside the lock so
        // the socket calls do not hold up other threads.
        if (conn) {
            // Over the bound: a new client hears why, an idle keep-alive one is simply closed.
            if (fresh) {
                server_.refused_busy_++;
                send_and_close(conn->close_fd_release(), 503, "Service Unavailable", BUSY_DETAIL);
            }
            return;
        }
        wake();
    }
    size_t pending() const {
        std::lock_guard<std::mutex> l(mu_);
        return count_;
    }
    unsigned long long timed_out() const { return timed_out_; }

private:
    void wake() {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // The map of waiting connections is local, so only this thread touches it and it needs no
    // lock; other threads reach the loop through incoming_ and the eventfd.
    void run() {
        std::unordered_map<int, std::unique_ptr<Connection>> conns;
        epoll_event events[64];
        for (;;) {
            {
                std::lock_guard<std::mutex> l(mu_);
                if (stopping_) break;
                for (auto& c : incoming_) {
                    const int fd = c->fd;
                    set_nonblocking(fd);
                    // A pipelined request may already sit complete in the buffer. The socket might
                    // then never become readable again, so waiting in epoll would end in a timeout
                    // instead of an answer.
                    if (c->started && c->head_complete()) {
                        --count_;
                        handoff_.push_back(std::move(c));
                        continue;
                    }
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.fd = fd;
                    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
                    conns.emplace(fd, std::move(c));
                }
                incoming_.clear();
            }
            // Done after mu_ is released: dispatch takes the server's mutex and may write a 503,
            // and neither should block threads calling add.
            flush_handoff();

            // The 100 ms limit keeps the deadline sweep below running when no socket has events,
            // so an expired connection is noticed about a tick late at most.
            const int n = epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) {
                    // Reading resets the eventfd counter; otherwise it would stay readable and the
                    // loop would spin.
                    uint64_t v;
                    (void)!::read(wake_, &v, sizeof v);
                    continue;
                }
                auto it = conns.find(fd);
                if (it == conns.end()) continue;
                switch (read_some(*it->second)) {
                    case Outcome::Waiting: break;
                    case Outcome::Ready:
                        // Deregistered before handoff: the handler will read this socket itself,
                        // and the descriptor must be free to be added again when the connection
                        // returns for its next request.
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                        handoff_.push_back(std::move(it->second));
                        conns.erase(it);
                        // Frees the place in the pending bound; from here the connection counts
                        // against the ready queue instead.
                        forget(1);
                        break;
                    case Outcome::TooLarge:
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                        send_and_close(it->second->close_fd_release(), 431, "Request Header Fields Too Large",
                                       HEAD_TOO_LARGE_DETAIL);
                        conns.erase(it);
                        forget(1);
                        break;
                    case Outcome::Closed:
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                        conns.erase(it);
                        forget(1);
                        break;
                }
            }
            flush_handoff();

            const auto now = Clock::now();
            // Summed over the sweep so that mu_ is taken once, not for each expired connection.
            size_t expired = 0;
            for (auto it = conns.begin(); it != conns.end();) {
                if (it->second->deadline > now) {
                    ++it;
                    continue;
                }
                epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
                if (it->second->started) {
                    // Counts late heads only; a body that misses its deadline is noticed in serve
                    // and logged there.
                    ++timed_out_;
                    send_and_close(it->second->close_fd_release(), 408, "Request Timeout", TIMEOUT_DETAIL);
                }
                it = conns.erase(it);
                ++expired;
            }
            forget(expired);
        }
        conns.clear();
        handoff_.clear();
    }

    enum class Outcome { Waiting, Ready, TooLarge, Closed };

    // Drains the socket until it would block, the head is complete or the size limit is passed. A
    // client that closes before completing its head ends as Closed, without an answer.
    Outcome read_some(Connection& c) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                // The first byte of a follow-up request swaps the idle deadline for the head
                // deadline: idle from 0 s with a limit of 5 s, a byte at 4 s moves the limit to 14
                // s. Later bytes do not extend it.
                if (!c.started) {
                    c.started = true;
                    c.deadline = Clock::now() + server_.limits.header_timeout;
                }
                c.buf.append(chunk, static_cast<size_t>(n));
                if (c.head_complete()) return Outcome::Ready;
                // Checked after each chunk and only while the head is incomplete: with the default
                // limit, 65536 unread bytes may go on waiting and 65537 are refused.
                if (c.unread() > server_.limits.max_head_bytes) return Outcome::TooLarge;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Waiting;
            return Outcome::Closed;
        }
    }

    void forget(size_t k) {
        if (k == 0) return;
        std::lock_guard<std::mutex> l(mu_);
        count_ -= k;
    }

    void flush_handoff() {
        for (auto& c : handoff_) server_.dispatch(std::move(c));
        handoff_.clear();
    }

    HttpServer& server_;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> incoming_;
    std::vector<std::unique_ptr<Connection>> handoff_;  // gate thread only
    size_t count_ = 0;
    bool stopping_ = false;
    std::atomic<unsigned long long> timed_out_{0};
};

namespace {

// The library asks for a task queue when it starts listening and runs every accepted socket
// through it; ours hands the socket straight to the server's own machinery.
class InlineQueue : public httplib::TaskQueue {
public:
    InlineQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
    // Runs the job on the accepting thread, which is fine because it only queues the connection at
    // the gate and does not wait for a request.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { on_shutdown_(); }

private:
    std::function<void()> on_shutdown_;
};

}  // namespace

HttpServer::HttpServer(HttpLimits l) : limits(l) {
    // The library's default sets SO_REUSEPORT, which lets a second process listen on our port
    // and take a share of the connections (a second launch, a leftover socket): its requests
    // then hang or reach the wrong sessions. A busy port must refuse to bind; SO_REUSEADDR
    // alone still allows a restart while old connections sit in TIME_WAIT.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Called by the library when listening begins, so the threads exist only while the server
    // serves; the library owns the returned queue and calls its shutdown when listening ends.
    new_task_queue = [this]() -> httplib::TaskQueue* {
        start_machinery();
        return new InlineQueue([this] { stop_machinery(); });
    };
}

HttpServer::~HttpServer() {
    stop();
    // The gate and handler threads use this object's members, so they must be joined before any of
    // those are destroyed.
    stop_machinery();
    // A socket bound but never listened on is not closed by stop(); it would keep the port.
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
}

bool HttpServer::range_refused() { return tls_range_refused; }

// The values are read one after another, not as one snapshot. timed_out lives in the gate and
// starts at zero with each new one, while refused_busy_ runs on for the server's lifetime.
HttpServer::Counters HttpServer::counters() const {
    Counters c;
    c.pending = gate_ ? gate_->pending() : 0;
    {
        std::lock_guard<std::mutex> l(mu_);
        c.ready = ready_.size();
    }
    c.active = active_;
    c.refused_busy = refused_busy_;
    c.timed_out = gate_ ? gate_->timed_out() : 0;
    return c;
}

void HttpServer::start_machinery() {
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return;
    started_ = true;
    // Cleared so that a server that was stopped can listen again.
    stopping_ = false;
    // The library listens with a backlog of 5; a burst of clients should wait in the kernel, not be dropped.
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
    gate_ = std::make_unique<Gate>(*this);
    // At least one handler, since with zero every complete request would wait in ready_ forever.
    const size_t n = std::max<size_t>(1, limits.handler_threads);
    for (size_t i = 0; i < n; ++i) handlers_.emplace_back([this] { handler_loop(); });
}

// The gate stops first so that nothing more is dispatched, then the handlers finish their current
// requests and exit. gate_ must outlive the joins, because serve may still hand a connection back
// to it.
void HttpServer::stop_machinery() {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!started_) return;
        stopping_ = true;
    }
    // Called without mu_: the gate thread may be inside dispatch waiting for that mutex, and
    // joining it while holding the lock would deadlock.
    gate_->stop();
    cv_.notify_all();
    for (auto& t : handlers_) t.join();
    std::lock_guard<std::mutex> l(mu_);
    handlers_.clear();
    // Connections that no handler had taken are closed without an answer.
    ready_.clear();
    gate_.reset();
    started_ = false;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    auto conn = std::make_unique<Connection>();
    conn->fd = sock;
    if (stopping_ || !gate_) return false;  // the connection closes with `conn`
    gate_->add(std::move(conn), true);
    return true;
}

// Runs on the gate thread, so it does not wait for room: when ready_ is full or the server is
// stopping, the client gets a 503 at once.
void HttpServer::dispatch(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!stopping_ && ready_.size() < limits.max_ready_connections) {
            ready_.push_back(std::move(conn));
        }
    }
    if (conn) {
        refused_busy_++;
        send_and_close(conn->close_fd_release(), 503, "Service Unavailable", BUSY_DETAIL);
        return;
    }
    cv_.notify_one();
}

void HttpServer::handler_loop() {
    for (;;) {
        std::unique_ptr<Connection> conn;
        {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait(l, [this] { return stopping_ || !ready_.empty(); });
            // Checked before the queue, so a stop wins over connections still waiting in it.
            if (stopping_) return;
            conn = std::move(ready_.front());
            ready_.pop_front();
        }
        ++active_;
        // Handles one request only; a keep-alive connection goes back through the gate, so an idle
        // client does not occupy this thread.
        serve(std::move(conn));
        --active_;
    }
}

void HttpServer::serve(std::unique_ptr<Connection> conn) {
    // The read deadline starts when a handler takes the connection, so time spent in ready_ does
    // not shorten it.
    ConnectionStream strm(*conn, Clock::now() + limits.body_timeout, limits.write_timeout);
    bool connection_closed = false;
    tls_range_refused = false;
    const size_t max_ranges = limits.max_ranges;
    const bool ok = process_request(strm, stopping_.load(), connection_closed, [max_ranges](httplib::Request& req) {
        // With the default limit of 1, "bytes=0-9,20-29" has two ranges: they are cleared so that
        // the library does not build a multi-part answer, and the flag tells the pre-routing
        // handler to refuse.
        if (req.ranges.size() > max_ranges) {
            req.ranges.clear();
            tls_range_refused = true;
        }
    });
    tls_range_refused = false;
    if (strm.timed_out()) spdlog::warn("Запрос не получен целиком за {} с, соединение закрыто",
                                       limits.body_timeout.count() / 1000);
    // After a timeout the rest of the body may still arrive and would be taken for the start of
    // the next request, so such a connection is not reused.
    if (!ok || connection_closed || stopping_ || strm.timed_out()) return;  // closes with `conn`
    gate_->add(std::move(conn), false);
}

}  // namespace nimbrel
