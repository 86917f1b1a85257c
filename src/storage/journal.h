// Operation journal (SQLite): metadata of finalized operations, never document text.
// Each call opens its own connection, works in one transaction and closes it.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

struct JournalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// DB_PATH: "nimbrel.db" in the data folder ($NIMBREL_DATA_DIR, else the source tree's "data"),
// unless an explicit path was set with set_db_path (tests, packaged builds).
std::string db_path();
// An empty path drops the override.
void set_db_path(const std::string& path);

// One finished de-identification. These fields, `source` aside, are also the telemetry payload.
struct OperationRecord {
    std::string engine;
    long long found = 0;
    long long confirmed = 0;
    long long rejected = 0;
    bool used_fallback = false;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long total_tokens = 0;
    std::string fallback_reason;
    std::string input_kind = "text";
    long long manual_added = 0;
    nlohmann::ordered_json type_breakdown;  // null or an object
    double review_seconds = 0.0;
    std::string source = "server";
    long long local_gen_tokens = 0;
    std::string stop_reason;
    long long judge_sent = 0;
    long long judge_rejected = 0;
    long long judge_changed = 0;
};

// The 18 telemetry fields, in their fixed order (no `source`: the receiver sets its own).
nlohmann::ordered_json telemetry_payload(const OperationRecord& rec);

// Creates the folder, both tables and any missing later columns. Never fails.
void init_db();
// Inserts one row. Never fails.
void log_operation(const OperationRecord& rec);
// The current statistics session's start, or nullopt when absent, malformed or unreadable.
std::optional<std::string> get_session_start();
// Starts a new statistics session now and returns its start; throws JournalError.
std::string reset_session();
// The statistics record; any scope other than "all" means "session". Never fails.
nlohmann::ordered_json get_stats(int recent_limit = 20, int incidents_limit = 20, std::string_view scope = "session");

// Current UTC time as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string utc_now_iso();
// Nearest value at `decimals` places, an exact tie of the binary value going to the even digit.
double round_half_even(double value, int decimals);

}  // namespace nimbrel
