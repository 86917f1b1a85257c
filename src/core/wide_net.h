// The wide net: extra low-confidence guesses from three narrow label patterns (a bank branch with
// its quoted name, an address after an address label, a name after a person label). Only the
// judge pipeline uses them, and a guess survives only when the model confirms it.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models.h"

namespace nimbrel::wide_net {

inline constexpr double CONFIDENCE = 0.5;

// Raw guesses as (type key, value), in pattern order.
std::vector<std::pair<std::string, std::u32string>> _candidates(std::u32string_view text);

// Guesses none of whose occurrences touches a taken span; role "~wide-net", confidence 0.5.
std::vector<ModelFinding> suggest(std::u32string_view text, const std::vector<Span>& taken);

}  // namespace nimbrel::wide_net
