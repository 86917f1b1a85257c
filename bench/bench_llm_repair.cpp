// Truncation repair and answer parsing on long model answers.
#include <benchmark/benchmark.h>

#include "core/llm/json_repair.h"
#include "core/llm/local_llm_client.h"

namespace {

// Measures how fast a cut model answer is repaired and a complete one is parsed and cleaned. All
// inputs come from answer(), which writes n entities and then breaks off inside the text of one
// more, optionally with a malformed second element. Each benchmark builds its string before the
// loop and reports bytes per second, so short and long answers can be compared.
std::string answer(int n, bool broken_second) {
    std::string s = R"({"entities": [)";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) s += ", ";
        if (broken_second && i == 2) {
            s += R"({"text" "Петров", "type": "person"})";  // balanced, but a member lacks its colon
            continue;
        }
        s += R"({"text": "Иванов Иван Иванович )" + std::to_string(i) +
             R"(", "type": "person", "role": "истец", "confidence": 0.9})";
    }
    return s + R"(, {"text": "обре)";
}

void BM_RepairCutAnswer(benchmark::State& state) {
    const std::string s = answer(static_cast<int>(state.range(0)), false);
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::repair_truncated_entities(s));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_RepairCutAnswer)->Arg(100)->Arg(2000);

// Worst case for trying candidates one by one: every prefix after the second element fails.
void BM_RepairBrokenEarly(benchmark::State& state) {
    const std::string s = answer(static_cast<int>(state.range(0)), true);
    for (auto _ : state) benchmark::DoNotOptimize(nimbrel::repair_truncated_entities(s));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_RepairBrokenEarly)->Arg(100)->Arg(2000);

void BM_ParseAndClean(benchmark::State& state) {
    std::string s = answer(static_cast<int>(state.range(0)), false);
    // The last ", {" starts the entity that was cut off. Dropping it and adding "]}" closes the
    // list and the object, so this benchmark parses valid JSON with n entities.
    s.resize(s.rfind(", {")), s += "]}";
    for (auto _ : state)
        benchmark::DoNotOptimize(nimbrel::ollama::clean_entities(nimbrel::ollama::_parse_entities_json(s)));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_ParseAndClean)->Arg(2000);

}  // namespace
BENCHMARK_MAIN();
