// Regular expressions over UTF-32 text with Perl/Python `re` semantics (PCRE2, 32-bit units, UTF+UCP, JIT).
// Patterns are written once as UTF-8 text, compiled once at start-up and shared read-only;
// every match call uses its own per-thread match data, so any thread may match.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

struct RegexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Match {
    // (start, end) per group in code points; (-1, -1) for a group that did not take part.
    std::vector<std::pair<long, long>> groups;

    size_t start(size_t g = 0) const { return static_cast<size_t>(groups[g].first); }
    size_t end(size_t g = 0) const { return static_cast<size_t>(groups[g].second); }
    bool matched(size_t g) const { return g < groups.size() && groups[g].first >= 0; }
    std::u32string str(std::u32string_view text, size_t g = 0) const {
        if (!matched(g)) return {};
        return std::u32string(text.substr(start(g), end(g) - start(g)));
    }
};

class Regex {
public:
    enum Flag : unsigned {
        NONE = 0,
        IGNORECASE = 1u << 0,
        DOTALL = 1u << 1,
        MULTILINE = 1u << 2,
        VERBOSE = 1u << 3,
    };

    // Throws RegexError with the pattern and the compiler's message when it does not compile.
    explicit Regex(std::string_view utf8_pattern, unsigned flags = NONE);
    explicit Regex(std::u32string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Like Python's pattern.search(text, pos): lookbehind sees text before pos, `^` only at 0.
    std::optional<Match> search(std::u32string_view text, size_t pos = 0) const;
    // Anchored at pos (Python's pattern.match(text, pos)).
    std::optional<Match> match(std::u32string_view text, size_t pos = 0) const;
    // The whole text must match (Python's fullmatch).
    std::optional<Match> fullmatch(std::u32string_view text) const;
    // All leftmost non-overlapping matches, with Python's handling of empty matches.
    std::vector<Match> find_all(std::u32string_view text, size_t pos = 0) const;
    // The same list as find_all(text, pos) when every match of the pattern starts at one of
    // `starts` (ascending): only those positions are tried, each anchored.
    std::vector<Match> find_all_at(std::u32string_view text, const std::vector<size_t>& starts, size_t pos = 0) const;
    // The same list as find_all(text) when every match starts inside one of `windows` (ascending,
    // disjoint, inclusive ranges of start positions): one search per window, never starting past it.
    std::vector<Match> find_all_in(std::u32string_view text, const std::vector<std::pair<size_t, size_t>>& windows) const;
    // Python's pattern.sub with a literal replacement (no group references).
    std::u32string replace_all(std::u32string_view text, std::u32string_view replacement) const;

    size_t group_count() const { return group_count_; }
    // Index of a named group; throws RegexError when the pattern has no such group.
    size_t group_index(std::string_view name) const;
    const std::string& pattern() const { return pattern_; }

    // Escapes every character that has a meaning in a pattern (Python's re.escape).
    static std::u32string escape(std::u32string_view literal);

private:
    static constexpr size_t NO_LIMIT = static_cast<size_t>(-1);
    // `at_position`: one anchored try, with the code compiled for such tries; `last_start`: a
    // search that starts no later than there.
    std::optional<Match> run(std::u32string_view text, size_t pos, unsigned options, bool at_position = false,
                             size_t last_start = NO_LIMIT) const;

    struct Code;
    std::unique_ptr<Code> code_;
    std::string pattern_;
    size_t group_count_ = 0;
};

// While it lives, `text` (and any part of it) counts as checked UTF-32 on this thread: match calls
// on it skip PCRE2's own check, which otherwise reads the whole subject on every call. The text
// must not change while the scope lives. A text that fails the check is not marked.
class CheckedTextScope {
public:
    explicit CheckedTextScope(std::u32string_view text);
    ~CheckedTextScope();
    CheckedTextScope(const CheckedTextScope&) = delete;
    CheckedTextScope& operator=(const CheckedTextScope&) = delete;

private:
    bool marked_ = false;
};

// Rewrites the few Python-only spellings into PCRE2 ones: \Z -> \z, {,n} -> {0,n}, and \s / \S
// widened to the separators U+001C..U+001F that Python counts as white space.
std::u32string translate_python_pattern(std::u32string_view pattern);

}  // namespace nimbrel
