// Scoring of `nimbrel eval`: leak, recall, precision and keep violations, whitespace never counted,
// and the command over a small corpus on disk.
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/eval.h"
#include "text/utf.h"

namespace {
using namespace nimbrel;
using nimbrel::cli::Gold;
using nimbrel::cli::GoldItem;

// Builds a gold item from the first place where the text occurs, as a half-open range counted in
// code points. Text that appears twice would always get the first position.
GoldItem item(std::u32string_view doc, std::u32string_view text, const std::string& type = "person") {
    const size_t s = doc.find(text);
    EXPECT_NE(s, std::u32string_view::npos);
    return GoldItem{std::u32string(text), type, s, s + text.size()};
}

// Unlike item(), it does not report a text that is absent, so callers must pass a part of the
// document.
Span span_of(std::u32string_view doc, std::u32string_view text) {
    const size_t s = doc.find(text);
    return {s, s + text.size()};
}

TEST(EvalScore, FiguresOverATableOfMaskings) {
    const std::u32string doc = U"Истец Иван Петров, тел. 8 900 111-22-33, Покупатель.";
    Gold gold;
    gold.pii = {item(doc, U"Иван Петров"), item(doc, U"8 900 111-22-33", "contact")};
    gold.keep = {item(doc, U"Истец", ""), item(doc, U"Покупатель", "")};
    // Used by the last case to mask a single letter, [k + 3, k + 4), inside the word that must
    // stay.
    const size_t k = doc.find(U"Покупатель");
    struct Case {
        const char* name;
        std::vector<Span> masked;
        // Leaked, masked_chars and in_gold count characters without spaces, while recalled and
        // keep count whole items. "label swallowed" masks 5 + 10 = 15 characters, 10 of them gold,
        // and touches one keep item.
        size_t leaked, recalled, masked_chars, in_gold, keep;
    };
    // Gold characters without spaces: "ИванПетров" 10, "8900111-22-33" 13.
    const std::vector<Case> cases = {
        {"nothing masked", {}, 23, 0, 0, 0, 0},
        {"exact spans", {span_of(doc, U"Иван Петров"), span_of(doc, U"8 900 111-22-33")}, 0, 2, 23, 23, 0},
        {"only the surname", {span_of(doc, U"Петров")}, 17, 0, 6, 6, 0},
        // the space between the words is gold but never counted, so the name is whole without it
        {"words without the space", {span_of(doc, U"Иван"), span_of(doc, U"Петров")}, 13, 1, 10, 10, 0},
        {"label swallowed", {span_of(doc, U"Истец Иван Петров")}, 13, 1, 15, 10, 1},
        {"one letter of a keep", {{k + 3, k + 4}}, 23, 0, 1, 0, 1},
    };
    // "only the surname" shows how the figures relate: 6 of the 23 gold characters are covered, so
    // 17 leak, and the half-masked name is not recalled at all.
    for (const Case& c : cases) {
        const auto d = cli::score_document(doc, c.masked, gold);
        EXPECT_EQ(d.total.chars, 23u) << c.name;
        EXPECT_EQ(d.total.leaked, c.leaked) << c.name;
        EXPECT_EQ(d.total.recalled, c.recalled) << c.name;
        EXPECT_EQ(d.masked, c.masked_chars) << c.name;
        EXPECT_EQ(d.masked_in_gold, c.in_gold) << c.name;
        EXPECT_EQ(d.keep_violations, c.keep) << c.name;
        // Every gold item that is not recalled in full is listed as missed, including one that is
        // partly masked.
        EXPECT_EQ(d.missed.size(), 2 - c.recalled) << c.name;
    }
}

TEST(EvalScore, SummaryLineFormatAndEmptyCases) {
    // All the denominators are zero here, and each ratio has to take its best value instead of
    // dividing by zero.
    cli::DocScore none;  // nothing annotated, nothing masked: no leak, full recall and precision
    EXPECT_EQ(cli::summary_line(none), "leak=0.000% recall=1.000 precision=1.000 keep_violations=0");
    cli::DocScore s;
    // In order: 3 items, 2 of them recalled, 800 characters, 7 of them leaked. That gives 7 / 800
    // = 0.875% leak and 2 / 3 = 0.667 recall. Precision is 793 / 900 = 0.881, the masked
    // characters that are gold.
    s.total = {3, 2, 800, 7};
    s.masked = 900;
    s.masked_in_gold = 793;
    s.keep_violations = 2;
    EXPECT_EQ(cli::summary_line(s), "leak=0.875% recall=0.667 precision=0.881 keep_violations=2");
}

TEST(EvalScore, GoldThatDoesNotMatchTheTextIsRefused) {
    const std::u32string doc = U"Иван Петров";
    using J = nlohmann::json;
    // One item inside its list, built explicitly: nested braces alone are read as arrays.
    auto pii = [](const std::string& type, int start, int end) {
        return J{{"pii", J::array({J::object({{"text", "Иван"}, {"type", type}, {"start", start}, {"end", end}})})}};
    };
    // Each entry pairs a broken gold file with a part of the expected message. Range 1..5 reads
    // "ван " instead of "Иван", 0..40 runs past the 11 characters of the text, and a negative
    // start is refused before any comparison.
    const std::vector<std::pair<J, std::string>> bad = {
        {pii("person", 1, 5), "is not"},
        {pii("human", 0, 4), "unknown type"},
        {pii("person", 0, 40), "is not"},
        {J{{"keep", J::array({J::object({{"text", "Иван"}, {"start", -1}, {"end", 4}})})}}, "needs"},
        {J::array(), "not a JSON object"},
    };
    for (const auto& [j, why] : bad) {
        try {
            cli::parse_gold(j, doc);
            // Reaching the next line means the bad gold was accepted, so the test records a
            // failure but goes on with the remaining entries.
            ADD_FAILURE() << j.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
    const auto ok = cli::parse_gold(
        J{{"pii", J::array({J::object({{"text", "Петров"}, {"type", "person"}, {"start", 5}, {"end", 11}})})}}, doc);
    ASSERT_EQ(ok.pii.size(), 1u);
    // Offsets are code points: "Петров" starts at 5 after "Иван ", although in UTF-8 it starts at
    // byte 9.
    EXPECT_EQ(ok.pii[0].start, 5u);
}

// Runs the built program through the shell and returns its exit status with its output. Error
// messages are merged in by 2>&1, so they can be checked as well. Arguments are not quoted, so a
// path with spaces would be split.
std::pair<int, std::string> run(const std::string& args) {
    const std::string cmd = std::string(NIMBREL_BINARY) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The pipe was read to its end first. pclose() then waits for the program and gives the status
    // from which the exit code is taken.
    return {WEXITSTATUS(pclose(p)), out};
}

TEST(EvalCommand, ScoresACorpusOnDiskAndEndsWithTheSummary) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "nimbrel_eval_corpus";
    // The folder has a fixed name, so files left by a run that broke off would otherwise be scored
    // too.
    fs::remove_all(dir);
    fs::create_directories(dir / "docs");
    fs::create_directories(dir / "gold");
    // The telephone is always masked; "Покупатель" must stay.
    const std::string doc = "Покупатель: тел. +7 (916) 123-45-67.";
    std::ofstream(dir / "docs" / "a.txt") << doc;
    // The offsets count characters: "Покупатель: тел. " is 17 long and the number 18, hence 17 to
    // 35. The gold file belongs to the document through the shared stem "a".
    const nlohmann::json gold = {{"pii", {{{"text", "+7 (916) 123-45-67"}, {"type", "contact"}, {"start", 17}, {"end", 35}}}},
                                 {"keep", {{{"text", "Покупатель"}, {"start", 0}, {"end", 10}}}}};
    std::ofstream(dir / "gold" / "a.json") << gold.dump();
    auto [status, out] = run("eval " + dir.string() + " --engine none -v");
    ASSERT_EQ(status, 0) << out;
    // The search starts before the final line break, so it finds the one that ends the line above.
    // If there is only one line, npos + 1 wraps to 0 and the whole output is taken.
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(last, "leak=0.000% recall=1.000 precision=1.000 keep_violations=0\n") << out;
    EXPECT_NE(out.find("contact"), std::string::npos) << out;

    // A gold offset that misses its text stops the run with the document's name.
    std::ofstream(dir / "gold" / "a.json") << nlohmann::json{{"pii", {{{"text", "+7"}, {"type", "contact"}, {"start", 0}, {"end", 2}}}}}.dump();
    // Characters 0 to 2 of the document are "По", not "+7", so the gold does not fit its text.
    std::tie(status, out) = run("eval " + dir.string());
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("a: pii[0]"), std::string::npos) << out;
    // A call without a corpus folder is a usage error with status 2, while a folder that does not
    // exist fails at run time with status 1.
    EXPECT_EQ(run("eval").first, 2);
    EXPECT_EQ(run("eval " + (dir / "missing").string()).first, 1);
    fs::remove_all(dir);
}

}  // namespace
