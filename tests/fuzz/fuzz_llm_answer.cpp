// Arbitrary bytes as a model's answer: every parser ends in a list or its client's error,
// cleaning never throws anything else, and a repair gives a non-empty array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/llm/embedded_llm_client.h"
#include "core/llm/gigachat_client.h"
#include "core/llm/json_repair.h"
#include "core/llm/local_llm_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nimbrel;
    const std::string content(reinterpret_cast<const char*>(data), size);

    if (auto repaired = repair_truncated_entities(content)) {
        if (!repaired->is_array() || repaired->empty()) std::abort();
    }
    try {
        gigachat::clean_entities(gigachat::_parse_entities_json(content));
    } catch (const GigaChatError&) {
    }
    try {
        ollama::clean_entities(ollama::_parse_entities_json(content));
    } catch (const LocalLLMError&) {
    }
    try {
        embedded::clean_entities(embedded::_parse_entities_json(content));
    } catch (const EmbeddedLLMError&) {
    }
    return 0;
}
