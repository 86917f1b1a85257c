// "/api/extract", "/api/progress/{job_id}", "/api/entities/manual" and the demo sample.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>

#include "app/app.h"
#include "core/anonymizer.h"
#include "core/demo_sample.h"
#include "core/extraction.h"
#include "core/llm/engine.h"
#include "core/llm/judge_pipeline.h"
#include "core/merger.h"
#include "core/ner/local_ner.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace {

const char* kSessionNotFound = "Сессия обработки не найдена — вернитесь к шагу 1 и обработайте текст заново";

// Seconds since the epoch as a fraction, from the wall clock and not a steady clock: the value is
// stored in the session and a later finalize request subtracts it from its own reading.
double now_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Optional fields keep "absent" apart from a value. An empty model counts as absent for the cloud
// engine, and an empty job_id as no job.
struct ExtractRequest {
    std::string text;
    std::string engine = "cloud";
    std::optional<std::string> model;
    std::optional<std::string> upload_id;
    std::optional<std::string> job_id;
};

// The demo document falls back to its canned answer, any other text to stage one alone.
struct DataDirCanned {
    std::filesystem::path data_dir;
    std::optional<std::vector<ModelFinding>> operator()(std::u32string_view text) const {
        // Without a readable demo sample the comparison is simply false.
        const DemoSample* demo = find_demo_sample(data_dir);
        // Both sides are stripped, so blanks or line ends added around the demo text while pasting
        // do not prevent the match. An edit inside the text does.
        if (demo && strip(text) == strip(demo->text)) return demo->entities;
        return std::nullopt;
    }
};

// `_do_extract`: runs on a worker; returns the success body.
ojson do_extract(App& app, const ExtractRequest& req, const std::u32string& text) {
    // The session is filled step by step along the way and handed to the store near the end, so an
    // exception during extraction leaves no half-built session behind.
    ReviewSession session;
    session.text = text;
    session.engine = req.engine;
    session.upload_id = req.upload_id;
    // The cloud branch stores the model's real name even when the request gave none, because
    // finalize builds the journal's engine label from it. The other engines keep what was sent,
    // including nothing.
    if (req.engine == "cloud") session.model = (req.model && !req.model->empty()) ? *req.model : DEFAULT_MODEL;
    else session.model = req.model;
    if (req.upload_id) {
        // The upload record may have expired by now. input_kind then keeps its default, and
        // finalize journals an empty kind as "text".
        if (auto up = app.stores.upload(*req.upload_id)) session.input_kind = up->kind;
    }

    std::vector<Entity> entities;
    ojson judge = nullptr;
    // Engine "local" with a downloaded embedded model: the model judges stage one's findings.
    const std::optional<std::string> judge_model =
        req.engine == "local" ? embedded_model_for_judge(req.model) : std::nullopt;
    if (judge_model) {
        const auto raw = app.stage_one(text);
        // The id is copied into the progress callback, which reports done and total while the
        // judge works; the page polls them through "/api/progress".
        const std::string job = req.job_id.value_or("");
        auto result = extract_with_judge(
            text, raw, *judge_model, [&app, job](int done, int total) { set_progress(app, job, done, total); },
            app.judge_hooks);
        entities = std::move(result.entities);
        session.usage = std::move(result.usage);
        session.used_fallback = result.used_fallback;
        session.fallback_reason = result.fallback_reason;
        if (result.stats) judge = result.stats->to_json();
        if (result.used_fallback)
            spdlog::warn("Проверка моделью не завершена, часть находок осталась от правил: {}", result.fallback_reason);
    } else {
        const DataDirCanned canned{app.config.data_dir};
        auto outcome = extract_for_review(text, req.engine, req.model, app.stage_one, canned);
        entities = std::move(outcome.entities);
        session.usage = std::move(outcome.usage);
        session.used_fallback = outcome.used_fallback;
        session.fallback_reason = outcome.fallback_reason;
    }
    // Reached from both branches: the counts have no reader left once the findings exist. An empty
    // id was never a job of the page, so it is skipped.
    if (req.job_id && !req.job_id->empty()) app.stores.clear_progress(*req.job_id);

    const std::u32string html = build_html(text, entities);
    ojson fe = ojson::object();
    for (const auto& e : entities) {
        const std::string key(type_key(e.type));
        const std::string tag = compute_id_tag(key, e.subtype, e.text, e.seq);
        std::set<std::u32string> variants;
        // Occurrences are half-open [s, en) ranges in code points of the UTF-32 text, not bytes,
        // so the length is en - s. The set drops repeats: a name found at 0..6 and spelled the
        // same at 40..46 gives one variant, while an inflected form gives a second one.
        for (const auto& [s, en] : e.occurrences) variants.insert(text.substr(s, en - s));
        EntityLookupRecord rec;
        rec.type = key;
        rec.subtype = e.subtype;
        rec.text = e.text;
        rec.variants.assign(variants.begin(), variants.end());
        rec.seq = e.seq;
        rec.confidence = e.confidence;
        // The same e.id keys the stored record and the entry sent to the page. Finalize matches
        // the statuses it gets back by this id, so the two must not diverge.
        session.entity_lookup.put(e.id, std::move(rec));
        fe[e.id] = {{"type", key},
                    {"role", e.role},
                    {"text", u32_to_utf8(e.text)},
                    {"confidence", static_cast<long>(std::nearbyint(e.confidence * 100.0))},
                    {"idTag", tag},
                    {"occurrences", e.occurrences.size()},
                    {"corroborated", e.corroborated},
                    {"modelChecked", e.model_checked},
                    {"boundsChanged", e.bounds_changed}};
    }
    // Added to the answer: the page says why the findings are the fallback's.
    ojson fallback{{"used", session.used_fallback}, {"reason", session.fallback_reason}};
    const std::string session_id = uuid4_hex();
    // Copied before the session is moved into the store on the next lines; after the move its
    // strings can no longer be relied on. The fallback object above is built early for the same
    // reason.
    const std::string session_fallback = session.fallback_reason;
    // Stamped after extraction has finished, so the review time that finalize computes does not
    // include the model's work.
    session.extracted_at = now_seconds();
    app.stores.put_session(session_id, std::make_shared<ReviewSession>(std::move(session)));
    ojson answer{{"html", u32_to_utf8(html)}, {"entities", fe}, {"session_id", session_id}, {"judge", judge},
                 {"fallback_reason", session_fallback}};
    answer["fallback"] = std::move(fallback);
    return answer;
}

// Checks the request in two stages, the shape of the body first and then the meaning of its
// values, and starts the long work only when both pass.
void handle_extract(App& app, const httplib::Request& http_req, httplib::Response& res) {
    BodyReader body(http_req.body);
    ExtractRequest req;
    req.text = body.required_string("text");
    req.engine = body.optional_string("engine", "cloud").value_or("cloud");
    // An absent engine means "cloud", but an explicit null is an error. After the line above both
    // look alike, so the raw JSON is asked again.
    if (body.json().contains("engine") && body.json()["engine"].is_null())
        body.add_error("string_type", {"body", "engine"}, "Input should be a valid string");
    req.model = body.optional_string("model");
    req.upload_id = body.optional_string("upload_id");
    req.job_id = body.optional_string("job_id");
    if (body.reject(res)) return;

    if (req.engine != "cloud" && req.engine != "local" && req.engine != "none")
        return send_detail(res, 400, "Неизвестный способ обработки: " + req.engine);
    // The list holds cloud models, so the name is checked for that engine alone; an empty name
    // passes because do_extract replaces it with the default.
    if (req.engine == "cloud" && req.model && !req.model->empty() &&
        std::find(ALLOWED_MODELS.begin(), ALLOWED_MODELS.end(), *req.model) == ALLOWED_MODELS.end())
        return send_detail(res, 400, "Неизвестная модель GigaChat: " + *req.model);
    const std::u32string text = utf8_to_u32(req.text);  // valid: BodyReader checked the bytes
    // Stripping serves this test only. The text goes on unstripped, so the offsets of the findings
    // refer to it exactly as it was sent.
    if (strip(text).empty()) return send_detail(res, 400, "Пустой текст документа");

    // The request and the text are captured by value because the work may outlast this handler's
    // frame; app is captured by reference and must outlive the work. The second callback turns a
    // failure message into a body with "detail".
    stream_with_keepalive(
        app, res, [&app, req, text] { return encode_json(do_extract(app, req, text)); },
        [](const std::string& message) {
            return encode_json(ojson{{"detail", "Внутренняя ошибка обработки: " + message}});
        });
}

void handle_manual(App& app, const httplib::Request& http_req, httplib::Response& res) {
    BodyReader body(http_req.body);
    const std::string session_id = body.required_string("session_id");
    const std::string text = body.required_string("text");
    const std::string type = body.required_string("type");
    const std::optional<std::string> subtype = body.optional_string("subtype");
    if (body.reject(res)) return;

    // An early answer before the type and the text are looked at. It does not reserve the session,
    // which can still disappear before the update below.
    if (!app.stores.session(session_id)) return send_detail(res, 400, kSessionNotFound);
    if (!is_type_key(type)) return send_detail(res, 400, "Неизвестный тип сущности: " + type);
    const std::u32string trimmed = strip(utf8_to_u32(text));
    if (trimmed.empty()) return send_detail(res, 400, "Пустое выделение");

    const std::string id = "m" + uuid4_hex().substr(0, 10);
    std::string tag;
    // The number is chosen and the record inserted within one update callback, so that two
    // additions to a session do not pick the same number from the same state.
    const bool found = app.stores.update_session(session_id, [&](ReviewSession& s) {
        // Takes the largest number of this type plus one, not the count, so gaps are not refilled:
        // 1, 2 and 5 give 6, and a type with no records yet gives 1.
        int seq = 0;
        for (const auto& eid : s.entity_lookup.ids()) {
            const auto* rec = s.entity_lookup.find(eid);
            if (rec->type == type) seq = std::max(seq, rec->seq);
        }
        ++seq;
        tag = compute_id_tag(type, subtype, trimmed, seq);
        EntityLookupRecord rec;
        rec.type = type;
        rec.subtype = subtype;
        rec.text = trimmed;
        rec.variants = {trimmed};
        rec.seq = seq;
        // A person marked this text, so it gets full confidence; the answer below gives the same
        // value as 100 on the percent scale.
        rec.confidence = 1.0;
        rec.manual = true;
        s.entity_lookup.put(id, std::move(rec));
        s.manual_count += 1;
    });
    // The session went away between the first check and the update. The callback did not run, so
    // tag is empty and must not be sent.
    if (!found) return send_detail(res, 400, kSessionNotFound);
    send_json(res, ojson{{"id", id}, {"idTag", tag}, {"type", type}, {"text", u32_to_utf8(trimmed)}, {"confidence", 100}});
}

}  // namespace

void register_extract_routes(App& app) {
    app.server.Post("/api/extract",
                    [&app](const httplib::Request& req, httplib::Response& res) { handle_extract(app, req, res); });
    app.server.Get(R"(/api/progress/([^/]+))", [&app](const httplib::Request& req, httplib::Response& res) {
        // matches[1] is the path segment after "/api/progress/". There is no branch for an unknown
        // job: the answer is whatever record the store returns.
        const auto p = app.stores.progress(req.matches[1]);
        send_json(res, ojson{{"done", p.done}, {"total", p.total}});
    });
    app.server.Post("/api/entities/manual",
                    [&app](const httplib::Request& req, httplib::Response& res) { handle_manual(app, req, res); });
    // The front end's demo button reads the same file as the fallback.
    app.server.Get("/api/demo", [&app](const httplib::Request&, httplib::Response& res) {
        // Opened on each request and passed on byte for byte, without parsing, so the page gets
        // the file as it lies on disk.
        std::ifstream in(app.config.data_dir / "demo_sample.json", std::ios::binary);
        if (!in) return send_detail(res, 404, "Демонстрационный документ не найден");
        std::string body((std::istreambuf_iterator<char>(in)), {});
        res.set_content(body, "application/json");
    });
}

}  // namespace nimbrel
