// Differential test: every detector pattern must give the same matches and groups as Python's re
// over a corpus of Russian legal texts.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/detect/passes.h"
#include "text/strings.h"
#include "text/utf.h"
#include "file_text.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

using nimbrel::testing::read_file_text;

// The fixtures themselves, plus text windows that end where an address or name may start (patterns
// anchored at the end of the searched text, like the address prefix, are tried on such windows).
std::vector<std::u32string> corpus_texts() {
    // The order of the result matters: full fixtures first, then the windows cut from them, then
    // the development corpus. whole_texts takes its lines from the front of this list.
    std::vector<std::u32string> texts;
    for (const auto& entry : fs::directory_iterator(fs::path(NIMBREL_TEST_FIXTURES) / "legal"))
        if (entry.path().extension() == ".txt") texts.push_back(utf8_to_u32(read_file_text(entry.path())));
    // Directory order is not defined, so sorting keeps the text number in a failure message the
    // same from run to run.
    std::sort(texts.begin(), texts.end());
    // Taken before the loop adds to texts, so that windows are not cut into windows again.
    const size_t documents = texts.size();
    for (size_t d = 0; d < documents; ++d) {
        const std::u32string t = texts[d];  // copy: texts grows below
        // Here i is the first character after the window, and it starts at 2 because t[i - 2] is
        // read. In "г. Москва, ул." the comma is at 9 and the space at 10, so i = 11 gives the
        // window "г. Москва, ".
        for (size_t i = 2; i < t.size(); ++i) {
            const bool after_comma = t[i - 2] == U',' && t[i - 1] == U' ';
            const bool line_start = t[i - 1] == U'\n';
            if (!after_comma && !line_start) continue;
            // Keeps at most 160 characters before i: i = 500 starts at 340, i = 100 starts at 0.
            // The test comes before the subtraction because size_t would wrap below zero.
            const size_t from = i > 160 ? i - 160 : 0;
            texts.push_back(t.substr(from, i - from));
        }
        // A final line feed matters to $.
        texts.push_back(t.substr(0, std::min<size_t>(t.size(), 400)) + U"\n");
    }
    // The development corpus: register extracts, foreign forms and numbers the fixtures lack.
    std::vector<std::u32string> corpus;
    for (const auto& entry : fs::directory_iterator(fs::path(NIMBREL_SOURCE_DIR) / "tests" / "corpus" / "docs"))
        if (entry.path().extension() == ".txt") corpus.push_back(utf8_to_u32(read_file_text(entry.path())));
    std::sort(corpus.begin(), corpus.end());
    // Appended whole and after the windows, so no windows are cut from these documents and the
    // fixtures stay in front.
    texts.insert(texts.end(), corpus.begin(), corpus.end());
    return texts;
}

// Short texts for whole-text matches: every line and every word-ish token of the fixtures.
std::vector<std::u32string> whole_texts(const std::vector<std::u32string>& texts) {
    // Uses at most the first four texts, which keeps the number of whole-text comparisons small.
    std::vector<std::u32string> out;
    for (size_t d = 0; d < 4 && d < texts.size(); ++d) {
        std::u32string line;
        // The added line feed flushes the last line of a text that does not end with one.
        for (char32_t c : texts[d] + U"\n") {
            if (c == U'\n') {
                // A line of 200 characters or more is left out as a whole, but its words are still
                // added below.
                if (!line.empty() && line.size() < 200) out.push_back(line);
                for (const auto& w : split_ws(line)) out.push_back(w);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Gives one [start, end] pair per group. Offsets count code points, as Python's string indexes do,
// so the two sides can be compared directly as JSON.
nlohmann::json spans_json(const Match& m) {
    nlohmann::json g = nlohmann::json::array();
    for (const auto& [s, e] : m.groups) g.push_back({s, e});
    return g;
}

}  // namespace

// Writes patterns and texts to a JSON file, lets the Python script search them, and compares its
// answers with this engine's. The answers are read by position: expected[i]["all"][t] belongs to
// pattern i and text t, so neither list may be reordered after it is written.
TEST(RegexOracle, DetectorPatternsMatchPythonRe) {
    const auto patterns = detect::detector_patterns();
    ASSERT_GT(patterns.size(), 40u);
    const auto texts = corpus_texts();
    const auto whole = whole_texts(texts);

    nlohmann::json input;
    for (const auto* p : patterns) input["patterns"].push_back({{"name", p->name}, {"pattern", p->text}, {"flags", p->flags}});
    for (const auto& t : texts) input["texts"].push_back(u32_to_utf8(t));
    for (const auto& t : whole) input["whole"].push_back(u32_to_utf8(t));

    // The random part of the name keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("nimbrel_oracle_" + uuid4_hex());
    fs::create_directories(dir);
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the script opens it.
        std::ofstream(dir / "in.json") << input.dump();
    }
    const std::string script = std::string(NIMBREL_SOURCE_DIR) + "/tests/regex_oracle.py";
    // The quotes keep a path with spaces as one shell argument, and the script's standard output
    // becomes the result file.
    const std::string cmd = "python3 '" + script + "' '" + (dir / "in.json").string() + "' > '" +
                            (dir / "out.json").string() + "'";
    // Needs python3 on the path. A failed script stops the test here, before its output is parsed.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const nlohmann::json expected = nlohmann::json::parse(read_file_text(dir / "out.json"));
    fs::remove_all(dir);
    ASSERT_EQ(expected.size(), patterns.size());

    size_t compared = 0, mismatches = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const detect::Pattern& p = *patterns[i];
        for (size_t t = 0; t < texts.size(); ++t) {
            nlohmann::json got = nlohmann::json::array();
            for (const Match& m : p.re.find_all(texts[t])) got.push_back(spans_json(m));
            ++compared;
            // The counter goes up only when the results differ, because && skips it otherwise. All
            // differences are counted, but only the first 20 across both loops are printed.
            if (got != expected[i]["all"][t] && ++mismatches <= 20)
                ADD_FAILURE() << p.name << " differs on text #" << t << " «" << u32_to_utf8(texts[t].substr(0, 120))
                              << "»\n  pcre2:  " << got.dump() << "\n  python: " << expected[i]["all"][t].dump();
        }
        for (size_t t = 0; t < whole.size(); ++t) {
            const auto m = p.re.fullmatch(whole[t]);
            // No match becomes JSON null, so a missing match and a match with different groups
            // both show up as differences.
            const nlohmann::json got = m ? spans_json(*m) : nlohmann::json(nullptr);
            ++compared;
            if (got != expected[i]["whole"][t] && ++mismatches <= 20)
                ADD_FAILURE() << p.name << " fullmatch differs on «" << u32_to_utf8(whole[t]) << "»\n  pcre2:  "
                              << got.dump() << "\n  python: " << expected[i]["whole"][t].dump();
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << compared << " comparisons";
}

// The fast variant with \d read as [0-9] must agree with the pattern on every text whose digits are ASCII.
TEST(RegexOracle, AsciiDigitVariantsAgreeOnAsciiDigitTexts) {
    // The rewrite depends on context: \d becomes [0-9] outside a class and 0-9 inside one. In \\d
    // the backslash is itself escaped, so the d is a plain letter and stays.
    EXPECT_EQ(detect::ascii_digit_variant(R"((?<!\d)\d{3}[\s\d\-]\\d[^\d])"),
              std::optional<std::string>(R"((?<![0-9])[0-9]{3}[\s0-9\-]\\d[^0-9])"));
    // A "]" straight after "[" is a literal member and does not close the class, so the \d after
    // it is still inside.
    EXPECT_EQ(detect::ascii_digit_variant(R"([]\d]\D)"), std::optional<std::string>(R"([]0-9][^0-9])"));
    EXPECT_FALSE(detect::ascii_digit_variant(R"(ИНН\s+)"));
    // A \D inside a class has no variant here; outside a class, as in the case above, it becomes
    // [^0-9].
    EXPECT_FALSE(detect::ascii_digit_variant(R"([^\D])"));
    EXPECT_TRUE(detect::only_ascii_digits(U"ИНН 1234567894 — «Ромашка»"));
    // Arabic-Indic digits match \d in Python but not [0-9], so such a text must keep the full
    // pattern.
    EXPECT_FALSE(detect::only_ascii_digits(U"ИНН ١٢٣"));

    const auto texts = corpus_texts();
    size_t checked = 0;
    for (const auto* p : detect::detector_patterns()) {
        if (!p->ascii_digits) continue;
        for (const auto& t : texts) {
            if (!detect::only_ascii_digits(t)) continue;
            const auto a = p->re.find_all(t), b = p->ascii_digits->find_all(t);
            // Counts pattern and text pairs that were really compared; the check at the end fails
            // if the conditions above skip too many.
            ++checked;
            ASSERT_EQ(a.size(), b.size()) << p->name << " on «" << u32_to_utf8(t.substr(0, 100)) << "»";
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].groups, b[i].groups) << p->name;
        }
    }
    EXPECT_GT(checked, 1000u);
}

// PCRE2's own \s leaves these separators out. Both the plain and the negated forms are tried,
// inside and outside a class, since each must treat them as white space.
TEST(RegexOracle, WhitespaceClassFollowsPython) {
    // Python's \s includes the information separators U+001C..U+001F.
    EXPECT_TRUE(Regex(R"(ИНН\s\d)").search(U"ИНН\x1c" U"1"));
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, \x1f1 would be a single character.
    EXPECT_TRUE(Regex(R"(ИНН[\s:]\d)").search(U"ИНН\x1f" U"1"));
    EXPECT_FALSE(Regex(R"(ИНН\S\d)").search(U"ИНН\x1d" U"1"));
    EXPECT_FALSE(Regex(R"(ИНН[^\s]\d)").search(U"ИНН\x1e" U"1"));
    EXPECT_TRUE(Regex(R"(a\Sb)").search(U"a-b"));
}

// Searches with different patterns run one after another, so group offsets left from an earlier
// match would show. "b" sets group 2 and "xyz" sets three groups; the search of "a" must then
// report group 2 as unset.
TEST(RegexOracle, GroupsThatDidNotTakePartAreUnsetAfterEarlierMatches) {
    const Regex two(R"((a)|(b))");
    const Regex other(R"((x)(y)(z))");
    ASSERT_TRUE(two.search(U"b"));
    ASSERT_TRUE(other.search(U"xyz"));
    const auto m = two.search(U"a");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->matched(1));
    EXPECT_FALSE(m->matched(2));
    // The same check within one find_all: "b" sets only group 2, then "a" sets only group 1.
    const auto all = two.find_all(U"ba");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].matched(1));
    EXPECT_FALSE(all[1].matched(2));
}
