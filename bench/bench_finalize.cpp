// The per-request work of finalize besides the document itself: link cleaning, replacement table
// and person suggestions over a large review session, and the admin statistics over a large journal.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "core/aliases.h"
#include "storage/journal.h"
#include "text/strings.h"
#include "text/utf.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

// Times the entity work of finalize on a synthetic session, and the journal's statistics and
// logging on a temporary SQLite database. make_session fills the lookup, statuses, links and HTML
// that the first benchmark passes through link resolution, the replacement table and the
// suggestions. make_journal points the journal code at a new database and fills it through its own
// connection. The journal functions take no path, so each journal benchmark changes that shared
// setting again before it deletes its folder.
const char* SURNAMES[] = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев", "Соколов",
                          "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев", "Лебедев", "Семёнов"};
const char* GIVEN[] = {"Иван", "Пётр", "Анна", "Мария", "Олег", "Сергей", "Дмитрий", "Елена"};

// A session of n persons (full names and initials of 16 surnames) and n/4 companies, with every
// spelling marked twice in the returned HTML and every short spelling linked to a full one.
struct Session {
    EntityLookup lookup;
    StatusMap statuses;
    nlohmann::ordered_json links = nlohmann::ordered_json::object();
    std::u32string html;
};

Session make_session(int n) {
    Session s;
    std::string html = "<p>";
    for (int i = 0; i < n; ++i) {
        const std::string id = "e" + std::to_string(i + 1);
        const std::string surname = SURNAMES[i % 16];
        // The given name changes only after all 16 surnames have been used, so the pairs repeat
        // after 16 * 8 = 128 persons.
        const std::string given = GIVEN[(i / 16) % 8];
        const bool full = i % 2 == 0;
        EntityLookupRecord rec;
        rec.type = "person";
        // Two bytes of UTF-8 are one Cyrillic letter here. For i = 1 the short spelling is "Петров
        // И. П.", and for i = 0 the full one is "Иванов Иван Петрович".
        rec.text = U(full ? surname + " " + given + " Петрович" : surname + " " + given.substr(0, 2) + ". П.");
        rec.variants = {rec.text};
        rec.seq = i + 1;
        rec.confidence = 0.9;
        s.lookup.put(id, rec);
        // Ids are i + 1, so "e" plus i names the person just before, who has an even index and a
        // full name. For i = 1, e2 points to e1, while i = 3 gets no link.
        if (!full && i % 4 == 1) s.links[id] = "e" + std::to_string(i);
        // Every tenth person is rejected. Some of them also have a link, such as e10, which points
        // to e9, so link resolution meets both conditions on one entity.
        if (i % 10 == 9) s.statuses[id] = "rejected";
        for (int k = 0; k < 2; ++k)
            html += "Текст <mark class=\"ent\" data-id=\"" + id + "\" data-type=\"person\">" + u32_to_utf8(rec.text) +
                    "</mark>. ";
    }
    for (int i = 0; i < n / 4; ++i) {
        const std::string id = "o" + std::to_string(i + 1);
        EntityLookupRecord rec;
        rec.type = "org";
        rec.text = U("ООО «Компания " + std::to_string(i) + "»");
        // Company numbers start again at 1 and overlap those of the persons. The ids stay distinct
        // through their "o" prefix.
        rec.seq = i + 1;
        s.lookup.put(id, rec);
        html += "<mark class=\"ent\" data-id=\"" + id + "\" data-type=\"org\">x</mark>";
    }
    s.html = U(html + "</p>");
    return s;
}

void BM_LinksTableSuggestions(benchmark::State& state) {
    const Session s = make_session(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The resolved links feed both calls below, so this step has to come first. It is inside
        // the loop and its time counts.
        const LinkMap links = resolve_links(s.links, s.lookup, s.statuses);
        benchmark::DoNotOptimize(build_replacement_table(s.html, s.lookup, s.statuses, links));
        benchmark::DoNotOptimize(suggest_person_links(s.lookup, s.statuses, links));
    }
    // Persons and companies together: an argument of 100 gives 100 + 25 = 125 entities, and 400
    // gives 500.
    state.counters["entities"] = static_cast<double>(s.lookup.size());
}
BENCHMARK(BM_LinksTableSuggestions)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

// A journal of n rows, written in one transaction with bound values.
std::string make_journal(int n) {
    // The random part of the name gives each call its own folder, so rows from an earlier run
    // cannot add to the count.
    const fs::path dir = fs::temp_directory_path() / ("nimbrel_bench_journal_" + uuid4_hex());
    const std::string path = (dir / "nimbrel.db").string();
    set_db_path(path);
    // The INSERT below needs the operations table, and nothing in this function creates it
    // directly, so this has to run before the statement is prepared.
    init_db();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Without an open transaction SQLite would commit after every INSERT, which would make filling
    // 20,000 rows very slow.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO operations (timestamp, profile, engine, found, confirmed, rejected, used_fallback, "
                       "total_tokens, input_kind, manual_added, type_breakdown, review_seconds, stop_reason) VALUES "
                       "(?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                       -1, &st, nullptr);
    const char* engines[] = {"none", "cloud:GigaChat-2-Pro", "local", "local:qwen3-4b"};
    const char* kinds[] = {"text", "docx", "pdf", "scan"};
    const std::string breakdown =
        R"({"person":{"found":5,"confirmed":4,"rejected":1,"manual":0},"org":{"found":2,"confirmed":2,"rejected":0,"manual":1},)"
        R"("id":{"found":3,"confirmed":3,"rejected":0,"manual":0}})";
    for (int i = 0; i < n; ++i) {
        // The month is padded by hand to two digits and the day runs from 10 to 19: i = 0 gives
        // 2026-01-10 and i = 11 gives 2026-12-11.
        const std::string ts = "2026-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-1" +
                               std::to_string(i % 10) + "T10:00:00.123456+00:00";
        // SQLite must copy this string because ts is destroyed at the end of each pass. The other
        // texts are bound as static since they outlive the statement.
        sqlite3_bind_text(st, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, engines[i % 4], -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 3, 10 + i % 7);
        sqlite3_bind_int(st, 4, 9);
        sqlite3_bind_int(st, 5, i % 3);
        sqlite3_bind_int(st, 6, i % 11 == 0);
        sqlite3_bind_int(st, 7, 1000 + i);
        sqlite3_bind_text(st, 8, kinds[i % 4], -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 9, i % 2);
        sqlite3_bind_text(st, 10, breakdown.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_double(st, 11, 30.0 + i % 90);
        sqlite3_bind_text(st, 12, i % 5 == 0 ? "length" : "stop", -1, SQLITE_STATIC);
        sqlite3_step(st);
        // A stepped statement must be reset before it can be bound again. The reset keeps the old
        // bindings, but each pass overwrites all twelve.
        sqlite3_reset(st);
    }
    // The statement is finalized first because sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return dir.string();
}

void BM_JournalStats(benchmark::State& state) {
    const std::string dir = make_journal(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(get_stats(20, 20, "all"));
    set_db_path("");
    // The overload with an error code does not throw on file system errors, so a failed cleanup
    // cannot stop the remaining benchmarks.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_JournalStats)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_JournalLogOperation(benchmark::State& state) {
    // With zero rows the insert loop is skipped, and logging starts on a journal without rows.
    const std::string dir = make_journal(0);
    OperationRecord rec{.engine = "cloud:GigaChat-2-Pro", .found = 12, .confirmed = 10, .rejected = 2};
    rec.type_breakdown = {{"person", {{"found", 5}, {"confirmed", 4}, {"rejected", 1}, {"manual", 0}}}};
    for (auto _ : state) log_operation(rec);
    set_db_path("");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_JournalLogOperation)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
