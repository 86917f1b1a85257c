// "/api/extract" with engine "local" and a downloaded embedded model: the judge pipeline behind the
// HTTP routes, with a scripted model and with the real runtime over a tiny random model.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/app.h"
#include "core/llm/embedded_llm_client.h"
#include "judge_test_support.h"
#include "llm_test_support.h"
#include "runtime_test_support.h"
#include "storage/journal.h"
#include "text/strings.h"
#include "text/utf.h"

using namespace nimbrel;
namespace fs = std::filesystem;
using judge_test::ScriptedAsker;

namespace {

// The representative named here is left out of fixed_stage_one, so that name can only enter the
// pipeline as a wide-net guess. The tests assert exact candidate counts, so adding or removing a
// name here changes their numbers.
const std::string DOC =
    "Договор подписали Иванов Иван Иванович и ООО «Ромашка».\n\n"
    "Представитель: Сидорова Анна\n"
    "Адрес: г. Тверь, ул. Мира, д. 5, тел. +7 916 123-45-67\n\n"
    "Свидетель Петров Пётр.";

// Stands in for the first stage with five findings of known confidence, so each outcome of the
// judge has a candidate. Positions are looked up in the text passed in, as UTF-32 indexes. The
// address seed stops before the house number on purpose: the judge needs something to widen.
std::vector<RawFinding> fixed_stage_one(std::u32string_view text) {
    struct Seed {
        const char* type;
        const char* text;
        double confidence;
    } seeds[] = {{"person", "Иванов Иван Иванович", 0.8}, {"org", "ООО «Ромашка»", 0.95},
                 {"address", "г. Тверь, ул. Мира", 0.7},   {"contact", "+7 916 123-45-67", 0.95},
                 {"person", "Петров Пётр", 0.6}};
    std::vector<RawFinding> out;
    for (const auto& s : seeds) {
        RawFinding f;
        f.type = s.type;
        if (f.type == "contact") f.subtype = "phone";
        f.text = utf8_to_u32(s.text);
        f.role = f.type == "contact" ? "Контакт · телефон" : default_role(f.type);
        f.confidence = s.confidence;
        f.occurrences = find_all(text, f.text);
        out.push_back(f);
    }
    return out;
}

// An empty NER result keeps chance guesses out of the counts, so the wide net adds just the one
// guess the tests expect.
std::vector<ModelFinding> no_ner(std::u32string_view) { return {}; }

// Turns the extraction's markup into the form that finalize posts. Only opening tags followed by a
// space are matched, so the attributes stay in place.
std::string spans_to_marks(std::string html) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"<span ", "<mark "},
                                                                                   {"</span>", "</mark>"}}) {
        // Stepping over the replacement by its own length keeps the search from looking again at
        // text it has just written.
        for (size_t pos = 0; (pos = html.find(from, pos)) != std::string::npos; pos += to.size())
            html.replace(pos, from.size(), to);
    }
    return html;
}

// A scripted asker shared with the test through the service's seam.
struct Forward : Asker {
    // Not owned. The service takes and destroys a unique_ptr<Asker>, while the scripted asker
    // lives on the test's stack and keeps its state across requests, so no extraction may still be
    // running when the test body returns.
    ScriptedAsker* a;
    explicit Forward(ScriptedAsker* x) : a(x) {}
    std::string ask(const std::string& s, const std::string& u, int m) override { return a->ask(s, u, m); }
    std::int64_t tokens() const override { return a->tokens(); }
};

// Runs a real App on a background HTTP server inside a private temporary directory. A test places
// model files, calls start() with its hooks, then talks to the routes through post() and
// progress(), and reads results back from the response, the session store or the SQLite journal.
class JudgeRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh random name per test keeps runs in parallel from sharing a database or model
        // directory.
        dir_ = fs::temp_directory_path() / ("nimbrel_judge_" + uuid4_hex());
        fs::create_directories(dir_ / "temp");
        // HOME has to point here before the App starts, since model_dir() expects the downloaded
        // models under this directory's .nimbrel folder.
        env_.set("HOME", dir_.string());
        env_.set("HF_HUB_CACHE", (dir_ / "hub").string());
        env_.unset("NIMBREL_TELEMETRY_URL");
        db_ = (dir_ / "nimbrel.db").string();
        set_db_path(db_);
        embedded::clear_cache();
    }
    void TearDown() override {
        // The App goes first, so that its server no longer uses the database path and directory
        // that are reset and deleted below.
        app_.reset();
        embedded::clear_cache();
        set_db_path("");
        std::error_code ec;
        // The error_code overload does not throw, so a file that cannot be deleted does not fail
        // the test.
        fs::remove_all(dir_, ec);
    }
    fs::path model_dir() const { return dir_ / ".nimbrel" / "models" / "qwen3-1.7b-nimbrel"; }
    // Files that make the catalogue count the fine-tuned model as downloaded.
    void place_model_files() {
        // The two files written here are placeholders and not a loadable model, so a test that
        // uses them must also replace judge_hooks.make_asker.
        fs::create_directories(model_dir());
        std::ofstream(model_dir() / "config.json") << "{}";
        std::ofstream(model_dir() / "model.safetensors") << "x";
    }
    void start(std::function<void(App&)> setup = {}) {
        AppConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.data_dir = fs::path(NIMBREL_SOURCE_DIR) / "data";
        cfg.web_dir = fs::path(NIMBREL_SOURCE_DIR) / "web";
        cfg.static_dir = cfg.web_dir / "static";
        cfg.temp_dir = dir_ / "temp";
        cfg.worker_threads = 4;
        cfg.http_threads = 8;
        app_ = std::make_unique<App>(cfg);
        // The stage-one function and the hooks are set before start_background(), so the first
        // request already sees them. A setup callback may override stage_one, as it runs later.
        app_->stage_one = fixed_stage_one;
        if (setup) setup(*app_);
        port_ = app_->start_background();
    }
    // Each call builds its own client, so the extraction thread and the progress polling do not
    // share a connection. The long read timeout covers an extraction that is held back for up to
    // 20 seconds by a gate.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(120, 0);
        return c;
    }
    // Uses EXPECT and not ASSERT because it returns a value and also runs on worker threads. With
    // no response it returns null JSON, which the callers' checks on the content then report.
    nlohmann::ordered_json post(const std::string& path, const nlohmann::ordered_json& body) {
        auto r = client().Post(path, body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        return nlohmann::ordered_json::parse(r->body);
    }
    nlohmann::ordered_json progress(const std::string& job) {
        auto r = client().Get("/api/progress/" + job);
        return r ? nlohmann::ordered_json::parse(r->body) : nlohmann::ordered_json();
    }
    // Finalizes with the statuses the page starts with: confirmed from 90 on.
    nlohmann::ordered_json finalize(const nlohmann::ordered_json& ex) {
        nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
        // With the scripted answers of the first test, three entities reach 90 and become
        // confirmed, while the widened address at 70 stays pending.
        for (const auto& [id, e] : ex["entities"].items())
            statuses[id] = e["confidence"].get<int>() >= 90 ? "confirmed" : "pending";
        return post("/api/finalize", {{"html", spans_to_marks(ex["html"])},
                                      {"statuses", statuses},
                                      {"session_id", ex["session_id"]}});
    }
    // Reads the newest operation through a separate read-only connection. A database or query
    // error gives an empty row, which then fails the caller's comparison. The column list is
    // pasted into the SQL, as names cannot be bound as parameters.
    std::vector<std::string> journal_row(const std::string& columns) {
        std::vector<std::string> row;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            const std::string sql = "SELECT " + columns + " FROM operations ORDER BY id DESC LIMIT 1";
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const auto* t = sqlite3_column_text(st, c);
                    // SQL NULL becomes the word NULL, so it can be told apart from an empty
                    // string, which the journal holds when there was no fallback.
                    row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
            sqlite3_finalize(st);
        }
        // Closed outside the success branch because SQLite usually hands out a handle even when
        // opening fails, and closing a null handle does nothing.
        sqlite3_close(db);
        return row;
    }
    // Returns a pointer into ex, valid only until ex is reassigned or destroyed, or nullptr when
    // no entity has exactly this text.
    static const nlohmann::ordered_json* entity(const nlohmann::ordered_json& ex, const std::string& text) {
        for (const auto& [id, e] : ex["entities"].items())
            if (e["text"] == text) return &e;
        return nullptr;
    }

    fs::path dir_;
    std::string db_;
    llm_test::EnvGuard env_;
    std::unique_ptr<App> app_;
    int port_ = 0;
};

}  // namespace

TEST_F(JudgeRoute, DecisionsReachEntitiesSessionReportAndJournal) {
    place_model_files();
    ScriptedAsker asker;
    asker.answers["Иванов Иван Иванович"] = {"ДА"};
    // Two refusals are scripted for the one candidate, yet it counts once in sent and once in
    // rejected below.
    asker.answers["Петров Пётр"] = {"НЕТ", "НЕТ"};
    asker.answers["г. Тверь, ул. Мира"] = {"ДА\nГРАНИЦА: г. Тверь, ул. Мира, д. 5"};
    asker.answers["Сидорова Анна"] = {"НЕ УВЕРЕН"};  // a wide-net guess without a ДА
    asker.answers["ООО «Ромашка»"] = {"ДА"};
    // The second question waits until the test has seen the first progress report.
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
    std::vector<std::string> models;
    start([&](App& app) {
        app.judge_hooks.ner = no_ner;
        app.judge_hooks.make_asker = [&](const std::string& id) -> std::unique_ptr<Asker> {
            models.push_back(id);
            struct Gate : Forward {
                using Forward::Forward;
                std::mutex* mu;
                std::condition_variable* cv;
                bool* seen;
                std::string ask(const std::string& s, const std::string& u, int m) override {
                    if (a->questions.size() == 1) {
                        std::unique_lock l(*mu);
                        // The predicate makes a wake-up that came before the wait harmless. The
                        // time limit lets a failed test end with an error instead of hanging in
                        // join().
                        cv->wait_for(l, std::chrono::seconds(20), [&] { return *seen; });
                    }
                    return Forward::ask(s, u, m);
                }
            };
            auto g = std::make_unique<Gate>(&asker);
            g->mu = &mu;
            g->cv = &cv;
            g->seen = &seen;
            return g;
        };
    });

    nlohmann::ordered_json ex;
    std::thread request([&] {
        ex = post("/api/extract", {{"text", DOC}, {"engine", "local"}, {"model", "не-встроенная"}, {"job_id", "job-7"}});
    });
    nlohmann::ordered_json p;
    // Polls for at least 20 seconds before giving up. On a timeout the last report stays in p and
    // fails the next check.
    for (int i = 0; i < 2000; ++i) {
        p = progress("job-7");
        if (p["done"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must not be an ASSERT: returning here would destroy a joinable std::thread, which terminates
    // the whole test program, and would leave the gate closed.
    EXPECT_EQ(p.dump(), R"({"done":1,"total":5})");
    {
        // Setting the flag under the mutex closes the gap between the waiter's check and its
        // sleep, in which a notification would be lost.
        std::lock_guard l(mu);
        seen = true;
    }
    cv.notify_all();
    request.join();
    ASSERT_TRUE(ex.contains("session_id")) << ex.dump();
    EXPECT_EQ(progress("job-7").dump(), R"({"done":0,"total":0})");  // gone when the extraction ended
    // One asker is built for the extraction, for the downloaded model and not for the name posted
    // in the request.
    EXPECT_EQ(models, (std::vector<std::string>{"qwen3-1.7b-nimbrel"}));

    // The judge's statistics, keys in order.
    ASSERT_TRUE(ex["judge"].is_object()) << ex.dump();
    auto judge = ex["judge"];
    EXPECT_TRUE(judge["seconds"].is_number());
    // The duration differs from run to run, so it is removed from a copy before the exact
    // comparison.
    judge.erase("seconds");
    // The outcomes add up to sent: 2 approved, 1 rejected, 1 changed and 1 unsure make 5. The
    // phone number is the fifth seed but is not sent; the guess takes its place in the count.
    EXPECT_EQ(judge.dump(), R"({"sent":5,"approved":2,"rejected":1,"changed":1,"unsure":1,"skipped":0,"error":""})");
    EXPECT_EQ(ex["fallback_reason"], "");

    // Entities: approved ones confirmed and checked, the widened address pending, the rejected person
    // and the unconfirmed guess gone.
    const auto* ivanov = entity(ex, "Иванов Иван Иванович");
    ASSERT_TRUE(ivanov);
    EXPECT_EQ((*ivanov)["confidence"], 95);
    EXPECT_EQ((*ivanov)["modelChecked"], true);
    const auto* address = entity(ex, "г. Тверь, ул. Мира, д. 5");
    ASSERT_TRUE(address) << ex["entities"].dump();
    EXPECT_EQ((*address)["boundsChanged"], true);
    EXPECT_EQ((*address)["modelChecked"], false);
    EXPECT_EQ((*address)["confidence"], 70);
    EXPECT_FALSE(entity(ex, "Петров Пётр"));
    EXPECT_FALSE(entity(ex, "Сидорова Анна"));
    EXPECT_EQ(ex["entities"].size(), 4u);
    // The closing tag right after the house number shows that the markup covers the widened
    // bounds, not just the entity's text field.
    EXPECT_NE(ex["html"].get<std::string>().find("г. Тверь, ул. Мира, д. 5</span>"), std::string::npos);

    // The session keeps the posted model and the pipeline's usage.
    const auto session = app_->stores.session(ex["session_id"]);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->engine, "local");
    EXPECT_EQ(session->model, std::optional<std::string>("не-встроенная"));
    EXPECT_EQ(session->usage.dump(),
              R"({"local_completion_tokens":18,"stop_reason":"stop","judge_sent":5,"judge_rejected":1,"judge_changed":1})");
    EXPECT_FALSE(session->used_fallback);

    // The report counts what the page started with; the journal keeps the judge's counters.
    const auto fin = finalize(ex);
    EXPECT_EQ(fin["report"]["found"], 4);
    EXPECT_EQ(fin["report"]["confirmed"], 3);
    // The engine column joins the engine and the posted model with a colon, and the token count
    // must equal the one in the session's usage.
    EXPECT_EQ(journal_row("engine, used_fallback, local_gen_tokens, stop_reason, judge_sent, judge_rejected, "
                          "judge_changed, fallback_reason"),
              (std::vector<std::string>{"local:не-встроенная", "0", "18", "stop", "5", "1", "1", ""}));
}

TEST_F(JudgeRoute, ModelFailuresFallBackWithTheirReason) {
    place_model_files();
    ScriptedAsker asker;
    asker.answers["Сидорова Анна"] = {"НЕ УВЕРЕН"};
    // Counted from zero: the first question is answered and the second one fails, which is why the
    // message names question 2.
    asker.fail_from = 1;
    // Captured by reference, so flipping it between two requests changes the hook's behaviour
    // without restarting the App.
    bool cannot_start = false;
    start([&](App& app) {
        app.judge_hooks.ner = no_ner;
        app.judge_hooks.make_asker = [&](const std::string&) -> std::unique_ptr<Asker> {
            if (cannot_start) throw EmbeddedLLMError("Не удалось загрузить модель: config.json не читается");
            return std::make_unique<Forward>(&asker);
        };
    });

    // Failing part-way: the first decision stands, the rest keeps its stage-one state.
    auto ex = post("/api/extract", {{"text", DOC}, {"engine", "local"}});
    ASSERT_TRUE(ex["judge"].is_object()) << ex.dump();
    EXPECT_EQ(ex["judge"]["sent"], 1);
    // One answered and four skipped make up the same five candidates as in a full run.
    EXPECT_EQ(ex["judge"]["skipped"], 4);
    EXPECT_EQ(ex["judge"]["error"], "Генерация не удалась: модель упала на вопросе 2");
    EXPECT_EQ(ex["fallback_reason"], "Генерация не удалась: модель упала на вопросе 2");
    EXPECT_FALSE(entity(ex, "Сидорова Анна"));  // the guess was never confirmed
    auto session = app_->stores.session(ex["session_id"]);
    EXPECT_TRUE(session->used_fallback);
    EXPECT_EQ(session->model, std::nullopt);
    EXPECT_EQ(session->usage["judge_sent"], 1);
    finalize(ex);
    EXPECT_EQ(journal_row("used_fallback, fallback_reason, judge_sent"),
              (std::vector<std::string>{"1", "Генерация не удалась: модель упала на вопросе 2", "1"}));

    // A model that will not load: stage one alone, no statistics, the reason kept.
    cannot_start = true;
    ex = post("/api/extract", {{"text", DOC}, {"engine", "local"}, {"job_id", "j"}});
    EXPECT_TRUE(ex["judge"].is_null());
    EXPECT_EQ(ex["fallback_reason"], "Не удалось загрузить модель: config.json не читается");
    // All five seeds remain, since nothing was judged: the witness is not rejected, and the guess
    // does not appear without a judge to confirm it.
    EXPECT_EQ(ex["entities"].size(), 5u);
    session = app_->stores.session(ex["session_id"]);
    EXPECT_TRUE(session->used_fallback);
    // No judge ran, so there is no usage at all, whereas the partial failure above still recorded
    // its one question.
    EXPECT_TRUE(session->usage.empty());
}

// Random weights give answers that cannot be predicted, so the test checks relations between the
// counters and not particular decisions.
TEST_F(JudgeRoute, RealRuntimeOverATinyRandomModel) {
    rt_test::write_model(model_dir(), 11);
    std::atomic<int> questions{0};
    start([&](App& app) {
        // The real asker, slowed a little so that the progress is seen between questions.
        app.judge_hooks.make_asker = [&](const std::string& id) -> std::unique_ptr<Asker> {
            struct Slow : Asker {
                std::unique_ptr<Asker> real;
                std::atomic<int>* n;
                std::string ask(const std::string& s, const std::string& u, int m) override {
                    ++*n;
                    // At 60 ms a question against a 15 ms pause between polls, several polls can
                    // land between two questions.
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                    return real->ask(s, u, m);
                }
                std::int64_t tokens() const override { return real->tokens(); }
            };
            auto s = std::make_unique<Slow>();
            s->real = embedded::make_asker(id);
            s->n = &questions;
            return s;
        };
    });
    nlohmann::ordered_json ex;
    std::thread request([&] { ex = post("/api/extract", {{"text", DOC}, {"engine", "local"}, {"job_id", "tiny"}}); });
    std::set<std::pair<int, int>> seen;  // "N из M" as the page shows it
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done) {
            const auto p = progress("tiny");
            // A total of 0 is what the route reports for a job that is not running, so those
            // reports are skipped. The object check covers a request that got no response.
            if (p.is_object() && p["total"].get<int>() > 0) seen.emplace(p["done"].get<int>(), p["total"].get<int>());
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    request.join();
    done = true;
    // Only the poller writes to seen, so joining it first makes the reads below free of races
    // without a mutex. Both threads are joined before the first ASSERT can return.
    poller.join();
    ASSERT_TRUE(ex["judge"].is_object()) << ex.dump();
    const auto& j = ex["judge"];
    EXPECT_EQ(j["error"], "");
    EXPECT_GE(j["sent"].get<int>(), 1);
    // Each candidate sent ends in exactly one of these four outcomes, whatever the model wrote.
    EXPECT_EQ(j["sent"].get<int>(), j["approved"].get<int>() + j["rejected"].get<int>() + j["changed"].get<int>() +
                                        j["unsure"].get<int>());
    EXPECT_FALSE(seen.empty());
    for (const auto& [d, t] : seen) {
        EXPECT_GE(t, j["sent"].get<int>());
        EXPECT_LE(d, t);
    }
    // Calls to ask() may outnumber the candidates, as one candidate can be asked about twice.
    EXPECT_GE(questions.load(), j["sent"].get<int>());
    const auto session = app_->stores.session(ex["session_id"]);
    ASSERT_TRUE(session);
    EXPECT_GT(session->usage["local_completion_tokens"].get<long long>(), 0);
    EXPECT_EQ(session->usage["judge_sent"], j["sent"]);
    EXPECT_TRUE(entity(ex, "+7 916 123-45-67"));  // identifiers are never judged
}
