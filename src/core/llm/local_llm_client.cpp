/*
 * Sends a document to an Ollama chat endpoint in one blocking request and turns the reply into
 * model findings with token counts. The context window is estimated from the length of prompt and
 * text while the body is built. The reply is unwrapped in two layers: the HTTP body is JSON, and
 * the message content inside it is a string parsed as JSON again. Transport, status and envelope
 * failures are thrown as LocalLLMError with a common prefix, while the shared list parser gets its
 * error factory through the dialect.
 */
#include "core/llm/local_llm_client.h"

#include <cstdlib>

#include "core/llm/entity_list.h"
#include "core/llm/gigachat_client.h"
#include "core/llm/http_client.h"
#include "text/utf.h"

namespace nimbrel::ollama {

namespace {

// Returns the error rather than throwing it, so code that holds only a pointer to this function
// can raise this client's exception type.
std::exception_ptr make_error(const std::string& message) { return std::make_exception_ptr(LocalLLMError(message)); }

const entity_list::Dialect& dialect() {
    static const entity_list::Dialect d{"Ollama", "Ollama", /*accept_array=*/true,
                                        /*excerpt_in_missing_list=*/true, &make_error};
    return d;
}

// Ollama explains refusals in {"error": "..."}; that text tells the user what to do
// (for instance which model to pull).
std::string refusal(const http::Response& resp) {
    std::string why = "HTTP " + std::to_string(resp.status);
    // Parsing with exceptions off yields a discarded value for a non-JSON body, which fails
    // is_object() and leaves just the status, such as "HTTP 502".
    nlohmann::json body = nlohmann::json::parse(resp.body, nullptr, false);
    if (body.is_object()) {
        if (auto e = body.find("error"); e != body.end() && e->is_string() && !e->get_ref<const std::string&>().empty())
            why += ": " + entity_list::first_chars(e->get<std::string>(), 300);
    }
    return why;
}

}  // namespace

std::string OLLAMA_URL() {
    const char* v = std::getenv("OLLAMA_URL");
    // A variable that is set but empty counts as unset.
    return v && *v ? std::string(v) : std::string(DEFAULT_URL);
}

long _estimate_num_ctx(std::u32string_view system_prompt, std::u32string_view text) {
    // Sizes are in code points. With 10000 in total, 10000 / 2.6 * 1.15 + 512 gives 4935, so the
    // window doubles once from 4096 to 8192. Growth stops at 32768 even when the estimate is
    // higher.
    const double estimated =
        static_cast<double>(system_prompt.size() + text.size()) / _CHARS_PER_TOKEN_ESTIMATE;
    const long needed = static_cast<long>(estimated * 1.15) + 512;
    long ctx = _MIN_NUM_CTX;
    while (ctx < needed && ctx < _MAX_NUM_CTX) ctx *= 2;
    return ctx;
}

nlohmann::ordered_json build_request(std::u32string_view text, const std::optional<std::string>& model) {
    static const std::u32string system_prompt = utf8_to_u32(SYSTEM_PROMPT);
    nlohmann::ordered_json body;
    body["model"] = model && !model->empty() ? *model : std::string(DEFAULT_MODEL);
    body["messages"] = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"role", "system"}, {"content", std::string(SYSTEM_PROMPT)}},
         nlohmann::ordered_json{{"role", "user"}, {"content", u32_to_utf8(text)}}});
    body["format"] = "json";
    // extract() parses the whole body as one JSON value, so the answer must not arrive as a stream
    // of objects.
    body["stream"] = false;
    body["options"] = nlohmann::ordered_json{{"temperature", 0.1}, {"num_ctx", _estimate_num_ctx(system_prompt, text)}};
    return body;
}

nlohmann::json _parse_entities_json(std::string_view content) {
    return entity_list::parse_entities_json(content, dialect());
}

std::vector<ModelFinding> clean_entities(const nlohmann::json& items) {
    return entity_list::clean_entities(items, dialect());
}

EngineResult extract(std::u32string_view text, const std::optional<std::string>& model) {
    http::PostRequest req;
    req.url = OLLAMA_URL();
    req.headers = {{"Content-Type", "application/json"}};
    // With the replace handler, invalid UTF-8, for instance in the model name, becomes U+FFFD; the
    // default handler would throw a JSON exception that is not a LocalLLMError.
    req.body = build_request(text, model).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout_seconds = REQUEST_TIMEOUT;

    auto failed = [](const std::string& why) { return LocalLLMError("Ollama request failed: " + why); };

    http::Response resp;
    try {
        resp = http::post(req);
    } catch (const http::TransportError& e) {
        throw failed(e.what());
    }
    // Checked before parsing, so an error page that is not JSON is still reported by its status.
    if (resp.status >= 400) throw failed(refusal(resp));

    nlohmann::json data;
    try {
        data = nlohmann::json::parse(resp.body);
    } catch (const nlohmann::json::exception& e) {
        throw failed("response is not JSON: " + entity_list::parser_error(e));
    }
    if (!data.is_object()) throw failed("response is not a JSON object");
    auto message = data.find("message");
    if (message == data.end() || !message->is_object()) throw failed("response has no 'message'");
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) throw failed("message has no 'content'");

    EngineResult result;
    result.entities = clean_entities(_parse_entities_json(content->get<std::string>()));
    const long long prompt = entity_list::usage_count(data, "prompt_eval_count");
    const long long completion = entity_list::usage_count(data, "eval_count");
    result.usage["prompt_tokens"] = prompt;
    result.usage["completion_tokens"] = completion;
    result.usage["total_tokens"] = prompt + completion;
    return result;
}

}  // namespace nimbrel::ollama
