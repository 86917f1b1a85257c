// Stage one (the six rule-based detectors and the second-line passes) over a realistic contract, its ten-times-longer version,
// and adversarial inputs that stress backtracking and the claimed-span bookkeeping.
#include "nimbrel_build_paths.h"
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/detect/detectors.h"
#include "core/detect/passes.h"
#include "core/merger.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// Reads in binary mode so the bytes reach utf8_to_u32 exactly as stored. The path is built from
// NIMBREL_SOURCE_DIR, so the fixtures are found whatever the working directory is.
std::u32string fixture(const char* name) {
    std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/tests/fixtures/legal/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return utf8_to_u32(s.str());
}

// Contract, claim and power of attorney (names in several cases, requisites, addresses, phones,
// bank details) repeated as numbered annexes up to `size` characters, cut at a paragraph break.
std::u32string contract(size_t size) {
    const std::u32string parts[] = {fixture("contract_supply.txt"), fixture("claim_court.txt"),
                                    fixture("power_of_attorney.txt")};
    std::u32string text;
    // Sizes count code points, not bytes. k starts at 1, so annex 1 is parts[1], the claim; annex
    // 2 is the power of attorney, and the supply contract first appears as annex 3 (3 % 3 = 0).
    for (size_t k = 1; text.size() < size; ++k) {
        text += U"\n\nПриложение № " + utf8_to_u32(std::to_string(k)) + U"\n\n";
        text += parts[k % 3];
    }
    // The loop ends with at least `size` characters, so this can only trim. It makes the length
    // exact, even if that means ending inside a word, so that figures for 20,000 and 200,000
    // characters compare directly.
    text.resize(size);
    return text;
}

// Shared timing loop of the whole-stage benchmarks. The caller prepares the text beforehand, so
// its construction stays out of the measured time.
void run_stage_one(benchmark::State& state, const std::u32string& text) {
    size_t findings = 0;
    for (auto _ : state) {
        auto found = stage_one(text);  // the six detectors, the second line, the prefilter
        findings = found.size();
        // Makes the compiler treat the result as used; otherwise it could drop work whose outcome
        // nobody reads.
        benchmark::DoNotOptimize(found);
    }
    state.counters["chars"] = static_cast<double>(text.size());
    // Holds the count of the last iteration. The text does not change between iterations, so a
    // shift in this figure between builds points to changed detection, not just changed speed.
    state.counters["findings"] = static_cast<double>(findings);
}

void BM_StageOne_Contract20k(benchmark::State& state) {
    // The library may enter this function several times, while it looks for an iteration count and
    // once per repetition; static builds the text on the first entry only.
    static const std::u32string text = contract(20'000);
    run_stage_one(state, text);
}
BENCHMARK(BM_StageOne_Contract20k)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The six first detectors alone, as before the second-line passes.
void BM_StageOneSix_Contract20k(benchmark::State& state) {
    static const std::u32string text = contract(20'000);
    for (auto _ : state) benchmark::DoNotOptimize(stage_one_regex(text));
}
BENCHMARK(BM_StageOneSix_Contract20k)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_StageOne_Contract200k(benchmark::State& state) {
    static const std::u32string text = contract(200'000);
    run_stage_one(state, text);
}
BENCHMARK(BM_StageOne_Contract200k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StageOneAndMerge_Contract20k(benchmark::State& state) {
    static const std::u32string text = contract(20'000);
    for (auto _ : state) {
        // Times both steps together. The cost of the merge is roughly this figure minus that of
        // BM_StageOne_Contract20k, which uses the same text.
        auto entities = merge(text, stage_one(text), {});
        benchmark::DoNotOptimize(entities);
    }
}
BENCHMARK(BM_StageOneAndMerge_Contract20k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Adversarial inputs: each must finish in bounded time.
std::u32string repeated(std::u32string_view unit, size_t size) {
    // `unit` must not be empty, or the loop would never reach `size`.
    std::u32string s;
    while (s.size() < size) s += unit;
    // Trims the last copy: the 12-character "12 34-56 78 " needs 83,334 copies to reach 1,000,000,
    // which gives 1,000,008, and the extra 8 are cut.
    s.resize(size);
    return s;
}

// `make` is a plain function pointer, so the lambdas registered below must capture nothing.
void BM_Adversarial(benchmark::State& state, std::u32string (*make)()) {
    const std::u32string text = make();
    run_stage_one(state, text);
}

// Counts characters; as char32_t each takes four bytes, so such a text fills about 4 MB of memory.
constexpr size_t MB = 1'000'000;
BENCHMARK_CAPTURE(BM_Adversarial, one_letter_1MB, [] { return repeated(U"а", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, one_capital_1MB, [] { return repeated(U"Д", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, one_digit_1MB, [] { return repeated(U"7", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, capitalized_words_1MB, [] { return repeated(U"Иванов Петров Сидоров ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
// The unit has 3 characters, so 30,000 characters hold the 10,000 markers of the name.
BENCHMARK_CAPTURE(BM_Adversarial, city_markers_10000, [] { return repeated(U"г. ", 30'000); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
// Ten characters per unit: 100,000 characters give 10,000 city names.
BENCHMARK_CAPTURE(BM_Adversarial, city_names_10000, [] { return repeated(U"г. Москва ", 100'000); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
// The « and „ marks never meet a closing partner anywhere in the text, so a search for the end of
// a quoted name cannot succeed on them.
BENCHMARK_CAPTURE(BM_Adversarial, unbalanced_quotes_1MB, [] { return repeated(U"ООО «Ромашка \"Лютик „Ива ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, address_keywords_1MB, [] { return repeated(U"адрес зарегистрирован Москва ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, keyword_then_capitalized_words_1MB,
                  [] { return repeated(U"адрес г. Москва Тверская Ленина Пушкина Гоголя Чехова Толстого ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, spaced_digit_pairs_1MB, [] { return repeated(U"12 34-56 78 ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, initials_and_dots_1MB, [] { return repeated(U"А.Б.В. Г. Д.Е.Ж ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Adversarial, labels_without_values_1MB, [] { return repeated(U"ИНН паспорт серии выдан ", MB); })
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace


namespace {

// Per-detector figures, to see which one dominates.
void BM_Detector(benchmark::State& state, std::vector<RawFinding> (*detector)(std::u32string_view)) {
    // range(0) is the value given to Arg below, here the text length in characters.
    const std::u32string text = contract(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(detector(text));
}
// The second size is ten times the first, so a detector of linear cost should take about ten times
// as long; a much larger ratio shows superlinear growth.
BENCHMARK_CAPTURE(BM_Detector, identifiers, detect_identifiers)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detector, links, detect_links)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detector, organizations, detect_organizations)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detector, addresses, detect_addresses)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detector, abbreviated_names, detect_abbreviated_names)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detector, second_line, detect_second_line)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detector, full_names, detect_full_names)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// One pattern's scan of the 20,000-character contract, as the pass driver runs it (prefilter, start
// scan, ASCII-digit form), with the text's facts already gathered: which patterns dominate stage one.
void BM_Pattern(benchmark::State& state, const detect::Pattern* p) {
    static const std::u32string text = contract(20'000);
    const detect::SharedDocumentFacts facts(text);  // as in stage one, also marks the text checked
    detect::PassRunner(text).matches_of(p);  // gathers the facts once
    for (auto _ : state) {
        // A new runner per iteration keeps anything a runner holds from carrying over to the next;
        // its construction is part of the measured time.
        detect::PassRunner runner(text);
        benchmark::DoNotOptimize(runner.matches_of(p));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The pattern list is read at run time, so these benchmarks cannot use the static macros. They
    // must be registered before RunSpecifiedBenchmarks, and each pattern must stay alive until the
    // run ends because only its pointer is passed.
    for (const detect::Pattern* p : detect::detector_patterns())
        benchmark::RegisterBenchmark(("BM_Pattern/" + p->name).c_str(), BM_Pattern, p)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
