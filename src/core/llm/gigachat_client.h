// GigaChat cloud client: OAuth token, one chat-completion request per document, the
// entity-list answer parsed into model findings. Every failure is a GigaChatError whose
// message becomes the fallback reason; the authorization key never appears in one.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/engine.h"

namespace nimbrel {

struct GigaChatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The extraction instruction, sent unchanged by every list-writing client.
extern const std::string_view SYSTEM_PROMPT;

namespace gigachat {

inline constexpr long REQUEST_TIMEOUT = 8;  // seconds: connect, and each read
inline constexpr const char* DEFAULT_SCOPE = "GIGACHAT_API_PERS";
inline constexpr double TOKEN_MARGIN_SECONDS = 30.0;
inline constexpr double ASSUMED_TOKEN_LIFETIME = 1700.0;
// Public endpoints; GIGACHAT_OAUTH_URL and GIGACHAT_API_URL override them.
inline constexpr const char* DEFAULT_OAUTH_URL = "https://ngw.devices.sberbank.ru:9443/api/v2/oauth";
inline constexpr const char* DEFAULT_API_URL = "https://gigachat.devices.sberbank.ru/api/v1/chat/completions";

std::string oauth_url();
std::string api_url();
// GIGACHAT_CA_BUNDLE, or absent for the system trust store.
std::optional<std::string> ca_bundle();

// A key as pasted: white space removed everywhere, a leading "GIGACHAT_CREDENTIALS=" dropped,
// quotes stripped from both ends.
std::string normalize_credentials(std::string_view raw);

// Throws GigaChatError. Usage: "prompt_tokens", "completion_tokens", "total_tokens".
EngineResult extract(std::u32string_view text, const std::optional<std::string>& model);

// The GigaChat variant of the answer parser: no top-level arrays.
nlohmann::json _parse_entities_json(std::string_view content);
std::vector<ModelFinding> clean_entities(const nlohmann::json& items);

// Called when a new key is saved: the next request fetches a new token.
void reset_token_cache();

struct TokenCacheState {
    std::optional<std::string> token;
    double expires_at = 0.0;  // seconds since the epoch
};
TokenCacheState token_cache_state();

}  // namespace gigachat
}  // namespace nimbrel
