#include "core/detect/detectors.h"

// Detectors not written yet report nothing; each moves to its own file when it lands.
namespace nimbrel {

std::vector<RawFinding> detect_links(std::u32string_view) { return {}; }
std::vector<RawFinding> detect_organizations(std::u32string_view) { return {}; }
std::vector<RawFinding> detect_addresses(std::u32string_view) { return {}; }
std::vector<RawFinding> detect_abbreviated_names(std::u32string_view) { return {}; }
std::vector<RawFinding> detect_full_names(std::u32string_view) { return {}; }

}  // namespace nimbrel
