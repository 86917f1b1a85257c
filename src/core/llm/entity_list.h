// The entity-list answer shared by every list-writing client: tolerant parsing (fenced
// blocks, top-level arrays, cut-off answers) and cleaning into model findings.
// Each client wraps these with its own error kind and wording, so that a fallback
// reason always names the engine that failed.
#pragma once
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel::entity_list {

struct Dialect {
    std::string engine;         // "GigaChat": starts the error messages
    std::string warn_subject;   // "GigaChat", "встроенной модели": names the engine in the repair warning
    bool accept_array = false;  // a top-level array counts as the list
    bool excerpt_in_missing_list = false;
    std::exception_ptr (*make_error)(const std::string& message) = nullptr;
};

// The list of elements of an answer; throws the dialect's error.
nlohmann::json parse_entities_json(std::string_view content, const Dialect& d);

// Elements that are objects with a non-empty "text" and a known "type" become model
// findings, in answer order; an unusable "confidence" fails the whole answer.
std::vector<ModelFinding> clean_entities(const nlohmann::json& items, const Dialect& d);

// First 300 characters as a single-quoted literal with line breaks, tabs, quotes and
// backslashes escaped.
std::string quoted_excerpt(std::string_view content);

// JSON parser error without the library's "[json.exception...] " tag.
std::string parser_error(const std::exception& e);

// A usage counter: integer of a number or a numeric string; 0 when absent, null or unusable.
long long usage_count(const nlohmann::json& obj, const char* key);

// First n characters (code points) of UTF-8 text; malformed bytes become U+FFFD.
std::string first_chars(std::string_view s, size_t n);

}  // namespace nimbrel::entity_list
