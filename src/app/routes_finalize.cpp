// "/api/finalize", "/api/relink" and "/api/download/{download_id}": the lawyer's decisions become
// the anonymized outputs and files; each finalize is journaled and, when configured, sent as telemetry.
#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "app/app.h"
#include "app/finalize.h"
#include "core/aliases.h"
#include "core/anonymizer.h"
#include "docs/docx.h"
#include "storage/journal.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

const char* kSessionNotFound = "Сессия обработки не найдена — вернитесь к шагу 1 и обработайте текст заново";
// These two names serve twice: as file names inside a download's own folder and as the names
// offered to the browser.
constexpr const char* TXT_NAME = "nimbrel-obezlichenniy-tekst.txt";
constexpr const char* DOCX_NAME = "nimbrel-obezlichenniy-tekst.docx";
constexpr const char* TXT_MEDIA = "text/plain; charset=utf-8";
constexpr const char* DOCX_MEDIA = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
// Used both as the limit for connecting and as the time a stalled transfer is tolerated.
constexpr long TELEMETRY_TIMEOUT_S = 10;

// Variant text -> tag; a later entity with the same variant wins but the first place stays.
using Replacements = DocxReplacements;

// ---- request ----

struct FinalizeRequest {
    // The reviewed markup as the page holds it, possibly edited since extraction. The anonymized
    // outputs are built from this and not from the session's text.
    std::string html;
    StatusMap statuses;
    // Optional for the parser, yet finalize cannot work without it: a missing id passes
    // read_request and ends as the same 400 as an unknown session.
    std::optional<std::string> session_id;
    ojson links;  // null when absent; resolve_links filters whatever it holds
    // Read for relink requests alone; a plain finalize leaves it unset and gets a new download.
    std::optional<std::string> download_id;
};

// False (with the 422 answer written) when the body does not fit the request record.
bool read_request(const httplib::Request& http_req, httplib::Response& res, FinalizeRequest& out, bool relink) {
    // Problems are collected in the BodyReader and answered together at the end, so one answer can
    // name several bad fields. `out` may be partly filled when this returns false and must not be
    // used then.
    BodyReader body(http_req.body);
    out.html = body.required_string("html");
    if (!body.json().contains("statuses")) {
        // Reported only while the body has no other error, so a body that could not be read as
        // JSON does not also get a complaint about a missing field.
        if (body.ok()) body.add_error("missing", {"body", "statuses"}, "Field required");
    } else if (const ojson& st = body.json()["statuses"]; !st.is_object()) {
        body.add_error("dict_type", {"body", "statuses"}, "Input should be a valid dictionary");
    } else {
        for (const auto& [id, v] : st.items()) {
            if (!v.is_string()) {
                body.add_error("string_type", {"body", "statuses", id}, "Input should be a valid string");
                // Goes on to the next entry, so that each status of the wrong type gets its own
                // error.
                continue;
            }
            out.statuses[id] = v.get<std::string>();
        }
    }
    out.session_id = body.optional_string("session_id");
    if (auto links = body.optional_value("links")) {
        if (!links->is_null() && !links->is_object())
            body.add_error("dict_type", {"body", "links"}, "Input should be a valid dictionary");
        else
            out.links = *links;
    }
    if (relink) out.download_id = body.optional_string("download_id");
    return !body.reject(res);
}

// The session is copied under the store lock: a manual entity may be added meanwhile.
std::optional<ReviewSession> snapshot_session(App& app, const std::optional<std::string>& id) {
    // The result stays empty when there is no id, and also when the store does not find the
    // session, because the callback then never fills the copy.
    if (!id) return std::nullopt;
    std::optional<ReviewSession> copy;
    app.stores.update_session(*id, [&copy](ReviewSession& s) { copy = s; });
    return copy;
}

// Only an explicit "rejected" counts. An entity without a status, for instance one the lawyer
// never touched, is not rejected and therefore still gets replaced in the outputs.
bool is_rejected(const StatusMap& statuses, const std::string& id) {
    const auto it = statuses.find(id);
    return it != statuses.end() && it->second == "rejected";
}

long long usage_int(const ojson& usage, const char* key) {
    if (!usage.is_object()) return 0;
    const auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

std::string usage_str(const ojson& usage, const char* key) {
    if (!usage.is_object()) return "";
    const auto it = usage.find(key);
    return it != usage.end() && it->is_string() ? it->get<std::string>() : "";
}

double now_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// libcurl prints the answer's body to stdout unless a write function is set. It must report the
// full size, because any smaller number makes libcurl abort the transfer with a write error.
size_t curl_discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// ---- rendering ----

const char* const DOCX_FROM_EDITED_TEXT =
    "Текст изменён после загрузки файла, поэтому DOCX собран из текста: оформление исходного файла не сохранено";
const char* const DOCX_IN_PLACE_FAILED =
    "Исходный DOCX не удалось обезличить на месте, поэтому DOCX собран из текста: оформление не сохранено";

// `docx_note` is set when the session came from an uploaded DOCX but the file was built from the text.
ojson render_result(App& app, const ReviewSession& session, const FinalizeRequest& req,
                    const std::optional<std::string>& download_id, std::string& docx_note) {
    const EntityLookup& lookup = session.entity_lookup;
    // The links are settled first, since the page markup, the DOCX replacements and the tables for
    // the page below must all use the same tags for linked entities.
    const LinkMap links = resolve_links(req.links, lookup, req.statuses);
    const std::u32string html_in = utf8_to_u32(req.html);
    const auto [anon_html, anon_text] = build_anonymized(html_in, req.statuses, lookup, &links);

    Replacements replacements;
    // Maps a variant to its index in `replacements`. If two entities share a variant, the first
    // inserts it with tag A at index 0 and the second finds index 0 and overwrites the tag with B:
    // one entry, in the first one's place.
    std::unordered_map<std::u32string, size_t> position;
    for (const std::string& id : lookup.ids()) {
        if (is_rejected(req.statuses, id)) continue;
        const EntityLookupRecord& rec = *lookup.find(id);
        const std::u32string tag = utf8_to_u32(effective_tag(id, lookup, &links));
        // Stands in for a record without variants. It is a named const vector, so the conditional
        // below yields a reference to one of two living objects and copies nothing.
        const std::vector<std::u32string> own_text{rec.text};
        for (const std::u32string& variant : rec.variants.empty() ? own_text : rec.variants) {
            const auto [it, fresh] = position.emplace(variant, replacements.size());
            if (fresh)
                replacements.emplace_back(variant, tag);
            else
                replacements[it->second].second = tag;
        }
    }

    std::string id;
    DownloadRecord record;
    if (download_id) {
        // A relink with a download that is still known keeps its id and paths, so the files are
        // overwritten and the page's link stays valid. An unknown or expired id leaves `id` empty
        // and gets a new folder.
        if (auto known = app.stores.download(*download_id)) {
            id = *download_id;
            record = *known;
        }
    }
    if (id.empty()) {
        id = uuid4_hex();
        // The file names are fixed, so the random id in the folder name is what keeps the
        // downloads of different reviews apart.
        const fs::path folder = app.config.temp_dir / "downloads" / id;
        fs::create_directories(folder);
        record = {(folder / TXT_NAME).string(), (folder / DOCX_NAME).string()};
    }

    {
        std::ofstream txt(record.txt, std::ios::binary | std::ios::trunc);
        const std::string bytes = u32_to_utf8(anon_text);
        txt.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the check because buffered bytes may reach the disk only here; a full disk
        // would otherwise go unnoticed. The throw comes before put_download, so a new id is not
        // recorded for a file that failed.
        txt.close();
        if (!txt) throw std::runtime_error("cannot write " + record.txt);
    }

    // Stays false unless the uploaded DOCX was rewritten in place. Text input, an expired upload,
    // edited text and a failed rewrite all lead to a DOCX built from the text.
    bool written = false;
    docx_note.clear();
    std::string cleanup;
    if (session.upload_id) {
        const auto upload = app.stores.upload(*session.upload_id);
        if (upload && upload->kind == "docx") {
            // The replacements only know the findings of the session's text: rewriting the file
            // after that text was edited or replaced would leave whatever differs in clear.
            if (upload->text_digest != document_text_digest(session.text)) {
                docx_note = DOCX_FROM_EDITED_TEXT;
            } else {
                try {
                    cleanup = anonymize_docx(upload->path, record.docx, replacements).summary();
                    // Set after anonymize_docx has returned, so an exception leaves it false and
                    // the file is produced by the fallback below at the same path.
                    written = true;
                } catch (const std::exception& e) {
                    spdlog::warn("DOCX не удалось обезличить на месте, создаём новый: {}", e.what());
                    docx_note = DOCX_IN_PLACE_FAILED;
                }
            }
        }
    }
    // Built from the anonymized text, so the tags are already in it and the replacement list is
    // not needed.
    if (!written) generate_docx_from_text(anon_text, record.docx);

    // Recorded once both files exist, so a download cannot find a new id whose files are still
    // being written. A reused id is stored again with the same paths.
    app.stores.put_download(id, record);

    ojson out;
    out["anonymized_html"] = u32_to_utf8(anon_html);
    out["download_id"] = id;
    out["links"] = links_to_json(links);
    out["replacements"] = replacements_to_json(build_replacement_table(html_in, lookup, req.statuses, links));
    out["suggestions"] = suggestions_to_json(suggest_person_links(lookup, req.statuses, links));
    // A temporary place for the cleaning summary: handle_finalize takes it out of the answer and
    // puts it into the report.
    if (!cleanup.empty()) out["docx_cleanup"] = cleanup;
    return out;
}

// The review HTML of a document is its escaped text plus one mark per finding: a few times the
// text's length. Anything far beyond that is not a review of this session, and only costs
// memory and time while every other finalize waits.
constexpr size_t HTML_FLOOR_CHARS = 8u << 20;
constexpr size_t HTML_CHARS_PER_TEXT_CHAR = 16;

// The larger of the two bounds, in characters. A text of 1,000 characters gets the floor of
// 8,388,608; one of 1,000,000 gets 16,000,000. The ratio takes over above 524,288 characters.
size_t html_char_limit(const ReviewSession& session) {
    return std::max(HTML_FLOOR_CHARS, HTML_CHARS_PER_TEXT_CHAR * session.text.size());
}

// Counts code points by skipping continuation bytes, which have the form 10xxxxxx: two Cyrillic
// letters are four bytes and count as 2. This is the unit of session.text.size(), so the
// comparison with the limit is fair.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Serves both finalize and relink. A relink renders again with other links, but writes no journal
// entry, sends no telemetry and may reuse a download.
void handle_finalize(App& app, const httplib::Request& http_req, httplib::Response& res, bool relink) {
    FinalizeRequest req;
    if (!read_request(http_req, res, req, relink)) return;
    if (req.session_id) {
        // Done before the mutex is taken, so an oversized body is refused without waiting for
        // other finalizes. A session not found here is no error yet; the snapshot below decides
        // that.
        if (const auto s = app.stores.session(*req.session_id)) {
            const size_t limit = html_char_limit(*s);
            if (utf8_length(req.html) > limit)
                return send_detail(res, 413,
                                   "Разметка документа слишком велика: для этого документа допускается не больше " +
                                       std::to_string(limit) + " символов");
        }
    }
    // Held until the answer is built. Besides limiting the work to one document at a time, it
    // keeps two relinks of one download in this process from writing the same files together.
    std::lock_guard<std::mutex> serialized(app.finalize_mutex);
    // Everything below works on this copy, so the journal, the report and the files describe the
    // same set of entities even if one is added meanwhile.
    const std::optional<ReviewSession> session = snapshot_session(app, req.session_id);
    if (!session) return send_detail(res, 400, kSessionNotFound);

    const ojson report = build_report(session->entity_lookup, req.statuses);
    if (!relink) {
        OperationRecord rec;
        rec.engine = engine_label(session->engine, session->model);
        rec.found = report["found"].get<long long>();
        rec.confirmed = report["confirmed"].get<long long>();
        rec.rejected = report["rejected"].get<long long>();
        rec.used_fallback = session->used_fallback;
        rec.prompt_tokens = usage_int(session->usage, "prompt_tokens");
        rec.completion_tokens = usage_int(session->usage, "completion_tokens");
        rec.total_tokens = usage_int(session->usage, "total_tokens");
        rec.fallback_reason = session->fallback_reason;
        rec.input_kind = session->input_kind.empty() ? "text" : session->input_kind;
        rec.manual_added = session->manual_count;
        rec.type_breakdown = type_breakdown(session->entity_lookup, req.statuses);
        // Both ends come from the wall clock: the end of extraction stored in the session, and
        // now.
        rec.review_seconds = round_half_even(now_seconds() - session->extracted_at, 1);
        rec.local_gen_tokens = usage_int(session->usage, "local_completion_tokens");
        rec.stop_reason = usage_str(session->usage, "stop_reason");
        rec.judge_sent = usage_int(session->usage, "judge_sent");
        rec.judge_rejected = usage_int(session->usage, "judge_rejected");
        rec.judge_changed = usage_int(session->usage, "judge_changed");
        // Journaled before rendering, so the operation is on record even when writing the files
        // fails with an exception.
        log_operation(rec);

        const std::string url = env_or("NIMBREL_TELEMETRY_URL", "");
        const std::string token = env_or("NIMBREL_TELEMETRY_TOKEN", "");
        // Both settings are needed; with either one missing nothing is sent.
        if (!url.empty() && !token.empty()) {
            // The task owns copies of the address, the token and the payload, because rec and the
            // locals are gone when the pool runs it. The lawyer's answer does not wait for the
            // network.
            app.pool.post([url, token, payload = telemetry_payload(rec)] { send_telemetry(url, token, payload); });
        }
    }

    std::string docx_note;
    ojson out = render_result(app, *session, req, relink ? req.download_id : std::nullopt, docx_note);
    // What the in-place DOCX cleaned beyond the body belongs to the report the lawyer reads.
    ojson full_report = report;
    // The summary is copied before the erase, which invalidates the iterator. The page finds it
    // under report.docx and no longer at the top level.
    if (const auto it = out.find("docx_cleanup"); it != out.end()) {
        full_report["docx"] = *it;
        out.erase(it);
    }
    if (!docx_note.empty()) full_report["docx_note"] = docx_note;
    out["report"] = full_report;
    send_json(res, out);
}

void handle_download(App& app, const httplib::Request& req, httplib::Response& res) {
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "txt";
    if (format != "txt" && format != "docx")
        return send_detail(res, 400, "Неверный формат, допустимо: txt или docx");
    // A record that has expired and a file that is gone from disk get the same 404, since the
    // remedy for the user is the same.
    const auto record = app.stores.download(req.matches[1]);
    if (!record) return send_detail(res, 404, "Файл не найден или срок его жизни истёк");
    const bool txt = format == "txt";
    // Refers into `record`, which therefore has to stay alive until the file is open.
    const std::string& path = txt ? record->txt : record->docx;
    std::ifstream in(path, std::ios::binary);
    if (!in) return send_detail(res, 404, "Файл не найден или срок его жизни истёк");
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    res.status = 200;
    res.set_header("Content-Disposition", std::string("attachment; filename=\"") + (txt ? TXT_NAME : DOCX_NAME) + "\"");
    res.set_content(std::move(bytes), txt ? TXT_MEDIA : DOCX_MEDIA);
}

}  // namespace

// Confirmed and rejected count the statuses the page sent, while found and auto come from the
// lookup. With three entities, one confirmed, one rejected and one untouched, the report says
// found 3, confirmed 1, rejected 1.
ojson build_report(const EntityLookup& lookup, const StatusMap& statuses) {
    long long confirmed = 0, rejected = 0, automatic = 0;
    for (const auto& [id, status] : statuses) {
        if (status == "confirmed") ++confirmed;
        if (status == "rejected") ++rejected;
    }
    for (const std::string& id : lookup.ids())
        if (lookup.find(id)->confidence >= 0.9) ++automatic;
    ojson r;
    r["found"] = lookup.size();
    r["confirmed"] = confirmed;
    r["rejected"] = rejected;
    r["auto"] = automatic;
    return r;
}

// Counts per type and, unlike build_report, puts each entity in one of two buckets: untouched ones
// count as confirmed because they are replaced too. For three entities of one type with one
// rejected and one untouched, this gives confirmed 2, rejected 1.
ojson type_breakdown(const EntityLookup& lookup, const StatusMap& statuses) {
    ojson out = ojson::object();
    for (const std::string& id : lookup.ids()) {
        const EntityLookupRecord& rec = *lookup.find(id);
        // The row is created with zeros at a type's first entity, so the sums below can read their
        // old value. Types without entities do not appear.
        if (!out.contains(rec.type)) out[rec.type] = {{"found", 0}, {"confirmed", 0}, {"rejected", 0}, {"manual", 0}};
        ojson& t = out[rec.type];
        t["found"] = t["found"].get<long long>() + 1;
        const char* bucket = is_rejected(statuses, id) ? "rejected" : "confirmed";
        t[bucket] = t[bucket].get<long long>() + 1;
        if (rec.manual) t["manual"] = t["manual"].get<long long>() + 1;
    }
    return out;
}

// An empty engine reads as "cloud", and a model is added after a colon: "local" with model "x"
// gives "local:x", without a model just "local".
std::string engine_label(const std::string& engine, const std::optional<std::string>& model) {
    std::string label = engine.empty() ? "cloud" : engine;
    if (model && !model->empty()) label += ":" + *model;
    return label;
}

// Runs on a pool thread after the answer may already have gone out, so a failure has nobody to
// report to: it is logged and the report is dropped, with no second attempt.
void send_telemetry(const std::string& url, const std::string& token, const ojson& payload) {
    static std::once_flag curl_ready;
    // Global set-up must happen once before other libcurl use; call_once makes simultaneous first
    // reports wait for it.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) {
        spdlog::warn("Телеметрия не отправилась: {}", "cannot create an HTTP client");
        return;
    }
    // CURLOPT_POSTFIELDS keeps the pointer and does not copy, so this string has to live until the
    // transfer is over.
    const std::string body = encode_json(payload);
    const std::string token_header = "X-Telemetry-Token: " + token;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, token_header.c_str());
    // Starts out empty, so an empty buffer after the call means libcurl left no details and the
    // general text for the code is logged instead.
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The explicit size keeps libcurl from measuring the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, TELEMETRY_TIMEOUT_S);
    // libcurl has no read time-out as such: a transfer that stalls below 1 byte/s for the
    // same 10 seconds is abandoned, which is what a read time-out means here.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, TELEMETRY_TIMEOUT_S);
    // Without this libcurl may use signals for time-outs, which does not go together with a
    // program of several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_discard);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // The code covers the transfer itself. An HTTP error status still counts as CURLE_OK here.
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK)
        spdlog::warn("Телеметрия не отправилась: {}", error[0] ? std::string(error) : curl_easy_strerror(rc));
    // The easy handle only points to the header list, so the list is freed after the transfer has
    // ended.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void register_finalize_routes(App& app) {
    app.server.Post("/api/finalize", [&app](const httplib::Request& req, httplib::Response& res) {
        handle_finalize(app, req, res, false);
    });
    app.server.Post("/api/relink", [&app](const httplib::Request& req, httplib::Response& res) {
        handle_finalize(app, req, res, true);
    });
    app.server.Get(R"(/api/download/([^/]+))",
                   [&app](const httplib::Request& req, httplib::Response& res) { handle_download(app, req, res); });
}

}  // namespace nimbrel
