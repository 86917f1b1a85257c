/*
 * Keeps journal rows and key/value metadata in PostgreSQL through libpq. Each entry point opens
 * its own connection, sends its SQL through Conn::exec, and drops the connection on return or
 * throw, so no state is shared between calls. Failures that libpq reports surface as JournalError.
 * pg_init creates the tables that the other functions query, so it must have run against a
 * database first.
 */
#include "storage/journal_pg.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace nimbrel::journal_detail {
namespace {

// Serializes table creation between instances starting at once (CREATE TABLE IF NOT EXISTS
// alone races in PostgreSQL). Any constant of our own.
constexpr const char* INIT_LOCK = "SELECT pg_advisory_xact_lock(7263514)";

constexpr const char* CREATE_OPERATIONS = R"(CREATE TABLE IF NOT EXISTS operations (
    id BIGSERIAL PRIMARY KEY,
    timestamp TEXT NOT NULL,
    profile TEXT NOT NULL,
    engine TEXT NOT NULL,
    found BIGINT NOT NULL,
    confirmed BIGINT NOT NULL,
    rejected BIGINT NOT NULL))";

constexpr const char* CREATE_META = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// SQLite's column declarations in PostgreSQL's types (64-bit integers throughout).
std::string pg_decl(std::string_view decl) {
    // Only a leading type word is swapped and the rest is kept: "INTEGER NOT NULL" becomes "BIGINT
    // NOT NULL", while a TEXT declaration passes through unchanged.
    std::string out(decl);
    if (out.rfind("INTEGER", 0) == 0) out.replace(0, 7, "BIGINT");
    // PostgreSQL's REAL has four bytes where SQLite's has eight, so keeping the word would lose
    // digits.
    if (out.rfind("REAL", 0) == 0) out.replace(0, 4, "DOUBLE PRECISION");
    return out;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class Conn {
public:
    explicit Conn(const std::string& url) : c_(PQconnectdb(url.c_str())) {
        // PQconnectdb returns null only when it cannot allocate; a failed connection is still an
        // object that holds the error text and must be finished. The message is copied before
        // that, and the cleanup is done here because a destructor does not run when its
        // constructor throws.
        if (!c_ || PQstatus(c_) != CONNECTION_OK) {
            // libpq's message names host and port, never the password.
            const std::string msg = c_ ? PQerrorMessage(c_) : "out of memory";
            PQfinish(c_);
            c_ = nullptr;
            throw JournalError("cannot open journal database: " + msg);
        }
        // "already exists, skipping" and the like are expected on every start.
        PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    }
    // Closing the connection makes the server roll back an open transaction, so an exec that
    // throws between BEGIN and COMMIT leaves no partial change.
    ~Conn() { PQfinish(c_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Parameters bind to $1, $2 and so on in order, and an absent one becomes a null pointer,
    // which libpq sends as SQL NULL. Results come back in text format, which is why i64 and real
    // parse strings. PQexecParams takes one statement per call, so a transaction is a series of
    // exec calls on one Conn.
    Result exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        Result r(PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw JournalError(PQerrorMessage(c_));
        return r;
    }

private:
    PGconn* c_;
};

std::string text(const PGresult* r, int row, int col) {
    return PQgetisnull(r, row, col) ? std::string() : std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}
long long i64(const PGresult* r, int row, int col) { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
double real(const PGresult* r, int row, int col) { return std::strtod(PQgetvalue(r, row, col), nullptr); }

}  // namespace

void pg_init(const std::string& url) {
    Conn db(url);
    db.exec("BEGIN");
    // The lock lasts until the transaction ends, so it has to follow BEGIN; outside a transaction
    // it would be released as soon as this statement finished.
    db.exec(INIT_LOCK);
    db.exec(CREATE_OPERATIONS);
    db.exec(CREATE_META);
    // Identifiers cannot be bound as parameters, so they are joined into the statement text.
    // Columns already present are skipped, and other sessions see the additions together at
    // COMMIT.
    for (const Column& col : MIGRATIONS)
        // Names and declarations come from the fixed table, never from outside input.
        db.exec(std::string("ALTER TABLE operations ADD COLUMN IF NOT EXISTS ") + col.name + " " + pg_decl(col.decl));
    db.exec("COMMIT");
}

void pg_insert(const std::string& url, const OperationRecord& rec, const std::string& timestamp) {
    Conn db(url);
    const auto n = [](long long v) { return std::optional<std::string>(std::to_string(v)); };
    char seconds[64];
    // Seventeen significant digits let a double survive the trip through text: 0.1 is sent as
    // 0.10000000000000001.
    std::snprintf(seconds, sizeof seconds, "%.17g", rec.review_seconds);
    db.exec("INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected, used_fallback, "
            "prompt_tokens, completion_tokens, total_tokens, fallback_reason, input_kind, manual_added, "
            "type_breakdown, review_seconds, source, local_gen_tokens, stop_reason, judge_sent, judge_rejected, "
            "judge_changed) VALUES ($1, 'default', $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
            "$16, $17, $18, $19, $20)",
            {timestamp, rec.engine, n(rec.found), n(rec.confirmed), n(rec.rejected), n(rec.used_fallback ? 1 : 0),
             n(rec.prompt_tokens), n(rec.completion_tokens), n(rec.total_tokens), cut_fallback_reason(rec.fallback_reason),
             rec.input_kind, n(rec.manual_added), breakdown_text(rec.type_breakdown), std::string(seconds), rec.source,
             n(rec.local_gen_tokens), cut_stop_reason(rec.stop_reason), n(rec.judge_sent), n(rec.judge_rejected),
             n(rec.judge_changed)});
}

std::optional<std::string> pg_get_meta(const std::string& url, const std::string& key) {
    Conn db(url);
    Result r = db.exec("SELECT value FROM meta WHERE key = $1", {key});
    if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::nullopt;
    return text(r.get(), 0, 0);
}

void pg_set_meta(const std::string& url, const std::string& key, const std::string& value) {
    Conn db(url);
    // A single upsert lets two instances write the same new key without a duplicate-key error; the
    // later write wins.
    db.exec("INSERT INTO meta (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
            {key, value});
}

std::vector<JournalRow> pg_rows(const std::string& url, const std::optional<std::string>& since, long long& all_total) {
    Conn db(url);
    // Both SELECTs see one snapshot. At the default isolation level, a row inserted between them
    // could be returned without being counted in all_total.
    db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    all_total = i64(db.exec("SELECT COUNT(*) FROM operations").get(), 0, 0);
    // The casts give a NULL parameter a type. The "C" collation compares bytes whatever the
    // database locale, so `since` must use the same text layout as the stored timestamps. The
    // column order here has to match the indexes and the JournalRow member order used below.
    Result r = db.exec(
        "SELECT id, timestamp, engine, found, confirmed, rejected, used_fallback, prompt_tokens, completion_tokens, "
        "total_tokens, fallback_reason, input_kind, manual_added, type_breakdown, review_seconds, source, stop_reason "
        "FROM operations WHERE $1::text IS NULL OR timestamp COLLATE \"C\" >= $1::text COLLATE \"C\" ORDER BY id",
        {since});
    db.exec("COMMIT");
    std::vector<JournalRow> rows;
    const PGresult* p = r.get();
    for (int i = 0; i < PQntuples(p); ++i)
        rows.push_back({i64(p, i, 0), text(p, i, 1), text(p, i, 2), i64(p, i, 3), i64(p, i, 4), i64(p, i, 5),
                        i64(p, i, 6), i64(p, i, 7), i64(p, i, 8), i64(p, i, 9), text(p, i, 10), text(p, i, 11),
                        i64(p, i, 12), text(p, i, 13), real(p, i, 14), text(p, i, 15), text(p, i, 16)});
    return rows;
}

}  // namespace nimbrel::journal_detail
