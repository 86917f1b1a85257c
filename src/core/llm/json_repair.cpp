#include "core/llm/json_repair.h"

#include <string>
#include <vector>

namespace nimbrel {

namespace {

std::optional<nlohmann::json> parse_prefix(std::string_view content, size_t open, size_t close) {
    std::string candidate(content.substr(open, close - open + 1));
    candidate += ']';
    nlohmann::json parsed = nlohmann::json::parse(candidate, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<nlohmann::json> repair_truncated_entities(std::string_view content) {
    const size_t open = content.find('[');
    if (open == std::string_view::npos) return std::nullopt;

    // Byte scan is safe on UTF-8: quotes, backslashes and brackets never occur inside
    // a multi-byte sequence.
    std::vector<size_t> ends;  // positions of "}" that close an element object of the array
    long depth = 0;
    bool in_string = false;
    bool escape = false;
    for (size_t i = open; i < content.size(); ++i) {
        const char ch = content[i];
        if (in_string) {
            if (escape) {
                escape = false;
            } else if (ch == '\\') {
                escape = true;
            } else if (ch == '"') {
                in_string = false;
            }
            continue;
        }
        switch (ch) {
            case '"': in_string = true; break;
            case '{':
            case '[': ++depth; break;
            case '}':
            case ']':
                --depth;
                if (ch == '}' && depth == 1) ends.push_back(i);
                break;
            default: break;
        }
    }
    if (ends.empty()) return std::nullopt;

    // The longest prefix that parses is wanted. If the prefix through ends[k] is valid
    // JSON, every "}" before it at that depth closes an element of the same valid array,
    // so every shorter prefix is valid too: validity is monotone and a binary search finds
    // the same prefix as trying candidates from the last one down, in O(log n) parses.
    // The usual answer is merely cut off, so its last candidate parses: try that first.
    if (auto parsed = parse_prefix(content, open, ends.back())) return parsed;
    size_t lo = 0, hi = ends.size() - 1;  // candidates [0, lo) known valid, [hi, n) known invalid
    std::optional<nlohmann::json> best;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (auto parsed = parse_prefix(content, open, ends[mid])) {
            best = std::move(parsed);
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return best;  // the parse of ends[lo - 1], or absent when lo == 0
}

}  // namespace nimbrel
