// Permissions the clipboard hotkeys need. Only macOS asks the user for them (Input Monitoring,
// Accessibility); this build answers as a system without such permissions: everything granted,
// nothing requested, nothing opened.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nimbrel::permissions {

inline constexpr const char* PROMPTED_KEY = "permissions_prompted";

struct Status {
    bool supported = false;
    bool accessibility = true;
    bool input_monitoring = true;
    bool granted = true;
    bool restart_needed = false;
    // {"supported", "accessibility", "input_monitoring", "granted", "restart_needed"} in this order.
    nlohmann::ordered_json to_json() const;
};

// Whether `pane` names a settings list that can be opened ("input_monitoring", "accessibility").
bool is_pane(const std::string& pane);

bool supported();
Status status();
// Stores and returns whether both permissions are granted now; called once the hotkeys started.
bool remember_start_state();
Status request();
bool first_run_prompt();
bool open_settings(const std::string& pane);
// The nearest folder above the running program whose name ends in ".app"; absent otherwise.
std::optional<std::filesystem::path> app_bundle(const std::optional<std::filesystem::path>& exe = std::nullopt);
bool relaunch();

}  // namespace nimbrel::permissions
