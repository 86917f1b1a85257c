/*
 * Serves the settings side of the HTTP API: the GigaChat key, the choice and download of a local
 * model, system permissions and the clipboard history. Except for the config route, each handler
 * goes on only in desktop mode, and handlers with a body parse it first, then check the mode, then
 * the fields. A download runs on the app's worker pool and talks to its HTTP response through a
 * shared DownloadLines queue: the worker posts progress records and one final record, while the
 * response's content provider takes lines out until the queue reports the end. Choices that must
 * outlive the process go through local_settings.
 */
#include "app/routes_settings.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>

#include "app/app.h"
#include "core/llm/embedded_llm_client.h"
#include "core/llm/gigachat_client.h"
#include "settings/history.h"
#include "settings/permissions.h"
#include "settings/finetune_installer.h"
#include "settings/local_settings.h"
#include "settings/model_catalogue.h"
#include "text/strings.h"

namespace nimbrel {

namespace mc = model_catalogue;

// ---- download stream ----

void DownloadLines::post(const ojson& record) {
    std::lock_guard lock(mu_);
    // Records are dropped once the reader has gone, so a download that runs on without a client
    // does not fill memory with lines nobody takes.
    if (ended_ || abandoned_) return;
    lines_.push_back(encode_json(record) + "\n");
    cv_.notify_all();
}

void DownloadLines::finish(const ojson& record) {
    std::lock_guard lock(mu_);
    // The first final record wins; a later call changes nothing, so the stream carries at most one
    // closing line.
    if (ended_) return;
    if (!abandoned_) lines_.push_back(encode_json(record) + "\n");
    // Set even after abandon(), when the record itself is dropped, so that next() can still report
    // the end.
    ended_ = true;
    cv_.notify_all();
}

// Three outcomes: true with a line, true with an empty line when the wait ran out, and false when
// the stream is over. Callers must treat the empty line as "ask again" and not as the end.
bool DownloadLines::next(std::string& line, std::chrono::milliseconds wait) {
    line.clear();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return !lines_.empty() || ended_; });
    // The queue is looked at before ended_, so lines posted ahead of finish(), and the final
    // record itself, are still delivered. With two lines queued and ended_ set, two calls return
    // true and the third returns false.
    if (!lines_.empty()) {
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }
    return !ended_;
}

void DownloadLines::abandon() {
    std::lock_guard lock(mu_);
    // The producer is not stopped: its later post() calls return without effect, and finish()
    // still marks the end.
    abandoned_ = true;
    lines_.clear();
}

ojson megabytes_record(std::uint64_t downloaded, std::uint64_t total) {
    // nearbyint follows the default rounding mode: to nearest, a tie to the even integer.
    const auto mb = [](std::uint64_t bytes) {
        // Megabytes here are decimal, 1e6 bytes. 2,500,000 bytes gives 2.5 and so 2, while
        // 3,500,000 gives 3.5 and so 4.
        return static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / 1e6));
    };
    return ojson{{"downloaded_mb", mb(downloaded)}, {"total_mb", mb(total)}};
}

namespace {

std::shared_ptr<spdlog::logger> logger() {
    // Looked up on each call, so a "nimbrel" logger registered later is picked up; until then the
    // default one is used.
    if (auto l = spdlog::get("nimbrel")) return l;
    return spdlog::default_logger();
}

// `_require_desktop`: true when the route may go on; otherwise the 403 answer is written.
bool require_desktop(const App& app, httplib::Response& res) {
    if (app.config.is_desktop) return true;
    send_detail(res, 403, DESKTOP_ONLY_MESSAGE);
    return false;
}

// A JSON body whose fields are checked after the desktop check; a body that is not a JSON
// object is refused first with 422.
bool read_body(const httplib::Request& req, httplib::Response& res, std::optional<BodyReader>& out,
               bool optional = false) {
    // The reader is built in the caller's optional, so after a true result the caller can go on to
    // read fields from it. Routes with no required field pass `optional` as true.
    out.emplace(req.body, optional);
    return !out->reject(res);  // at this point only a body that did not parse has errors
}

ojson catalogue_json(const std::vector<mc::CatalogueItem>& items) {
    ojson models = ojson::array();
    for (const auto& m : items)
        models.push_back({{"id", m.id},
                          {"label", m.label},
                          {"description", m.description},
                          {"size_gb", m.size_gb},
                          {"downloaded", m.downloaded}});
    return models;
}

bool onboarding_dismissed() {
    const ojson data = local_settings::load();
    const auto it = data.find(MODEL_ONBOARDING_KEY);
    // A missing key or a value of another type counts as not dismissed. The type check must come
    // before get<bool>(), which throws on anything but a boolean.
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The offer stays until a model that is a judge on its own is on disk (the 4B or 8B model, or
// the fine-tuned one) or the user postponed it. The base 1.7B model alone does not end it: the
// fine-tuned installation fetches it first.
bool onboarding_due(const std::vector<mc::CatalogueItem>& items) {
    for (const auto& m : items)
        if (m.downloaded && m.id != finetune::BASE_ID) return false;
    // Reached only when nothing but the base model, or no model at all, is on disk; the settings
    // are not read otherwise.
    return !onboarding_dismissed();
}

void set_gigachat_key(App& app, const httplib::Request& req, httplib::Response& res) {
    std::optional<BodyReader> body;
    if (!read_body(req, res, body)) return;
    if (!require_desktop(app, res)) return;
    const std::string raw = body->required_string("credentials");
    std::string scope = body->optional_string("scope", std::string(gigachat::DEFAULT_SCOPE)).value_or("");
    // Reports the field errors gathered by the two reads above in one answer, before anything is
    // changed.
    if (body->reject(res)) return;
    const std::string key = gigachat::normalize_credentials(raw);
    if (key.empty()) return send_detail(res, 400, "Пустой ключ");
    scope = strip(scope);
    // A scope that is absent as a value, empty or made of blanks ends up as the default, so an
    // empty scope is never stored.
    if (scope.empty()) scope = gigachat::DEFAULT_SCOPE;

    // The key works for this run at once, whatever happens to storing it.
    ::setenv("GIGACHAT_CREDENTIALS", key.c_str(), 1);
    ::setenv("GIGACHAT_SCOPE", scope.c_str(), 1);
    // Comes after both variables are set, so nothing is cached again from the old pair between the
    // reset and the change.
    gigachat::reset_token_cache();
    try {
        // Key and scope go in one patch, so they are written by the same update.
        local_settings::update(ojson{{local_settings::CREDENTIALS_KEY, key}, {local_settings::SCOPE_KEY, scope}});
    } catch (const std::exception& e) {
        // Never the key itself in the log or the answer: only the store's own complaint.
        logger()->error("Настройки не сохранены: {}", e.what());
        std::string why = e.what();
        // Another sentence is appended below, so a message without a full stop gets one. The empty
        // check guards back(), which is undefined on an empty string.
        if (!why.empty() && why.back() != '.') why += '.';
        return send_detail(res, 503,
                           why + " Ключ будет действовать до закрытия приложения; после перезапуска его нужно "
                                 "будет ввести снова.");
    }
    send_json(res, ojson{{"ok", true}});
}

void local_model_status(App& app, const httplib::Request&, httplib::Response& res) {
    if (!require_desktop(app, res)) return;
    const auto items = mc::list_models();
    const std::string def = mc::default_model_id();
    std::string selected = def;
    // A stored id counts only if the catalogue still lists it; otherwise the default is reported
    // as selected. The stored setting itself is left as it is.
    if (auto stored = local_settings::get_local_model()) {
        for (const auto& m : items)
            if (m.id == *stored) selected = *stored;
    }
    send_json(res, ojson{{"models", catalogue_json(items)},
                         {"default", def},
                         {"selected", selected},
                         {"onboarding", onboarding_due(items)}});
}

// Settings that cannot be written are the user's business to fix (permissions, a full disk):
// they get the module's own message.
void store_setting(httplib::Response& res, const ojson& patch, const std::function<void()>& on_ok) {
    try {
        // Only SettingsError is turned into an answer here; any other exception passes on to the
        // caller.
        local_settings::update(patch);
    } catch (const local_settings::SettingsError& e) {
        logger()->error("Настройки не сохранены: {}", e.what());
        return send_detail(res, 500, e.what());
    }
    // Runs outside the try block, so a success answer follows a completed write and an error
    // thrown by on_ok is not reported as a failed save.
    on_ok();
}

void dismiss_model_onboarding(App& app, const httplib::Request& req, httplib::Response& res) {
    std::optional<BodyReader> body;
    if (!read_body(req, res, body, true)) return;
    if (!require_desktop(app, res)) return;
    // Capturing by reference is fine because store_setting calls the function before it returns
    // and does not keep it.
    store_setting(res, ojson{{MODEL_ONBOARDING_KEY, true}}, [&] { send_json(res, ojson{{"ok", true}}); });
}

void select_local_model(App& app, const httplib::Request& req, httplib::Response& res) {
    std::optional<BodyReader> body;
    if (!read_body(req, res, body)) return;
    if (!require_desktop(app, res)) return;
    const std::string id = body->required_string("model_id");
    if (body->reject(res)) return;
    if (!mc::is_known(id)) return send_detail(res, 400, "Неизвестная модель: " + id);
    store_setting(res, ojson{{local_settings::LOCAL_MODEL_KEY, id}}, [&] { send_json(res, ojson{{"ok", true}}); });
}

void download_local_model(App& app, const httplib::Request& req, httplib::Response& res) {
    std::optional<BodyReader> body;
    if (!read_body(req, res, body, true)) return;
    if (!require_desktop(app, res)) return;
    // An explicit null is refused instead of standing for the default model. contains() goes first
    // because [] must not be used to look for a key that may be missing.
    if (body->json().contains("model_id") && body->json()["model_id"].is_null())
        body->add_error("string_type", {"body", "model_id"}, "Input should be a valid string");
    const std::string id = body->optional_string("model_id", std::string(mc::DEFAULT_MODEL_ID)).value_or("");
    if (body->reject(res)) return;
    if (!mc::is_known(id)) return send_detail(res, 400, "Неизвестная модель: " + id);

    // The stream holds an HTTP thread for minutes, like the keep-alive streams do.
    auto slot = app.try_long_job();
    if (!slot) {
        res.set_header("Retry-After", "30");
        return send_detail(res, 503, "Сервис занят обработкой других документов, попробуйте ещё раз через минуту");
    }

    // Shared by the pool task and the response callbacks, which may finish in either order; the
    // last holder frees it.
    auto lines = std::make_shared<DownloadLines>();
    const bool finetuned = id == finetune::FINETUNED_ID;
    // The plan factory is copied out of app, so the task needs no reference to it. The plan is
    // built later, inside the worker's try block, where an exception becomes a detail line.
    std::function<finetune::InstallPlan()> plan_of = [custom = app.finetune_plan] {
        finetune::InstallPlan plan = custom ? custom() : finetune::default_plan();
        // A model loaded before the new copy was built must not keep answering.
        if (!plan.installed) plan.installed = [](const std::string& id) { embedded::forget_loaded_model(id); };
        return plan;
    };

    // The work belongs to no client: it runs to its end even when the page goes away.
    app.pool.post([lines, id, finetuned, plan_of] {
        const mc::ProgressCallback progress = [lines](std::uint64_t done, std::uint64_t total) {
            lines->post(megabytes_record(done, total));
        };
        try {
            if (finetuned) {
                finetune::install_with(plan_of(), progress, [lines](const std::string& phase, int step, int steps) {
                    lines->post(ojson{{"phase", phase}, {"step", step}, {"steps", steps}});
                });
                // The selection is stored before the closing record, so "done" with "selected"
                // means both steps succeeded. If the update throws, the stream ends with a detail
                // line although the installation has finished. The plain download below leaves the
                // selection alone.
                local_settings::update(ojson{{local_settings::LOCAL_MODEL_KEY, finetune::FINETUNED_ID}});
                lines->finish(ojson{{"done", true}, {"selected", finetune::FINETUNED_ID}});
            } else {
                mc::download(progress, id);
                lines->finish(ojson{{"done", true}});
            }
        } catch (const std::exception& e) {
            logger()->error("Скачивание локальной модели упало: {}", e.what());
            lines->finish(ojson{{"detail", e.what()}});
        } catch (...) {
            // Every way out of the task has to reach finish(); without it next() would go on
            // returning empty lines and the response would not end.
            logger()->error("Скачивание локальной модели упало: неизвестная ошибка");
            lines->finish(ojson{{"detail", "Скачивание модели прервалось из-за неизвестной ошибки."}});
        }
    });

    // The status goes out before the result is known, so a failed download also answers 200 and is
    // told apart by its last line, which has "detail" in place of "done".
    res.status = 200;
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [lines, slot](size_t, httplib::DataSink& sink) {
            std::string line;
            // The one-second limit gives control back to httplib regularly even when no progress
            // arrives. At the end sink.done() closes the chunked body, and true is returned
            // because false would mean an aborted response. The slot captured here stays held with
            // the response, not with the pool task.
            if (!lines->next(line, std::chrono::seconds(1))) {
                sink.done();
                return true;
            }
            if (line.empty()) return true;  // nothing yet; asked again
            if (!sink.write(line.data(), line.size())) {
                lines->abandon();
                return false;
            }
            return true;
        },
        [lines](bool success) {
            // Covers a connection lost between two provider calls, when no write was there to
            // fail. A second abandon() does no harm.
            if (!success) lines->abandon();
        });
}

// Runs f on the pool and blocks the calling HTTP thread until the result is there. It must not be
// called from a pool task, which could end up waiting for a worker that is itself.
template <class F>
auto on_worker(App& app, F&& f) {
    return app.pool.submit(std::forward<F>(f)).get();
}

}  // namespace

// The handlers keep a reference to app, so it must outlive the serving of requests.
void register_settings_routes(App& app) {
    auto& srv = app.server;
    srv.Get("/api/config", [&app](const httplib::Request&, httplib::Response& res) {
        // Read on each request, so a key set through the settings route shows at once. An empty
        // variable counts as not configured.
        const char* key = std::getenv("GIGACHAT_CREDENTIALS");
        send_json(res, ojson{{"desktop", app.config.is_desktop}, {"gigachat_key_configured", key && *key}});
    });
    srv.Post("/api/settings/gigachat-key",
             [&app](const httplib::Request& req, httplib::Response& res) { set_gigachat_key(app, req, res); });
    srv.Get("/api/local-model",
            [&app](const httplib::Request& req, httplib::Response& res) { local_model_status(app, req, res); });
    srv.Post("/api/local-model/onboarding/dismiss", [&app](const httplib::Request& req, httplib::Response& res) {
        dismiss_model_onboarding(app, req, res);
    });
    srv.Post("/api/settings/local-model",
             [&app](const httplib::Request& req, httplib::Response& res) { select_local_model(app, req, res); });
    srv.Post("/api/local-model/download",
             [&app](const httplib::Request& req, httplib::Response& res) { download_local_model(app, req, res); });

    srv.Get("/api/permissions", [&app](const httplib::Request&, httplib::Response& res) {
        if (!require_desktop(app, res)) return;
        send_json(res, on_worker(app, [] { return permissions::status(); }).to_json());
    });
    srv.Post("/api/permissions/request", [&app](const httplib::Request& req, httplib::Response& res) {
        std::optional<BodyReader> body;
        if (!read_body(req, res, body, true)) return;
        if (!require_desktop(app, res)) return;
        send_json(res, on_worker(app, [] { return permissions::request(); }).to_json());
    });
    srv.Post("/api/permissions/open", [&app](const httplib::Request& req, httplib::Response& res) {
        std::optional<BodyReader> body;
        if (!read_body(req, res, body)) return;
        if (!require_desktop(app, res)) return;
        const std::string pane = body->required_string("pane");
        if (body->reject(res)) return;
        // The name is checked before any work is queued, so an unknown pane gets 400 and never
        // reaches open_settings.
        if (!permissions::is_pane(pane)) return send_detail(res, 400, "Неизвестный раздел: " + pane);
        const bool ok = on_worker(app, [pane] { return permissions::open_settings(pane); });
        send_json(res, ojson{{"ok", ok}});
    });
    srv.Post("/api/permissions/relaunch", [&app](const httplib::Request& req, httplib::Response& res) {
        std::optional<BodyReader> body;
        if (!read_body(req, res, body, true)) return;
        if (!require_desktop(app, res)) return;
        // Called on the HTTP thread itself, unlike the other permission calls, which go through
        // the pool.
        send_json(res, ojson{{"ok", permissions::relaunch()}});
    });
    srv.Get("/api/clipboard-history", [&app](const httplib::Request&, httplib::Response& res) {
        if (!require_desktop(app, res)) return;
        send_json(res, ojson{{"items", clipboard_history::load()}});
    });
}

}  // namespace nimbrel
