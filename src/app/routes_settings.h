// Desktop settings routes: "/api/config", the GigaChat key, the local-model catalogue, its
// first-run offer, selection and download stream, the hotkey permissions and the hotkey history.
// Everything except "/api/config" answers 403 in the hosted build.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace nimbrel {

class App;

inline constexpr const char* MODEL_ONBOARDING_KEY = "model_onboarding_dismissed";
inline constexpr const char* DESKTOP_ONLY_MESSAGE = "Доступно только в десктоп-версии";

void register_settings_routes(App& app);

// Lines of one download stream, handed from the threads that do the work (the worker and the
// catalogue's progress thread) to the thread that writes the response, in the order posted.
// After end() further posts are dropped, so the closing line stays the last one.
class DownloadLines {
public:
    void post(const nlohmann::ordered_json& record);
    // Posts the closing record (a "done" or "detail" line) and ends the stream.
    void finish(const nlohmann::ordered_json& record);
    // The next line with its line feed; false once the stream ended and every line was taken,
    // or when nothing came within `wait` (then `line` is empty).
    bool next(std::string& line, std::chrono::milliseconds wait);
    // The reader went away: lines from now on are dropped.
    void abandon();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    bool abandoned_ = false;
};

// {"downloaded_mb": D, "total_mb": T}: byte counts in decimal megabytes, rounded half to even.
nlohmann::ordered_json megabytes_record(std::uint64_t downloaded, std::uint64_t total);

}  // namespace nimbrel
