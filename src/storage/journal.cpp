/*
 * Stores the metadata of finished operations as table rows and condenses those rows into one
 * ordered JSON statistics record. A call first looks for a PostgreSQL URL and hands over to the
 * pg_ functions if there is one; otherwise it opens its own short-lived SQLite connection. The
 * tables must exist before a row can be logged, so init_db has to run before log_operation, while
 * reset_session runs it by itself. For statistics, get_stats reads the session start from the meta
 * table, loads the matching rows and passes them to compute_stats. Db and Stmt turn SQLite errors
 * into JournalError, which the public calls swallow, apart from reset_session. The state shared
 * between threads here is the path override, guarded by a mutex.
 */
#include "nimbrel_build_paths.h"
#include "storage/journal.h"
#include "storage/journal_pg.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "text/regex.h"
#include "text/utf.h"

namespace nimbrel {
namespace {

using ojson = nlohmann::ordered_json;

// Key of the meta row that reset_session writes and get_session_start reads. Under a changed key a
// stored start is no longer found, and "session" statistics then cover all rows.
constexpr const char* SESSION_KEY = "session_started";
// Both limits count code points, not bytes: 300 two-byte letters are kept whole and take 600
// bytes.
constexpr size_t FALLBACK_REASON_MAX = 300;
constexpr size_t STOP_REASON_MAX = 30;
// Finalize, the telemetry receiver and the admin routes may overlap; wait for the file lock
// instead of failing at once.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Guards the override below, in which an empty string means "not set".
std::mutex g_path_mutex;
std::string g_path_override;

// Accepts the shape utc_now_iso writes. The fixed "+00:00" matters because get_stats compares the
// session start with row timestamps as text, and mixed offsets would not sort by time. The static
// local is compiled once, on first use.
const Regex& iso_utc_re() {
    static const Regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00$)");
    return re;
}

// IF NOT EXISTS leaves an existing table as it is, so a new column has to be added both here and
// in MIGRATIONS, with the same declaration. AUTOINCREMENT never reuses an id, which lets ORDER BY
// id stand for insertion order.
constexpr const char* CREATE_OPERATIONS = R"(CREATE TABLE IF NOT EXISTS operations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    profile TEXT NOT NULL,
    engine TEXT NOT NULL,
    found INTEGER NOT NULL,
    confirmed INTEGER NOT NULL,
    rejected INTEGER NOT NULL,
    used_fallback INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    fallback_reason TEXT NOT NULL DEFAULT '',
    input_kind TEXT NOT NULL DEFAULT 'text',
    manual_added INTEGER NOT NULL DEFAULT 0,
    type_breakdown TEXT NOT NULL DEFAULT '{}',
    review_seconds REAL NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'server',
    local_gen_tokens INTEGER NOT NULL DEFAULT 0,
    stop_reason TEXT NOT NULL DEFAULT '',
    judge_sent INTEGER NOT NULL DEFAULT 0,
    judge_rejected INTEGER NOT NULL DEFAULT 0,
    judge_changed INTEGER NOT NULL DEFAULT 0
))";

// The primary key is what the ON CONFLICT(key) clause in reset_session relies on.
constexpr const char* CREATE_META = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// Owns one connection; closing it rolls back whatever was not committed.
class Db {
public:
    // Without `writable` a missing file is an error instead of being created, so reading
    // statistics leaves no empty database behind.
    Db(const std::string& path, bool writable) {
        const int flags = writable ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite may hand back a handle even when opening fails. Its message has to be copied
            // before the handle is closed, and the closing must happen here because the destructor
            // does not run for a constructor that throws.
            const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw JournalError("cannot open journal " + path + ": " + msg);
        }
        sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    }
    // Accepts a null handle, and waits for statements that are still open instead of failing.
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* get() const { return db_; }
    // For fixed statements only; anything carrying a value goes through Stmt with bound parameters.
    void exec(const char* sql) {
        // SQLite allocates this message; it is copied into `msg` and freed before the throw, which
        // would otherwise leak it.
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw JournalError(msg);
        }
    }
    // Reads the connection's most recent error, so it has to be called straight after the failing
    // call, before another one replaces the message.
    [[noreturn]] void fail() const { throw JournalError(sqlite3_errmsg(db_)); }

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement, used in the order bind, step, read columns. Parameters count from 1 and
// columns from 0. It keeps a reference to its Db, so declare it after the Db, to be finalized
// first.
class Stmt {
public:
    Stmt(Db& db, const char* sql) : db_(db) {
        // A failed prepare leaves `st_` null, so throwing from the constructor leaks nothing.
        if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK) db.fail();
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, long long v) { return check(sqlite3_bind_int64(st_, i, v)); }
    Stmt& bind(int i, double v) { return check(sqlite3_bind_double(st_, i, v)); }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers bind temporaries that are
        // gone by the time step() runs, so a static binding would read freed memory.
        return check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    Stmt& bind(int i, const std::optional<std::string>& v) {
        // An absent value becomes SQL NULL, which the row query in get_stats tests to switch its
        // time filter off.
        return v ? bind(i, *v) : check(sqlite3_bind_null(st_, i));
    }
    // True while a row is available.
    bool step() {
        // Any other code, such as a lock still held after the busy timeout, becomes an exception.
        // For an INSERT, false therefore means that it ran to completion.
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        db_.fail();
    }
    long long i64(int c) const { return sqlite3_column_int64(st_, c); }
    double real(int c) const { return sqlite3_column_double(st_, c); }
    bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        // The text is fetched before its length because the fetch may convert the value and change
        // its size. The copy is needed since SQLite's pointer is valid just until the next step.
        // SQL NULL gives an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
    }

private:
    Stmt& check(int rc) {
        if (rc != SQLITE_OK) db_.fail();
        return *this;
    }
    Db& db_;
    sqlite3_stmt* st_ = nullptr;
};

// Writes whole values as JSON integers: 3.0 becomes 3, while 2.5 stays 2.5. The bound 9e15 lies
// below 2^53 (about 9.007e15), so the cast is exact; infinities and NaN skip it.
ojson number(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<long long>(v);
    return v;
}

using journal_detail::JournalRow;
using Row = JournalRow;

// {"label", "n"} counts, largest first; equal counts keep first-seen order.
class Counter {
public:
    void add(const std::string& label) {
        // emplace leaves a known label alone and returns its stored position; a new one gets the
        // current size, exactly where the next line appends it. Adding "a", "b", "a" gives a=2 at
        // position 0 and b=1 at position 1.
        const auto [it, fresh] = index_.emplace(label, items_.size());
        if (fresh) items_.emplace_back(label, 0);
        ++items_[it->second].second;
    }
    ojson to_json() const {
        // Sorts a copy: `index_` holds positions in `items_`, and reordering that vector would
        // send later counts to the wrong label.
        auto sorted = items_;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        ojson arr = ojson::array();
        for (const auto& [label, n] : sorted) arr.push_back({{"label", label}, {"n", n}});
        return arr;
    }

private:
    std::vector<std::pair<std::string, long long>> items_;
    std::unordered_map<std::string, size_t> index_;
};

// Journal rows written before values were bounded (or by another program) may hold anything a
// 64-bit column can: totals stop at the type's ends instead of wrapping.
long long saturating_add(long long a, long long b) {
    // Two numbers overflow only when their signs agree, so the sign of `b` tells which end was
    // passed: the maximum plus 1 stays the maximum.
    long long sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

// A zero `whole` gives 0 instead of a division by zero; 1 of 3 gives 33.3.
double pct(double part, double whole, int decimals = 1) {
    return whole == 0 ? 0.0 : round_half_even(100.0 * part / whole, decimals);
}

// Also fixes the key order of the report: the ordered JSON keeps insertion order, and
// compute_stats starts from this object and overwrites the values in place. A new statistic needs
// its key here too, or an empty journal would answer without it.
ojson empty_stats() {
    ojson r;
    r["total"] = 0;
    r["avg_found"] = 0;
    r["no_edits_pct"] = 0;
    r["found_total"] = 0;
    r["rejected_total"] = 0;
    r["reject_entity_pct"] = 0;
    r["fallback_30d"] = 0;
    r["total_tokens"] = 0;
    r["manual_total"] = 0;
    r["median_review_seconds"] = 0;
    for (const char* k : {"by_mode", "by_engine", "by_model", "by_input_kind", "by_source", "by_stop_reason",
                          "by_type", "by_input_kind_quality", "recent", "incidents"})
        r[k] = ojson::array();
    return r;
}

// Ignores case: "Local-x" matches, while "loca" is too short. The cast to unsigned char is
// required because tolower is undefined for negative values, which UTF-8 bytes can be where char
// is signed.
bool starts_with_local(const std::string& engine) {
    if (engine.size() < 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(engine[i])) != "local"[i]) return false;
    return true;
}

// Adds up the per-type counts that each row carries as a JSON object. Unparsable text skips just
// that row, whereas valid JSON of the wrong shape throws and makes get_stats answer with empty
// statistics.
ojson by_type(const std::vector<Row>& rows) {
    struct Totals {
        double found = 0, confirmed = 0, rejected = 0, manual = 0;
    };
    std::vector<std::pair<std::string, Totals>> types;
    std::unordered_map<std::string, size_t> index;
    for (const Row& r : rows) {
        // What breakdown_text stores for a null or empty breakdown, skipped without parsing.
        if (r.type_breakdown == "{}") continue;
        // The `false` turns parse exceptions off, so bad text comes back as a discarded value.
        ojson data = ojson::parse(r.type_breakdown, nullptr, false);
        if (data.is_discarded()) continue;
        // Valid JSON of the wrong shape is a damaged journal: the caller answers the empty structure.
        if (!data.is_object()) throw JournalError("type breakdown is not an object");
        for (const auto& [type, entry] : data.items()) {
            if (!entry.is_object()) throw JournalError("type breakdown entry is not an object");
            // A missing field counts as 0, so entries need not carry all four; a field that is
            // present must be a number.
            const auto field = [&entry](const char* k) -> double {
                const auto it = entry.find(k);
                if (it == entry.end()) return 0.0;
                if (!it->is_number()) throw JournalError("type breakdown value is not a number");
                return it->get<double>();
            };
            const auto [it, fresh] = index.emplace(type, types.size());
            if (fresh) types.emplace_back(type, Totals{});
            Totals& t = types[it->second].second;
            t.found += field("found");
            t.confirmed += field("confirmed");
            t.rejected += field("rejected");
            t.manual += field("manual");
        }
    }
    // Types that needed the most corrections come first: 1 rejected plus 4 manual (5) precedes 3
    // rejected plus 0 manual (3). Ties keep first-seen order.
    std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) {
        return a.second.rejected + a.second.manual > b.second.rejected + b.second.manual;
    });
    ojson arr = ojson::array();
    for (const auto& [type, t] : types)
        arr.push_back({{"type", type},
                       {"found", number(t.found)},
                       {"confirmed", number(t.confirmed)},
                       {"rejected", number(t.rejected)},
                       {"manual", number(t.manual)},
                       {"reject_pct", pct(t.rejected, t.found)}});
    return arr;
}

// Needs at least one row, since averages divide by the row count, and rows ordered oldest first,
// since the recent lists are read from the end. One pass gathers totals and counters; percentages,
// the median and the sorted lists follow.
ojson compute_stats(const std::vector<Row>& rows, const std::string& fallback_since, int recent_limit,
                    int incidents_limit) {
    ojson r = empty_stats();
    const double n = static_cast<double>(rows.size());
    long long found_total = 0, rejected_total = 0, no_edits = 0, fallback_30d = 0, tokens = 0, manual = 0;
    std::vector<double> review;
    Counter mode, engine, model, input_kind, source, stop_reason;
    struct Quality {
        long long n = 0, found = 0, rejected = 0, manual = 0;
    };
    std::vector<std::pair<std::string, Quality>> quality;
    std::unordered_map<std::string, size_t> quality_index;
    for (const Row& row : rows) {
        found_total = saturating_add(found_total, row.found);
        rejected_total = saturating_add(rejected_total, row.rejected);
        // Unedited means nothing rejected and all findings confirmed; a row with nothing found
        // meets this as well.
        if (row.rejected == 0 && row.confirmed == row.found) ++no_edits;
        // The boundary is in SQLite's "date time" form; a stored "T" sorts after its space,
        // so the whole boundary day counts.
        if (row.used_fallback == 1 && row.timestamp >= fallback_since) ++fallback_30d;
        tokens = saturating_add(tokens, row.total_tokens);
        manual = saturating_add(manual, row.manual_added);
        // Leaves out zero, the column's default, so rows without a review time do not pull the
        // median down.
        if (row.review_seconds > 0) review.push_back(row.review_seconds);
        mode.add(row.engine == "none" ? "no_ai" : "ai");
        // The order of these tests decides the label: "none" wins over the fallback flag, and the
        // flag wins over the engine's name, so a local engine that fell back counts as
        // "regex-fallback".
        if (row.engine == "none")
            engine.add("no-ai");
        else if (row.used_fallback == 1)
            engine.add("regex-fallback");
        else if (starts_with_local(row.engine))
            engine.add("Локальная модель");
        else
            engine.add("GigaChat");
        // Fallback rows are left out, so the counts in by_model can add up to less than the total.
        if (row.used_fallback == 0 && row.engine != "none") model.add(row.engine);
        input_kind.add(row.input_kind);
        source.add(row.source);
        if (!row.stop_reason.empty()) stop_reason.add(row.stop_reason);
        // Same position scheme as Counter, with several sums for each input kind.
        const auto [it, fresh] = quality_index.emplace(row.input_kind, quality.size());
        if (fresh) quality.emplace_back(row.input_kind, Quality{});
        Quality& q = quality[it->second].second;
        ++q.n;
        q.found = saturating_add(q.found, row.found);
        q.rejected = saturating_add(q.rejected, row.rejected);
        q.manual = saturating_add(q.manual, row.manual_added);
    }
    double median = 0.0;
    if (!review.empty()) {
        std::sort(review.begin(), review.end());
        // With 2, 4, 10 the middle index is 1 and the median 4; with 2, 4, 10, 20 it is 2 and the
        // median (4 + 10) / 2 = 7.
        const size_t m = review.size() / 2;
        median = review.size() % 2 ? review[m] : (review[m - 1] + review[m]) / 2.0;
    }
    r["total"] = rows.size();
    // For example, 7 findings in 3 rows give 2.3.
    r["avg_found"] = round_half_even(static_cast<double>(found_total) / n, 1);
    r["no_edits_pct"] = pct(static_cast<double>(no_edits), n);
    r["found_total"] = found_total;
    r["rejected_total"] = rejected_total;
    r["reject_entity_pct"] = pct(static_cast<double>(rejected_total), static_cast<double>(found_total));
    r["fallback_30d"] = fallback_30d;
    r["total_tokens"] = tokens;
    r["manual_total"] = manual;
    r["median_review_seconds"] = round_half_even(median, 1);
    r["by_mode"] = mode.to_json();
    r["by_engine"] = engine.to_json();
    r["by_model"] = model.to_json();
    r["by_input_kind"] = input_kind.to_json();
    r["by_source"] = source.to_json();
    r["by_stop_reason"] = stop_reason.to_json();
    r["by_type"] = by_type(rows);
    // Sorting in place is fine here because `quality_index` is not used after the loop.
    std::stable_sort(quality.begin(), quality.end(), [](const auto& a, const auto& b) { return a.second.n > b.second.n; });
    ojson q = ojson::array();
    // `v.n` is at least 1, as an entry is counted in the same pass that creates it, so the
    // division below is defined.
    for (const auto& [kind, v] : quality)
        q.push_back({{"input_kind", kind},
                     {"n", v.n},
                     {"reject_pct", pct(static_cast<double>(v.rejected), static_cast<double>(v.found))},
                     {"manual_per_doc", round_half_even(static_cast<double>(v.manual) / static_cast<double>(v.n), 2)}});
    r["by_input_kind_quality"] = std::move(q);

    ojson recent = ojson::array(), incidents = ojson::array();
    // Walks from newest to oldest. The loop does not stop once `recent` is full, because older
    // rows may still supply incidents. A limit of zero or less gives an empty list.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (static_cast<int>(recent.size()) < recent_limit)
            recent.push_back({{"timestamp", it->timestamp},
                              {"engine", it->engine},
                              {"found", it->found},
                              {"confirmed", it->confirmed},
                              {"rejected", it->rejected},
                              {"used_fallback", it->used_fallback ? 1 : 0},
                              {"prompt_tokens", it->prompt_tokens},
                              {"completion_tokens", it->completion_tokens},
                              {"total_tokens", it->total_tokens},
                              {"input_kind", it->input_kind},
                              {"manual_added", it->manual_added}});
        if (it->used_fallback == 1 && static_cast<int>(incidents.size()) < incidents_limit)
            incidents.push_back(
                {{"timestamp", it->timestamp}, {"engine", it->engine}, {"fallback_reason", it->fallback_reason}});
    }
    r["recent"] = std::move(recent);
    r["incidents"] = std::move(incidents);
    return r;
}

}  // namespace

namespace journal_detail {

// Columns that init_db adds to an older table. Each needs a non-null default: SQLite refuses to
// add a NOT NULL column without one, and existing rows take that value.
const std::vector<Column> MIGRATIONS = {
    {"used_fallback", "INTEGER NOT NULL DEFAULT 0"},
    {"prompt_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"completion_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"total_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"fallback_reason", "TEXT NOT NULL DEFAULT ''"},
    {"input_kind", "TEXT NOT NULL DEFAULT 'text'"},
    {"manual_added", "INTEGER NOT NULL DEFAULT 0"},
    {"type_breakdown", "TEXT NOT NULL DEFAULT '{}'"},
    {"review_seconds", "REAL NOT NULL DEFAULT 0"},
    {"source", "TEXT NOT NULL DEFAULT 'server'"},
    {"local_gen_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"stop_reason", "TEXT NOT NULL DEFAULT ''"},
    {"judge_sent", "INTEGER NOT NULL DEFAULT 0"},
    {"judge_rejected", "INTEGER NOT NULL DEFAULT 0"},
    {"judge_changed", "INTEGER NOT NULL DEFAULT 0"},
};

// First `n` code points of UTF-8 text (invalid bytes are replaced rather than failing the row).
static std::string cut(const std::string& s, size_t n) {
    // Cutting happens on whole code points, so a multi-byte character is never split at the limit.
    // Text within the limit is returned as it came.
    std::u32string u = utf8_to_u32_lossy(s);
    if (u.size() <= n) return s;
    u.resize(n);
    return u32_to_utf8(u);
}

// Null and an empty object share one stored form, the one by_type skips. The replace handler
// matters because dump throws on invalid UTF-8 by default, and log_operation would then lose the
// whole row.
std::string breakdown_text(const ojson& tb) {
    if (tb.is_null() || (tb.is_object() && tb.empty())) return "{}";
    return tb.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string cut_fallback_reason(const std::string& s) { return cut(s, FALLBACK_REASON_MAX); }
std::string cut_stop_reason(const std::string& s) { return cut(s, STOP_REASON_MAX); }

}  // namespace journal_detail

using namespace journal_detail;

// PostgreSQL instead of the SQLite file when set (several instances share one journal).
static std::string database_url() {
    // Read anew on each call; an empty value counts as not set and selects SQLite.
    const char* url = std::getenv("NIMBREL_DATABASE_URL");
    return url ? url : "";
}

// SQLite's datetime('now', '-30 days'): the fallback window's start, compared as text.
static std::string thirty_days_ago() {
    // 30 * 86400 = 2,592,000 seconds. Used on the PostgreSQL path; the SQLite path asks the
    // database itself. The space in the format below must stay, since compute_stats relies on how
    // it sorts against "T".
    const std::time_t t = std::time(nullptr) - 30 * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string db_path() {
    {
        // The override wins over the environment, and the lock is released before the environment
        // is read.
        std::lock_guard<std::mutex> lock(g_path_mutex);
        if (!g_path_override.empty()) return g_path_override;
    }
    const char* env = std::getenv("NIMBREL_DATA_DIR");
    // A variable that is set but empty counts as unset; otherwise the file would land in the
    // current working directory.
    const std::filesystem::path dir = env && *env ? std::filesystem::path(env)
                                                  : std::filesystem::path(NIMBREL_SOURCE_DIR) / "data";
    return (dir / "nimbrel.db").string();
}

// Takes effect with the next call that opens a journal, since no connection is kept between calls.
void set_db_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path_override = path;
}

// Values in this format sort as text in time order, which the session filter depends on. The
// fraction has six padded digits (250 microseconds give ".000250") and is dropped when zero; this
// still sorts correctly, as "+" comes before "." in ASCII.
std::string utc_now_iso() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    const long frac = static_cast<long>(us % 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%06ld", frac);
        out += f;
    }
    return out + "+00:00";
}

double round_half_even(double value, int decimals) {
    // Infinities and NaN pass through unchanged.
    if (!std::isfinite(value)) return value;
    // printf rounds the exact binary value, ties to even, which is the rounding the reports promise.
    char buf[512];
    // At two places 0.125 is an exact tie and gives 0.12, and 0.375 gives 0.38. At one place 0.15
    // gives 0.1, because its binary value lies slightly below the tie. The largest double has 309
    // digits before the point, so the buffer has ample room for a few decimals.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    const double r = std::strtod(buf, nullptr);
    return r == 0.0 ? 0.0 : r;  // no "-0.0" in reports
}

// Values go out as the record holds them: the length limits for the two reasons are applied when a
// row is stored, and `used_fallback` stays a boolean instead of 0 or 1.
ojson telemetry_payload(const OperationRecord& rec) {
    ojson j;
    j["engine"] = rec.engine;
    j["found"] = rec.found;
    j["confirmed"] = rec.confirmed;
    j["rejected"] = rec.rejected;
    j["used_fallback"] = rec.used_fallback;
    j["prompt_tokens"] = rec.prompt_tokens;
    j["completion_tokens"] = rec.completion_tokens;
    j["total_tokens"] = rec.total_tokens;
    j["fallback_reason"] = rec.fallback_reason;
    j["input_kind"] = rec.input_kind;
    j["manual_added"] = rec.manual_added;
    j["type_breakdown"] = rec.type_breakdown;
    j["review_seconds"] = rec.review_seconds;
    j["local_gen_tokens"] = rec.local_gen_tokens;
    j["stop_reason"] = rec.stop_reason;
    j["judge_sent"] = rec.judge_sent;
    j["judge_rejected"] = rec.judge_rejected;
    j["judge_changed"] = rec.judge_changed;
    return j;
}

void init_db() {
    try {
        if (const std::string url = database_url(); !url.empty()) return pg_init(url);
        const std::filesystem::path path = db_path();
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        Db db(path.string(), true);
        // Takes the write lock before the column list is read. With two processes starting
        // together, the second waits and then sees the columns the first one added, instead of
        // adding them again and failing.
        db.exec("BEGIN IMMEDIATE");
        db.exec(CREATE_OPERATIONS);
        db.exec(CREATE_META);
        std::vector<std::string> present;
        {
            Stmt info(db, "PRAGMA table_info(operations)");
            while (info.step()) present.push_back(info.text(1));
        }
        for (const Column& col : MIGRATIONS) {
            if (std::find(present.begin(), present.end(), col.name) != present.end()) continue;
            // Names and declarations are the fixed table above, never outside input.
            const std::string sql = std::string("ALTER TABLE operations ADD COLUMN ") + col.name + " " + col.decl;
            db.exec(sql.c_str());
        }
        // An error before this point leaves by way of the Db destructor, so the schema changes
        // take effect together or not at all.
        db.exec("COMMIT");
    } catch (...) {
        // The journal must never break the main flow.
    }
}

// Does not create the tables: without an earlier init_db the insert fails and the row is dropped
// silently.
void log_operation(const OperationRecord& rec) {
    try {
        if (const std::string url = database_url(); !url.empty()) return pg_insert(url, rec, utc_now_iso());
        Db db(db_path(), true);
        // `id` is left to SQLite and `profile` is a constant, so parameter numbers run one behind
        // the column list from `engine` on: ?2 is the engine, the third column listed.
        Stmt st(db,
                "INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected, used_fallback, "
                "prompt_tokens, completion_tokens, total_tokens, fallback_reason, input_kind, manual_added, "
                "type_breakdown, review_seconds, source, local_gen_tokens, stop_reason, judge_sent, judge_rejected, "
                "judge_changed) VALUES (?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                "?16, ?17, ?18, ?19, ?20)");
        // The numbers must follow the column list above. The flag is cast to long long because a
        // plain int converts equally well to long long and double, which makes the overloaded bind
        // ambiguous.
        st.bind(1, utc_now_iso())
            .bind(2, rec.engine)
            .bind(3, rec.found)
            .bind(4, rec.confirmed)
            .bind(5, rec.rejected)
            .bind(6, static_cast<long long>(rec.used_fallback ? 1 : 0))
            .bind(7, rec.prompt_tokens)
            .bind(8, rec.completion_tokens)
            .bind(9, rec.total_tokens)
            .bind(10, cut_fallback_reason(rec.fallback_reason))
            .bind(11, rec.input_kind)
            .bind(12, rec.manual_added)
            .bind(13, breakdown_text(rec.type_breakdown))
            .bind(14, rec.review_seconds)
            .bind(15, rec.source)
            .bind(16, rec.local_gen_tokens)
            .bind(17, cut_stop_reason(rec.stop_reason))
            .bind(18, rec.judge_sent)
            .bind(19, rec.judge_rejected)
            .bind(20, rec.judge_changed);
        st.step();  // a single statement commits on its own
    } catch (...) {
        // Swallowed: finalize and the telemetry receiver go on as if the row had been written.
    }
}

std::optional<std::string> get_session_start() {
    try {
        std::string value;
        if (const std::string url = database_url(); !url.empty()) {
            auto stored = pg_get_meta(url, SESSION_KEY);
            if (!stored) return std::nullopt;
            value = std::move(*stored);
        } else {
            // Read-only, so a missing file is not created; that case and a missing meta table both
            // end in the catch as "no session".
            Db db(db_path(), false);
            Stmt st(db, "SELECT value FROM meta WHERE key = ?1");
            st.bind(1, std::string(SESSION_KEY));
            if (!st.step() || st.is_null(0)) return std::nullopt;
            value = st.text(0);
        }
        // Validity is checked first, so the strict conversion sees well-formed text. A malformed
        // value counts as absent, which keeps it from being used as a time bound.
        if (!is_valid_utf8(value) || !iso_utc_re().search(utf8_to_u32(value))) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

std::string reset_session() {
    // Taken before the setup work, so operations logged while that runs already belong to the new
    // session.
    const std::string now = utc_now_iso();
    // The meta table may not exist yet. init_db hides its errors, so an unusable SQLite journal
    // shows up below, where opening or writing throws.
    init_db();
    if (const std::string url = database_url(); !url.empty()) {
        pg_set_meta(url, SESSION_KEY, now);
        return now;
    }
    Db db(db_path(), true);
    // Replaces the stored start in place, so the key keeps a single row. Journal rows are not
    // touched; older ones merely fall outside the session filter.
    Stmt st(db, "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, std::string(SESSION_KEY)).bind(2, now);
    st.step();
    return now;
}

ojson get_stats(int recent_limit, int incidents_limit, std::string_view scope_in) {
    const std::string scope = scope_in == "all" ? "all" : "session";
    const std::optional<std::string> started = get_session_start();
    // Empty for "all" and also when no session was ever started; in both cases the rows are not
    // filtered.
    const std::optional<std::string> bound = scope == "session" ? started : std::nullopt;
    long long all_time_total = 0;
    // Puts the three scope fields ahead of the statistics. It captures by reference, so it reports
    // the `all_time_total` known at the time of the call, even from the catch below after a later
    // step failed.
    const auto finish = [&](ojson r) {
        ojson out;
        out["scope"] = scope;
        out["session_started"] = started ? ojson(*started) : ojson(nullptr);
        out["all_time_total"] = all_time_total;
        for (auto& [k, v] : r.items()) out[k] = std::move(v);
        return out;
    };
    try {
        if (const std::string url = database_url(); !url.empty()) {
            const std::vector<Row> rows = pg_rows(url, bound, all_time_total);
            if (rows.empty()) return finish(empty_stats());
            return finish(compute_stats(rows, thirty_days_ago(), recent_limit, incidents_limit));
        }
        Db db(db_path(), false);
        db.exec("BEGIN");  // one snapshot for every read below
        {
            // Counted without the session bound, so the total covers the whole journal in either
            // scope.
            Stmt count(db, "SELECT COUNT(*) FROM operations");
            if (count.step()) all_time_total = count.i64(0);
        }
        std::string fallback_since;
        {
            Stmt since(db, "SELECT datetime('now', '-30 days')");
            if (since.step()) fallback_since = since.text(0);
        }
        std::vector<Row> rows;
        {
            // The numbered ?1 appears twice but is bound once. The comparison is between texts and
            // includes a row stamped exactly at the session start.
            Stmt st(db,
                    "SELECT id, timestamp, engine, found, confirmed, rejected, used_fallback, prompt_tokens, "
                    "completion_tokens, total_tokens, fallback_reason, input_kind, manual_added, type_breakdown, "
                    "review_seconds, source, stop_reason FROM operations "
                    "WHERE ?1 IS NULL OR timestamp >= ?1 ORDER BY id");
            st.bind(1, bound);
            // Fields are filled by position: the SELECT list, these column numbers and the member
            // order of JournalRow must change together.
            while (st.step())
                rows.push_back({st.i64(0), st.text(1), st.text(2), st.i64(3), st.i64(4), st.i64(5), st.i64(6),
                                st.i64(7), st.i64(8), st.i64(9), st.text(10), st.text(11), st.i64(12), st.text(13),
                                st.real(14), st.text(15), st.text(16)});
        }
        db.exec("COMMIT");
        // Avoids the division by the row count in compute_stats. A session without operations
        // still reports its start and the all-time total.
        if (rows.empty()) return finish(empty_stats());
        return finish(compute_stats(rows, fallback_since, recent_limit, incidents_limit));
    } catch (...) {
        // A missing file, a lock timeout or a damaged breakdown all answer with the same keys as a
        // normal result, so callers need no separate error case.
        return finish(empty_stats());
    }
}

}  // namespace nimbrel
