/*
 * Runs the application's HTTP server in the test process and takes a text from extraction through
 * finalizing and relinking to the downloaded TXT and DOCX. Fixed findings replace the detectors,
 * so tags, counts and texts can be compared exactly. Extraction returns the session id that
 * finalize and relink need, and finalize returns the id used for downloads. Besides the answers,
 * the tests read the SQLite journal directly and run a small telemetry server of their own. The
 * journal path and the telemetry variables belong to the whole process, so the fixture sets them
 * before the server starts and resets them after it is gone.
 */
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/finalize.h"
#include "docs/docx.h"
#include "storage/journal.h"
#include "text/strings.h"
#include "text/utf.h"
#include "review_html.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// Holds one person in a full and a short spelling, for linking, and the characters & and <…>,
// which must survive the way through HTML and back. The last finding includes the closing full
// stop, so the masked text ends without one.
const std::string DOC =
    "Истец Иванов Иван Иванович, паспорт 4510 123456, проживает: г. Москва, ул. Ленина, д. 10.\n\n"
    "Представитель Иванов И.И. и ООО «Ромашка» & партнёры <тест>.\n\n"
    "Телефон +7 900 123-45-67, директор Петров П.П.";

// One fixed finding. A null subtype means that the finding has none. The confidence decides
// whether it counts as "auto" in the report.
struct Seed {
    const char* type;
    const char* subtype;
    const char* text;
    double confidence;
};
// Their order gives the persons their numbers: the full name is 001, the short one 002, Петров
// 003. Four have a confidence of 0.9 or more, which is the "auto" figure of 4 expected further
// down.
const std::vector<Seed> SEEDS = {
    {"person", nullptr, "Иванов Иван Иванович", 0.95}, {"id", "passport", "4510 123456", 0.95},
    {"address", nullptr, "г. Москва, ул. Ленина, д. 10", 0.85}, {"person", nullptr, "Иванов И.И.", 0.8},
    {"org", nullptr, "ООО «Ромашка»", 0.9},           {"contact", "phone", "+7 900 123-45-67", 0.95},
    {"person", nullptr, "Петров П.П.", 0.7},
};

// Stage one played by fixed findings, so the test does not depend on the detectors.
std::vector<RawFinding> fixed_stage_one(std::u32string_view text) {
    std::vector<RawFinding> out;
    for (const auto& s : SEEDS) {
        RawFinding f;
        f.type = s.type;
        // A string must not be assigned from a null pointer, so the field is left untouched for
        // findings without a subtype.
        if (s.subtype) f.subtype = s.subtype;
        f.text = U(s.text);
        f.role = "роль";
        f.confidence = s.confidence;
        f.occurrences = find_all(text, f.text);
        // Findings that do not occur in the given text are left out, so the same table also serves
        // shorter texts: one that names only Петров and the phone gets just these two.
        if (!f.occurrences.empty()) out.push_back(f);
    }
    return out;
}


ojson parse(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no answer";
    if (!r) return {};
    return ojson::parse(r->body);  // a keep-alive body may start with spaces
}

// Gives each test its own server, folder, journal and client. The tests share a process, so
// whatever is set process-wide here has to be undone in TearDown.
class FinalizeHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // A random name keeps tests that run at the same time, or after a crash, out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("nimbrel_fin_" + uuid4_hex());
        fs::create_directories(dir_ / "temp");
        db_ = (dir_ / "data" / "nimbrel.db").string();
        // Must come before the App is created, so that nothing is written to a real journal.
        set_db_path(db_);
        // Without cloud credentials the "cloud" engine falls back, and the tests rely on that:
        // they expect used_fallback to be set and a reason to be given. Without the telemetry
        // variables nothing is sent unless a test sets them.
        for (const char* v : {"NIMBREL_TELEMETRY_URL", "NIMBREL_TELEMETRY_TOKEN", "GIGACHAT_CREDENTIALS"}) unsetenv(v);
        AppConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.data_dir = fs::path(NIMBREL_SOURCE_DIR) / "data";
        cfg.web_dir = fs::path(NIMBREL_SOURCE_DIR) / "web";
        cfg.temp_dir = dir_ / "temp";
        cfg.worker_threads = 4;
        cfg.http_threads = 8;
        app_ = std::make_unique<App>(cfg);
        // Replaced before the server starts, so no request can reach the real detectors and no
        // worker reads the function while it changes.
        app_->stage_one = fixed_stage_one;
        // The server returns the port it listens on, so no fixed port has to be free.
        port_ = app_->start_background();
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        cli_->set_read_timeout(30, 0);
    }
    void TearDown() override {
        // The client goes first, then the server, and only then the settings and files that its
        // threads may still be using.
        cli_.reset();
        app_.reset();
        for (const char* v : {"NIMBREL_TELEMETRY_URL", "NIMBREL_TELEMETRY_TOKEN"}) unsetenv(v);
        set_db_path("");
        // The error_code overload does not throw, so a file that cannot be removed does not turn
        // into a test failure.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Checks the status and returns the parsed body for error answers too, so callers can look at
    // "detail". Without any answer it records a failure and returns an empty value.
    ojson post(const std::string& path, const ojson& body, int expected_status = 200) {
        auto r = cli_->Post(path, encode_json(body), "application/json");
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, expected_status) << path << ": " << r->body;
        return ojson::parse(r->body);
    }

    ojson extract(const std::string& text = DOC) {
        // Asks for the cloud engine, which falls back in this fixture. The label in the journal
        // still names the cloud model.
        return post("/api/extract", ojson{{"text", text}, {"engine", "cloud"}});
    }

    // Id of the extracted entity with this text.
    static std::string id_of(const ojson& extracted, const std::string& text) {
        // The text must match exactly, and the first match wins. The ids are given out by the
        // server, so the tests look them up instead of assuming them.
        for (const auto& [id, e] : extracted["entities"].items())
            if (e["text"] == text) return id;
        ADD_FAILURE() << "no entity " << text;
        return "";
    }

    // Reads the journal through a separate connection, past the application's own code. The
    // columns go into the SQL as they are, so they must be literals from the tests. Rows come in
    // the order of insertion.
    std::vector<std::vector<std::string>> journal_rows(const std::string& columns) {
        std::vector<std::vector<std::string>> rows;
        sqlite3* db = nullptr;
        // Opening read-only does not create the database, so a journal that was never written
        // gives an empty list.
        if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite can hand out a connection even when opening fails, so it has to be closed
            // here too.
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT " + columns + " FROM operations ORDER BY id";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const auto* t = sqlite3_column_text(st, c);
                    // The text belongs to the statement and is valid only until the next step, so
                    // it is copied into the row. SQL NULL becomes the word "NULL", since a string
                    // cannot be built from a null pointer.
                    row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
                rows.push_back(row);
            }
        }
        // The statement is released before its connection, because sqlite3_close refuses to close
        // while one is open. Both calls accept null.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

    httplib::Result download(const std::string& id, const std::string& format) {
        return cli_->Get("/api/download/" + id + "?format=" + format);
    }

    fs::path dir_;
    std::string db_;
    std::unique_ptr<App> app_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> cli_;
};

// Collects what the test's own telemetry endpoint receives.
struct TelemetrySink {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Guards `received`, which the server's thread fills while the test reads it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> received;  // (token header, body)

    // Returns only once the server is running, so a test can use url() at once and the destructor
    // never stops a server that has not started.
    TelemetrySink() {
        server.Post("/api/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> l(mu);
                received.emplace_back(req.get_header_value("X-Telemetry-Token"), req.body);
            }
            // Notified after the lock is released, so the woken test can take it straight away.
            cv.notify_all();
            res.set_content("{\"ok\": true}", "application/json");
        });
        // Binding is separate from listening, so the port is known before the thread starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes the listening call return. Without it join() would wait forever, and destroying
    // a thread that was not joined would end the process.
    ~TelemetrySink() {
        server.stop();
        thread.join();
    }
    // Returns true as soon as n requests have arrived and false after the timeout. Tests use it
    // both ways, and a false result is how they show that nothing was sent.
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, timeout, [&] { return received.size() >= n; });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/telemetry"; }
};

}  // namespace

// Follows one document through a manual finding, finalize, both downloads, the journal and relink.
// The steps build on each other: relink must reuse the session and the download id from before.
TEST_F(FinalizeHttp, ReviewFlowFinalizeDownloadRelink) {
    const ojson ex = extract();
    ASSERT_TRUE(ex.contains("session_id")) << ex.dump();
    const std::string sid = ex["session_id"];
    const std::string full = id_of(ex, "Иванов Иван Иванович"), abbr = id_of(ex, "Иванов И.И."),
                      passport = id_of(ex, "4510 123456"), address = id_of(ex, "г. Москва, ул. Ленина, д. 10"),
                      org = id_of(ex, "ООО «Ромашка»"), phone = id_of(ex, "+7 900 123-45-67"),
                      petrov = id_of(ex, "Петров П.П.");
    EXPECT_EQ(ex["entities"][full]["idTag"], "[PERSON_001]");
    // The short spelling gets its own number at extraction. It takes over the tag of the full name
    // only when a link is passed to finalize.
    EXPECT_EQ(ex["entities"][abbr]["idTag"], "[PERSON_002]");
    EXPECT_EQ(ex["entities"][petrov]["idTag"], "[PERSON_003]");

    // A finding marked by hand: the front end wraps its occurrence in a mark itself.
    const ojson manual = post("/api/entities/manual", ojson{{"session_id", sid}, {"text", " партнёры "}, {"type", "org"}});
    const std::string mid = manual["id"];
    // The company found automatically already holds number 1, so manual findings continue the same
    // numbering.
    EXPECT_EQ(manual["idTag"], "[COMPANY_002]");

    // Turns the spans of the extraction's HTML into the marks that finalize expects, as the front
    // end does before sending.
    std::string html = nimbrel::testing::spans_to_marks(ex["html"].get<std::string>());
    const std::string plain = "партнёры";
    const size_t at = html.find(plain);
    ASSERT_NE(at, std::string::npos);
    // Only text inside a mark is replaced in the TXT, so registering the manual finding is not
    // enough: its place in the HTML must carry the id as well.
    html.replace(at, plain.size(), "<mark class=\"ent manual\" data-id=\"" + mid + "\" data-type=\"org\">" + plain + "</mark>");

    // One rejected, one pending, one missing (the short spelling), the rest confirmed.
    const ojson statuses = {{full, "confirmed"}, {passport, "confirmed"}, {address, "confirmed"}, {org, "rejected"},
                            {phone, "confirmed"}, {petrov, "pending"}, {mid, "confirmed"}};
    // Three links, of which one is valid: the phone is a contact, and "nobody" is not an entity of
    // this session.
    const ojson links = {{abbr, full}, {phone, passport}, {petrov, "nobody"}};
    const ojson fin = post("/api/finalize", ojson{{"html", html}, {"statuses", statuses}, {"session_id", sid}, {"links", links}});

    std::vector<std::string> keys;
    for (const auto& [k, v] : fin.items()) keys.push_back(k);
    // ojson keeps the order of insertion, so this compares the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"anonymized_html", "download_id", "links", "replacements", "suggestions",
                                              "report"}));
    EXPECT_EQ(fin["links"], (ojson{{abbr, full}}));  // contacts cannot be linked; unknown targets drop
    // Found is 7 fixed findings plus the manual one. Confirmed counts the explicit "confirmed"
    // entries, so pending and absent ones are left out. Auto goes by confidence and keeps counting
    // the rejected company.
    EXPECT_EQ(fin["report"], (ojson{{"found", 8}, {"confirmed", 5}, {"rejected", 1}, {"auto", 5}}));
    // The one possible suggestion, the short name, is already linked.
    EXPECT_TRUE(fin["suggestions"].empty());

    // Only the rejected company stays readable. The pending Петров and the short name without a
    // status are masked, so an undecided finding is never left open. & and <тест> come back as
    // plain characters.
    const std::string expected_text =
        "Истец [PERSON_001], паспорт [СКРЫТО], проживает: [АДРЕС].\n\n"
        "Представитель [PERSON_001] и ООО «Ромашка» & [COMPANY_002] <тест>.\n\n"
        "Телефон [СКРЫТО], директор [PERSON_003]";
    const std::string download_id = fin["download_id"];
    auto txt = download(download_id, "txt");
    ASSERT_TRUE(txt);
    ASSERT_EQ(txt->status, 200);
    EXPECT_EQ(txt->body, expected_text);
    EXPECT_EQ(txt->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(txt->get_header_value("Content-Disposition"), "attachment; filename=\"nimbrel-obezlichenniy-tekst.txt\"");
    EXPECT_NE(fin["anonymized_html"].get<std::string>().find("<span style=\"font-weight:700\">[PERSON_001]</span>"),
              std::string::npos);

    std::vector<std::string> tags;
    for (const auto& g : fin["replacements"]) tags.push_back(g["tag"]);
    // One group per tag, so the passport and the phone share [СКРЫТО], and the rejected company
    // has none.
    EXPECT_EQ(tags, (std::vector<std::string>{"[PERSON_001]", "[PERSON_003]", "[COMPANY_002]", "[АДРЕС]", "[СКРЫТО]"}));
    const ojson& people = fin["replacements"][0];
    EXPECT_EQ(people["root_id"], full);
    ASSERT_EQ(people["items"].size(), 2u);
    // The linked spelling is listed under the root with its own id and count, so the group shows
    // which texts became [PERSON_001].
    EXPECT_EQ(people["items"][1], (ojson{{"id", abbr}, {"text", "Иванов И.И."}, {"count", 1}, {"linked", true}}));
    // The shared group takes the type of its first member, the passport.
    EXPECT_EQ(fin["replacements"][4]["type"], "id");

    auto docx = download(download_id, "docx");
    ASSERT_TRUE(docx);
    ASSERT_EQ(docx->status, 200) << docx->body;
    EXPECT_EQ(docx->get_header_value("Content-Type"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(docx->get_header_value("Content-Disposition"), "attachment; filename=\"nimbrel-obezlichenniy-tekst.docx\"");
    // A DOCX is a zip archive, and those begin with "PK".
    EXPECT_EQ(docx->body.substr(0, 2), "PK");

    // The journal row: metadata only.
    const auto rows = journal_rows(
        "engine, found, confirmed, rejected, used_fallback, input_kind, manual_added, type_breakdown, source, "
        "review_seconds, fallback_reason");
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    // The label names the engine that was asked for. That it fell back is recorded in
    // used_fallback, the "1" checked below.
    EXPECT_EQ(row[0], "cloud:GigaChat-2-Pro");
    EXPECT_EQ((std::vector<std::string>{row[1], row[2], row[3], row[4], row[5], row[6]}),
              (std::vector<std::string>{"8", "5", "1", "1", "text", "1"}));
    // "Confirmed" means something else here than in the report: everything not rejected. So
    // persons have 3 of 3, with the pending and the undecided one, while the company type has one
    // rejected and one manual.
    EXPECT_EQ(ojson::parse(row[7]),
              ojson::parse(R"({"person":{"found":3,"confirmed":3,"rejected":0,"manual":0},
                               "id":{"found":1,"confirmed":1,"rejected":0,"manual":0},
                               "address":{"found":1,"confirmed":1,"rejected":0,"manual":0},
                               "org":{"found":2,"confirmed":1,"rejected":1,"manual":1},
                               "contact":{"found":1,"confirmed":1,"rejected":0,"manual":0}})"));
    EXPECT_EQ(row[8], "server");
    EXPECT_GE(std::stod(row[9]), 0.0);
    EXPECT_LT(std::stod(row[9]), 60.0);
    EXPECT_FALSE(row[10].empty());  // why the cloud stage fell back
    // The names themselves must not reach the journal, and the breakdown is the column built from
    // the findings.
    EXPECT_EQ(row[7].find("Иванов"), std::string::npos);

    // Relink without the link: same id, files rewritten, the short spelling is now only suggested.
    const ojson re = post("/api/relink", ojson{{"html", html}, {"statuses", statuses}, {"session_id", sid},
                                               {"links", nullptr}, {"download_id", download_id}});
    EXPECT_EQ(re["download_id"], download_id);
    // With the link gone, the short name is offered again as a suggestion with the full name as
    // its target.
    EXPECT_TRUE(re["links"].empty());
    ASSERT_EQ(re["suggestions"].size(), 1u);
    EXPECT_EQ(re["suggestions"][0], (ojson{{"id", abbr}, {"text", "Иванов И.И."}, {"target_id", full},
                                           {"target_text", "Иванов Иван Иванович"}, {"target_tag", "[PERSON_001]"}}));
    // Links change tags but not decisions, so the figures stay the same.
    EXPECT_EQ(re["report"], fin["report"]);
    txt = download(download_id, "txt");
    ASSERT_TRUE(txt);
    // The file behind the same id now shows the short name under its own number again.
    EXPECT_NE(txt->body.find("Представитель [PERSON_002] и"), std::string::npos) << txt->body;
    EXPECT_EQ(journal_rows("id").size(), 1u);  // relink is not a new operation

    // Relink with an unknown download id draws a new one; finalizing again gives a new id and row.
    const ojson re2 = post("/api/relink", ojson{{"html", html}, {"statuses", statuses}, {"session_id", sid},
                                                {"download_id", "0123"}});
    EXPECT_NE(re2["download_id"], download_id);
    // An id that the server did not give out is not taken over, so a client cannot choose the name
    // under which files are stored.
    EXPECT_NE(re2["download_id"], "0123");
    const ojson fin2 = post("/api/finalize", ojson{{"html", html}, {"statuses", statuses}, {"session_id", sid}});
    EXPECT_NE(fin2["download_id"], download_id);
    EXPECT_EQ(journal_rows("id").size(), 2u);
}

TEST_F(FinalizeHttp, RequestChecksAndDownloads) {
    // Unknown or missing session.
    ojson r = post("/api/finalize", ojson{{"html", "<p></p>"}, {"statuses", ojson::object()}, {"session_id", "nope"}}, 400);
    EXPECT_EQ(r["detail"], "Сессия обработки не найдена — вернитесь к шагу 1 и обработайте текст заново");
    // A null session id is a valid body and gets the same 400 as an unknown session, while a body
    // of the wrong shape gets 422.
    post("/api/relink", ojson{{"html", "<p></p>"}, {"statuses", ojson::object()}, {"session_id", nullptr}}, 400);
    // Bodies that do not fit the record.
    r = post("/api/finalize", ojson{{"statuses", ojson::object()}}, 422);
    // Validation errors come as a list in "detail", while the other errors checked here carry a
    // single string.
    EXPECT_TRUE(r["detail"].is_array());
    post("/api/finalize", ojson{{"html", "x"}, {"statuses", {{"e1", 3}}}}, 422);
    post("/api/finalize", ojson{{"html", "x"}, {"statuses", ojson::object()}, {"links", "e1"}}, 422);
    post("/api/finalize", ojson{{"html", "x"}}, 422);
    // Requests that were refused must leave no trace in the journal.
    EXPECT_TRUE(journal_rows("id").empty());

    // Format is checked before the id; an unknown id is 404.
    auto d = download("ffffffffffffffffffffffffffffffff", "pdf");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 400);
    EXPECT_EQ(ojson::parse(d->body)["detail"], "Неверный формат, допустимо: txt или docx");
    d = download("ffffffffffffffffffffffffffffffff", "txt");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 404);
    EXPECT_EQ(ojson::parse(d->body)["detail"], "Файл не найден или срок его жизни истёк");
    d = cli_->Get("/api/download/ffffffffffffffffffffffffffffffff");  // format defaults to txt
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 404);

    // A finalize without statuses entries: everything masked, nothing counted as confirmed.
    const ojson ex = extract();
    const ojson fin = post("/api/finalize", ojson{{"html", nimbrel::testing::spans_to_marks(ex["html"])},
                                                  {"statuses", ojson::object()},
                                                  {"session_id", ex["session_id"]}});
    // With no decisions at all, confirmed is 0, but auto is still 4: the findings of 0.95, 0.95,
    // 0.9 and 0.95.
    EXPECT_EQ(fin["report"], (ojson{{"found", 7}, {"confirmed", 0}, {"rejected", 0}, {"auto", 4}}));
    d = cli_->Get("/api/download/" + fin["download_id"].get<std::string>());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body.find("Иванов"), std::string::npos);
    // The files lie in a folder named after the download id, below the configured temporary
    // folder.
    EXPECT_TRUE(fs::exists(dir_ / "temp" / "downloads" / fin["download_id"].get<std::string>() /
                           "nimbrel-obezlichenniy-tekst.txt"));
}

TEST_F(FinalizeHttp, OversizedMarkupIsRefusedAndUnclosedMarksStayCheap) {
    const ojson ex = extract();
    const std::string sid = ex["session_id"];
    // Far more markup than any review of this short document: refused before any work.
    std::string huge = "<p>";
    // 9 << 20 is 9,437,184 bytes, while the document itself has only a few hundred characters.
    huge.append(9u << 20, 'x');
    huge += "</p>";
    const ojson big = post("/api/finalize", ojson{{"html", huge}, {"statuses", ojson::object()}, {"session_id", sid}}, 413);
    EXPECT_NE(big["detail"].get<std::string>().find("Разметка документа слишком велика"), std::string::npos);
    EXPECT_TRUE(journal_rows("id").empty());

    // Within the limit, tens of thousands of unclosed marks are a normal, quick finalize; the
    // real marks before them are still masked.
    std::string hostile = nimbrel::testing::spans_to_marks(ex["html"]);
    std::string junk;
    // Each mark is 50 bytes long, so the 40,000 of them add about 2 MB, well below the 9 MB
    // refused above.
    for (int i = 0; i < 40'000; ++i) junk += "<mark class=\"ent\" data-id=\"e1\" data-type=\"person\">";
    hostile += junk;  // after the last "</mark>": a regex scan would run to the end for each
    // The client gives up after 30 seconds without an answer, so a scan that grows with the square
    // of the marks would fail here.
    const ojson fin = post("/api/finalize", ojson{{"html", hostile}, {"statuses", ojson::object()}, {"session_id", sid}});
    ASSERT_TRUE(fin.contains("download_id")) << fin.dump().substr(0, 300);
    auto txt = download(fin["download_id"], "txt");
    ASSERT_TRUE(txt);
    // The junk names the id "e1" over and over without ever closing it, and this must not keep the
    // proper marks from being replaced.
    EXPECT_EQ(txt->body.find("Иванов"), std::string::npos);
}

// Sends the same body several times and changes only the environment in between, so the settings
// have to be read for each request and not just at the start.
TEST_F(FinalizeHttp, TelemetryPayloadAndToken) {
    TelemetrySink sink;
    const ojson ex = extract();
    const std::string html = nimbrel::testing::spans_to_marks(ex["html"]);
    const ojson body = {{"html", html}, {"statuses", ojson::object()}, {"session_id", ex["session_id"]}};

    // URL without a token: nothing is sent.
    setenv("NIMBREL_TELEMETRY_URL", sink.url().c_str(), 1);
    setenv("NIMBREL_TELEMETRY_TOKEN", "", 1);
    post("/api/finalize", body);
    // Proving that nothing arrives costs the full wait, so it is kept to 300 ms. The real delivery
    // below may take up to 10 seconds and returns as soon as it is there.
    EXPECT_FALSE(sink.wait_for(1, std::chrono::milliseconds(300)));

    setenv("NIMBREL_TELEMETRY_TOKEN", "tok-123_ABC", 1);
    post("/api/finalize", body);
    ASSERT_TRUE(sink.wait_for(1, std::chrono::seconds(10)));
    post("/api/relink", body);  // relink sends nothing
    EXPECT_FALSE(sink.wait_for(2, std::chrono::milliseconds(300)));

    // The server thread is still running, so the list is read under its lock.
    std::lock_guard<std::mutex> l(sink.mu);
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].first, "tok-123_ABC");
    const ojson payload = ojson::parse(sink.received[0].second);
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    // A full comparison of the keys: a new field in the payload fails the test until it is listed
    // here. All of them are figures or labels, none holds the document's text.
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "found", "confirmed", "rejected", "used_fallback",
                                              "prompt_tokens", "completion_tokens", "total_tokens", "fallback_reason",
                                              "input_kind", "manual_added", "type_breakdown", "review_seconds",
                                              "local_gen_tokens", "stop_reason", "judge_sent", "judge_rejected",
                                              "judge_changed"}));
    EXPECT_EQ(payload["engine"], "cloud:GigaChat-2-Pro");
    EXPECT_EQ(payload["found"], 7);
    // A JSON boolean here, whereas the journal holds the same fact as 1.
    EXPECT_EQ(payload["used_fallback"], true);
    EXPECT_EQ(payload["type_breakdown"]["person"]["found"], 3);
}

TEST_F(FinalizeHttp, UnreachableTelemetryOnlyWarns) {
    // A port that was just free: the connection is refused at once.
    int dead_port = 0;
    {
        // The address leaves the port at 0, so the system picks a free one, and getsockname() then
        // tells which. This finds a port without guessing a number that might be in use.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        dead_port = ntohs(addr.sin_port);
        close(fd);  // bound but never listening, and now closed: connections are refused
    }
    // Keeps the last 64 log messages in memory, attached to the application's own logger for the
    // length of this test.
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = spdlog::get("nimbrel");
    ASSERT_TRUE(logger);
    logger->sinks().push_back(ring);
    setenv("NIMBREL_TELEMETRY_URL", ("http://127.0.0.1:" + std::to_string(dead_port) + "/api/telemetry").c_str(), 1);
    setenv("NIMBREL_TELEMETRY_TOKEN", "tok", 1);

    const ojson ex = extract();
    const ojson fin = post("/api/finalize", ojson{{"html", nimbrel::testing::spans_to_marks(ex["html"])},
                                                  {"statuses", ojson::object()},
                                                  {"session_id", ex["session_id"]}});
    EXPECT_TRUE(fin.contains("download_id"));
    bool warned = false;
    // The warning may come after the answer to finalize, so the log is polled for up to 200 × 25
    // ms = 5 seconds and the loop ends at the first match.
    for (int i = 0; i < 200 && !warned; ++i) {
        for (const auto& line : ring->last_formatted())
            if (line.find("Телеметрия не отправилась: ") != std::string::npos && line.find("warning") != std::string::npos)
                warned = true;
        if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Takes off the sink added above, because the logger outlives this test. It works only as long
    // as nothing else has been added after it.
    logger->sinks().pop_back();
    EXPECT_TRUE(warned);
    // The failed delivery costs neither the answer nor the journal row.
    EXPECT_EQ(journal_rows("id").size(), 1u);
}

TEST_F(FinalizeHttp, UnwritableJournalDoesNotBreakFinalize) {
    // No folder can be created below a regular file, so opening the journal fails whatever the
    // user's rights are. File permissions would not stop a test that runs as root.
    std::ofstream(dir_ / "blocker") << "a file where the journal folder should be";
    set_db_path((dir_ / "blocker" / "data" / "nimbrel.db").string());
    const ojson ex = extract();
    const ojson fin = post("/api/finalize", ojson{{"html", nimbrel::testing::spans_to_marks(ex["html"])},
                                                  {"statuses", ojson::object()},
                                                  {"session_id", ex["session_id"]}});
    // The user still gets the result, since the journal is only a side record.
    EXPECT_EQ(fin["report"]["found"], 7);
    const ojson stats = get_stats(20, 20, "all");
    // Reading statistics from the same unusable path gives zeros instead of an error.
    EXPECT_EQ(stats["total"], 0);
    EXPECT_EQ(stats["all_time_total"], 0);
}

// Six sessions are finalized at the same time, fewer than the eight HTTP threads, so the requests
// can really overlap.
TEST_F(FinalizeHttp, ConcurrentFinalizesGetOwnIdsAndRows) {
    constexpr int N = 6;
    std::vector<ojson> extracted;
    // The number at the end makes each text different, so a mixed-up download can be recognized.
    // Extraction runs one after the other; only finalize and download are concurrent.
    for (int i = 0; i < N; ++i) extracted.push_back(extract(DOC + "\n\nКопия " + std::to_string(i)));
    std::vector<std::string> ids(N);
    std::vector<std::string> texts(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            // Each thread has a connection of its own, so the requests do not queue behind one
            // shared client.
            httplib::Client c("127.0.0.1", port_);
            c.set_read_timeout(30, 0);
            const ojson body = {{"html", nimbrel::testing::spans_to_marks(extracted[i]["html"])},
                                {"statuses", ojson::object()},
                                {"session_id", extracted[i]["session_id"]}};
            auto r = c.Post("/api/finalize", encode_json(body), "application/json");
            if (!r || r->status != 200) return;
            // Each thread writes only to its own slot, so no lock is needed. A failed request
            // leaves the slot empty and is noticed after the join.
            ids[i] = ojson::parse(r->body)["download_id"];
            auto t = c.Get("/api/download/" + ids[i] + "?format=txt");
            if (t && t->status == 200) texts[i] = t->body;
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(N));
    // One empty id among five real ones would still make six distinct values, so the empty string
    // is ruled out separately.
    EXPECT_EQ(distinct.count(""), 0u);
    for (int i = 0; i < N; ++i) EXPECT_NE(texts[i].find("Копия " + std::to_string(i)), std::string::npos) << i;
    EXPECT_EQ(journal_rows("id").size(), static_cast<size_t>(N));
}

// Checks the counting functions on their own, with a lookup filled by hand and no server.
TEST(FinalizeParts, ReportBreakdownAndEngineLabel) {
    EntityLookup lk;
    const auto put = [&lk](const std::string& id, const char* type, double conf, bool manual) {
        EntityLookupRecord r;
        r.type = type;
        r.text = U"x";
        r.seq = 1;
        r.confidence = conf;
        r.manual = manual;
        lk.put(id, r);
    };
    put("e1", "org", 0.95, false);
    put("e2", "person", 0.5, false);
    put("e3", "org", 0.89, false);
    put("m0000000001", "person", 1.0, true);
    // e3 has no status, and "zz" has a status but no entity: the two ways in which the map and the
    // lookup can disagree.
    const StatusMap st = {{"e1", "rejected"}, {"e2", "pending"}, {"zz", "confirmed"}, {"m0000000001", "confirmed"}};
    // Found and auto come from the lookup, confirmed and rejected from the status map. So "zz"
    // counts as confirmed beside the manual entry, and the pending e2 does not. Auto takes 0.95
    // and 1.0 but not 0.89.
    EXPECT_EQ(build_report(lk, st), (ojson{{"found", 4}, {"confirmed", 2}, {"rejected", 1}, {"auto", 2}}));
    const ojson tb = type_breakdown(lk, st);
    // The breakdown goes through the entities instead, so "zz" has no place in it, and whatever is
    // not rejected counts as confirmed: e3 for org, e2 and the manual entry for person. Types
    // appear in the order in which they are first met.
    EXPECT_EQ(tb.dump(), R"({"org":{"found":2,"confirmed":1,"rejected":1,"manual":0},)"
                         R"("person":{"found":2,"confirmed":2,"rejected":0,"manual":1}})");
    EXPECT_EQ(engine_label("local", std::nullopt), "local");
    // An empty model name is treated like none, so no label ends in a bare colon.
    EXPECT_EQ(engine_label("local", std::string()), "local");
    EXPECT_EQ(engine_label("cloud", std::string("GigaChat-2-Pro")), "cloud:GigaChat-2-Pro");
    // An empty engine name counts as the cloud.
    EXPECT_EQ(engine_label("", std::string("m")), "cloud:m");
}

// An uploaded DOCX is edited in place when it can be opened, and otherwise a new one is built from
// the masked text. The two ways differ in what they mask, and the test makes that visible with the
// phone number.
TEST_F(FinalizeHttp, UploadedDocxEditedInPlaceElseGenerated) {
    const fs::path source = dir_ / "upload.docx", broken = dir_ / "broken.docx";
    generate_docx_from_text(U(DOC), source.string());
    std::ofstream(broken, std::ios::binary) << "not a zip";
    // Both uploads carry the digest of the text that is extracted later, so the broken one fails
    // because of its contents and not because the texts differ.
    const std::string digest = document_text_digest(U(DOC));
    app_->stores.put_upload("up-good", {"docx", source.string(), digest});
    app_->stores.put_upload("up-broken", {"docx", broken.string(), digest});

    // Takes one upload through extract, finalize and both downloads and returns the text of the
    // TXT and of the DOCX.
    const auto run = [&](const std::string& upload_id) {
        const ojson ex = post("/api/extract", ojson{{"text", DOC}, {"engine", "cloud"}, {"upload_id", upload_id}});
        // The phone's mark is taken back to plain text: the TXT keeps it, while the in-place
        // DOCX replaces every variant of every entity that is not rejected.
        std::string html = nimbrel::testing::spans_to_marks(ex["html"]);
        // Must equal the mark in the converted HTML character by character, attributes in the same
        // order, or the search below finds nothing.
        const std::string phone_mark = "<mark class=\"ent\" data-id=\"" + id_of(ex, "+7 900 123-45-67") +
                                       "\" data-type=\"contact\">+7 900 123-45-67</mark>";
        const size_t at = html.find(phone_mark);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) html.replace(at, phone_mark.size(), "+7 900 123-45-67");
        const ojson fin =
            post("/api/finalize", ojson{{"html", html}, {"statuses", ojson::object()}, {"session_id", ex["session_id"]}});
        const std::string id = fin["download_id"];
        auto txt = download(id, "txt");
        auto docx = download(id, "docx");
        EXPECT_TRUE(txt && docx && docx->status == 200);
        // The DOCX reader takes a path, so the body is first written to a file, under a separate
        // name for each upload.
        const fs::path got = dir_ / ("got-" + upload_id + ".docx");
        std::ofstream(got, std::ios::binary) << docx->body;
        return std::make_pair(txt->body, S(extract_text_from_docx(got.string())));
    };

    const auto [txt_good, docx_good] = run("up-good");
    // The TXT is made from the marks, and the phone no longer has one, so the number stays
    // readable there.
    EXPECT_NE(txt_good.find("+7 900 123-45-67"), std::string::npos);
    // In the DOCX the number is searched for by its text, and the entity was not rejected, so it
    // is replaced even without a mark.
    EXPECT_EQ(docx_good.find("+7 900 123-45-67"), std::string::npos) << docx_good;
    EXPECT_NE(docx_good.find("Телефон [СКРЫТО]"), std::string::npos) << docx_good;
    EXPECT_EQ(docx_good.find("Иванов"), std::string::npos) << docx_good;

    const auto [txt_broken, docx_broken] = run("up-broken");
    // Equal texts mean that here the phone stays readable in the DOCX too, since it follows the
    // TXT.
    EXPECT_EQ(docx_broken, txt_broken);  // generated from the anonymized text instead

    const auto rows = journal_rows("input_kind");
    ASSERT_EQ(rows.size(), 2u);
    // The journal records what the user handed in, so the kind stays "docx" even when a new file
    // had to be built.
    EXPECT_EQ(rows[0][0], "docx");
    EXPECT_EQ(rows[1][0], "docx");
}

// The uploaded file may only be edited in place while the session's text is still that of the
// file. Otherwise passages the user has removed would come back in the download.
TEST_F(FinalizeHttp, EditedTextNeverReusesTheUploadedDocx) {
    const fs::path source = dir_ / "secret.docx";
    // The witness is not among the fixed findings, so his name is never masked. If it shows up in
    // a download, it came from the uploaded file.
    generate_docx_from_text(U(DOC + "\n\nСвидетель Сидоров Семён Петрович"), source.string());
    std::ifstream in(source, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Uploaded through the API, so the server itself reads the text and ties it to the upload id,
    // and the case "as uploaded" sends back exactly what it returned.
    auto up = cli_->Post("/api/upload", httplib::MultipartFormDataItems{{"file", bytes, "secret.docx", ""}});
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    const ojson uploaded = ojson::parse(up->body);
    const std::string upload_id = uploaded["upload_id"], upload_text = uploaded["text"];

    struct Case {
        const char* name;
        std::string text;
        bool in_place;
    } cases[] = {
        {"as uploaded", upload_text, true},
        {"line endings only", [&] {
             std::string t = upload_text;
             // Turns each \n into \r\n. The step of 2 passes over the inserted character and the
             // line break, which would otherwise be found again without end.
             for (size_t at = 0; (at = t.find('\n', at)) != std::string::npos; at += 2) t.insert(at, "\r");
             return t;
         }(), true},
        {"witness edited away", DOC, false},
        {"other document", "Договор с Петров П.П., телефон +7 900 123-45-67", false},
    };
    // All four cases use the same upload id, so only the text decides whether the file is used.
    for (const auto& c : cases) {
        const ojson ex = post("/api/extract", ojson{{"text", c.text}, {"engine", "cloud"}, {"upload_id", upload_id}});
        ASSERT_TRUE(ex.contains("session_id")) << c.name;
        const ojson fin = post("/api/finalize", ojson{{"html", nimbrel::testing::spans_to_marks(ex["html"])},
                                                      {"statuses", ojson::object()},
                                                      {"session_id", ex["session_id"]}});
        auto docx = download(fin["download_id"], "docx");
        ASSERT_TRUE(docx && docx->status == 200) << c.name;
        const fs::path got = dir_ / "got.docx";
        std::ofstream(got, std::ios::binary | std::ios::trunc) << docx->body;
        const std::string text = S(extract_text_from_docx(got.string()));
        // Петров occurs in every case and must be masked whichever way the DOCX was made.
        EXPECT_EQ(text.find("Петров П.П."), std::string::npos) << c.name << ": " << text;
        if (c.in_place) {
            // No note in the report means that the uploaded file itself was edited.
            EXPECT_FALSE(fin["report"].contains("docx_note")) << c.name;
        } else {
            // Built from the session's text: nothing of the file that the text no longer holds.
            EXPECT_EQ(text.find("Сидоров"), std::string::npos) << c.name << ": " << text;
            // The default "" lets the check fail with the name of the case when the note is
            // absent, instead of throwing.
            EXPECT_NE(fin["report"].value("docx_note", "").find("DOCX собран из текста"), std::string::npos) << c.name;
        }
    }
}
