// Engine dispatch: one list-writing client per request ("cloud" or "local").
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel {

// Engine result of a list-writing client: the model findings and the usage record.
struct EngineResult {
    std::vector<ModelFinding> entities;
    nlohmann::ordered_json usage = nlohmann::ordered_json::object();
};

inline constexpr const char* DEFAULT_MODEL = "GigaChat-2-Pro";
inline const std::vector<std::string> ALLOWED_MODELS = {"GigaChat-2", "GigaChat-2-Pro", "GigaChat-2-Max",
                                                        "GigaChat-3-Ultra"};

namespace engine {

// Throws std::invalid_argument "Unknown engine: X" for anything but "cloud" and "local";
// client errors pass through unchanged.
EngineResult extract_entities(std::u32string_view text, const std::string& engine,
                              const std::optional<std::string>& model);

}  // namespace engine

// The downloaded embedded model that can act as judge, or nothing.
std::optional<std::string> embedded_model_for_judge(const std::optional<std::string>& model);

}  // namespace nimbrel
