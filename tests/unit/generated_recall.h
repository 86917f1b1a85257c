// Recall on generated documents: texts written with the corpus marks ([[p:…]] person, [[o:…]]
// organization, [[a:…]] address, [[c:…]] contact, [[i:…]] identifier, {{…}} must stay visible)
// go through the whole engine-"none" extraction and are scored like `nimbrel eval`.
// Generators draw their values from data (the lexicon, tables of forms) and put them in many
// frames; a test holds recall per type and keeps no keep string masked.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/eval.h"
#include "core/detect/detectors.h"
#include "core/extraction.h"
#include "text/utf.h"

namespace nimbrel::testing {

// The full sets run from bench/ (NIMBREL_STRESS_FULL=1); ctest takes every n-th variant.
inline bool stress_full() {
    const char* v = std::getenv("NIMBREL_STRESS_FULL");
    return v && *v && std::string_view(v) != "0";
}

struct MarkedText {
    std::u32string text;
    cli::Gold gold;
};

// Removes the marks and records their offsets (as tests/corpus/build_gold.py does).
inline MarkedText parse_marks(std::string_view marked) {
    static const std::pair<char, const char*> TYPES[] = {
        {'p', "person"}, {'o', "org"}, {'a', "address"}, {'c', "contact"}, {'i', "id"}};
    MarkedText out;
    const std::u32string src = utf8_to_u32(std::string(marked));
    for (size_t i = 0; i < src.size();) {
        const bool pii = src.compare(i, 2, U"[[") == 0 && i + 4 < src.size() && src[i + 3] == U':';
        const bool keep = src.compare(i, 2, U"{{") == 0;
        if (!pii && !keep) {
            out.text += src[i++];
            continue;
        }
        const size_t open = pii ? i + 4 : i + 2;
        const size_t close = src.find(pii ? U"]]" : U"}}", open);
        if (close == std::u32string::npos) throw std::invalid_argument("unclosed mark in: " + std::string(marked));
        cli::GoldItem item;
        item.text = src.substr(open, close - open);
        item.start = out.text.size();
        item.end = item.start + item.text.size();
        if (pii) {
            for (const auto& [k, name] : TYPES)
                if (char32_t(k) == src[i + 2]) item.type = name;
            if (item.type.empty()) throw std::invalid_argument("unknown mark type in: " + std::string(marked));
            out.gold.pii.push_back(item);
        } else {
            out.gold.keep.push_back(item);
        }
        out.text += item.text;
        i = close + 2;
    }
    return out;
}

// Scores one marked text through the extraction every engine-"none" caller runs.
inline cli::DocScore score_marked(std::string_view marked) {
    const MarkedText m = parse_marks(marked);
    const auto entities = extract_for_review(m.text, "none", std::nullopt, StageOneFn(stage_one)).entities;
    std::vector<Span> masked;
    for (const Entity& e : entities)
        if (e.status != EntityStatus::REJECTED) masked.insert(masked.end(), e.occurrences.begin(), e.occurrences.end());
    cli::DocScore d = cli::score_document(m.text, masked, m.gold);
    for (auto* list : {&d.missed, &d.violations})
        for (auto& line : *list) line += "    in: " + u32_to_utf8(m.text);
    return d;
}

// Scores many texts; fails when a type's recall is below `min_recall` or a keep string is masked,
// listing the first misses.
inline void expect_recall(const std::vector<std::string>& marked_texts, double min_recall, size_t show = 25) {
    cli::DocScore sum;
    for (const auto& t : marked_texts) cli::accumulate(sum, score_marked(t));
    for (const auto& [type, tally] : sum.by_type) {
        const double recall = tally.occurrences ? double(tally.recalled) / double(tally.occurrences) : 1.0;
        ::testing::Test::RecordProperty("recall_" + type, std::to_string(recall));
        EXPECT_GE(recall, min_recall) << type << ": " << tally.recalled << " of " << tally.occurrences;
    }
    std::string misses;
    for (size_t i = 0; i < sum.missed.size() && i < show; ++i) misses += "\n  " + sum.missed[i];
    std::string violations;
    for (size_t i = 0; i < sum.violations.size() && i < show; ++i) violations += "\n  " + sum.violations[i];
    EXPECT_EQ(sum.keep_violations, 0u) << violations;
    if (::testing::Test::HasFailure()) ADD_FAILURE() << sum.missed.size() << " misses, first ones:" << misses;
}

// Every n-th element (all of them for the full run), so ctest covers each frame and form with a sample.
template <typename T>
std::vector<T> sample(const std::vector<T>& all, size_t every) {
    if (stress_full() || every <= 1) return all;
    std::vector<T> out;
    for (size_t i = 0; i < all.size(); i += every) out.push_back(all[i]);
    return out;
}

}  // namespace nimbrel::testing
