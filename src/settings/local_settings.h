// Per-user settings of the desktop build: "~/.nimbrel/settings.json" plus the GigaChat key,
// which lives in the system credential store and is handed out under its settings key, so
// callers see one map. Nothing is cached: every call reads the file (and the store) afresh.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbrel::local_settings {

inline constexpr const char* LOCAL_MODEL_KEY = "local_model";
inline constexpr const char* CREDENTIALS_KEY = "gigachat_credentials";
inline constexpr const char* SCOPE_KEY = "gigachat_scope";

// Failure of save or update: the folder, the file or the credential store; the message is
// for the user.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::filesystem::path settings_path();  // ~/.nimbrel/settings.json

// All settings; never fails (a missing, unreadable or malformed file gives an empty map).
nlohmann::ordered_json load();
// Replaces the whole file with data (without the key, which goes to the credential store).
void save(const nlohmann::ordered_json& data);
// Changes only the keys of patch; overlapping updates are serialized.
void update(const nlohmann::ordered_json& patch);
// The selected embedded model id when it is a non-empty string.
std::optional<std::string> get_local_model();

// Service start-up of the desktop build: a stored non-empty key and scope go into
// GIGACHAT_CREDENTIALS and GIGACHAT_SCOPE unless those are already set.
void export_gigachat_to_env();

}  // namespace nimbrel::local_settings
