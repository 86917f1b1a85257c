/*
 * Pools the raw findings of several detectors for one text, adds those of a second-line detector,
 * then lets two passes edit the pooled list, so both passes see findings from every detector run
 * here.
 */
#include "core/detect/detectors.h"
#include "core/detect/passes.h"

namespace nimbrel {

std::vector<RawFinding> stage_one_regex(std::u32string_view text) {
    const detect::SharedDocumentFacts facts(text);
    std::vector<RawFinding> out;
    for (auto* detector : {detect_identifiers, detect_links, detect_organizations, detect_addresses,
                           detect_abbreviated_names, detect_full_names}) {
        // Findings are appended in detector order with no sorting or deduplication here, so
        // overlaps between detectors remain.
        auto found = detector(text);
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return out;
}

std::vector<RawFinding> stage_one(std::u32string_view text) {
    const detect::SharedDocumentFacts facts(text);
    auto out = stage_one_regex(text);
    auto more = detect_second_line(text);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    extend_address_tails(text, out);
    drop_places_in_official_names(text, out);
    return out;
}

}  // namespace nimbrel
