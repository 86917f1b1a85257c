// Hotkey history: a short summary of every clipboard hotkey press in
// ~/.nimbrel/clipboard_history.json, newest first, so the window can show what happened after
// the notification is gone. Only counts are stored, never any text from the clipboard.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nimbrel::clipboard_history {

inline constexpr size_t MAX_ENTRIES = 30;
inline constexpr const char* MODES[] = {"fast", "thorough"};
inline constexpr const char* OUTCOMES[] = {"masked", "none_found", "error"};
inline constexpr const char* TYPES[] = {"person", "org", "contact", "address", "id"};

// "clipboard_history.json" in the user's ".nimbrel" folder (read from HOME on every call).
std::filesystem::path history_path();

// Entries as stored, newest first; only the array's objects. Never fails.
nlohmann::ordered_json load(const std::optional<std::filesystem::path>& path = std::nullopt);

// Adds one entry at the front and keeps the newest MAX_ENTRIES. `by_type` may be any JSON value:
// only positive integer counts under known type keys reach the file. Never throws.
void record(const std::string& mode, const std::string& outcome,
            const nlohmann::ordered_json& by_type = nullptr, bool pending = false, bool fallback = false,
            const std::optional<std::filesystem::path>& path = std::nullopt);

// The counts that would be stored for `by_type`.
nlohmann::ordered_json clean_counts(const nlohmann::ordered_json& by_type);

}  // namespace nimbrel::clipboard_history
