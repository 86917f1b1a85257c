// Embedded model client: list-writing extraction with a Qwen3 model (MLX format) inside
// this process. The runtime is looked up on first use; where it is absent (this build),
// every call fails with EmbeddedLLMError and the caller falls back.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/asker.h"
#include "core/llm/engine.h"

namespace nimbrel {

struct EmbeddedLLMError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace embedded {

inline constexpr const char* RUNTIME_NAME = "MLX";

// Whether the model runtime can be used in this build.
bool runtime_available();

// Throws EmbeddedLLMError. Model: a catalogue id; absent means default_model_id().
EngineResult extract(std::u32string_view text, const std::optional<std::string>& model);

// An asker over the embedded model (greedy answers, prompt cache for the shared instruction).
// Throws EmbeddedLLMError. Model: a catalogue id; absent means default_model_id().
std::unique_ptr<Asker> make_asker(const std::optional<std::string>& model);

// The embedded variant of the answer parser: a top-level array is the list.
nlohmann::json _parse_entities_json(std::string_view content);
std::vector<ModelFinding> clean_entities(const nlohmann::json& items);

}  // namespace embedded
}  // namespace nimbrel
