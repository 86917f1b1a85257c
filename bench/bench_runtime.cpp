// Model runtime benchmark: load time, prompt and generation speed and resident memory of a
// model folder, beside the machine's measured memory bandwidth. Generation reads every weight
// once per token, so weight bytes per token / bandwidth is its ceiling.
// Usage: bench_runtime MODEL_DIR [PROMPT_TOKENS=256] [GEN_TOKENS=64]   (see bench/runtime.sh)
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"

using namespace nimbrel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

__attribute__((target("avx2"))) double sum_range(const float* p, size_t n) {
    __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
    for (size_t i = 0; i + 32 <= n; i += 32) {
        a = _mm256_add_ps(a, _mm256_load_ps(p + i));
        b = _mm256_add_ps(b, _mm256_load_ps(p + i + 8));
        c = _mm256_add_ps(c, _mm256_load_ps(p + i + 16));
        d = _mm256_add_ps(d, _mm256_load_ps(p + i + 24));
    }
    alignas(32) float t[8];
    _mm256_store_ps(t, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
    return t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
}

// Read bandwidth over a buffer far larger than the caches, all cores reading; best of 5.
double read_bandwidth_gbs() {
    const size_t n = size_t(512) << 20 >> 2;  // 512 MB of floats
    float* buf = static_cast<float*>(std::aligned_alloc(64, n * 4));
    for (size_t i = 0; i < n; ++i) buf[i] = 1.0f;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double best = 0, sink = 0;
    for (int rep = 0; rep < 5; ++rep) {
        std::vector<double> part(threads);
        const auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (unsigned t = 0; t < threads; ++t)
            ts.emplace_back([&, t] { part[t] = sum_range(buf + n / threads * t, n / threads); });
        for (auto& t : ts) t.join();
        const double s = seconds(t0, Clock::now());
        for (double v : part) sink += v;
        best = std::max(best, n * 4.0 / s / 1e9);
    }
    std::free(buf);
    if (sink == 42) std::puts("");
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_runtime MODEL_DIR [PROMPT_TOKENS] [GEN_TOKENS]\n");
        return 2;
    }
    const int prompt_n = argc > 2 ? std::atoi(argv[2]) : 256;
    const int gen_n = argc > 3 ? std::atoi(argv[3]) : 64;
    const double bw = read_bandwidth_gbs();
    std::printf("memory read bandwidth: %.2f GB/s\n", bw);
    std::printf("kernels: %s\n", avx2_enabled() ? "AVX2/FMA" : "portable");

    const auto t0 = Clock::now();
    auto model = Model::load(argv[1]);
    auto tok = Tokenizer::load(argv[1]);
    const auto t1 = Clock::now();
    std::printf("load: %.3f s (resident %.0f MB)\n", seconds(t0, t1), status_kb("VmRSS:") / 1024.0);

    // A prompt of the asked length from real text, repeated.
    std::vector<int> prompt;
    const auto piece = tok->encode(" Договор поставки заключён между обществом и предпринимателем Ивановым.");
    while (static_cast<int>(prompt.size()) < prompt_n) prompt.insert(prompt.end(), piece.begin(), piece.end());
    prompt.resize(prompt_n);

    KVCache cache(*model);
    const auto t2 = Clock::now();
    std::vector<float> logits = model->forward(prompt, cache);
    const auto t3 = Clock::now();
    std::printf("prompt: %d tokens in %.2f s = %.1f tokens/s\n", prompt_n, seconds(t2, t3), prompt_n / seconds(t2, t3));

    Sampler greedy(0.0);
    const auto t4 = Clock::now();
    for (int i = 0; i < gen_n; ++i) logits = model->forward({greedy.sample(logits)}, cache);
    const auto t5 = Clock::now();
    const double tps = gen_n / seconds(t4, t5);
    const double gb = model->weight_bytes_per_token() / 1e9;
    const double ceiling = bw / gb;
    std::printf("generation: %d tokens in %.2f s = %.2f tokens/s\n", gen_n, seconds(t4, t5), tps);
    std::printf("weights read per token: %.3f GB; bandwidth ceiling %.2f tokens/s; reached %.0f %%\n", gb, ceiling,
                100.0 * tps / ceiling);
    std::printf("resident memory: now %.0f MB, peak %.0f MB\n", status_kb("VmRSS:") / 1024.0, status_kb("VmHWM:") / 1024.0);
    return 0;
}
