// libFuzzer target: stage one and merging over arbitrary text must never crash, hang or produce
// findings that do not point at their own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/detect/detectors.h"
#include "core/merger.h"
#include "core/models.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u32string text =
        utf8_to_u32_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto raw = stage_one_regex(text);
    for (const RawFinding& f : raw) {
        check(!f.text.empty() && !f.occurrences.empty());
        for (size_t i = 0; i < f.occurrences.size(); ++i) {
            const auto [s, e] = f.occurrences[i];
            check(s < e && e <= text.size());
            check(text.compare(s, e - s, f.text) == 0);
            if (i > 0) check(f.occurrences[i - 1] <= f.occurrences[i]);
        }
        check(f.confidence > 0.0 && f.confidence <= 1.0);
    }
    const auto entities = merge(text, raw, {});
    for (const Entity& e : entities)
        for (const auto& [s, end] : e.occurrences) check(s < end && end <= text.size());
    return 0;
}
