// The operation journal in PostgreSQL, for hosted sites whose instances share one journal.
// Same table and columns as the SQLite file; every value travels as a bound parameter.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "storage/journal.h"

namespace nimbrel::journal_detail {

// One stored row, as the statistics read it.
struct JournalRow {
    long long id;
    std::string timestamp, engine;
    long long found, confirmed, rejected, used_fallback, prompt_tokens, completion_tokens, total_tokens;
    std::string fallback_reason, input_kind;
    long long manual_added;
    std::string type_breakdown;
    double review_seconds;
    std::string source, stop_reason;
};

// Columns added after the first seven, in table order; an older table gains the missing ones.
struct Column {
    const char* name;
    const char* decl;  // SQLite's declaration
};
extern const std::vector<Column> MIGRATIONS;

// The values a row stores for text fields that are cut or normalized on the way in.
std::string cut_fallback_reason(const std::string& s);
std::string cut_stop_reason(const std::string& s);
std::string breakdown_text(const nlohmann::ordered_json& tb);

// Each throws JournalError; the public journal functions decide what is swallowed.
void pg_init(const std::string& url);
void pg_insert(const std::string& url, const OperationRecord& rec, const std::string& timestamp);
std::optional<std::string> pg_get_meta(const std::string& url, const std::string& key);
void pg_set_meta(const std::string& url, const std::string& key, const std::string& value);
// Rows from `since` on (all when absent) in id order, plus the count of every row, read in
// one snapshot.
std::vector<JournalRow> pg_rows(const std::string& url, const std::optional<std::string>& since, long long& all_total);

}  // namespace nimbrel::journal_detail
