#include "core/llm/engine.h"

#include <stdexcept>

#include "core/llm/embedded_llm_client.h"
#include "core/llm/gigachat_client.h"
#include "core/llm/local_llm_client.h"
#include "settings/model_catalogue.h"

namespace nimbrel {

namespace {

// The requested embedded model when the catalogue knows it, else the default one.
std::string resolve_embedded_id(const std::optional<std::string>& model) {
    if (model_catalogue::is_known(model)) return *model;
    return model_catalogue::default_model_id();
}

}  // namespace

namespace engine {

EngineResult extract_entities(std::u32string_view text, const std::string& engine,
                              const std::optional<std::string>& model) {
    if (engine == "cloud") return gigachat::extract(text, model);
    if (engine == "local") {
        const std::string id = resolve_embedded_id(model);
        if (model_catalogue::is_downloaded(id)) return embedded::extract(text, id);
        // Ollama gets the caller's model unchanged: absent means its own default.
        return ollama::extract(text, model);
    }
    throw std::invalid_argument("Unknown engine: " + engine);
}

}  // namespace engine

std::optional<std::string> embedded_model_for_judge(const std::optional<std::string>& model) {
    const std::string id = resolve_embedded_id(model);
    if (model_catalogue::is_downloaded(id)) return id;
    return std::nullopt;
}

}  // namespace nimbrel
