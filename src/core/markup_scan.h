// Scanners for the review markup that the front end posts back. Each finds exactly what its
// pattern finds (finding marks, paragraphs, tags, the looser mark-id form), left to right without
// overlap, but in time linear in the HTML: a regex scan retries every unclosed element up to the
// end of the text, which lets a body of unclosed marks hold finalize for many seconds.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct Range {
    size_t start, end;
};

// <mark\s+class="([^"]*)"\s+data-id="([^"]+)"\s+data-type="([^"]+)">(.*?)</mark>, dot matching
// line feeds.
struct MarkMatch {
    Range whole, cls, id, type, inner;
};
std::vector<MarkMatch> scan_finding_marks(std::u32string_view html);

// <p>(.*?)</p>, dot matching line feeds: the content of each paragraph.
std::vector<Range> scan_paragraphs(std::u32string_view html);

// Removes every <[^>]+>.
std::u32string strip_tags(std::u32string_view s);

// <mark\b[^>]*\bdata-id="([^"]+)": the id of every mark that carries one, in any attribute order.
std::vector<Range> scan_mark_ids(std::u32string_view html);

}  // namespace nimbrel
