// The review page posts its marks as <mark> elements; extraction answers them as <span>s.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::testing {

inline std::string spans_to_marks(std::string html) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"<span ", "<mark "},
                                                                                   {"</span>", "</mark>"}}) {
        for (size_t pos = 0; (pos = html.find(from, pos)) != std::string::npos; pos += to.size())
            html.replace(pos, from.size(), to);
    }
    return html;
}

}  // namespace nimbrel::testing
