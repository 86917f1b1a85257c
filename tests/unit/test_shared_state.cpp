// The stores' contract, run against the in-memory backend and against Redis; the journal in
// PostgreSQL against the SQLite file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/redis_stores.h"
#include "app/stores.h"
#include "llm_test_support.h"
#include "shared_servers.h"
#include "storage/journal.h"
#include "text/utf.h"

using namespace nimbrel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Fills the session with telling values: Cyrillic text, entities with and without a subtype, an
// empty variant list and a manual entry. A field that a backend drops would then differ from the
// original.
ReviewSession sample_session() {
    ReviewSession s;
    s.text = U("Иванов И. И., ООО «Ромашка», тел. +7 900 000-00-00");
    s.entity_lookup.put("e1", {"person", std::nullopt, U("Иванов И. И."), {U("Иванов И. И.")}, 1, 0.9, false});
    s.entity_lookup.put("e2", {"org", std::string("ooo"), U("ООО «Ромашка»"), {U("ООО «Ромашка»"), U("ромашка")}, 1, 0.5, false});
    s.entity_lookup.put("m1", {"phone", std::nullopt, U("+7 900 000-00-00"), {}, 2, 1.0, true});
    s.engine = "cloud:GigaChat";
    s.model = "GigaChat-2-Pro";
    s.upload_id = "abc123";
    s.input_kind = "docx";
    s.used_fallback = true;
    s.fallback_reason = "Сервис недоступен";
    // The keys are not in alphabetical order, so a backend that sorts them is found out by the
    // text comparison in the first test.
    s.usage = ojson{{"prompt_tokens", 10}, {"completion_tokens", 3}, {"total_tokens", 13}};
    s.manual_count = 1;
    // A quarter has an exact binary form, so the time can be compared for equality after a trip
    // through JSON.
    s.extracted_at = 1765000000.25;
    return s;
}

// The parameter names the backend, and each test of this class runs once per backend through the
// same Stores interface. A new backend needs a branch in SetUp and a name in the list below the
// tests.
class StoresContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A random name keeps test processes running side by side out of each other's folders.
        dir_ = fs::temp_directory_path() / ("nimbrel_stores_" + uuid4_hex());
        fs::create_directories(dir_ / "uploads");
        fs::create_directories(dir_ / "downloads");
        // An hour of idle time and a limit of 100 are far beyond what these tests use, so no
        // record should leave while one runs.
        const StoreLimits limits{std::chrono::hours(1), 100};
        if (GetParam() == "memory") {
            stores_.configure(limits, dir_);
            return;
        }
        redis_ = std::make_unique<shared_test::RedisServer>();
        // Skipping here also skips the test body, but TearDown still runs and removes the folders
        // made above.
        if (!redis_->available()) GTEST_SKIP() << redis_->reason();
        stores_.use(std::make_unique<RedisStores>(std::make_shared<RedisClient>(parse_redis_url(redis_->url())),
                                                  limits, dir_));
    }
    void TearDown() override {
        // The overload with an error code reports a failed removal without throwing, so cleanup
        // cannot fail a test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    // Declared before stores_, so it is destroyed after it: the Redis client held by the stores
    // goes while the server object still exists.
    std::unique_ptr<shared_test::RedisServer> redis_;
    Stores stores_;
};

TEST_P(StoresContract, SessionKeepsEveryField) {
    const ReviewSession in = sample_session();
    // Stores a copy, so the comparison below is against an object that the backend has never held.
    stores_.put_session("s1", std::make_shared<ReviewSession>(in));
    const auto out = stores_.session("s1");
    ASSERT_TRUE(out);
    EXPECT_EQ(session_to_json(*out), session_to_json(in));
    EXPECT_EQ(out->entity_lookup.ids(), (std::vector<std::string>{"e1", "e2", "m1"}));
    EXPECT_EQ(out->entity_lookup.find("e2")->variants.size(), 2u);
    // Compares the text and not the values, because order is part of what must survive.
    EXPECT_EQ(out->usage.dump(), in.usage.dump());  // key order too
}

TEST_P(StoresContract, ConcurrentUpdatesLoseNothing) {
    stores_.put_session("s1", std::make_shared<ReviewSession>(sample_session()));
    // 4 threads with 40 updates each make 160. The sample starts with a manual count of 1 and 3
    // entities, so the end must be 161 and 163. Two updates that read the same session and both
    // wrote it back would leave less.
    constexpr int THREADS = 4, EACH = 40;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                stores_.update_session("s1", [&](ReviewSession& s) {
                    ++s.manual_count;
                    // Thread and round number make each id unique, "t0_0" to "t3_39", so no entry
                    // can replace another and the size counts them all.
                    s.entity_lookup.put("t" + std::to_string(t) + "_" + std::to_string(i), {"person", {}, U("x"), {}, 1, 1, true});
                });
        });
    // All threads must be done before the session is read, and they use local variables by
    // reference.
    for (auto& t : ts) t.join();
    const auto s = stores_.session("s1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->manual_count, 1 + THREADS * EACH);
    EXPECT_EQ(s->entity_lookup.size(), 3u + THREADS * EACH);
}

TEST_P(StoresContract, RecordsAndAbsentIds) {
    // Ids reach the backend as data: one that looks like a command changes nothing else.
    const std::string odd = "x y\r\nFLUSHALL\r\n*";
    // The line breaks in the id would end a command early if it were pasted into the Redis
    // protocol as plain text.
    stores_.put_session(odd, std::make_shared<ReviewSession>(sample_session()));
    stores_.put_upload("u1", {"docx", (dir_ / "uploads" / "u1" / "a.docx").string(), "digest-1"});
    // These paths name files that the test does not create, so the record has to come back without
    // a look at the disk.
    stores_.put_download("d1", {"/t/a.txt", "/t/a.docx"});
    stores_.set_progress("j1", 3, 7);

    // Read before the other records on purpose: had the id worked as a command, in the write or in
    // this read, the lookups that follow would come up empty.
    EXPECT_TRUE(stores_.session(odd));
    EXPECT_EQ(stores_.upload("u1")->kind, "docx");
    EXPECT_EQ(stores_.upload("u1")->text_digest, "digest-1");
    EXPECT_EQ(stores_.download("d1")->docx, "/t/a.docx");
    const ProgressRecord p = stores_.progress("j1");
    EXPECT_EQ(p.done, 3);
    EXPECT_EQ(p.total, 7);
    stores_.clear_progress("j1");
    // Cleared progress reads as zero, not as an error.
    EXPECT_EQ(stores_.progress("j1").total, 0);

    EXPECT_FALSE(stores_.session("nope"));
    // An update of an absent session returns false and must not run the callback, let alone create
    // the session.
    EXPECT_FALSE(stores_.update_session("nope", [](ReviewSession&) { FAIL() << "no session to change"; }));
    EXPECT_FALSE(stores_.upload("nope"));
    EXPECT_FALSE(stores_.download("nope"));
    // Counted after the failed lookups, so it also shows that they left no empty records behind.
    EXPECT_EQ(stores_.sizes().sessions, 1u);
    EXPECT_EQ(stores_.sizes().uploads, 1u);
}

// The name function puts the backend's name into the test name, where an index would stand
// otherwise.
INSTANTIATE_TEST_SUITE_P(Backends, StoresContract, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

// For behaviour specific to Redis: the tests build RedisStores themselves to choose the limits and
// use client_ to write keys directly.
class RedisStoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!redis_.available()) GTEST_SKIP() << redis_.reason();
        client_ = std::make_shared<RedisClient>(parse_redis_url(redis_.url()));
        dir_ = fs::temp_directory_path() / ("nimbrel_shared_" + uuid4_hex());
        fs::create_directories(dir_ / "uploads");
        fs::create_directories(dir_ / "downloads");
    }
    // After a skipped SetUp dir_ is still an empty path; the removal then finds nothing and does
    // not throw.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    shared_test::RedisServer redis_;
    std::shared_ptr<RedisClient> client_;
    fs::path dir_;
};

TEST_F(RedisStoresTest, IdleExpiryRestartsOnUse) {
    // With a limit of 1 s and two waits of 0.6 s, the last checks come at about 1.2 s. "s" was
    // read halfway and has been idle for 0.6 s; "idle" was not touched for the full 1.2 s and must
    // be gone.
    RedisStores st(client_, {std::chrono::seconds(1), 0}, dir_);
    st.put_session("s", std::make_shared<ReviewSession>(sample_session()));
    st.put_session("idle", std::make_shared<ReviewSession>(sample_session()));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(st.session("s"));  // used: its clock starts again
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(st.session("s"));
    EXPECT_FALSE(st.session("idle"));
}

TEST_F(RedisStoresTest, OrphanFoldersLeaveAfterTheirRecords) {
    RedisStores st(client_, {std::chrono::seconds(1), 0}, dir_);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // All three folders are made first and two are aged afterwards, as creating a folder sets its
    // time to now. "fresh" keeps that time.
    for (const char* id : {"kept", "orphan", "fresh"}) fs::create_directories(dir_ / "uploads" / id);
    fs::last_write_time(dir_ / "uploads" / "kept", old);
    fs::last_write_time(dir_ / "uploads" / "orphan", old);
    // Written past the stores, under the key they look up, to give "kept" a record. Age alone must
    // not remove a folder.
    client_->set("nimbrel:upload:kept", R"({"kind":"docx","path":"x"})", std::chrono::milliseconds(0));
    // The count covers just "orphan", which is old and has no record; "kept" fails one condition
    // and "fresh" the other.
    EXPECT_EQ(st.evict_expired(), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "uploads" / "kept"));
    EXPECT_FALSE(fs::exists(dir_ / "uploads" / "orphan"));
    EXPECT_TRUE(fs::exists(dir_ / "uploads" / "fresh"));  // may still be being written
}

TEST(RedisAddress, Parsing) {
    const RedisAddress a = parse_redis_url("redis://:s3cret@10.0.0.5:6380/2");
    EXPECT_EQ(a.host, "10.0.0.5");
    EXPECT_EQ(a.port, 6380);
    EXPECT_EQ(a.password, "s3cret");
    EXPECT_EQ(a.db, 2);
    // With no port in the address, the usual Redis port is filled in.
    const RedisAddress d = parse_redis_url("redis://cache");
    EXPECT_EQ(d.host, "cache");
    EXPECT_EQ(d.port, 6379);
    // A wrong scheme, a port that is not a number and a negative database number: each must throw
    // and not fall back to a default.
    for (const char* bad : {"http://x", "redis://h:port", "redis://h/-1"}) EXPECT_THROW(parse_redis_url(bad), RedisError) << bad;
}

TEST(RedisClientErrors, UnreachableServerIsAnErrorNotANotFound) {
    // A port picked as free has no server behind it, and the short timeout bounds the wait should
    // the connection hang and not be refused.
    RedisClient c(parse_redis_url("redis://127.0.0.1:" + std::to_string(shared_test::free_port())),
                  std::chrono::milliseconds(500));
    // An empty result would look like an expired session to the caller, so a lost connection has
    // to surface as an exception.
    EXPECT_THROW(c.get("k"), RedisError);
}

// ---- the journal in PostgreSQL ----

OperationRecord op(const std::string& engine, long long found, long long rejected, bool fallback,
                   const std::string& kind, double review) {
    // Derives the remaining figures from the arguments: found 5 and rejected 1 give 4 confirmed,
    // 50 tokens and 1 manual addition. The fallback reason is 400 characters long so that the
    // journal's cut to 300 can be seen.
    OperationRecord r;
    r.engine = engine;
    r.found = found;
    r.confirmed = found - rejected;
    r.rejected = rejected;
    r.used_fallback = fallback;
    r.fallback_reason = fallback ? std::string(400, 'x') : "";
    r.input_kind = kind;
    r.total_tokens = found * 10;
    r.manual_added = rejected;
    r.review_seconds = review;
    r.type_breakdown = ojson{{"person", {{"found", found}, {"rejected", rejected}}}};
    r.stop_reason = fallback ? "" : "stop";
    return r;
}

// Statistics without the moments rows were written, which differ between two journals.
ojson comparable(ojson stats) {
    // Works on a copy, since stats is passed by value; the caller's statistics keep their times.
    stats.erase("session_started");
    for (const char* list : {"recent", "incidents"})
        for (auto& row : stats[list]) row.erase("timestamp");
    return stats;
}

TEST(JournalPostgres, SameStatisticsAsTheFileAndHostileTextStaysData) {
    shared_test::PgServer pg;
    if (!pg.available()) GTEST_SKIP() << pg.reason();
    llm_test::TempDir tmp;
    llm_test::EnvGuard env;
    set_db_path((tmp.path() / "nimbrel.db").string());
    // The third engine name would end the statement and drop the table if it were pasted into the
    // SQL. It is also the one operation with a fallback, so it supplies the single incident
    // checked at the end.
    const std::vector<OperationRecord> ops = {
        op("none", 5, 1, false, "text", 12.5), op("cloud:GigaChat-2-Pro", 8, 0, false, "docx", 0),
        op("x'); DROP TABLE operations; --", 3, 3, true, "pdf", 40), op("local:qwen", 10, 2, false, "text", 7.25)};
    ojson file_stats[2], pg_stats[2];
    // Pass 0 writes to the SQLite file. Pass 1 sets the database address first and then calls
    // init_db again, so the same operations go to PostgreSQL.
    for (int backend = 0; backend < 2; ++backend) {
        if (backend == 1) env.set("NIMBREL_DATABASE_URL", pg.url());
        init_db();
        log_operation(ops[0]);
        // Comes after the first operation, so that one counts towards all time but not the
        // session: 4 against 3.
        reset_session();
        for (size_t i = 1; i < ops.size(); ++i) log_operation(ops[i]);
        (backend ? pg_stats : file_stats)[0] = get_stats(20, 20, "all");
        (backend ? pg_stats : file_stats)[1] = get_stats(20, 20, "session");
    }
    set_db_path("");
    EXPECT_EQ(pg_stats[0]["total"], 4);
    EXPECT_EQ(pg_stats[1]["total"], 3);
    EXPECT_EQ(pg_stats[1]["all_time_total"], 4);
    // The totals above guard against two journals that agree because both are empty; these lines
    // then compare all the rest.
    EXPECT_EQ(comparable(pg_stats[0]), comparable(file_stats[0]));
    EXPECT_EQ(comparable(pg_stats[1]), comparable(file_stats[1]));
    EXPECT_EQ(pg_stats[0]["incidents"][0]["fallback_reason"].get<std::string>().size(), 300u);
}

TEST(JournalPostgres, OlderTableGainsColumnsAndFailuresAreSwallowed) {
    shared_test::PgServer pg;
    if (!pg.available()) GTEST_SKIP() << pg.reason();
    llm_test::EnvGuard env;
    // Creates a table with just the basic columns and one row, as an earlier journal would have
    // it. init_db must add the missing columns and keep the row.
    const std::string psql_cmd = "psql -q -d " + shared_test::quote(pg.url()) + " -c " +
                                 shared_test::quote(
                                     "CREATE TABLE operations (id BIGSERIAL PRIMARY KEY, timestamp TEXT NOT NULL, "
                                     "profile TEXT NOT NULL, engine TEXT NOT NULL, found BIGINT NOT NULL, "
                                     "confirmed BIGINT NOT NULL, rejected BIGINT NOT NULL); "
                                     "INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected) "
                                     "VALUES ('2026-01-01T00:00:00+00:00', 'default', 'none', 4, 4, 0)");
    // Without this table the rest would test a new journal, so a failure of psql ends the test
    // here.
    ASSERT_EQ(std::system(psql_cmd.c_str()), 0);
    env.set("NIMBREL_DATABASE_URL", pg.url());
    init_db();
    log_operation(op("none", 2, 0, false, "text", 1));
    const ojson all = get_stats(20, 20, "all");
    EXPECT_EQ(all["total"], 2);
    // The old row's 4 and the new one's 2, so rows from before the change still count.
    EXPECT_EQ(all["found_total"], 6);

    // A journal that cannot be reached never breaks finalize or the admin page.
    env.set("NIMBREL_DATABASE_URL",
            "postgresql://nimbrel@127.0.0.1:" + std::to_string(shared_test::free_port()) + "/postgres?connect_timeout=2");
    EXPECT_NO_THROW(init_db());
    EXPECT_NO_THROW(log_operation(op("none", 1, 0, false, "text", 1)));
    // The admin page gets empty statistics in place of an error.
    EXPECT_EQ(get_stats(20, 20, "all")["total"], 0);
    // The exception to the rule: starting a new session is an explicit request, so the caller is
    // told when it could not be recorded.
    EXPECT_THROW(reset_session(), JournalError);
}

}  // namespace
