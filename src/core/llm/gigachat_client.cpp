/*
 * Sends a document to the GigaChat chat-completion service and turns the answer into findings and
 * token counts. extract first asks get_token for a bearer token, which comes from a process-wide
 * cache or from an OAuth request made with the key in the environment. It then posts the
 * instruction and the document, checks the response layer by layer, and hands the answer text to
 * the shared entity_list code through a dialect that raises GigaChatError. The token cache is the
 * state shared between calls; its mutex is held while the fields are read or written, not during
 * network requests.
 */
#include "core/llm/gigachat_client.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/llm/entity_list.h"
#include "core/llm/http_client.h"
#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {

// The keys and type names in the requested JSON must match what entity_list::clean_entities reads:
// an element whose type is not person, address or org is dropped there. A change to the answer
// format has to be made in both places.
const std::string_view SYSTEM_PROMPT =
    "Ты — модуль извлечения персональных данных из юридических текстов на русском языке. Тебе передают фрагмент "
    "судебного/договорного документа. Найди в нём ВСЕ упоминания:\n"
    "1. ФИО физических лиц — не только основных сторон (истец/ответчик), но и представителей по доверенности, "
    "директоров, свидетелей и любых других упомянутых людей. Любой порядок слов — \"Фамилия Имя Отчество\", "
    "\"Имя Фамилия\", сокращённые формы вида \"Фамилия И.О.\" и \"И.О.Фамилия\" (в т.ч. слитно, без пробела перед "
    "фамилией), а также имена на латинице (например, \"John Smith\") — укажи процессуальную роль;\n"
    "2. Адреса — физических лиц (проживания, регистрации/прописки, почтовый) И организаций (юридический, "
    "фактический, местонахождение) в любой формулировке (не адреса судов/госорганов). Считай адресом и "
    "неполные/усечённые формы: только индекс+город без улицы, только абонентский ящик (\"а/я № N\"). Маркер города "
    "(\"г.\"/\"гор.\") может стоять и до, и после названия города, а в официальных выгрузках (ЕГРЮЛ и т.п.) — вовсе "
    "отсутствовать при наличии индекса рядом. Официальные юридические адреса включают вложенные части — "
    "корпус/строение, помещение, комнату, этаж — их тоже нужно включить в текст адреса целиком, а не только до "
    "дома;\n"
    "3. Названия организаций в любом виде: в кавычках (любых — «», прямых \" и т.п.) или без кавычек, с "
    "организационно-правовой формой — сокращённой (ООО/АО/ПАО/ ЗАО/ОАО/ИП) или полной (\"Общество с ограниченной "
    "ответственностью\", \"Публичное акционерное общество\", \"Индивидуальный предприниматель\" и т.п.) до или "
    "после названия, или вовсе без формы — если организация упомянута только по краткому названию.\n"
    "\n"
    "Отдельным механизмом уже находятся (но если сомневаешься, что конкретное упоминание точно покрыто — всё равно "
    "верни его, дубли безопасно снимаются автоматически, лучше избыточность, чем пропуск): телефоны (включая "
    "8-800), email, ссылки и профили в соцсетях/мессенджерах (VK, Telegram, WhatsApp и т.п.), паспортные данные "
    "(серия/номер, дата и место выдачи), загранпаспорт, ИНН, КПП, ОГРН/ОГРНИП, СНИЛС, номер банковской карты, "
    "банковские реквизиты (р/с, к/с, БИК), дата рождения, госномер автомобиля, IP-адрес, номера дел и договоров, "
    "организации с явной кавычкой и формой рядом.\n"
    "\n"
    "КРИТИЧЕСКИ ВАЖНО: поле \"text\" должно быть ТОЧНОЙ посимвольной цитатой из исходного текста — ровно в той "
    "словоформе и падеже, в которых сущность встречается в документе. НЕ приводи ФИО к именительному падежу, НЕ "
    "исправляй и не пересказывай — скопируй фрагмент буквально, иначе по нему не удастся найти позицию в исходном "
    "тексте.\n"
    "\n"
    "Ответь СТРОГО в формате JSON без пояснений, без markdown-разметки:\n"
    "{\"entities\": [{\"text\": \"точная цитата\", \"type\": \"person|address|org\", \"role\": \"роль или "
    "описание\", \"confidence\": 0.0-1.0}]}\n"
    "\n"
    "Если сущностей не найдено — верни {\"entities\": []}.\n";

namespace gigachat {

namespace {

// Wraps the error instead of throwing it, so that entity_list can rethrow it with its type intact.
std::exception_ptr make_error(const std::string& message) { return std::make_exception_ptr(GigaChatError(message)); }

const entity_list::Dialect& dialect() {
    // The initializers are positional and follow the field order of Dialect, so reordering that
    // struct would silently swap the two flags or the two names.
    static const entity_list::Dialect d{"GigaChat", "GigaChat", /*accept_array=*/false,
                                        /*excerpt_in_missing_list=*/false, &make_error};
    return d;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// RqUID wants the canonical 8-4-4-4-12 form.
std::string uuid4_canonical() {
    // The positions refer to the string as it grows: each dash shifts what follows by one, so they
    // must be inserted in ascending order. 32 hex digits become 36 characters.
    std::string h = uuid4_hex();
    for (size_t pos : {8u, 13u, 18u, 23u}) h.insert(pos, 1, '-');
    return h;
}

// Wall-clock time is needed because the service gives the expiry as time since the epoch, which a
// steady clock could not be compared with.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// mu guards both fields, so a token is never read together with the expiry of another one.
struct TokenCache {
    std::mutex mu;
    std::optional<std::string> token;
    double expires_at = 0.0;
};

TokenCache& token_cache() {
    static TokenCache cache;
    return cache;
}

const Regex& env_prefix_re() {
    static const Regex re(R"(^GIGACHAT_CREDENTIALS\s*=\s*)", Regex::IGNORECASE);
    return re;
}

// The environment is read on each call, so a changed key is seen the next time a token has to be
// fetched.
std::string get_credentials() {
    const char* raw = std::getenv("GIGACHAT_CREDENTIALS");
    if (!raw || !*raw) throw GigaChatError("GIGACHAT_CREDENTIALS is not set");
    return normalize_credentials(raw);
}

// A service that echoes the request back must not carry the key into an error message.
std::string redact(std::string text, const std::string& secret) {
    // An empty secret would match at every position and the loop would never end. After a
    // replacement the search resumes three characters on, just past the inserted mask.
    if (secret.size() < 4) return text;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

// Returns the cached token while it is fresh, otherwise fetches and stores a new one. Callers that
// find it stale at the same moment may each send a request; the last to finish sets the cache.
std::string get_token() {
    auto& cache = token_cache();
    {
        std::lock_guard lock(cache.mu);
        // The margin keeps a token from expiring between this check and its use. With an expiry of
        // 1000 and a margin of 30, it is reused at 969 but not at 970.
        if (cache.token && cache.expires_at - TOKEN_MARGIN_SECONDS > now_seconds()) return *cache.token;
    }

    // The key is needed only past this point, so a fresh cached token is served even when the
    // variable is not set.
    const std::string key = get_credentials();
    const std::string scope = env_or("GIGACHAT_SCOPE", DEFAULT_SCOPE);

    http::PostRequest req;
    req.url = oauth_url();
    req.headers = {{"Authorization", "Basic " + key},
                   {"RqUID", uuid4_canonical()},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "application/json"}};
    req.body = "scope=" + http::form_encode(scope);
    req.timeout_seconds = REQUEST_TIMEOUT;
    req.ca_bundle = ca_bundle();

    // Builds the error and leaves the throw to the caller. Redaction runs on the assembled
    // message, so it covers the transport or parser reason as well as the body excerpt.
    auto oauth_failed = [&](const std::string& why, const std::string& body) {
        std::string msg = "GigaChat OAuth failed: " + why;
        if (!body.empty()) msg += " — " + entity_list::first_chars(body, 300);
        return GigaChatError(redact(msg, key));
    };

    http::Response resp;
    try {
        resp = http::post(req);
    } catch (const http::TransportError& e) {
        throw oauth_failed(e.what(), "");
    }
    if (resp.status >= 400) throw oauth_failed("HTTP " + std::to_string(resp.status), resp.body);

    nlohmann::json data;
    try {
        data = nlohmann::json::parse(resp.body);
    } catch (const nlohmann::json::exception& e) {
        throw oauth_failed("response is not JSON: " + entity_list::parser_error(e), resp.body);
    }
    if (!data.is_object()) throw GigaChatError("GigaChat OAuth response has no access_token");
    auto tok = data.find("access_token");
    if (tok == data.end() || !tok->is_string() || tok->get_ref<const std::string&>().empty())
        throw GigaChatError("GigaChat OAuth response has no access_token");
    const std::string token = tok->get<std::string>();

    // Used when the response gives no usable expiry: 1700 seconds less the margin of 30 means
    // about 1670 seconds of reuse.
    double expires_at = now_seconds() + ASSUMED_TOKEN_LIFETIME;
    if (auto exp = data.find("expires_at"); exp != data.end() && exp->is_number()) {
        const double ms = exp->get<double>();
        // The threshold tells milliseconds from seconds: 1750000000000 is taken and becomes
        // 1750000000.0, while 1750000000 is too small and leaves the assumed lifetime in place.
        if (ms > 1e12) expires_at = ms / 1000.0;  // milliseconds since the epoch
    }
    {
        std::lock_guard lock(cache.mu);
        cache.token = token;
        cache.expires_at = expires_at;
    }
    return token;
}

// Text is quoted and a missing or null reason is a bare None, so the error message tells an absent
// value from the string 'None'.
std::string quoted_finish_reason(const nlohmann::json& choice) {
    auto it = choice.find("finish_reason");
    if (it == choice.end() || it->is_null()) return "None";
    if (it->is_string()) return "'" + it->get<std::string>() + "'";
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string oauth_url() { return env_or("GIGACHAT_OAUTH_URL", DEFAULT_OAUTH_URL); }
std::string api_url() { return env_or("GIGACHAT_API_URL", DEFAULT_API_URL); }
std::optional<std::string> ca_bundle() {
    const char* v = std::getenv("GIGACHAT_CA_BUNDLE");
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The order matters. White space goes first, so a key broken over lines is joined and the prefix
// sits at the start; quotes go last, because removing the prefix exposes the opening one. For
// example, GIGACHAT_CREDENTIALS = "ab c=" ends as abc=. Input made only of quotes gives an empty
// string.
std::string normalize_credentials(std::string_view raw) {
    std::u32string s;
    for (char32_t c : utf8_to_u32_lossy(raw))
        if (!is_space(c)) s += c;
    if (auto m = env_prefix_re().match(s)) s.erase(0, m->end());
    auto is_quote = [](char32_t c) { return c == U'"' || c == U'\''; };
    size_t b = 0, e = s.size();
    while (b < e && is_quote(s[b])) ++b;
    while (e > b && is_quote(s[e - 1])) --e;
    return u32_to_utf8(std::u32string_view(s).substr(b, e - b));
}

void reset_token_cache() {
    auto& cache = token_cache();
    std::lock_guard lock(cache.mu);
    cache.token.reset();
    cache.expires_at = 0.0;
}

// Returns a copy taken under the lock, so later changes to the cache do not affect it.
TokenCacheState token_cache_state() {
    auto& cache = token_cache();
    std::lock_guard lock(cache.mu);
    return {cache.token, cache.expires_at};
}

nlohmann::json _parse_entities_json(std::string_view content) {
    return entity_list::parse_entities_json(content, dialect());
}

std::vector<ModelFinding> clean_entities(const nlohmann::json& items) {
    return entity_list::clean_entities(items, dialect());
}

// The token comes first, so a missing key or a failed OAuth request throws before the document is
// sent. Nothing is retried here; the first failure ends the call.
EngineResult extract(std::u32string_view text, const std::optional<std::string>& model) {
    const std::string token = get_token();

    // An absent and an empty model are treated alike: GIGACHAT_MODEL is used next, then
    // DEFAULT_MODEL.
    std::string model_name = model.value_or("");
    if (model_name.empty()) model_name = env_or("GIGACHAT_MODEL", DEFAULT_MODEL);

    nlohmann::ordered_json body;
    body["model"] = model_name;
    body["messages"] = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"role", "system"}, {"content", std::string(SYSTEM_PROMPT)}},
         nlohmann::ordered_json{{"role", "user"}, {"content", u32_to_utf8(text)}}});
    body["temperature"] = 0.1;
    body["n"] = 1;

    http::PostRequest req;
    req.url = api_url();
    req.headers = {{"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json"}};
    // By default dump throws a JSON library exception on malformed UTF-8; the replace handler
    // substitutes U+FFFD, so that exception does not escape in place of a GigaChatError.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout_seconds = REQUEST_TIMEOUT;
    req.ca_bundle = ca_bundle();

    // For an HTTP error the message carries the status alone, not an excerpt of the body as in
    // get_token.
    auto failed = [](const std::string& why) { return GigaChatError("GigaChat completion failed: " + why); };

    http::Response resp;
    try {
        resp = http::post(req);
    } catch (const http::TransportError& e) {
        throw failed(e.what());
    }
    if (resp.status >= 400) throw failed("HTTP " + std::to_string(resp.status));

    nlohmann::json data;
    try {
        data = nlohmann::json::parse(resp.body);
    } catch (const nlohmann::json::exception& e) {
        throw failed("response is not JSON: " + entity_list::parser_error(e));
    }
    if (!data.is_object()) throw failed("response is not a JSON object");
    auto choices = data.find("choices");
    if (choices == data.end() || !choices->is_array()) throw failed("response has no 'choices'");
    // This check must come before the element access below, because index 0 of an empty array is
    // not a valid choice.
    if (choices->empty()) throw failed("response has empty 'choices'");
    const auto& choice = (*choices)[0];
    if (!choice.is_object()) throw failed("choice is not an object");
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) throw failed("choice has no 'message'");
    auto content = message->find("content");
    if (content == message->end()) throw failed("message has no 'content'");
    // A null content is let through on purpose of the check below, which treats it as empty text
    // and reports the finish reason.
    if (!content->is_null() && !content->is_string()) throw failed("message 'content' is not text");

    // Usage is optional: with an empty object in its place the three counters come out as 0 and
    // the findings are still returned.
    nlohmann::json usage = nlohmann::json::object();
    if (auto u = data.find("usage"); u != data.end() && u->is_object()) usage = *u;

    const std::string text_answer = content->is_string() ? content->get<std::string>() : std::string();
    // Testing for blank text before parsing gives an error that names the finish reason, where the
    // parser could only report non-JSON content.
    if (strip(std::string_view(text_answer)).empty())
        throw GigaChatError("GigaChat returned empty content (finish_reason=" + quoted_finish_reason(choice) + ")");

    EngineResult result;
    // Both steps throw GigaChatError through the dialect, so an unreadable answer looks to the
    // caller like any other failure of this client.
    result.entities = clean_entities(_parse_entities_json(text_answer));
    result.usage["prompt_tokens"] = entity_list::usage_count(usage, "prompt_tokens");
    result.usage["completion_tokens"] = entity_list::usage_count(usage, "completion_tokens");
    result.usage["total_tokens"] = entity_list::usage_count(usage, "total_tokens");
    return result;
}

}  // namespace gigachat
}  // namespace nimbrel
