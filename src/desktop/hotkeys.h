// Clipboard hotkeys: the fast hotkey masks the clipboard's text with the rule-based detectors,
// the thorough one also lets the embedded model check the findings. This part is free of any
// window system: the clipboard, notifications, main-thread scheduling and the global key
// listener come in through `Platform` and `ListenerFactory`.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models.h"

namespace nimbrel::hotkeys {

inline constexpr const char* FAST_HOTKEY = "<ctrl>+<alt>+<super>+l";
inline constexpr const char* THOROUGH_HOTKEY = "<ctrl>+<alt>+<super>+p";
inline constexpr const char* FAST_HOTKEY_LABEL = "Ctrl+Alt+Super+L";
inline constexpr const char* THOROUGH_HOTKEY_LABEL = "Ctrl+Alt+Super+P";
inline constexpr const char* NOTIFY_TITLE = "Nimbrel";

inline constexpr const char* NOTE_NO_MODEL =
    " Модель ещё не скачана — обработано только regex-слоем (откройте приложение).";
inline constexpr const char* NOTE_MODEL_FAILED = " Модель недоступна — обработано только regex-слоем.";

// A combination in descriptor notation: "<ctrl>+<alt>+<super>+l".
struct Combination {
    bool ctrl = false, alt = false, super = false, shift = false;
    std::string key;  // one lower-case character
};
// Throws std::invalid_argument for an unknown modifier or a key that is not one character.
Combination parse_combination(std::string_view descriptor);

// What the window system offers. Every call comes from the main thread except `post_to_main`.
class Platform {
public:
    virtual ~Platform() = default;
    // The clipboard's plain text; absent or empty when it holds none. Throws when reading fails.
    virtual std::optional<std::string> read_clipboard() = 0;
    // Replaces the clipboard's whole content by plain text.
    virtual void write_clipboard(const std::string& text) = 0;
    virtual void notify(const std::string& title, const std::string& message) = 0;
    // Queues a call for the main thread's loop; calls run in the order they were posted.
    virtual void post_to_main(std::function<void()> call) = 0;
};

// A running global key listener; it stops when destroyed.
class Listener {
public:
    virtual ~Listener() = default;
};
// Creates and starts a listener that calls `on_fast`/`on_thorough` on its own thread.
// Throws when the keys cannot be registered.
using ListenerFactory = std::function<std::unique_ptr<Listener>(
    const Combination& fast, const Combination& thorough, std::function<void()> on_fast,
    std::function<void()> on_thorough)>;

struct JudgeOutcome {
    std::vector<Entity> entities;
    bool fell_back = false;
    std::string reason;
};

// Model choices of the thorough hotkey; each member may be replaced (tests, other builds).
struct ModelSeams {
    std::function<std::optional<std::string>()> selected_model;          // the settings' choice
    std::function<std::string()> default_model_id;
    std::function<bool(const std::string&)> is_known;
    std::function<bool(const std::string&)> is_downloaded;
    // The judge pipeline (fell_back and reason as it reports them); empty when this build has none.
    std::function<JudgeOutcome(std::u32string_view text, const std::vector<RawFinding>& raw,
                               const std::string& model_id)>
        extract_with_judge;
    // Stage one; replaceable so a test can make detection fail.
    std::function<std::vector<RawFinding>(std::u32string_view)> regex_raw;
    // Called with each history entry; defaults to the history file.
    std::function<void(const std::string& mode, const std::string& outcome, const nlohmann::ordered_json& by_type,
                       bool pending, bool fallback)>
        record;
};
// The real choices: settings file, model catalogue, judge pipeline, stage one, history file.
ModelSeams default_seams();

class Service {
public:
    Service(Platform& platform, ModelSeams seams = default_seams());

    // Registers both combinations through `factory` (absent when this build or session has no
    // global key listener; `listener_name` then names what is missing) and posts the start
    // notification. Returns the running listener, or nullptr when the hotkeys did not start.
    std::unique_ptr<Listener> start(const ListenerFactory& factory, const std::string& listener_name,
                                    const std::string& fast_hotkey = FAST_HOTKEY,
                                    const std::string& thorough_hotkey = THOROUGH_HOTKEY);

    // Called on the listener's thread: queues the press for the main thread and returns.
    void dispatch(bool use_llm);
    // One press, on the main thread.
    void process_clipboard(bool use_llm);
    // Entities of the text and the fallback note.
    std::pair<std::vector<Entity>, std::string> detect(std::u32string_view text, bool use_llm);
    std::optional<std::string> hotkey_model_id();

    void notify_deferred(const std::string& title, const std::string& message);

private:
    void drain();

    Platform& platform_;
    ModelSeams seams_;
    std::mutex queue_mutex_;
    std::deque<bool> queue_;
    bool draining_ = false;  // main thread only
};

}  // namespace nimbrel::hotkeys
