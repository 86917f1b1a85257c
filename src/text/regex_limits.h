// What the latest Regex::find_all of the calling thread had to skip. A start position where
// the match limit runs out counts as "no match there" and the scan goes on after it; callers
// that must know whether a scan was complete read the count here.
#pragma once
#include <cstddef>

namespace nimbrel {

size_t last_find_all_limit_hits();

}  // namespace nimbrel
