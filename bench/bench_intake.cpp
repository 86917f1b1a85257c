// Intake speed: OCR of scanned pages at 200 dpi and reading of text PDFs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/unit/intake_fixtures.h"
#include "docs/ocr_reader.h"
#include "docs/pdf_reader.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

// A page of a typical contract: about forty lines of running Russian text.
std::vector<std::string> contract_lines() {
    const std::vector<std::string> base = {
        "1.1. Арендодатель обязуется передать Арендатору во временное владение и пользование",
        "нежилое помещение общей площадью 54,3 кв. м, расположенное по адресу: г. Москва,",
        "ул. Профсоюзная, д. 12, корп. 2, пом. IV (далее — Помещение), а Арендатор обязуется",
        "принять Помещение и своевременно вносить арендную плату в размере и порядке,",
        "установленных настоящим Договором. Срок аренды составляет 11 (одиннадцать) месяцев.",
    };
    std::vector<std::string> lines;
    // Eight copies of the five base lines make the forty lines of a page.
    for (int i = 0; i < 8; ++i) lines.insert(lines.end(), base.begin(), base.end());
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
    return s;
}

std::vector<std::string> words(const std::string& text) {
    // Words are split at whitespace only and punctuation stays attached, so "Москва" read in place
    // of "Москва," counts as a miss.
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Share of the page's words that the recognition gave back exactly.
double word_recall(const std::string& truth, const std::string& got) {
    const auto expected = words(truth);
    const auto found = words(got);
    const std::multiset<std::string> pool(found.begin(), found.end());
    std::multiset<std::string> left = pool;
    size_t hit = 0;
    for (const auto& w : expected) {
        auto it = left.find(w);
        if (it != left.end()) {
            ++hit;
            // Erasing by iterator removes one copy, so each recognized word can match only once.
            // For the truth "а а б" and the result "а б" the recall is 2/3. Word order plays no
            // part.
            left.erase(it);
        }
    }
    return expected.empty() ? 0.0 : static_cast<double>(hit) / static_cast<double>(expected.size());
}

fs::path bench_dir() {
    static fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "nimbrel_bench_XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer it is given, so the template has
        // to be a writable string. The static makes one folder serve the whole process.
        return fs::path(mkdtemp(tmpl.data()));
    }();
    return dir;
}

// Whole recognition of an n-page scan (engine start included), reported per page.
void BM_OcrScannedPdf200dpi(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    const fs::path page = bench_dir() / "page.png";
    const fs::path pdf = bench_dir() / ("scan" + std::to_string(pages) + ".pdf");
    // The page image is drawn once and reused by the runs with other page counts. An n-page scan
    // is the same image n times.
    if (!fs::exists(page)) testing::render_text_page(page, join(contract_lines()));
    testing::make_image_pdf(pdf, std::vector<fs::path>(static_cast<size_t>(pages), page));
    // Declared outside the loop because the text of the last pass is needed for the recall below.
    std::string text;
    for (auto _ : state) {
        text = docs::extract_text_from_pdf_scan(pdf.string());
        benchmark::DoNotOptimize(text);
    }
    std::string truth;
    // The expected text repeats the page as often as the scan does. The extra line breaks do not
    // matter, since the comparison splits at whitespace.
    for (int i = 0; i < pages; ++i) truth += join(contract_lines()) + "\n";
    // The rate would be pages per second, and the invert flag turns it into seconds per page: 3
    // pages in 6 s show as 2.
    state.counters["s_per_page"] =
        benchmark::Counter(static_cast<double>(pages) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["word_recall"] = word_recall(truth, text);
}
// One pass per page count is enough for a slow recognition, and real time is used so that work on
// other threads is counted too.
BENCHMARK(BM_OcrScannedPdf200dpi)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TextPdfPages(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    const fs::path pdf = bench_dir() / ("text" + std::to_string(pages) + ".pdf");
    testing::make_text_pdf(pdf, std::vector<std::vector<std::string>>(static_cast<size_t>(pages), contract_lines()));
    for (auto _ : state) {
        std::string text = docs::extract_text_from_pdf(pdf.string());
        benchmark::DoNotOptimize(text);
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(static_cast<double>(pages) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextPdfPages)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
