// Offline Russian named-entity recognizer: dictionary readings of capitalized words,
// context rules of legal and news text, postal addresses. No network, no model files beyond
// the lexicon; one instance serves every thread (recognize() keeps no state between calls).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/ner/lexicon.h"

namespace nimbrel::ner {

struct NerSpan {
    size_t start = 0;  // code points, half-open
    size_t end = 0;
    std::string tag;   // "PER", "LOC", "ORG"
    std::u32string text;  // exactly text[start, end)
};

class Recognizer {
public:
    explicit Recognizer(Lexicon lexicon);
    // Spans in document order, never overlapping.
    std::vector<NerSpan> recognize(std::u32string_view text) const;
    const Lexicon& lexicon() const { return lex_; }

private:
    Lexicon lex_;
};

// The process-wide recognizer, built on first use from default_lexicon_path().
// Throws std::runtime_error when the lexicon cannot be read (a later call tries again).
const Recognizer& shared_recognizer();

}  // namespace nimbrel::ner
