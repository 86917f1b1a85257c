// Offline NER: load time, resident memory of the loaded component, throughput on one core.
#include "nimbrel_build_paths.h"
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/ner/lexicon.h"
#include "core/ner/local_ner.h"
#include "core/ner/recognizer.h"
#include "text/utf.h"

using namespace nimbrel;

namespace {

// Measures the offline recognizer: the time and memory of loading it, and its throughput on
// generated contracts, on a news set read from disk and through the local_ner entry point. The two
// texts are built once on first use and kept as UTF-32, the form the recognizer is given. The
// throughput benchmarks fetch text and recognizer before the timed loop, so only recognition is
// measured. Memory figures come from the resident size that Linux reports for the process.
double rss_mb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The number follows the six characters of "VmRSS:". stod skips the blanks before it and stops
    // at the unit, so "204800 kB" gives 200 MB. If the file or the line is absent, the result is
    // 0.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The word is converted first so that one whole letter is taken. A one-byte cut of UTF-8 would
// leave half a Cyrillic letter.
std::string first_letter(const char* word) { return u32_to_utf8(utf8_to_u32(word).substr(0, 1)); }

// About 1 MB of contract and court text with varied names, places and addresses.
const std::u32string& legal_text() {
    static const std::u32string text = [] {
        const char* surnames[] = {"Иванов", "Петров", "Смирнов", "Кузнецов", "Соколов", "Лебедев", "Козлов",
                                  "Новиков", "Морозов", "Волков", "Шамсутдинов", "Вендт", "Мамин-Сибиряк"};
        const char* names[] = {"Иван", "Пётр", "Сергей", "Андрей", "Дмитрий", "Алексей", "Олег", "Лев"};
        const char* patr[] = {"Иванович", "Петрович", "Сергеевич", "Андреевич", "Аркадьевич", "Олегович"};
        const char* cities[] = {"Москва", "Казань", "Новосибирск", "Екатеринбург", "Тула", "Самара"};
        std::ostringstream os;
        // The size is checked before each contract is added, so the text ends with a whole
        // contract slightly above 1,048,576 bytes.
        for (int i = 0; os.tellp() < (1 << 20); ++i) {
            // The lists have different lengths, so the combinations repeat only after 312
            // contracts, the least common multiple of 13, 8 and 6. Patronymic and city share the
            // index i % 6 and always come in the same pairs.
            const char* s = surnames[i % 13];
            const char* n = names[i % 8];
            const char* p = patr[i % 6];
            const char* c = cities[i % 6];
            os << "ДОГОВОР КУПЛИ-ПРОДАЖИ № " << i << "\n\n"
               << "Гражданин " << s << " " << n << " " << p << ", паспорт 45 0" << i % 10
               << " 123456, зарегистрированный по адресу: 1" << (10000 + i % 89999) << ", г. " << c
               << ", ул. Ленина, д. " << i % 120 + 1 << ", кв. " << i % 300 + 1
               << ", именуемый в дальнейшем «Продавец», с одной стороны, и ООО «Ромашка» в лице генерального "
                  "директора "
               << s << "а " << n << "а " << p << "а, действующего на основании Устава, именуемое в дальнейшем "
               << "«Покупатель», заключили настоящий Договор о нижеследующем.\n\n"
               << "1. Продавец обязуется передать в собственность Покупателя квартиру, расположенную в городе "
               << c << ", а Покупатель обязуется принять её и уплатить цену. Арбитражный суд города Москвы "
               << "рассматривает споры. Подписи сторон: ____________ /" << s << " " << first_letter(n) << "." << first_letter(p)
               << "./\n\n";
        }
        return utf8_to_u32(os.str());
    }();
    return text;
}

// The public news set beside the source tree, when it is there.
const std::u32string& news_text() {
    static const std::u32string text = [] {
        const auto path = std::filesystem::path(NIMBREL_SOURCE_DIR) / ".." / "shared" / "ner-dev" / "factru-dev.jsonl";
        // When the file is missing the stream fails, the loop below does not run and the text
        // stays empty. BM_RecognizeNews checks for that.
        std::ifstream f(path);
        std::string line, all;
        while (std::getline(f, line)) all += nlohmann::json::parse(line)["text"].get<std::string>() + "\n\n";
        return utf8_to_u32(all);
    }();
    return text;
}

void BM_LoadRecognizer(benchmark::State& state) {
    double before = 0, after = 0;
    for (auto _ : state) {
        before = rss_mb();
        ner::Recognizer rec{ner::Lexicon(ner::default_lexicon_path())};
        // Read while rec is still alive, so the difference includes its memory. Both values are
        // overwritten in each pass, and the counter shows the last of the three loads.
        after = rss_mb();
        benchmark::DoNotOptimize(rec.lexicon().words());
    }
    state.counters["component_rss_mb"] = after - before;
}
BENCHMARK(BM_LoadRecognizer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecognizeLegal(benchmark::State& state) {
    const auto& rec = ner::shared_recognizer();
    const auto& text = legal_text();
    // Throughput is given in UTF-8 bytes. The length of the UTF-32 string would count characters,
    // about half as many for Cyrillic text.
    const size_t bytes = u32_to_utf8(text).size();
    size_t spans = 0;
    for (auto _ : state) spans = rec.recognize(text).size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["spans"] = static_cast<double>(spans);
    // Unlike the load benchmark's counter, this is the whole process, test text included.
    state.counters["process_rss_mb"] = rss_mb();
}
BENCHMARK(BM_RecognizeLegal)->Unit(benchmark::kMillisecond);

void BM_RecognizeNews(benchmark::State& state) {
    const auto& text = news_text();
    if (text.empty()) {
        state.SkipWithError("news set not found beside the source tree");
        // SkipWithError only marks the run as skipped and does not leave the function, so the
        // return is needed.
        return;
    }
    const auto& rec = ner::shared_recognizer();
    const size_t bytes = u32_to_utf8(text).size();
    for (auto _ : state) benchmark::DoNotOptimize(rec.recognize(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RecognizeNews)->Unit(benchmark::kMillisecond);

void BM_ExtractEntitiesPass(benchmark::State& state) {
    const auto& text = legal_text();
    const size_t bytes = u32_to_utf8(text).size();
    // Called ahead of the loop to keep its work out of the first timed pass.
    local_ner::preload();
    for (auto _ : state) benchmark::DoNotOptimize(local_ner::extract_entities(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ExtractEntitiesPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
