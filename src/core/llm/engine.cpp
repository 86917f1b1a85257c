#include "core/llm/engine.h"

#include <stdexcept>

namespace nimbrel {

namespace engine {

EngineResult extract_entities(std::u32string_view, const std::string& engine, const std::optional<std::string>&) {
    if (engine == "cloud") throw std::runtime_error("GigaChat client is not available in this build");
    if (engine == "local") throw std::runtime_error("Local model client is not available in this build");
    throw std::invalid_argument("Unknown engine: " + engine);
}

}  // namespace engine

// No embedded model runtime on this platform yet, so no model is ever on disk.
std::optional<std::string> embedded_model_for_judge(const std::optional<std::string>&) { return std::nullopt; }

}  // namespace nimbrel
