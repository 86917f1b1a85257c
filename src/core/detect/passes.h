// Detector passes as data: each detector is a table of rows (pattern, value group, type, subtype,
// role, confidence or rule, filter) driven by one shared procedure, `PassRunner::add`.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "text/regex.h"

namespace nimbrel::detect {

// A set of characters given as a pattern that matches one character ("[\w\s,.]"), decided by the engine
// itself, so that it means exactly what it means inside a pattern.
class CharSet {
public:
    explicit CharSet(const std::string& char_class);
    bool contains(char32_t c) const {
        return c < SMALL ? small_[c] != 0 : slow(c);
    }

private:
    static constexpr char32_t SMALL = 0x800;
    bool slow(char32_t c) const;
    Regex one_;
    std::vector<char> small_;
};

// Anchor words and the characters that may come before them in a match, by the pattern's name
// (see anchors.cpp); nullopt for most patterns.
struct AnchorRule {
    std::vector<std::u32string> words;
    std::string before;  // a character class
    // When not empty: what a match may hold before the run of `before` (a second run, further left).
    std::string then = {};
    // A match has at least one character of that run right there: an occurrence without one is
    // passed over.
    bool before_needed = false, then_needed = false;
    // The words may be everywhere (the runs before them stay short): no density limit.
    bool anywhere = false;
    // The words are the digits 0-9 standing for \d: used only on a text whose digits are all ASCII.
    bool ascii_digits = false;
};
std::optional<AnchorRule> anchor_rule(const std::string& pattern_name);

// An anchor rule ready for the pass runner: its words case-folded, its classes compiled.
struct Anchor {
    explicit Anchor(const AnchorRule& rule);
    std::vector<std::u32string> words;
    CharSet before;
    std::optional<CharSet> then;
    bool before_needed, then_needed, anywhere, ascii_digits;
};

// One detector pattern: its constant's name, exact text and flags, compiled once and shared read-only.
struct Pattern {
    std::string name;
    std::string text;  // UTF-8, exactly as written in the rules
    unsigned flags = Regex::NONE;
    Regex re;
    // The same pattern with \d read as [0-9]: equal results on a text without other decimal digits,
    // and much faster there, since the engine can then skip Cyrillic text when looking for a start.
    std::optional<Regex> ascii_digits;
    // Words of which every match contains at least one (any letter case); empty: no prefilter.
    std::vector<std::u32string> needs;
    // Case-folded words every match starts with, read from the pattern; only where they occur
    // can a match start.
    std::optional<std::vector<std::u32string>> lead;
    // For a pattern without leading words: words of which every match contains one, with only
    // characters of `before` between the match's start and that word. A match can then start only
    // in the run of such characters that ends at an occurrence of a word (see AnchorRule).
    std::optional<Anchor> anchor;
    size_t id = 0;  // place in definition order
};

// The prefilter's words for a pattern, by the pattern's name (see prefilter.cpp).
std::vector<std::u32string> prefilter_needs(const std::string& pattern_name);

// Turn the prefilter and the start scan off (for the tests that compare results with and
// without them).
void set_prefilter_enabled(bool on);
void set_start_scan_enabled(bool on);

// What the pass runners learn about one text: whether its digits are all ASCII, and where the
// patterns' leading, anchor and prefilter words occur (one scan for all patterns). Built lazily.
struct DocumentFacts;

// While it lives, every pass runner of this thread over exactly `text` shares one DocumentFacts
// (stage one runs seven detectors over the same text), and the text counts as checked UTF-32
// (see CheckedTextScope). The text must not change meanwhile.
class SharedDocumentFacts {
public:
    explicit SharedDocumentFacts(std::u32string_view text);
    ~SharedDocumentFacts();
    SharedDocumentFacts(const SharedDocumentFacts&) = delete;
    SharedDocumentFacts& operator=(const SharedDocumentFacts&) = delete;

private:
    CheckedTextScope checked_;
    std::unique_ptr<DocumentFacts> facts_;
    DocumentFacts* outer_;
};

// The pattern text with every \d as [0-9]; nullopt when it has no \d or uses \D inside a class.
std::optional<std::string> ascii_digit_variant(std::string_view pattern);
// True when every decimal digit of the text is one of 0-9.
bool only_ascii_digits(std::u32string_view text);

// Compiles a pattern and lists it for `detector_patterns`. Call it once per pattern at start-up
// (a namespace-scope constant); a pattern that does not compile throws, so start-up fails loudly.
const Pattern& define_pattern(std::string name, std::string text, unsigned flags = Regex::NONE);

// Every pattern defined so far by any detector, in definition order (for the differential test
// against Python's `re`). Runs stage one once on an empty text so that every detector is linked in.
std::vector<const Pattern*> detector_patterns();

// Role and confidence of one finding.
struct Verdict {
    std::string role;
    double confidence = 0.0;
};

// Decides role and confidence from the value text; `document` and `first_free` (the first span the
// finding keeps) serve rules that look at the surrounding text.
using Rule = std::function<Verdict(std::u32string_view document, std::u32string_view value, Span first_free)>;
// Drops a match when it returns false.
using Filter = std::function<bool(std::u32string_view document, const Match& m)>;
// Moves the value's span (trimming, extension to the left); an empty result drops the match.
using Reshape = std::function<Span(std::u32string_view document, Span value_span)>;

// One pattern feeding a pass: the value is group `group` of each match (0 = whole match).
struct Source {
    const Pattern* pattern = nullptr;
    size_t group = 0;
    Filter filter;    // empty: every match counts
    Reshape reshape;  // empty: the group's span as it is
};

// One row of a detector's table. Several sources form one pass (their matches are listed in
// source order and grouped together).
struct Pass {
    std::vector<Source> sources;
    std::string type;                    // type key
    std::optional<std::string> subtype;
    std::string role;                    // fixed role, unless `rule` is set
    double confidence = 0.0;             // fixed confidence, unless `rule` is set
    Rule rule;
};

// Half-open spans taken by earlier passes of one detector call (a union of intervals).
class ClaimedSpans {
public:
    bool overlaps(Span s) const;
    void claim(Span s);

private:
    std::map<size_t, size_t> parts_;  // start -> end, disjoint and sorted
};

// Runs passes over one document with one claimed list; create one per detector call.
class PassRunner {
public:
    // With `claiming` false nothing is ever claimed or skipped (every group keeps all its spans).
    explicit PassRunner(std::u32string_view document, bool claiming = true);
    ~PassRunner();

    // The shared procedure of every pass: collect the values of all sources' matches (filtered,
    // reshaped, empty ones dropped), group them by text in order of first appearance, keep per
    // group the spans that overlap nothing claimed earlier, emit one raw finding per group that
    // keeps any span (spans sorted ascending) and claim those spans.
    void add(const Pass& pass, std::vector<RawFinding>& out);

    void add_all(const std::vector<Pass>& table, std::vector<RawFinding>& out) {
        for (const Pass& p : table) add(p, out);
    }

    ClaimedSpans& claimed() { return claimed_; }
    std::u32string_view document() const { return doc_; }

    // Every match of one pattern over the document, as the passes see them (the same list as
    // find_all over the whole text; the prefilter and the start scan only spare work).
    const std::vector<Match>& matches_of(const Pattern* p);
    // False when none of the pattern's prefilter words occurs in the document (any letter case).
    bool may_match(const Pattern& p);

private:
    std::u32string_view doc_;
    CheckedTextScope checked_;  // filters and rules match on the document many times
    bool claiming_;
    ClaimedSpans claimed_;
    std::unique_ptr<DocumentFacts> own_facts_;  // when no shared facts cover this document
    DocumentFacts* facts_;
    // Consecutive passes over the same pattern share one scan.
    const Pattern* cached_pattern_ = nullptr;
    std::vector<Match> cached_matches_;
};

// Small helpers shared by the detectors' filters and reshapes.
Span strip_span(std::u32string_view document, Span s);  // surrounding Unicode whitespace removed

}  // namespace nimbrel::detect
