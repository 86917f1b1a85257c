#include "settings/permissions.h"

#include <atomic>
#include <system_error>

namespace nimbrel::permissions {
namespace fs = std::filesystem;

namespace {
// -1 until the hotkeys started, then 0 or 1. Written once on the main thread, read anywhere.
std::atomic<int> granted_at_start{-1};
}  // namespace

nlohmann::ordered_json Status::to_json() const {
    nlohmann::ordered_json j;
    j["supported"] = supported;
    j["accessibility"] = accessibility;
    j["input_monitoring"] = input_monitoring;
    j["granted"] = granted;
    j["restart_needed"] = restart_needed;
    return j;
}

bool is_pane(const std::string& pane) { return pane == "input_monitoring" || pane == "accessibility"; }

bool supported() { return false; }

Status status() {
    // An X11 desktop lets any client grab keys and read the clipboard: nothing to grant.
    Status s;
    s.supported = supported();
    if (s.supported) {
        // A start state of "not granted" with both granted now means the hotkeys need a restart;
        // an absent start state never asks for one.
        s.restart_needed = s.granted && granted_at_start.load() == 0;
    }
    return s;
}

bool remember_start_state() {
    const bool granted = status().granted;
    granted_at_start.store(granted ? 1 : 0);
    return granted;
}

Status request() { return status(); }

bool first_run_prompt() {
    // Nothing to prompt for on this system, so the settings flag is left alone as well.
    return false;
}

bool open_settings(const std::string&) {
    // There is no settings list to open on this system.
    return false;
}

std::optional<fs::path> app_bundle(const std::optional<fs::path>& exe) {
    std::error_code ec;
    fs::path p = exe ? *exe : fs::path("/proc/self/exe");
    p = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    for (fs::path dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const std::string name = dir.filename().string();
        if (name.size() > 4 && name.ends_with(".app")) return dir;
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

bool relaunch() {
    // Restarting matters only where a permission takes effect at process start (macOS); here no
    // permission is ever missing, so the process keeps running.
    return false;
}

}  // namespace nimbrel::permissions
