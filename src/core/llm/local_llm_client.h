// Ollama client: the local list-writing engine through an Ollama server on this machine.
// Same prompt and result as the cloud client; the context window is sized to the document.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/engine.h"

namespace nimbrel {

struct LocalLLMError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace ollama {

inline constexpr const char* DEFAULT_URL = "http://127.0.0.1:11434/api/chat";
inline constexpr long REQUEST_TIMEOUT = 240;  // seconds: first requests wait for the model to load
inline constexpr const char* DEFAULT_MODEL = "qwen2.5:3b";
inline constexpr double _CHARS_PER_TOKEN_ESTIMATE = 2.6;
inline constexpr long _MIN_NUM_CTX = 4096;
inline constexpr long _MAX_NUM_CTX = 32768;

// OLLAMA_URL when set, else DEFAULT_URL.
std::string OLLAMA_URL();

// 4096, 8192, 16384 or 32768: the smallest power-of-two window that holds prompt and text.
long _estimate_num_ctx(std::u32string_view system_prompt, std::u32string_view text);

// The request body: model, messages, format "json", stream false, options.
nlohmann::ordered_json build_request(std::u32string_view text, const std::optional<std::string>& model);

// Throws LocalLLMError. Usage: "prompt_tokens", "completion_tokens", "total_tokens".
EngineResult extract(std::u32string_view text, const std::optional<std::string>& model);

// The Ollama variant of the answer parser: a top-level array is the list.
nlohmann::json _parse_entities_json(std::string_view content);
std::vector<ModelFinding> clean_entities(const nlohmann::json& items);

}  // namespace ollama
}  // namespace nimbrel
