// Stage one: the rule-based detectors, run in a fixed order over the whole text.
#pragma once
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel {

std::vector<RawFinding> detect_identifiers(std::u32string_view text);
std::vector<RawFinding> detect_links(std::u32string_view text);
std::vector<RawFinding> detect_organizations(std::u32string_view text);
std::vector<RawFinding> detect_addresses(std::u32string_view text);
std::vector<RawFinding> detect_abbreviated_names(std::u32string_view text);
std::vector<RawFinding> detect_full_names(std::u32string_view text);

// identifiers, links, organizations, addresses, abbreviated names, full names, concatenated.
std::vector<RawFinding> stage_one_regex(std::u32string_view text);

}  // namespace nimbrel
