// Scoring of masked text against an annotated corpus (`nimbrel eval`): how much personal data stays
// visible, how much of what is masked is personal data, and which must-keep strings were masked.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel::cli {

struct GoldItem {
    std::u32string text;
    std::string type;  // type key for personal data; empty for a keep string
    size_t start = 0;
    size_t end = 0;
};

struct Gold {
    std::vector<GoldItem> pii;
    std::vector<GoldItem> keep;
};

// Reads {"pii": [{text, type, start, end}], "keep": [{text, start, end}]}; throws std::runtime_error
// naming the item when a field is missing, a type is unknown or text[start:end] differs from "text".
Gold parse_gold(const nlohmann::json& j, std::u32string_view document);

// Character counts leave out whitespace.
struct Tally {
    size_t occurrences = 0;
    size_t recalled = 0;  // occurrences with every character masked
    size_t chars = 0;
    size_t leaked = 0;  // gold characters left visible
};

struct DocScore {
    Tally total;
    std::map<std::string, Tally> by_type;
    size_t masked = 0;          // masked characters
    size_t masked_in_gold = 0;  // of them, inside personal data
    size_t keep_violations = 0;
    std::vector<std::string> missed;      // one line per missed occurrence
    std::vector<std::string> violations;  // one line per masked keep string
    std::vector<std::string> extras;      // masked stretches outside personal data
};

DocScore score_document(std::u32string_view document, const std::vector<Span>& masked, const Gold& gold);

// "leak=X.XXX% recall=Y.YYY precision=Z.ZZZ keep_violations=N"
std::string summary_line(const DocScore& total);

// Adds `doc` into `sum` (lists included).
void accumulate(DocScore& sum, const DocScore& doc);

}  // namespace nimbrel::cli
