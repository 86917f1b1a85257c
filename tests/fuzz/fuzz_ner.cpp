// libFuzzer target: any text through the recognizer and the NER pass.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ner/local_ner.h"
#include "text/utf.h"

// Turns arbitrary bytes into code points without rejecting bad UTF-8, traps when a recognized span
// disagrees with the text, then runs entity extraction for its crashes alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u32string text = nimbrel::utf8_to_u32_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& s : nimbrel::ner::shared_recognizer().recognize(text))
        if (s.end > text.size() || s.start >= s.end || s.text != text.substr(s.start, s.end - s.start))
            __builtin_trap();
    (void)nimbrel::local_ner::extract_entities(text);
    return 0;
}
