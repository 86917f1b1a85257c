/*
 * Runs the operations journal against a real SQLite file and checks creation, migration, logging,
 * statistics, the session mark and an unusable path. The fixture points the journal's global path
 * at a fresh temporary file, so the calls under test take no path and depend on that setting. Rows
 * also go in and out through the fixture's own connections, which lets a test plant old timestamps
 * or broken breakdowns and read columns the statistics do not return. Tests outside the fixture
 * cover rounding, the telemetry payload and the data folder from the environment.
 */
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "storage/journal.h"
#include "text/strings.h"

using namespace nimbrel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Gives a test its own database path without creating the folder or the file. The missing "data"
// level is deliberate work for init_db; a test that writes before calling it must create the
// parent folder itself.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part of the name keeps test processes running at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("nimbrel_journal_" + uuid4_hex());
        path_ = (dir_ / "data" / "nimbrel.db").string();
        set_db_path(path_);
    }
    void TearDown() override {
        // The path is global state, so it is reset before the folder disappears; otherwise a later
        // test could still point into it.
        set_db_path("");
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the teardown.
        fs::remove_all(dir_, ec);
    }

    // Test-side access to the file, with bound values like the journal itself.
    void sql(const std::string& statement, const std::vector<std::string>& params = {}) {
        sqlite3* db = nullptr;
        // A failed ASSERT returns from this helper only. The calling test is marked failed but
        // goes on with its next statement.
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // SQLite numbers parameters from 1, hence i + 1. All values are bound as text; a column
        // declared INTEGER stores "5" as a number through its affinity. SQLITE_TRANSIENT makes
        // SQLite take its own copy.
        for (size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        int rc;
        // Steps past any rows, so rc ends as SQLITE_DONE or as the error code checked below.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
        // The statement must go before the connection: sqlite3_close refuses to close while a
        // prepared statement is left.
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // Returns the cells as text whatever their column type, so a count of 22 arrives as "22". It
    // returns a value, so ASSERT cannot be used here: a statement that does not prepare leaves st
    // null, is reported by EXPECT and gives no rows.
    std::vector<std::vector<std::string>> query(const std::string& statement) {
        std::vector<std::vector<std::string>> rows;
        sqlite3* db = nullptr;
        sqlite3_open(path_.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* t = sqlite3_column_text(st, c);
                // SQL NULL comes back as a null pointer, which a std::string cannot be built from;
                // the word NULL stands in its place.
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

    fs::path dir_;
    std::string path_;
};

// The UTC date a number of days back, matching the +00:00 timestamps in the journal. Fixed steps
// of 86400 seconds are right because UTC has no daylight saving shifts.
std::string utc_day(int days_ago) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Labels with their counts, checking the list is ordered by count (ties in any order).
std::map<std::string, long long> counts(const json& list) {
    std::map<std::string, long long> out;
    // -1 means no entry seen yet, since counts are not negative. The order has to be checked
    // during the loop because the returned map sorts by label: 5, 2, 2 passes, while 2, 5 fails.
    long long prev = -1;
    for (const auto& e : list) {
        const long long n = e["n"].get<long long>();
        if (prev >= 0) EXPECT_LE(n, prev) << list.dump();
        prev = n;
        out[e["label"].get<std::string>()] = n;
    }
    return out;
}

}  // namespace

// Ties go to the even digit, but only true binary ties count. 0.125, 0.375 and 22.25 are exact in
// binary, giving 0.12, 0.38 and 22.2. The double nearest to 0.05 lies slightly above it, so it
// rounds up to 0.1.
TEST(JournalRounding, HalfEvenOnTheBinaryValue) {
    struct Case {
        double v;
        int d;
        double expected;
    };
    for (const auto& c : std::vector<Case>{{0.5, 0, 0.0},
                                           {1.5, 0, 2.0},
                                           {2.5, 0, 2.0},
                                           {0.125, 2, 0.12},
                                           {0.375, 2, 0.38},
                                           {2.675, 2, 2.67},  // binary value lies below the tie
                                           {22.25, 1, 22.2},
                                           {95.26, 1, 95.3},
                                           {0.05, 1, 0.1},
                                           {-0.04, 1, 0.0},
                                           {100.0 / 3.0, 1, 33.3}}) {
        // Exact comparison on purpose: the result must be the very double the literal denotes.
        // Negative zero equals 0.0, so the sign of the rounded -0.04 is not checked.
        EXPECT_EQ(round_half_even(c.v, c.d), c.expected) << c.v << " @" << c.d;
    }
}

TEST_F(JournalTest, FirstStartCreatesFolderAndTables) {
    init_db();
    ASSERT_TRUE(fs::exists(path_));
    const auto tables = query("SELECT name FROM sqlite_master WHERE type='table' AND name IN ('operations','meta') ORDER BY name");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM pragma_table_info('operations')")[0][0], "22");
    // With no session started yet, the default scope is still "session", and its start is null
    // rather than an empty string.
    const json s = get_stats();
    EXPECT_EQ(s["all_time_total"], 0);
    EXPECT_EQ(s["total"], 0);
    EXPECT_EQ(s["scope"], "session");
    EXPECT_TRUE(s["session_started"].is_null());
}

TEST_F(JournalTest, MigrationKeepsOldRowsWithDefaults) {
    // SQLite creates a missing file but not a missing folder, and init_db has not run yet.
    fs::create_directories(fs::path(path_).parent_path());
    sql("CREATE TABLE operations (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, profile TEXT NOT "
        "NULL, engine TEXT NOT NULL, found INTEGER NOT NULL, confirmed INTEGER NOT NULL, rejected INTEGER NOT NULL)");
    sql("INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected) VALUES (?1, 'default', ?2, 5, "
        "4, 1)",
        {"2025-01-02T03:04:05+00:00", "cloud:GigaChat"});
    sql("INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected) VALUES (?1, 'default', "
        "'none', 2, 2, 0)",
        {"2025-01-03T03:04:05.5+00:00"});
    init_db();
    // cid is the column's position. The old table has seven columns, so the 15 added ones must sit
    // at 7 to 21 and the old positions stay as they were.
    const auto cols = query("SELECT name FROM pragma_table_info('operations') ORDER BY cid");
    ASSERT_EQ(cols.size(), 22u);
    EXPECT_EQ(cols[7][0], "used_fallback");
    EXPECT_EQ(cols[21][0], "judge_changed");
    const auto rows = query(
        "SELECT engine, found, used_fallback, fallback_reason, input_kind, type_breakdown, review_seconds, source, "
        "stop_reason, judge_changed FROM operations ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // The first two cells are the old data; the rest are the defaults given to a row written
    // before those columns existed.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"cloud:GigaChat", "5", "0", "", "text", "{}", "0.0", "server", "", "0"}));
    // New rows go into the migrated table; a second start changes nothing.
    init_db();
    log_operation({.engine = "local", .found = 1, .confirmed = 1, .rejected = 0});
    const json s = get_stats(20, 20, "all");
    EXPECT_EQ(s["total"], 3);
    // 5 and 2 from the migrated rows plus 1 from the new one.
    EXPECT_EQ(s["found_total"], 8);
    EXPECT_EQ(counts(s["by_source"]), (std::map<std::string, long long>{{"server", 3}}));
}

TEST_F(JournalTest, LogOperationCutsAndFormats) {
    init_db();
    std::string reason;
    // This letter takes two bytes in UTF-8, so a cut at 300 bytes would leave 150 characters.
    // SQLite's length() counts characters in text, which is what tells the two cuts apart.
    for (int i = 0; i < 500; ++i) reason += "ж";
    OperationRecord rec{.engine = "cloud:GigaChat-2-Pro", .found = 3, .confirmed = 2, .rejected = 1};
    rec.used_fallback = true;
    rec.fallback_reason = reason;
    rec.stop_reason = std::string(40, 's');
    rec.review_seconds = 95.3;
    log_operation(rec);
    // The first record was logged with no breakdown and must be stored as an empty object; this
    // one must be stored compactly with its keys in the order given.
    rec.type_breakdown = json{{"person", {{"found", 1}, {"confirmed", 1}, {"rejected", 0}, {"manual", 0}}}};
    log_operation(rec);
    const auto rows = query(
        "SELECT timestamp, profile, length(fallback_reason), length(stop_reason), type_breakdown, used_fallback, "
        "review_seconds, source FROM operations ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // The fraction is optional, but when present it has exactly six digits.
    EXPECT_TRUE(std::regex_match(rows[0][0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << rows[0][0];
    EXPECT_EQ(rows[0][1], "default");
    EXPECT_EQ(rows[0][2], "300");  // characters, not bytes
    EXPECT_EQ(rows[0][3], "30");
    EXPECT_EQ(rows[0][4], "{}");
    EXPECT_EQ(rows[0][5], "1");
    EXPECT_EQ(rows[0][6], "95.3");
    EXPECT_EQ(rows[0][7], "server");
    EXPECT_EQ(rows[1][4], R"({"person":{"found":1,"confirmed":1,"rejected":0,"manual":0}})");
}

TEST_F(JournalTest, StatsMatchHandComputedFixture) {
    init_db();
    // The 30-day window is tested from both sides: the last second of day 31 must fall out, and
    // the first second after midnight on day 30 must count.
    const std::string boundary = utc_day(30), before = utc_day(31), today = utc_day(0);
    const char* insert =
        "INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected, used_fallback, total_tokens, "
        "fallback_reason, input_kind, manual_added, type_breakdown, review_seconds, source, stop_reason) VALUES (?1, "
        "'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
    // ts, engine, found, confirmed, rejected, fallback, tokens, reason, kind, manual, breakdown, review, source, stop
    const std::vector<std::vector<std::string>> rows = {
        {"2020-01-01T00:00:00+00:00", "none", "4", "4", "0", "0", "0", "", "text", "0",
         R"({"person":{"found":3,"confirmed":3,"rejected":0,"manual":0},"org":{"found":1,"confirmed":1}})", "10",
         "server", ""},
        {before + "T23:59:59+00:00", "cloud:GigaChat-2-Pro", "5", "3", "2", "1", "0", "GigaChat: timeout", "docx", "1",
         R"({"person":{"found":2,"confirmed":1,"rejected":1,"manual":1},"address":{"found":3,"confirmed":2,"rejected":1,"manual":0}})",
         "60", "desktop", ""},
        {boundary + "T00:00:01+00:00", "local", "6", "5", "1", "1", "0", "Ollama down", "text", "2", "{}", "0", "server",
         ""},
        {today + "T00:00:02.5+00:00", "cloud:GigaChat-2-Pro", "3", "3", "0", "0", "150", "", "pdf", "0", "not json", "20",
         "server", "length"},
        {today + "T00:00:03+00:00", "none:X", "2", "1", "0", "0", "50", "", "text", "1",
         R"({"address":{"found":1,"confirmed":1,"rejected":0,"manual":1}})", "24.5", "server", "stop"},
        {today + "T00:00:04+00:00", "LOCAL:qwen", "0", "0", "0", "0", "0", "", "text", "0", "{}", "0", "server", "length"},
    };
    for (const auto& r : rows) sql(insert, r);

    const json s = get_stats(3, 20, "all");
    EXPECT_EQ(s["scope"], "all");
    EXPECT_EQ(s["all_time_total"], 6);
    EXPECT_EQ(s["total"], 6);
    // 20 found over 6 operations is 3.33, rounded to one decimal.
    EXPECT_EQ(s["avg_found"], 3.3);
    // An operation without edits has nothing rejected and nothing added by hand. The first, fourth
    // and sixth rows qualify, the sixth with nothing found at all: 3 of 6.
    EXPECT_EQ(s["no_edits_pct"], 50.0);
    EXPECT_EQ(s["found_total"], 20);
    EXPECT_EQ(s["rejected_total"], 3);
    EXPECT_EQ(s["reject_entity_pct"], 15.0);
    EXPECT_EQ(s["fallback_30d"], 1);  // the boundary day counts whole, the day before does not
    EXPECT_EQ(s["total_tokens"], 200);
    EXPECT_EQ(s["manual_total"], 4);
    // Zero review times are left out. With them the middle pair would be 10 and 20, giving 15.
    EXPECT_EQ(s["median_review_seconds"], 22.2);  // (20 + 24.5) / 2 = 22.25, a tie to the even digit
    using M = std::map<std::string, long long>;
    // Only the bare engine name "none" counts as no AI; "none:X" falls under AI.
    EXPECT_EQ(counts(s["by_mode"]), (M{{"ai", 5}, {"no_ai", 1}}));
    // A fallback outranks the engine name, so the cloud row and the local row that fell back share
    // one label. Of the rest, "LOCAL:qwen" is recognised despite its capitals and "none:X" is
    // counted with GigaChat.
    EXPECT_EQ(counts(s["by_engine"]), (M{{"no-ai", 1}, {"regex-fallback", 2}, {"GigaChat", 2}, {"Локальная модель", 1}}));
    // Rows that fell back and the plain "none" row name no model here.
    EXPECT_EQ(counts(s["by_model"]), (M{{"cloud:GigaChat-2-Pro", 1}, {"none:X", 1}, {"LOCAL:qwen", 1}}));
    EXPECT_EQ(counts(s["by_input_kind"]), (M{{"text", 4}, {"docx", 1}, {"pdf", 1}}));
    EXPECT_EQ(counts(s["by_source"]), (M{{"server", 5}, {"desktop", 1}}));
    EXPECT_EQ(counts(s["by_stop_reason"]), (M{{"length", 2}, {"stop", 1}}));

    // Sums over the readable breakdowns, ordered by the number found. Person is 3 + 2 found with 1
    // rejected, so 20 percent. The org entry has no rejected or manual key, and both count as
    // zero; the text that is not JSON is passed over.
    const json expected_types = json::parse(R"([
        {"type":"person","found":5,"confirmed":4,"rejected":1,"manual":1,"reject_pct":20.0},
        {"type":"address","found":4,"confirmed":3,"rejected":1,"manual":1,"reject_pct":25.0},
        {"type":"org","found":1,"confirmed":1,"rejected":0,"manual":0,"reject_pct":0.0}])");
    EXPECT_EQ(s["by_type"], expected_types);

    const json& q = s["by_input_kind_quality"];
    ASSERT_EQ(q.size(), 3u);
    // The four text rows found 4 + 6 + 2 + 0 = 12 with 1 rejected, so 8.3 percent, and 3 manual
    // additions over 4 documents make 0.75.
    EXPECT_EQ(q[0], json::parse(R"({"input_kind":"text","n":4,"reject_pct":8.3,"manual_per_doc":0.75})"));

    // The first argument of get_stats limits this list, newest first.
    ASSERT_EQ(s["recent"].size(), 3u);
    EXPECT_EQ(s["recent"][0]["engine"], "LOCAL:qwen");
    EXPECT_EQ(s["recent"][2]["engine"], "cloud:GigaChat-2-Pro");
    EXPECT_EQ(s["recent"][2]["total_tokens"], 150);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s["recent"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "engine", "found", "confirmed", "rejected", "used_fallback",
                                              "prompt_tokens", "completion_tokens", "total_tokens", "input_kind",
                                              "manual_added"}));
    // Incidents are the fallback rows, newest first, and are not bound to the 30-day window: the
    // row from day 31 is listed too.
    ASSERT_EQ(s["incidents"].size(), 2u);
    EXPECT_EQ(s["incidents"][0]["fallback_reason"], "Ollama down");
    EXPECT_EQ(s["incidents"][1]["engine"], "cloud:GigaChat-2-Pro");

    // A breakdown that is valid JSON of the wrong shape empties the answer, but never fails.
    sql(insert, {today + "T00:00:05+00:00", "none", "1", "1", "0", "0", "0", "", "text", "0",
                 R"({"person":{"found":"many"}})", "0", "server", ""});
    const json broken = get_stats(20, 20, "all");
    EXPECT_EQ(broken["total"], 0);
    // The count of all rows does not depend on the breakdowns, so it survives while the rest is
    // emptied.
    EXPECT_EQ(broken["all_time_total"], 7);
    EXPECT_TRUE(broken["by_type"].empty());
}

TEST_F(JournalTest, SessionScope) {
    init_db();
    log_operation({.engine = "none", .found = 2, .confirmed = 2, .rejected = 0});
    log_operation({.engine = "none", .found = 3, .confirmed = 3, .rejected = 0});
    EXPECT_EQ(get_stats()["total"], 2);  // no reset yet: the session covers everything

    const std::string started = reset_session();
    EXPECT_EQ(get_session_start(), started);
    // An unknown scope is treated as the session.
    json s = get_stats(20, 20, "whatever");
    EXPECT_EQ(s["scope"], "session");
    EXPECT_EQ(s["session_started"], started);
    EXPECT_EQ(s["all_time_total"], 2);
    EXPECT_EQ(s["total"], 0);
    EXPECT_TRUE(s["by_mode"].empty());

    log_operation({.engine = "local", .found = 1, .confirmed = 0, .rejected = 1});
    s = get_stats();
    EXPECT_EQ(s["total"], 1);
    EXPECT_EQ(s["rejected_total"], 1);
    EXPECT_EQ(get_stats(20, 20, "all")["total"], 3);

    // A value edited by hand into another form is ignored.
    sql("UPDATE meta SET value = ?1 WHERE key = 'session_started'", {"2025-01-01 10:00:00"});
    EXPECT_FALSE(get_session_start().has_value());
    s = get_stats();
    EXPECT_TRUE(s["session_started"].is_null());
    // With the mark unreadable the session again covers all rows, the two from before the reset
    // included.
    EXPECT_EQ(s["total"], 3);
}

TEST_F(JournalTest, UnwritableFolderIsHarmless) {
    // A regular file where the folder should be: nothing can be created below it, even as root.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "blocker") << "x";
    set_db_path((dir_ / "blocker" / "data" / "nimbrel.db").string());
    EXPECT_NO_THROW(init_db());
    EXPECT_NO_THROW(log_operation({.engine = "none", .found = 1, .confirmed = 1, .rejected = 0}));
    EXPECT_FALSE(get_session_start().has_value());
    const json s = get_stats();
    EXPECT_EQ(s["total"], 0);
    EXPECT_EQ(s["all_time_total"], 0);
    EXPECT_TRUE(s["recent"].empty());
    // Of the calls in this test, reset_session is the one that reports the failure; the others
    // give empty results or do nothing.
    EXPECT_THROW(reset_session(), JournalError);
}

// The payload has the 22 table columns less id, timestamp, profile and source. The source is set
// on the record to show that it is not sent.
TEST(JournalPayload, EighteenFieldsInOrder) {
    OperationRecord rec{.engine = "local", .found = 2, .confirmed = 1, .rejected = 1};
    rec.source = "server";
    const json p = telemetry_payload(rec);
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "found", "confirmed", "rejected", "used_fallback",
                                              "prompt_tokens", "completion_tokens", "total_tokens", "fallback_reason",
                                              "input_kind", "manual_added", "type_breakdown", "review_seconds",
                                              "local_gen_tokens", "stop_reason", "judge_sent", "judge_rejected",
                                              "judge_changed"}));
    EXPECT_EQ(p["used_fallback"], false);
    // An absent breakdown goes out as null, unlike the journal row, which stores an empty object.
    EXPECT_TRUE(p["type_breakdown"].is_null());
}

TEST(JournalPath, DataDirFromEnvironment) {
    set_db_path("");
    const char* old = std::getenv("NIMBREL_DATA_DIR");
    // The value is copied at once, since the pointer from getenv may not outlive the setenv below.
    const std::string saved = old ? old : "";
    setenv("NIMBREL_DATA_DIR", "/tmp/nimbrel-data-x", 1);
    EXPECT_EQ(db_path(), "/tmp/nimbrel-data-x/nimbrel.db");
    unsetenv("NIMBREL_DATA_DIR");
    EXPECT_EQ(db_path(), std::string(NIMBREL_SOURCE_DIR) + "/data/nimbrel.db");
    if (!saved.empty()) setenv("NIMBREL_DATA_DIR", saved.c_str(), 1);
}
