// Saves the complete elements of an entity list whose JSON was cut off or broken.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace nimbrel {

// The array that opens at the first "[" of content, cut after its last element object
// that still parses; absent when there is no "[" or no complete element.
std::optional<nlohmann::json> repair_truncated_entities(std::string_view content);

}  // namespace nimbrel
