/*
 * Turns a global key press into a masked clipboard. The listener's callbacks just queue the press
 * and post a drain to the main thread, which takes presses one by one: read the clipboard, find
 * entities by rules and, for the thorough key, with the model, write the masked text back, then
 * add a history entry and notify. When the model is absent or fails, the rule findings are used
 * and a non-empty note marks the fallback for both history and message. Callbacks and posted calls
 * capture the service by pointer, so it must outlive the listener and the calls still waiting in
 * the main loop.
 */
#include "desktop/hotkeys.h"

#include <spdlog/spdlog.h>

#include <map>
#include <stdexcept>

#include "core/anonymizer.h"
#include "core/detect/detectors.h"
#include "core/llm/judge_pipeline.h"
#include "core/merger.h"
#include "settings/history.h"
#include "settings/permissions.h"
#include "settings/local_settings.h"
#include "settings/model_catalogue.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::hotkeys {

using ojson = nlohmann::ordered_json;

namespace {

// The std::map sorts the keys, so the entry lists types in the same order however the entities
// came; two of type "a" and one of "b" give {"a":2,"b":1}.
ojson _count_by_type(const std::vector<Entity>& entities) {
    std::map<std::string, int> counts;
    for (const Entity& e : entities) counts[std::string(type_key(e.type))] += 1;
    ojson out = ojson::object();
    for (const auto& [k, v] : counts) out[k] = v;
    return out;
}

// The note is appended without a separator because both NOTE_ constants begin with a space.
std::string _masked_message(size_t found, bool pending, const std::string& note) {
    if (pending) {
        return "Скрыто сущностей: " + std::to_string(found) +
               ". Есть сомнительный момент — приглядитесь к уже вставленному тексту сами перед отправкой." + note;
    }
    return "✓ Скрыто сущностей: " + std::to_string(found) + "." + note;
}

}  // namespace

// Cuts the descriptor at each plus: "<ctrl>+L" gives "<ctrl>", then "L", so ctrl is set and the
// key becomes "l". A repeated modifier is harmless; a second key is an error.
Combination parse_combination(std::string_view descriptor) {
    Combination c;
    size_t pos = 0;
    // The bound includes size(), so an empty descriptor or one such as "l+" yields an empty last
    // part, which the key check below rejects.
    while (pos <= descriptor.size()) {
        size_t plus = descriptor.find('+', pos);
        // A trailing "+" key ("<ctrl>++") keeps its plus.
        if (plus == pos && pos + 1 == descriptor.size()) plus = std::string_view::npos;
        const std::string_view part =
            descriptor.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            const std::string_view mod = part.substr(1, part.size() - 2);
            if (mod == "ctrl") c.ctrl = true;
            else if (mod == "alt") c.alt = true;
            else if (mod == "super" || mod == "cmd") c.super = true;
            else if (mod == "shift") c.shift = true;
            else throw std::invalid_argument("unknown modifier in hotkey: " + std::string(part));
        } else {
            // Length is counted in bytes, so a letter that takes two bytes in UTF-8, such as a
            // Cyrillic one, is refused here.
            if (!c.key.empty() || part.size() != 1) {
                throw std::invalid_argument("hotkey needs exactly one key character: " + std::string(descriptor));
            }
            // std::tolower is undefined for negative values, hence the cast to unsigned char
            // first.
            c.key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
        }
        if (plus == std::string_view::npos) break;
        pos = plus + 1;
    }
    if (c.key.empty()) throw std::invalid_argument("hotkey without a key: " + std::string(descriptor));
    return c;
}

ModelSeams default_seams() {
    ModelSeams s;
    // Read afresh on every press, so a new choice in the settings applies at once.
    s.selected_model = [] { return local_settings::get_local_model(); };
    s.default_model_id = [] { return model_catalogue::default_model_id(); };
    s.is_known = [](const std::string& id) { return model_catalogue::is_known(id); };
    // hotkey_model_id calls this outside its try blocks, so a failing check is turned into "not
    // downloaded" and the next choice gets its turn.
    s.is_downloaded = [](const std::string& id) {
        try {
            return model_catalogue::is_downloaded(id);
        } catch (const std::exception&) {
            return false;
        }
    };
    // The same pipeline as the window's "local" engine, so a press and a request agree; the
    // embedded client lets one caller at a time use the model, so a press waits for a running
    // request's question (and the other way round) instead of sharing the runtime.
    s.extract_with_judge = [](std::u32string_view text, const std::vector<RawFinding>& raw,
                              const std::string& model_id) {
        JudgePipelineResult r = nimbrel::extract_with_judge(text, raw, model_id);
        return JudgeOutcome{std::move(r.entities), r.used_fallback, std::move(r.fallback_reason)};
    };
    s.regex_raw = [](std::u32string_view text) { return stage_one(text); };
    s.record = [](const std::string& mode, const std::string& outcome, const ojson& by_type, bool pending,
                  bool fallback) { clipboard_history::record(mode, outcome, by_type, pending, fallback); };
    return s;
}

Service::Service(Platform& platform, ModelSeams seams) : platform_(platform), seams_(std::move(seams)) {}

// Needs two handlers: the inner one runs later on the main loop, after this function has returned,
// while the outer one covers a failure to post. Title and message are copied into the call for the
// same reason.
void Service::notify_deferred(const std::string& title, const std::string& message) {
    try {
        platform_.post_to_main([this, title, message] {
            try {
                platform_.notify(title, message);
            } catch (const std::exception& e) {
                spdlog::error("Не удалось показать диагностическое уведомление о хоткеях: {}", e.what());
            }
        });
    } catch (const std::exception& e) {
        spdlog::error("Не удалось показать диагностическое уведомление о хоткеях: {}", e.what());
    }
}

std::unique_ptr<Listener> Service::start(const ListenerFactory& factory, const std::string& listener_name,
                                         const std::string& fast_hotkey, const std::string& thorough_hotkey) {
    if (!factory) {
        spdlog::warn("Хоткеи обезличивания буфера обмена недоступны: нет модуля {}", listener_name);
        notify_deferred(NOTIFY_TITLE, "Хоткеи недоступны: модуль " + listener_name + " не установлен в этой сборке.");
        return nullptr;
    }
    std::unique_ptr<Listener> listener;
    try {
        // A malformed descriptor throws inside the same try as the factory, so it too ends in a
        // notification and nullptr. The bool passed to dispatch is use_llm.
        listener = factory(parse_combination(fast_hotkey), parse_combination(thorough_hotkey),
                           [this] { dispatch(false); }, [this] { dispatch(true); });
        if (!listener) throw std::runtime_error("listener was not created");
    } catch (const std::exception& e) {
        spdlog::error("Не удалось запустить хоткеи обезличивания буфера обмена: {}", e.what());
        notify_deferred(NOTIFY_TITLE, std::string("Хоткеи не запустились: ") + e.what());
        return nullptr;
    }
    spdlog::info("Хоткеи обезличивания буфера обмена запущены: {} (быстрый, regex), {} (точный, + модель)", fast_hotkey,
                 thorough_hotkey);
    // If the permission check itself throws, this stays true and the user sees the "active"
    // message, with the failure only in the log.
    bool granted = true;
    try {
        granted = permissions::remember_start_state();
    } catch (const std::exception& e) {
        spdlog::warn("Не удалось проверить разрешения для хоткеев: {}", e.what());
    }
    if (granted) {
        notify_deferred(NOTIFY_TITLE, std::string("Хоткеи активны: ") + FAST_HOTKEY_LABEL + " (быстрый), " +
                                          THOROUGH_HOTKEY_LABEL + " (точный).");
    } else {
        notify_deferred(NOTIFY_TITLE, "Хоткеям нужны разрешения macOS. Откройте Nimbrel: там кнопка «Разрешить доступ».");
    }
    return listener;
}

// May run on the listener's thread. The inner block releases the mutex before posting, so the
// platform's code is not entered with the lock held. Each press posts its own drain; one that
// finds the queue already emptied does nothing.
void Service::dispatch(bool use_llm) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(use_llm);
    }
    platform_.post_to_main([this] { drain(); });
}

// Presses run one at a time in the order they came. Reading the clipboard may spin a nested
// main loop, in which a later press's call can run: it finds the drain busy and leaves its
// press in the queue for the running drain.
void Service::drain() {
    if (draining_) return;
    draining_ = true;
    for (;;) {
        bool use_llm;
        {
            // Held just for the pop, so the listener's thread can queue further presses while a
            // long model run is in progress.
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) break;
            use_llm = queue_.front();
            queue_.pop_front();
        }
        // An exception escaping the loop would leave draining_ true, and later presses would then
        // be queued but not processed.
        try {
            process_clipboard(use_llm);
        } catch (const std::exception& e) {
            spdlog::error("Хоткей обезличивания: сбой обработки нажатия: {}", e.what());
        }
    }
    draining_ = false;
}

// Candidates are tried in order, the user's choice before the default, and the first that is both
// known and downloaded wins. With "a" selected but not downloaded and "b" the downloaded default,
// the result is "b". An unset is_known or is_downloaded seam gives nullopt.
std::optional<std::string> Service::hotkey_model_id() {
    std::vector<std::optional<std::string>> choices;
    try {
        choices.push_back(seams_.selected_model ? seams_.selected_model() : std::nullopt);
    } catch (const std::exception& e) {
        spdlog::warn("Точный хоткей: не удалось прочитать настройки: {}", e.what());
    }
    // A separate try from the one above, so unreadable settings still leave the default model as a
    // candidate.
    try {
        if (seams_.default_model_id) choices.push_back(seams_.default_model_id());
    } catch (const std::exception& e) {
        spdlog::warn("Точный хоткей: не удалось выбрать модель по умолчанию: {}", e.what());
    }
    for (const auto& id : choices) {
        if (id && !id->empty() && seams_.is_known && seams_.is_known(*id) && seams_.is_downloaded &&
            seams_.is_downloaded(*id)) {
            return id;
        }
    }
    return std::nullopt;
}

// The rule stage runs once, and its raw findings serve both the model pipeline and the plain merge
// at the end. Exceptions from the rule stage or the merge go to the caller; those from the model
// are handled here.
std::pair<std::vector<Entity>, std::string> Service::detect(std::u32string_view text, bool use_llm) {
    const std::vector<RawFinding> raw = seams_.regex_raw ? seams_.regex_raw(text) : stage_one(text);
    std::string note;
    if (use_llm) {
        const auto model_id = hotkey_model_id();
        if (!model_id) {
            note = NOTE_NO_MODEL;
        } else if (!seams_.extract_with_judge) {
            spdlog::warn("Точный хоткей: модель недоступна, обработано правилами: {}",
                         "в этой сборке нет проверки моделью");
            note = NOTE_MODEL_FAILED;
        } else {
            try {
                JudgeOutcome out = seams_.extract_with_judge(text, raw, *model_id);
                if (out.fell_back) {
                    spdlog::warn("Точный хоткей: модель недоступна, обработано правилами: {}", out.reason);
                    note = NOTE_MODEL_FAILED;
                }
                // Even when the pipeline fell back, its own entities are returned and merge is not
                // run here; only the note tells the two cases apart.
                return {std::move(out.entities), note};
            } catch (const std::exception& e) {
                // Nothing is returned from this handler: control drops to the merge below, so the
                // press still masks what the rules found.
                spdlog::warn("Точный хоткей: встроенная модель упала, откат на regex: {}", e.what());
                note = NOTE_MODEL_FAILED;
            }
        }
    }
    return {merge(text, raw, {}), note};
}

// Ends in "masked", "none_found" or "error" in the history. An entry holds the mode, outcome,
// counts by type and two flags, not the clipboard's text.
void Service::process_clipboard(bool use_llm) {
    const std::string mode = use_llm ? "thorough" : "fast";
    auto record = [this, &mode](const std::string& outcome, const ojson& by_type, bool pending, bool fallback) {
        if (seams_.record) seams_.record(mode, outcome, by_type, pending, fallback);
    };
    // Failures are swallowed after logging, so a missing notification cannot interrupt a press
    // whose clipboard is already masked.
    auto notify = [this](const std::string& message) {
        try {
            platform_.notify(NOTIFY_TITLE, message);
        } catch (const std::exception& e) {
            spdlog::error("Хоткей обезличивания: не удалось показать уведомление: {}", e.what());
        }
    };

    std::optional<std::string> clip;
    try {
        clip = platform_.read_clipboard();
    } catch (const std::exception& e) {
        spdlog::error("Хоткей обезличивания: не удалось прочитать буфер обмена: {}", e.what());
        return;
    }
    // An absent or whitespace-only clipboard ends the press silently, without a history entry.
    if (!clip || strip(std::string_view(*clip)).empty()) return;

    std::u32string text;
    std::vector<Entity> entities;
    std::string note;
    try {
        text = utf8_to_u32_lossy(*clip);
        std::tie(entities, note) = detect(text, use_llm);
    } catch (const std::exception& e) {
        spdlog::error("Хоткей обезличивания: сбой детекции: {}", e.what());
        record("error", nullptr, false, false);
        notify("Не удалось обработать буфер обмена — см. логи.");
        return;
    }
    // detect sets a note exactly when the thorough mode had to do without the model, so no
    // separate flag is needed.
    const bool fallback = !note.empty();
    if (entities.empty()) {
        record("none_found", nullptr, false, fallback);
        notify("Персональных данных не найдено — буфер не изменён." + note);
        return;
    }
    // The entities were found in this same UTF-32 text, so it must not be altered between detect
    // and this call.
    const std::string masked = u32_to_utf8(build_masked_text(text, entities));
    try {
        platform_.write_clipboard(masked);
    } catch (const std::exception& e) {
        // Saying "masked" here would send the lawyer off to paste the original text.
        spdlog::error("Хоткей обезличивания: не удалось записать буфер обмена: {}", e.what());
        record("error", nullptr, false, fallback);
        notify("Не удалось обработать буфер обмена — см. логи.");
        return;
    }
    bool pending = false;
    // One pending entity is enough for the warning wording. Pending entities are passed to the
    // masking and counted like the others.
    for (const Entity& e : entities) pending = pending || e.status == EntityStatus::PENDING;
    record("masked", _count_by_type(entities), pending, fallback);
    notify(_masked_message(entities.size(), pending, note));
}

}  // namespace nimbrel::hotkeys
