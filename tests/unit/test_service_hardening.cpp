// Hostile clients against a real listening service: deep JSON, many byte ranges, slow sockets,
// too many connections, sessions that must leave, foreign upload forms, broken multipart bodies
// and more long jobs than threads. Each input is built here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/stores.h"
#include "app_test_util.h"
#include "docx_fixture.h"
#include "text/json_guard.h"

using namespace nimbrel;
using namespace nimbrel::testing;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Compared for equality with the answer's "detail", so a change of this wording in the service has
// to be made here too.
const std::string SESSION_NOT_FOUND = "Сессия обработки не найдена — вернитесь к шагу 1 и обработайте текст заново";

// nested(2) gives "[[1]]" and nested(0) just the leaf. The result is well-formed JSON, so a
// refusal of it can only come from its depth.
std::string nested(size_t depth, const std::string& leaf = "1") {
    return std::string(depth, '[') + leaf + std::string(depth, ']');
}

// A raw client socket: the tests decide byte by byte what the service gets.
struct RawSocket {
    // -1 means there is no open socket; the destructor and send_all test for it.
    int fd = -1;
    explicit RawSocket(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect does not throw: fd goes back to -1, so send_all then returns false and
        // the destructor closes nothing a second time.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    // MSG_NOSIGNAL makes a write to a connection the service has closed fail with an error instead
    // of raising SIGPIPE, which would end the whole test run. There is a single send call, so a
    // partial write also counts as failure.
    bool send_all(const std::string& s) {
        return fd >= 0 && ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything the service sends until it closes or `wait` passes; `closed` tells which.
    std::string read_until_close(std::chrono::milliseconds wait, bool* closed = nullptr) {
        std::string out;
        // The end is fixed once, so data that keeps arriving cannot stretch the wait; each turn
        // polls only for the time left.
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            // A time-out (0) and a poll error (negative) both leave the loop and are reported as
            // not closed.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 is an orderly close by the service, a negative value an error such as a reset;
            // both count as closed, and whatever arrived before is still returned.
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        if (closed) *closed = false;
        return out;
    }
};

// The in-process services of these tests all start from this configuration; a test changes its own
// copy before it builds the server.
AppConfig hosted_config() {
    AppConfig c = test_config();
    c.keepalive_ping = 100ms;
    return c;
}

// Returns an empty string when there is no answer or no session_id in it. The check is EXPECT
// because gtest's ASSERT macros return void and cannot be used in a function that returns a value.
std::string extract_session(const TestServer& srv, const std::string& text = "Договор поставки") {
    auto r = srv.post_json("/api/extract", {{"text", text}, {"engine", "none"}});
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    return parse_body(r->body).value("session_id", "");
}

}  // namespace

// ---- the port is ours alone ----

// A second service (a second launch, a test's leftover socket) must not be able to listen on a
// port in use: with a shared port the kernel hands it part of the connections, which then hang.
TEST(ServiceHardening, ABusyPortRefusesASecondListener) {
    TestServer first(hosted_config());
    App second(hosted_config());
    EXPECT_FALSE(second.server.bind_to_port("127.0.0.1", first.port));
    // Each turn opens a new connection. With a shared port the kernel would pick a listener per
    // connection, so one lucky answer would prove nothing.
    for (int i = 0; i < 20; ++i) {
        httplib::Client c("127.0.0.1", first.port);
        // The time-outs turn a connection nobody serves into an empty result, so the test fails
        // instead of hanging.
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(2, 0);
        auto r = c.Get("/api/config");
        ASSERT_TRUE(r) << "request " << i << " went unanswered";
    }
    // Once the first service is gone the port can be taken again at once, and a server that only
    // bound it gives it back when it goes.
    const int port = first.port;
    first.app->stop();
    {
        // The inner block matters: probe's destructor has to release the port before `second`
        // tries to bind it below.
        App probe(hosted_config());
        EXPECT_TRUE(probe.server.bind_to_port("127.0.0.1", port));
    }
    EXPECT_TRUE(second.server.bind_to_port("127.0.0.1", port));
}

// ---- deep JSON ----

TEST(JsonGuard, DepthCountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        size_t depth;
    };
    // The second text opens object, array, object, array, hence 4. Brackets inside a string do not
    // count, an escaped quote does not end the string, and in the fifth text the escaped backslash
    // does not escape the quote after it, so the two inner arrays count and give 3. A bare scalar
    // has depth 0.
    const Case cases[] = {
        {"{}", 1},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"({"a": "[[[[[[{{{{"})", 1},
        {R"({"a": "\"[[[", "b": [[]]})", 3},
        {R"(["\\", [[]]])", 3},
        {"42", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
    // The limit is inclusive: exactly MAX_JSON_DEPTH levels pass and one more is refused.
    EXPECT_TRUE(json_nesting_ok(nested(MAX_JSON_DEPTH)));
    EXPECT_FALSE(json_nesting_ok(nested(MAX_JSON_DEPTH + 1)));
    // The reported depth stops at one past the limit, so 100000 levels do not yield 100000. A
    // result of MAX_JSON_DEPTH + 1 means "too deep", not an exact depth.
    EXPECT_EQ(json_nesting_depth(nested(100000)), MAX_JSON_DEPTH + 1);
}

TEST(ServiceHardening, DeepJsonIsRefusedOnEveryJsonRoute) {
    TestServer srv(hosted_config());
    const std::string deep = nested(80000);
    struct Case {
        const char* path;
        std::string body;
    };
    // The deep value sits in a different field for each route. The relink body holds 80000 braces
    // that are never closed, so it is both too deep and malformed, and it must get the same answer
    // as the well-formed ones.
    const Case cases[] = {
        {"/api/extract", R"({"text": )" + deep + R"(, "engine": "none"})"},
        {"/api/entities/manual", R"({"session_id": "x", "text": "a", "type": "person", "subtype": )" + deep + "}"},
        {"/api/finalize", R"({"html": "<p>x</p>", "statuses": {}, "links": {"a": )" + deep + "}}"},
        {"/api/relink", R"({"html": "<p>x</p>", "statuses": )" + std::string(80000, '{') + "}"},
        {"/api/telemetry", R"({"engine": "cloud", "found": 1, "confirmed": 1, "rejected": 0, "type_breakdown": {"person": )" +
                               deep + "}}"},
    };
    for (const auto& c : cases) {
        auto r = srv.post_raw(c.path, c.body);
        ASSERT_TRUE(r) << c.path << ": the service went away";
        // 422 with a list in "detail" tells this refusal apart from the route's own one, which is
        // 400 with a plain string, as checked after the loop.
        EXPECT_EQ(r->status, 422) << c.path;
        const auto j = ordered_json::parse(r->body);
        ASSERT_TRUE(j["detail"].is_array()) << r->body;
        EXPECT_EQ(j["detail"][0]["type"], "json_invalid");
    }
    // Nesting a real body may have still gets through to the route's own checks.
    auto ok = srv.post_raw("/api/entities/manual",
                           R"({"session_id": "x", "text": "a", "type": "person", "extra": )" + nested(50) + "}");
    // The object itself adds one level to the 50 arrays, so this body is 51 deep; MAX_JSON_DEPTH
    // cannot go below that without failing here. Session "x" does not exist, and the 400 shows
    // that the route got as far as looking it up.
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 400);
    EXPECT_EQ(ordered_json::parse(ok->body)["detail"], SESSION_NOT_FOUND);
}

TEST(ServiceHardening, NerCommandSkipsDeepLineAndGoesOn) {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("nimbrel_ner_deep_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        // The stream lives in its own block so that it is flushed and closed before the command
        // opens the file.
        std::ofstream in(dir / "in.jsonl");
        in << R"({"id": 1, "text": )" << nested(80000) << "}\n" << R"({"id": 2, "text": "Иванов Иван Иванович"})" << "\n";
    }
    const std::string cmd = std::string(NIMBREL_BINARY) + " ner " + (dir / "in.jsonl").string() + " " +
                            (dir / "out.jsonl").string() + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << "the command died from a signal";
    // std::system goes through a shell, which may itself exit normally with a code above 128 when
    // the command dies from a signal. Asking for exactly 1 catches that case as well.
    EXPECT_EQ(WEXITSTATUS(rc), 1);  // one bad line
    std::ifstream out(dir / "out.jsonl");
    std::string line;
    // The first line written must already be id 2: the deep line leaves no output of its own and
    // does not stop the lines after it.
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(ordered_json::parse(line)["id"], 2);
    fs::remove_all(dir);
}

// ---- byte ranges ----

TEST(ServiceHardening, ManyRangesAreRefusedOneRangeIsServed) {
    TestServer srv(hosted_config());
    const std::string sid = extract_session(srv);
    auto fin = srv.post_json("/api/finalize", {{"html", "<p>Договор поставки</p>"}, {"statuses", ordered_json::object()},
                                               {"session_id", sid}});
    ASSERT_TRUE(fin && fin->status == 200) << (fin ? fin->body : "");
    const std::string download = "/api/download/" + ordered_json::parse(fin->body)["download_id"].get<std::string>();

    // This makes 301 ranges, each covering the whole content, so a server that honoured them would
    // send it 301 times over.
    std::string many = "bytes=0-";
    for (int i = 0; i < 300; ++i) many += ",0-";
    // A generated document and two pages are tried, so the rule is checked on more than the
    // download route.
    for (const std::string path : {download + "?format=docx", std::string("/app"), std::string("/")}) {
        auto whole = srv.get(path);
        ASSERT_TRUE(whole && whole->status == 200) << path;
        auto r = srv.client().Get(path.c_str(), httplib::Headers{{"Range", many}});
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 416) << path;
        // The small size shows that the refusal does not carry the content along.
        EXPECT_LT(r->body.size(), 1024u) << path;
        EXPECT_TRUE(ordered_json::parse(r->body).contains("detail"));
        // Two overlapping ranges are refused as well; one range is a partial answer.
        EXPECT_EQ(srv.client().Get(path.c_str(), httplib::Headers{{"Range", "bytes=0-9,5-20"}})->status, 416);
        auto one = srv.client().Get(path.c_str(), httplib::Headers{{"Range", "bytes=2-9"}});
        ASSERT_TRUE(one);
        EXPECT_EQ(one->status, 206) << path;
        // Both ends of a byte range are inclusive: 2-9 is 8 bytes starting at offset 2, hence
        // substr(2, 8).
        EXPECT_EQ(one->body, whole->body.substr(2, 8)) << path;
    }
}

// ---- slow clients ----

TEST(ServiceHardening, DribbledHeadIsCutAtTheDeadline) {
    auto cfg = hosted_config();
    cfg.header_timeout = 1s;
    TestServer srv(cfg);
    RawSocket s(srv.port);
    // Only the request line is complete. The blank line that ends a head is never sent, so the
    // service can stop waiting only because of its own deadline.
    ASSERT_TRUE(s.send_all("GET /api/progress/x HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // One header byte every 100 ms would keep a per-read time-out happy forever.
    for (int i = 0; i < 60 && !closed; ++i) {
        // A close can show up as a failed send or as the end of the stream in the read, so either
        // one ends the loop. The read also sets the pace: 60 turns of 100 ms make the 6 s in the
        // message.
        if (!s.send_all("X")) closed = true;
        s.read_until_close(100ms, &closed);
    }
    EXPECT_TRUE(closed) << "the service still waits for the head after 6 s";
    // The deadline is 1 s; the limit of 4 s leaves room for a slow machine and still lies well
    // below the 6 s the loop could run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ServiceHardening, DribbledBodyIsCutAtTheDeadline) {
    auto cfg = hosted_config();
    cfg.body_timeout = 1s;
    TestServer srv(cfg);
    RawSocket s(srv.port);
    // The head is complete and promises 5000 bytes, but the loop adds at most 60 to the first one,
    // so the body never gets finished. Spaces after "{" keep it a valid start of JSON, which
    // leaves no syntax error to answer early.
    ASSERT_TRUE(s.send_all("POST /api/entities/manual HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 5000\r\n\r\n{"));
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        if (!s.send_all(" ")) closed = true;
        s.read_until_close(100ms, &closed);
    }
    EXPECT_TRUE(closed) << "the service still waits for the body after 6 s";
}

TEST(ServiceHardening, FiftySlowSocketsDoNotStarveANormalRequest) {
    auto cfg = hosted_config();
    // With 50 unfinished heads against 8 threads, a service that gave each connection a thread
    // while reading its head would have none left for the normal request.
    cfg.http_threads = 8;
    TestServer srv(cfg);
    // Held by pointer because RawSocket has no move constructor: a growing vector of plain objects
    // would copy them, and destroying the old ones would close descriptors still in use.
    std::vector<std::unique_ptr<RawSocket>> slow;
    for (int i = 0; i < 50; ++i) {
        slow.push_back(std::make_unique<RawSocket>(srv.port));
        ASSERT_TRUE(slow.back()->send_all("GET /api/progress/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        while (dripping) {
            for (auto& s : slow) s->send_all("X");
            std::this_thread::sleep_for(200ms);
        }
    });
    // Gives the service time to take in the slow connections, so that the normal requests really
    // compete with them.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
        httplib::Client c("127.0.0.1", srv.port);
        c.set_connection_timeout(3, 0);
        c.set_read_timeout(3, 0);
        auto r = c.Get("/api/progress/normal");
        ASSERT_TRUE(r) << "a normal request found no thread while slow sockets dribble";
        EXPECT_EQ(r->status, 200);
    }
    dripping = false;
    // The thread uses `slow` and `dripping` by reference, so it must end before they go out of
    // scope.
    drip.join();
}

TEST(ServiceHardening, WaitingConnectionsAreBounded) {
    auto cfg = hosted_config();
    // 30 silent connections against a cap of 20 leave 10 to be turned away.
    cfg.max_pending_connections = 20;
    TestServer srv(cfg);
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(std::make_unique<RawSocket>(srv.port));
    int refused = 0;
    for (auto& s : idle) {
        bool closed = false;
        const std::string got = s->read_until_close(150ms, &closed);
        // The status text is required as well as the close, so a connection dropped for another
        // reason is not counted as refused.
        if (closed && got.find(" 503 ") != std::string::npos) ++refused;
    }
    EXPECT_EQ(refused, 10);
    // Destroying the objects closes the sockets. The pending count has to fall before the next
    // request, or the same cap could turn that one away too.
    idle.clear();
    // The gate notices the closed sockets on its next turn.
    for (int i = 0; i < 100 && srv.app->server.counters().pending > 0; ++i) std::this_thread::sleep_for(20ms);
    auto r = srv.get("/api/progress/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// ---- stores ----

TEST(BoundedStoreTest, IdleTimeCapAndHooks) {
    auto now = StoreClock::now();
    BoundedStore<int> store;
    std::vector<std::string> evicted;
    store.configure({std::chrono::seconds(60), 3}, [&](const std::string& id, const int&) { evicted.push_back(id); });
    // The store reads `now` by reference, so the test moves time by changing the variable and
    // never sleeps. It is declared before the store and therefore outlives it.
    store.set_clock([&] { return now; });

    store.put("a", 1);
    store.put("b", 2);
    store.put("c", 3);
    EXPECT_EQ(store.get("a"), 1);  // "a" is now the most recently used
    store.put("d", 4);             // over the cap: "b" is the oldest
    EXPECT_EQ(evicted, std::vector<std::string>{"b"});
    EXPECT_FALSE(store.get("b"));

    now += std::chrono::seconds(40);
    // A successful touch restarts the idle time: at 40 s "c" counts as just used, which is why it
    // survives the sweep at 70 s.
    EXPECT_TRUE(store.touch("c"));
    now += std::chrono::seconds(30);  // "a" and "d" idle 70 s, "c" 30 s
    EXPECT_EQ(store.evict(), 2u);
    // The sweep runs the hook from the least recently used on: "a" was read before "d" was put in,
    // so it leaves first.
    EXPECT_EQ(evicted, (std::vector<std::string>{"b", "a", "d"}));
    EXPECT_EQ(store.get("c"), 3);

    // A lookup after the idle time finds nothing even before a sweep, and runs the hook.
    now += std::chrono::seconds(61);
    EXPECT_FALSE(store.touch("c"));
    EXPECT_EQ(evicted.back(), "c");
    // erase hands the value back to the caller: no hook.
    store.put("e", 5);
    EXPECT_TRUE(store.erase("e"));
    // "b", "a", "d" and "c" went through the hook; "e" was erased and is not added.
    EXPECT_EQ(evicted.size(), 4u);
    EXPECT_EQ(store.size(), 0u);
}

TEST(ServiceHardening, ExpiredSessionsUploadsAndDownloadsLeaveWithTheirFiles) {
    auto cfg = hosted_config();
    cfg.session_ttl_hours = 1;
    TestServer srv(cfg);
    auto now = StoreClock::now();
    // The clock is replaced before anything is stored, so the upload, the session and the download
    // get their times from the same variable.
    srv.app->stores.set_clock([&] { return now; });

    const std::string docx = docx_fixture::build(
        docx_fixture::PackageLayout{docx_fixture::P(docx_fixture::R("Договор с Ивановым Иваном Ивановичем"))});
    auto up = srv.client().Post("/api/upload", httplib::MultipartFormDataItems{{"file", docx, "a.docx", ""}});
    ASSERT_TRUE(up && up->status == 200) << (up ? up->body : "");
    const auto upj = ordered_json::parse(up->body);
    auto ex = srv.post_json("/api/extract", {{"text", upj["text"]}, {"engine", "none"}, {"upload_id", upj["upload_id"]}});
    const std::string sid = parse_body(ex->body)["session_id"];
    auto fin = srv.post_json("/api/finalize", {{"html", "<p>x</p>"}, {"statuses", ordered_json::object()}, {"session_id", sid}});
    ASSERT_TRUE(fin && fin->status == 200);
    const std::string did = ordered_json::parse(fin->body)["download_id"];
    // The paths are built from the ids in the answers, so a change to the folder layout under
    // temp_dir has to be followed here.
    const fs::path upload_dir = srv.app->config.temp_dir / "uploads" / upj["upload_id"].get<std::string>();
    const fs::path download_dir = srv.app->config.temp_dir / "downloads" / did;
    ASSERT_TRUE(fs::exists(upload_dir));
    ASSERT_TRUE(fs::exists(download_dir));

    // 59 minutes is within the one-hour limit and nothing may go; two more make 61 and everything
    // is over it. No request is sent in between, as a use could restart the idle time.
    now += std::chrono::minutes(59);
    EXPECT_EQ(srv.app->stores.evict_expired(), 0u);
    now += std::chrono::minutes(2);
    EXPECT_EQ(srv.app->stores.evict_expired(), 3u);  // the session, the upload and the download
    EXPECT_FALSE(fs::exists(upload_dir));
    EXPECT_FALSE(fs::exists(download_dir));

    // An expired id must give the same answer as one that never existed, both here and in
    // finalize.
    auto manual = srv.post_json("/api/entities/manual", {{"session_id", sid}, {"text", "Иванов"}, {"type", "person"}});
    EXPECT_EQ(manual->status, 400);
    EXPECT_EQ(ordered_json::parse(manual->body)["detail"], SESSION_NOT_FOUND);
    auto fin2 = srv.post_json("/api/finalize", {{"html", "<p>x</p>"}, {"statuses", ordered_json::object()}, {"session_id", sid}});
    EXPECT_EQ(ordered_json::parse(fin2->body)["detail"], SESSION_NOT_FOUND);
    EXPECT_EQ(srv.get("/api/download/" + did)->status, 404);
}

TEST(ServiceHardening, StoreCapEvictsOldestSessionAndFailedUploadsLeaveNoFiles) {
    auto cfg = hosted_config();
    cfg.store_max_items = 2;
    TestServer srv(cfg);
    const std::string first = extract_session(srv, "Первый договор");
    extract_session(srv, "Второй договор");
    extract_session(srv, "Третий договор");
    auto r = srv.post_json("/api/entities/manual", {{"session_id", first}, {"text", "Иванов"}, {"type", "person"}});
    EXPECT_EQ(ordered_json::parse(r->body)["detail"], SESSION_NOT_FOUND);
    // The cap is 2, so the third extract pushes out the first session, the one unused for longest.
    EXPECT_EQ(srv.app->stores.sizes().sessions, 2u);

    auto bad = srv.client().Post("/api/upload", httplib::MultipartFormDataItems{{"file", "not a zip", "b.docx", ""}});
    ASSERT_TRUE(bad && bad->status == 400);
    // The "uploads" folder itself stays; what must be gone is anything the failed upload put in
    // it.
    EXPECT_TRUE(fs::is_empty(srv.app->config.temp_dir / "uploads"));
}

TEST(ServiceHardening, TemporaryFolderIsRemovedAtExitInBothBuilds) {
    for (const bool desktop : {false, true}) {
        auto cfg = hosted_config();
        cfg.is_desktop = desktop;
        fs::path dir;
        {
            TestServer srv(cfg);
            dir = srv.app->config.temp_dir;
            // No store knows this file, so it disappears only if the whole folder is removed at
            // exit, not just the entries the stores track.
            std::ofstream(dir / "uploads" / "left.txt") << "секрет";
        }
        EXPECT_FALSE(fs::exists(dir)) << (desktop ? "desktop" : "hosted");
    }
}

TEST(ServiceHardening, ServeCommandRemovesItsTemporaryFolderOnSigterm) {
    const fs::path tmp = fs::temp_directory_path() / ("nimbrel_sigterm_" + std::to_string(getpid()));
    fs::create_directories(tmp);
    int port = 0;
    {
        // A free port number: bound once, released for the service.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
        // getsockname then tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(s);
    }
    const std::string port_env = "NIMBREL_PORT=" + std::to_string(port);
    const std::string tmp_env = "TMPDIR=" + tmp.string();
    const std::string journal_env = "NIMBREL_DATA_DIR=" + tmp.string();
    // These four entries are the child's whole environment; it inherits nothing from the test.
    // TMPDIR puts its temporary folder under `tmp`, where the test can find it.
    std::vector<std::string> env_store = {port_env, tmp_env, journal_env, "NIMBREL_HOST=127.0.0.1"};
    std::vector<char*> envp;
    // envp only points into the strings of env_store, so that vector must stay unchanged and alive
    // until the spawn.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = NIMBREL_BINARY, serve = "serve";
    char* argv[] = {bin.data(), serve.data(), nullptr};
    pid_t pid = 0;
    // The program is started directly, without a shell, so pid is the service itself and the
    // signal below reaches it. posix_spawn returns an error number, not -1, and 0 means success.
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    bool up = false;
    // Up to 300 tries with a pause of 100 ms allow about 30 s for the start; the connection
    // time-out of 200000 microseconds keeps each try short.
    for (int i = 0; i < 300 && !up; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(0, 200000);
        auto r = c.Get("/api/progress/x");
        up = r && r->status == 200;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(up) << "the service did not start";
    fs::path service_dir;
    // The data directory is `tmp` as well, so other entries may lie beside the service's folder;
    // the name prefix picks it out.
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("nimbrel_", 0) == 0) service_dir = e.path();
    EXPECT_FALSE(service_dir.empty());
    if (!service_dir.empty()) std::ofstream(service_dir / "uploads" / "left.txt") << "секрет";

    ::kill(pid, SIGTERM);
    int status = 0;
    // waitpid returns only after the process has ended, so the folder check that follows cannot
    // run ahead of its cleanup.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The default action of SIGTERM ends a process by signal; a normal exit shows that the service
    // caught it and went through its own shutdown.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal, without cleaning up";
    if (!service_dir.empty()) EXPECT_FALSE(fs::exists(service_dir));
    fs::remove_all(tmp);
}

// ---- desktop upload origin, multipart errors ----

TEST(ServiceHardening, DesktopUploadNeedsOwnOriginOrClientHeader) {
    auto cfg = hosted_config();
    cfg.is_desktop = true;
    TestServer srv(cfg);
    const std::string own = "http://127.0.0.1:" + std::to_string(srv.port);
    // The route refuses a .txt file with 400, so the status tells how far a request came: 403
    // means stopped by the origin check, 400 means past it.
    const httplib::MultipartFormDataItems form{{"file", "plain text", "a.txt", "text/plain"}};
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // A foreign or "null" Origin is refused, the foreign one even with the client header added.
    // The header is enough on its own only when no Origin is sent.
    const Case cases[] = {
        {{}, 403},
        {{{"Origin", "https://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "https://evil.example"}, {"X-Nimbrel-Upload", "1"}}, 403},
        {{{"Origin", own}}, 400},  // reaches the route, which refuses .txt
        {{{"X-Nimbrel-Upload", "1"}}, 400},
    };
    for (const auto& c : cases) {
        auto r = srv.client().Post("/api/upload", c.headers, form);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "no headers" : c.headers.begin()->second);
        EXPECT_TRUE(ordered_json::parse(r->body).contains("detail"));
    }
    // The hosted build takes uploads from anywhere, as before.
    TestServer hosted(hosted_config());
    EXPECT_EQ(hosted.client().Post("/api/upload", form)->status, 400);
}

TEST(ServiceHardening, MalformedMultipartAnswersADetail) {
    TestServer srv(hosted_config());
    const std::string bodies[] = {
        "garbage without any boundary",
        "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.docx\"\r\n\r\nPK",  // never closed
    };
    for (const auto& body : bodies) {
        auto r = srv.post_raw("/api/upload", body, "multipart/form-data; boundary=xyz");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is_object reports as false, so the check below fails with the body in its message
        // instead of a throw.
        const auto j = ordered_json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "empty or non-JSON body: " << r->body;
        // rfind with position 0 is a "starts with" test: the beginning of the message is fixed,
        // the reason after it is free.
        EXPECT_EQ(j["detail"].get<std::string>().rfind("Не удалось прочитать файл: ", 0), 0u);
    }
}

// ---- long jobs ----

TEST(ServiceHardening, LongJobsBeyondBudgetGetBusyAndShortRoutesStayAnswerable) {
    auto cfg = hosted_config();
    // Two long jobs on four threads leave two for short routes, which is what the progress
    // requests below rely on.
    cfg.http_threads = 4;
    cfg.max_long_jobs = 2;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    // The replaced stage uses the mutex, the condition variable and the flags by reference; they
    // are declared before srv so that they outlive it.
    TestServer srv(cfg, [&](App& app) {
        app.stage_one = [&](std::u32string_view) {
            ++started;
            std::unique_lock<std::mutex> l(mu);
            // Each job is held here until the test sets `release`. The condition also lets a job
            // that comes later, such as the last one below, pass at once.
            cv.wait(l, [&] { return release; });
            return std::vector<RawFinding>{};
        };
    });
    // std::launch::async is needed: under the default policy the call may be put off until get(),
    // `started` would never reach 2 and the wait below would not end.
    auto slow1 = std::async(std::launch::async, [&] { return srv.post_json("/api/extract", {{"text", "А"}, {"engine", "none"}}); });
    auto slow2 = std::async(std::launch::async, [&] { return srv.post_json("/api/extract", {{"text", "Б"}, {"engine", "none"}}); });
    while (started < 2) std::this_thread::sleep_for(10ms);

    // Sent only once both jobs are inside the stage and hold the whole budget. It must be answered
    // at once with 503, since nothing releases the two jobs until later.
    auto busy = srv.post_json("/api/extract", {{"text", "В"}, {"engine", "none"}});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_TRUE(ordered_json::parse(busy->body)["detail"].get<std::string>().find("занят") != std::string::npos);
    for (int i = 0; i < 5; ++i) {
        auto poll = srv.get("/api/progress/j");
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->status, 200);
    }
    {
        // The flag is set under the lock so that a job cannot check it, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> l(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(parse_body(slow1.get()->body).contains("session_id"));
    EXPECT_TRUE(parse_body(slow2.get()->body).contains("session_id"));
    // The two finished jobs must have given their places back; otherwise this request would be
    // answered as busy too.
    auto after = srv.post_json("/api/extract", {{"text", "Г"}, {"engine", "none"}});
    ASSERT_TRUE(after);
    EXPECT_TRUE(parse_body(after->body).contains("session_id"));
}
