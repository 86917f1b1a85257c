// Review markup in both directions, and the anonymized HTML and plain text.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/lookup.h"
#include "core/models.h"

namespace nimbrel {

// Paragraphs split at every "\n\n", left to right; an empty text is one empty paragraph.
std::vector<std::u32string_view> split_paragraphs(std::u32string_view text);

std::u32string build_html(std::u32string_view text, const std::vector<Entity>& entities);
std::u32string build_masked_text(std::u32string_view text, const std::vector<Entity>& entities);

using StatusMap = std::map<std::string, std::string>;
// Returns (anonymized HTML, anonymized plain text).
std::pair<std::u32string, std::u32string> build_anonymized(std::u32string_view html_in, const StatusMap& statuses,
                                                           const EntityLookup& entity_lookup,
                                                           const LinkMap* links = nullptr);

// Finding marks of returned review HTML: "<mark class=.. data-id=.. data-type=..>inner</mark>".
struct FindingMark {
    size_t start, end;           // of the whole mark in the HTML
    std::string id;
    std::u32string inner_html;
};
std::vector<FindingMark> find_marks(std::u32string_view html);

}  // namespace nimbrel
