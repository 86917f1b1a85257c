// Pages, static files and the admin guard, driven over real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <limits>
#include <httplib.h>

#include "app/routes_pages.h"
#include "storage/journal.h"

namespace fs = std::filesystem;
using nimbrel::PagesConfig;

namespace {

// A reply split at its first blank line. Status 0 means that the connection failed or the reply
// was too short to hold a status.
struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        // The leading line break ties the name to the start of a header line, so it cannot match
        // inside another header's value. The name must be spelled as the server sends it, because
        // the search is case-sensitive.
        const std::string key = "\r\n" + name + ": ";
        const auto at = head.find(key);
        if (at == std::string::npos) return {};
        const auto from = at + key.size();
        // The last header has no line break after it, since head ends before the blank line. find
        // then returns npos, and substr simply takes the rest.
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// A raw request, so that targets reach the server exactly as written.
RawResponse raw_request(int port, const std::string& method, const std::string& target,
                        const std::string& extra_headers = "", const std::string& body = "") {
    // Sends one request on its own connection and reads until the server closes it. Each line in
    // extra_headers must end with its own \r\n, because the blank line that ends the headers is
    // added directly after it.
    RawResponse out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns with status 0, so a check that a status is not 200 also passes when nothing is
    // listening.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    // "Connection: close" makes the server end the connection after its reply, and the read loop
    // below relies on that to finish. Content-Length is the body's size in bytes, 0 for a request
    // without one.
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                            extra_headers + "\r\n" + body;
    ::send(fd, req.data(), req.size(), 0);
    std::string all;
    char buf[4096];
    // Stops at 0, when the peer has closed, or at a negative result on error; whatever arrived
    // before that is kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // If there is no blank line, the whole reply becomes the head and the body stays empty.
    const auto split = all.find("\r\n\r\n");
    out.head = all.substr(0, split);
    out.body = split == std::string::npos ? "" : all.substr(split + 4);
    // "HTTP/1.1 " is nine characters long, so the code starts at offset 9. More than 12 bytes
    // ensures that its three digits are there, and atoi stops at the space after them.
    if (all.size() > 12) out.status = std::atoi(all.c_str() + 9);
    return out;
}

// Makes missing parent folders first. The stream is closed before the function returns, so the
// server can read the complete file at once.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Gives each test its own folder tree, journal and server. SetUp prepares files and the journal
// but starts nothing: a test calls start with the settings it needs, and may call it again to
// change them while the files and the journal stay.
class PagesServer : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("nimbrel_pages_test_" + std::to_string(rd()));
        // Each file has its own body text, so a test can tell from the reply which file was
        // served. This one lies in web, one level above the static folder.
        write_file(root / "web/webapp.html", "APPLICATION PAGE");
        write_file(root / "web/static/index.html", "LANDING PAGE");
        write_file(root / "web/static/presentation.html", "PRESENTATION");
        write_file(root / "web/static/admin.html", "ADMIN PAGE");
        write_file(root / "web/static/site.css", "body{}");
        write_file(root / "web/static/docs/index.html", "DOCS INDEX");
        // Lies outside the web folder, so this text must not appear in a reply.
        write_file(root / "secret.txt", "TOP SECRET");
        // A link within the static folder that leads back out to root. Its path looks as if it
        // stays inside, so a check on the path's text alone would accept it.
        fs::create_directory_symlink(root, root / "web/static/outside");
        // The journal path is shared by the whole process, not held by the server. It has to be
        // set before init_db and before any test logs an operation.
        nimbrel::set_db_path((root / "data/nimbrel.db").string());
        nimbrel::init_db();
    }
    void TearDown() override {
        // The server stops first, so that no request is using the journal or the files while they
        // are taken away. This also runs after a failed ASSERT.
        stop();
        nimbrel::set_db_path("");
        fs::remove_all(root);
    }

    int start(bool desktop, const std::string& password = "", const std::string& token = "") {
        // A second call replaces the running server. The old thread must be joined first, because
        // assigning to a std::thread that is still joinable ends the program.
        stop();
        PagesConfig cfg;
        cfg.web_dir = root / "web";
        cfg.static_dir = root / "web/static";
        cfg.data_dir = root / "data";
        cfg.desktop = desktop;
        cfg.admin_password = password;
        cfg.telemetry_token = token;
        server = std::make_unique<httplib::Server>();
        nimbrel::register_page_routes(*server, cfg);
        nimbrel::register_static_route(*server, cfg);
        // The system picks a free port, and the socket is bound before the thread starts, so the
        // port is already known here. Each restart may change it, which is why tests read the port
        // member again.
        port = server->bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, so it needs its own thread. The
        // loop below then waits until the server is running, which lets a test send requests as
        // soon as start returns.
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return port;
    }
    void stop() {
        // The order matters: stop makes the listening call return, join waits for that, and only
        // then may the server object be destroyed. With nothing started, each step does nothing,
        // so calling this twice is fine.
        if (server) server->stop();
        if (thread.joinable()) thread.join();
        server.reset();
    }

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
};

TEST_F(PagesServer, StaticRouteNeverLeavesItsFolder) {
    start(false);
    // The same escapes in several spellings: %2e is ".", %2f is "/", %5c is a backslash and %00 a
    // zero byte. "/outside" goes through the link made in SetUp, and "/webapp.html" names a file
    // that exists only one level above the static folder.
    const char* targets[] = {
        "/../secret.txt",          "/docs/../../secret.txt", "/%2e%2e/secret.txt",       "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",        "/docs/%2e%2e/%2e%2e/secret.txt", "/docs%2f..%2f..%2fsecret.txt",
        "/..%5csecret.txt",        "/outside/secret.txt",    "/outside/web/webapp.html", "/webapp.html",
        "/../webapp.html",         "/%2e%2e/webapp.html",    "/site.css%00.html",
    };
    for (const char* t : targets) {
        const auto r = raw_request(port, "GET", t);
        // Any status but 200 will do, since a target may be refused in more than one way. The body
        // is checked as well, so an error reply that carried a file's text would still fail.
        EXPECT_NE(r.status, 200) << t;
        EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << t;
        EXPECT_EQ(r.body.find("APPLICATION PAGE"), std::string::npos) << t;
    }
    // Shows that the server is up and does serve files; without this, the checks above would also
    // pass with no server at all.
    EXPECT_EQ(raw_request(port, "GET", "/site.css").status, 200);
    EXPECT_EQ(raw_request(port, "GET", "/nope.css").status, 404);
}

TEST_F(PagesServer, RootServesLandingInHostedAndApplicationOnDesktop) {
    start(false);
    const auto root_page = raw_request(port, "GET", "/");
    const auto index_page = raw_request(port, "GET", "/index.html");
    EXPECT_EQ(root_page.status, 200);
    EXPECT_EQ(root_page.body, "LANDING PAGE");
    // Both addresses must give the same page, so the file name is not a second version of the
    // root.
    EXPECT_EQ(index_page.body, root_page.body);
    EXPECT_NE(root_page.header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_EQ(raw_request(port, "GET", "/app").body, "APPLICATION PAGE");
    EXPECT_EQ(raw_request(port, "GET", "/presentation").body, "PRESENTATION");

    // Restarts on the same files with only the desktop setting changed, so any difference in the
    // replies comes from that setting.
    start(true);
    EXPECT_EQ(raw_request(port, "GET", "/").body, "APPLICATION PAGE");
    // The application page is served at "/" here, but still not under its file name.
    EXPECT_EQ(raw_request(port, "GET", "/webapp.html").status, 404);
}

TEST_F(PagesServer, FoldersRedirectsAndMethods) {
    start(false);
    // A folder without the final slash is redirected, and the query string has to survive. With
    // the slash, a browser resolves relative links in the page under /docs/.
    auto r = raw_request(port, "GET", "/docs?x=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/docs/?x=1");
    EXPECT_EQ(raw_request(port, "GET", "/docs/").body, "DOCS INDEX");

    r = raw_request(port, "GET", "/download");
    EXPECT_EQ(r.status, 308);
    EXPECT_EQ(r.header("Location"), "/");

    // HEAD answers with the status a GET would have, but without the body.
    r = raw_request(port, "HEAD", "/site.css");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // The file exists, so a method that is not allowed must give 405 and not 404.
    for (const char* m : {"POST", "PUT", "DELETE"}) {
        r = raw_request(port, m, "/site.css");
        EXPECT_EQ(r.status, 405) << m;
    }
}

TEST_F(PagesServer, PresentationPdfInlineOrMissing) {
    start(false);
    auto r = raw_request(port, "GET", "/presentation_1");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("Презентация не загружена"), std::string::npos);

    // Added while the server is running, so the route must look for the file on each request and
    // not just once at start.
    write_file(root / "data/presentation_1.pdf", "%PDF-1.4 test");
    r = raw_request(port, "GET", "/presentation_1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "%PDF-1.4 test");
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
    // "inline" asks the browser to show the document in place, while the file name is offered if
    // the reader saves it.
    EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=\"Nimbrel-presentation.pdf\"");
    EXPECT_EQ(r.header("X-Robots-Tag"), "noindex, nofollow");
}

// A browser that follows a dead link gets a page; scripts and API clients keep JSON.
TEST_F(PagesServer, MissingPagesAnswerBrowsersWithHtml) {
    start(false);
    const std::string browser = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
    // json_detail is read only when html is false, which is why the browser rows can leave it
    // null.
    struct Case {
        const char* target;
        std::string headers;
        bool html;
        const char* json_detail;
    } cases[] = {
        {"/downloads/Nimbrel.dmg", browser, true, nullptr},
        {"/presentation_1", browser, true, nullptr},
        {"/webapp.html", browser, true, nullptr},
        {"/downloads/Nimbrel.dmg", "", false, "Not Found"},
        {"/downloads/Nimbrel.dmg", "Accept: application/json, text/html\r\n", false, "Not Found"},
        {"/presentation_1", "Accept: */*\r\n", false, "Презентация не загружена"},
    };
    for (const auto& c : cases) {
        const auto r = raw_request(port, "GET", c.target, c.headers);
        EXPECT_EQ(r.status, 404) << c.target;
        if (c.html) {
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.target;
            EXPECT_NE(r.body.find("Страница не найдена"), std::string::npos) << c.target;
            // The page must offer a link back to the root.
            EXPECT_NE(r.body.find("href=\"/\""), std::string::npos) << c.target;
            // "/webapp.html" is among the browser cases, and its reply must be the error page and
            // not the application.
            EXPECT_EQ(r.body.find("APPLICATION PAGE"), std::string::npos) << c.target;
        } else {
            EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
            EXPECT_NE(r.body.find(c.json_detail), std::string::npos) << c.target << ": " << r.body;
        }
    }
}

TEST_F(PagesServer, AdminNeedsPasswordInHostedBuild) {
    const char* admin_targets[] = {"/admin", "/admin.html", "/api/admin/stats"};
    start(false);  // no password set: closed
    // The answer is 403 and not 401, because with no password configured there are no credentials
    // a client could send to get in. The statistics address is closed in the same way as the
    // pages.
    for (const char* t : admin_targets) EXPECT_EQ(raw_request(port, "GET", t).status, 403) << t;

    start(false, "s3cret");
    // "admin:s3cret" and "admin:wrong"
    const std::string good = "Authorization: Basic YWRtaW46czNjcmV0\r\n";
    const std::string bad = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";
    for (const char* t : {"/admin", "/admin.html"}) {
        auto r = raw_request(port, "GET", t);
        // Without credentials the reply also names the Basic scheme, which is what makes a browser
        // ask for a password. Wrong credentials get the same status as none.
        EXPECT_EQ(r.status, 401) << t;
        EXPECT_NE(r.header("WWW-Authenticate").find("Basic"), std::string::npos);
        EXPECT_EQ(raw_request(port, "GET", t, bad).status, 401) << t;
        r = raw_request(port, "GET", t, good);
        EXPECT_EQ(r.status, 200) << t;
        EXPECT_EQ(r.body, "ADMIN PAGE");
    }

    start(true);  // desktop, loopback peer, no password
    EXPECT_EQ(raw_request(port, "GET", "/admin").body, "ADMIN PAGE");
}

TEST_F(PagesServer, TelemetryIsStoredOnlyWithTheToken) {
    // The smallest body the route accepts. Fields left out get defaults, which the checks at the
    // end of this test look at.
    const std::string minimal = R"({"engine":"cloud:GigaChat-2-Pro","found":5,"confirmed":4,"rejected":1})";
    const std::string json = "Content-Type: application/json\r\n";
    start(false, "", "");  // TELEMETRY_TOKEN unset: nothing is accepted
    // The header is present but empty, so it would equal a token that is not set. The route must
    // refuse it anyway.
    auto r = raw_request(port, "POST", "/api/telemetry", json + "X-Telemetry-Token: \r\n", minimal);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("Invalid telemetry token"), std::string::npos);

    start(false, "", "tok-42");
    EXPECT_EQ(raw_request(port, "POST", "/api/telemetry", json, minimal).status, 401);
    EXPECT_EQ(raw_request(port, "POST", "/api/telemetry", json + "X-Telemetry-Token: tok-43\r\n", minimal).status, 401);
    // Read from the journal itself, to show that the refused requests left no record behind.
    EXPECT_EQ(nimbrel::get_stats(20, 20, "all")["all_time_total"], 0);

    // Bodies that do not fit the record are refused before the token is looked at.
    for (const char* bad : {R"({"engine":"none","found":1,"confirmed":1})", R"({"engine":"none","found":"1","confirmed":1,"rejected":0})",
                            R"({"engine":"none","found":1,"confirmed":1,"rejected":0,"type_breakdown":[1]})", "not json"}) {
        // No token is sent, yet the answer is 422 and not 401, which shows the order of the
        // checks. The bodies in turn lack a field, give a number as a string, give a list for an
        // object, and are not JSON.
        r = raw_request(port, "POST", "/api/telemetry", json, bad);
        EXPECT_EQ(r.status, 422) << bad;
    }

    r = raw_request(port, "POST", "/api/telemetry", json + "X-Telemetry-Token: tok-42\r\n", minimal);
    EXPECT_EQ(r.status, 200);
    // Both sides are parsed, so spacing in the reply does not matter.
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"ok":true})"));
    const auto stats = nimbrel::get_stats(20, 20, "all");
    ASSERT_EQ(stats["total"], 1);
    // The record is filed under "desktop" although the body names no source; input_kind below is
    // filled in the same way.
    EXPECT_EQ(stats["by_source"][0]["label"], "desktop");
    EXPECT_EQ(stats["recent"][0]["engine"], "cloud:GigaChat-2-Pro");
    EXPECT_EQ(stats["recent"][0]["input_kind"], "text");
    EXPECT_EQ(stats["recent"][0]["found"], 5);
}

TEST_F(PagesServer, TelemetryValuesAreBoundedAndTotalsNeverWrap) {
    start(false, "", "tok-42");
    const std::string headers = "Content-Type: application/json\r\nX-Telemetry-Token: tok-42\r\n";
    // Fields without the outer braces, so each case can add one more field and only that field can
    // be the reason for a refusal.
    const std::string base = R"("engine":"none","found":1,"confirmed":1,"rejected":0)";
    const std::string long_engine(100'000, 'x');
    // The first number is 2^64 - 1, which would turn into -1 if forced into a signed 64-bit value;
    // 9223372036854775807 is the largest such value. The other cases cover negative and real
    // numbers, overlong strings, and breakdowns with a wrong shape, a wrong type or an overlong
    // key.
    const std::string cases[] = {
        R"({"engine":"none","found":18446744073709551615,"confirmed":1,"rejected":0})",
        R"({"engine":"none","found":-1,"confirmed":1,"rejected":0})",
        R"({"engine":"none","found":1,"confirmed":1,"rejected":1e15})",
        "{" + base + R"(,"total_tokens":9223372036854775807})",
        R"({"engine":")" + long_engine + R"(","found":1,"confirmed":1,"rejected":0})",
        "{" + base + R"(,"fallback_reason":")" + std::string(5000, 'r') + "\"}",
        "{" + base + R"(,"type_breakdown":{"person":{"found":9223372036854775807}}})",
        "{" + base + R"(,"type_breakdown":{"person":{"found":"many"}}})",
        "{" + base + R"(,"type_breakdown":{"person":7}})",
        "{" + base + R"(,"type_breakdown":{")" + std::string(100, 't') + R"(":{"found":1}}})",
        "{" + base + R"(,"review_seconds":-5})",
        "{" + base + R"(,"review_seconds":1e300})",
    };
    for (const auto& body : cases) {
        const auto r = raw_request(port, "POST", "/api/telemetry", headers, body);
        EXPECT_EQ(r.status, 422) << body.substr(0, 120);
    }
    // A refused body must leave nothing in the journal, not even the fields that were valid.
    EXPECT_EQ(nimbrel::get_stats(20, 20, "all")["all_time_total"], 0);
    // The largest values still accepted, and a well-formed breakdown.
    const auto ok = raw_request(port, "POST", "/api/telemetry", headers,
                                "{" + base + R"(,"total_tokens":1000000000,"type_breakdown":{"person":{"found":1,"confirmed":1,"rejected":0,"manual":0}}})");
    EXPECT_EQ(ok.status, 200) << ok.body;

    // Rows that already hold extreme values (an older journal): totals stop at the limit.
    nimbrel::OperationRecord big;
    big.engine = "none";
    // Written straight to the journal, since the route would refuse values of this size.
    big.found = big.rejected = big.total_tokens = big.manual_added = std::numeric_limits<long long>::max();
    nimbrel::log_operation(big);
    // The second record matters: one maximum still fits in a long long, but two added together do
    // not. The sums must stop at the maximum instead of wrapping to a negative number.
    nimbrel::log_operation(big);
    const auto stats = nimbrel::get_stats(20, 20, "all");
    // The record accepted earlier adds 1 to found as well, so this total is 1 plus two maximums
    // and still has to stay at the limit.
    EXPECT_EQ(stats["found_total"].get<long long>(), std::numeric_limits<long long>::max());
    EXPECT_EQ(stats["rejected_total"].get<long long>(), std::numeric_limits<long long>::max());
    EXPECT_EQ(stats["total_tokens"].get<long long>(), std::numeric_limits<long long>::max());
    EXPECT_EQ(stats["manual_total"].get<long long>(), std::numeric_limits<long long>::max());
}

TEST_F(PagesServer, AdminStatisticsAndSessionReset) {
    nimbrel::OperationRecord rec;
    rec.engine = "none";
    rec.found = 3;
    rec.confirmed = 3;
    // Logged before any server starts; later checks count on exactly one record in the journal.
    nimbrel::log_operation(rec);

    start(false);  // hosted without a password: closed
    // The action header is correct, so the refusal comes from the missing password alone. The next
    // check confirms that no session start was set.
    EXPECT_EQ(raw_request(port, "POST", "/api/admin/reset-session", "X-Admin-Action: reset-session\r\n").status, 403);
    EXPECT_FALSE(nimbrel::get_session_start().has_value());

    start(true);
    auto r = raw_request(port, "GET", "/api/admin/stats?scope=ALL");
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    // The scope is matched by exact spelling: "ALL" is not "all" and falls back to the session.
    EXPECT_EQ(j["scope"], "session");
    // No session has been started yet, so the session view still counts the earlier record.
    EXPECT_EQ(j["total"], 1);

    // Tries no header and then a wrong value; both must be refused with a message that names the
    // header needed.
    for (const char* header : {"", "X-Admin-Action: reset\r\n"}) {
        r = raw_request(port, "POST", "/api/admin/reset-session", header);
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("Нужен заголовок X-Admin-Action: reset-session"), std::string::npos);
    }
    EXPECT_FALSE(nimbrel::get_session_start().has_value());

    r = raw_request(port, "POST", "/api/admin/reset-session", "X-Admin-Action: reset-session\r\n");
    ASSERT_EQ(r.status, 200);
    j = nlohmann::json::parse(r.body);
    // The reply must report the same start that was stored, not a time read separately.
    EXPECT_EQ(j["session_started"], nimbrel::get_session_start().value());

    j = nlohmann::json::parse(raw_request(port, "GET", "/api/admin/stats").body);
    // The reset only moves the start of the session. The older record drops out of the session
    // total but stays in the journal, so the all-time total and the "all" scope still count it.
    EXPECT_EQ(j["total"], 0);
    EXPECT_EQ(j["all_time_total"], 1);
    j = nlohmann::json::parse(raw_request(port, "GET", "/api/admin/stats?scope=all").body);
    EXPECT_EQ(j["total"], 1);
}

TEST(ConstantTimeEquals, ComparesWholeValues) {
    using nimbrel::constant_time_equals;
    EXPECT_TRUE(constant_time_equals("token-123", "token-123"));
    EXPECT_FALSE(constant_time_equals("token-123", "token-124"));
    // The first nine characters are equal, so comparing only up to the shorter length would
    // wrongly accept this pair.
    EXPECT_FALSE(constant_time_equals("token-123", "token-1234"));
    EXPECT_FALSE(constant_time_equals("", "x"));
    // Two empty values are equal, so a caller has to check for a secret that is not set before it
    // compares.
    EXPECT_TRUE(constant_time_equals("", ""));
}

}  // namespace
