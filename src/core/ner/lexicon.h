// Word-form lexicon of the recognizer: lower-cased word -> what the dictionaries know of it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::ner {

// Flag bits, as scripts/build_ner_lexicon.py writes them.
enum LexFlag : uint16_t {
    LX_NAME = 1 << 0,         // given name
    LX_SURN = 1 << 1,         // surname
    LX_PATR = 1 << 2,         // patronymic
    LX_GEOX = 1 << 3,         // place name
    LX_ORGN = 1 << 4,         // organization name
    LX_NOUN = 1 << 5,         // common noun
    LX_ADJ = 1 << 6,          // adjective, participle, numeral
    LX_OTHER = 1 << 7,        // any other common word
    LX_RN_NAME = 1 << 8,      // given name from the large name list (base form)
    LX_RN_SURN = 1 << 9,      // surname from the large surname list (base form)
    LX_ABBR = 1 << 10,        // abbreviation
    LX_INIT = 1 << 11,        // initial letter
    LX_PROPER_NOMN = 1 << 12, // a proper-name reading in the nominative
    LX_FUNC = 1 << 13,        // preposition, conjunction, particle, pronoun, interjection
    LX_GENT = 1 << 14,        // a common reading in the genitive
    LX_PLUR_ONLY = 1 << 15,
};
inline constexpr uint16_t LX_PERSON = LX_NAME | LX_SURN | LX_PATR;
inline constexpr uint16_t LX_COMMON = LX_NOUN | LX_ADJ | LX_OTHER;
inline constexpr uint16_t LX_DICT = LX_PERSON | LX_GEOX | LX_ORGN | LX_COMMON | LX_INIT;

class Lexicon {
public:
    // Reads a lexicon file; throws std::runtime_error naming the path when it is missing or damaged.
    explicit Lexicon(const std::string& path);
    Lexicon() = default;  // empty: knows no word
    ~Lexicon();
    Lexicon(Lexicon&& other) noexcept;
    Lexicon& operator=(Lexicon&& other) noexcept;
    Lexicon(const Lexicon&) = delete;
    Lexicon& operator=(const Lexicon&) = delete;

    // Flags of a lower-case word ("ё" may be given as either letter); 0 when unknown.
    uint16_t flags(std::u32string_view lower) const;
    size_t words() const { return words_; }

    // The same 48-bit fingerprint the build script computes.
    static uint64_t fingerprint(std::u32string_view lower);

private:
    // The file is mapped read-only: loading costs no copy, and pages are shared between processes.
    void* map_ = nullptr;
    size_t map_size_ = 0;
    const uint64_t* table_ = nullptr;
    uint64_t mask_ = 0;
    size_t words_ = 0;
};

// Where the lexicon file is looked for: $NIMBREL_NER_LEXICON, then $NIMBREL_DATA_DIR/ner/lexicon.bin,
// then data/ner/lexicon.bin of the source tree.
std::string default_lexicon_path();

}  // namespace nimbrel::ner
