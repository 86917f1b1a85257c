// Model runtime benchmark: load time, prompt and generation speed and resident memory of a
// model folder, beside the machine's measured memory bandwidth. Generation reads every weight
// once per token, so weight bytes per token / bandwidth is its ceiling.
// Usage: bench_runtime MODEL_DIR [PROMPT_TOKENS=256] [GEN_TOKENS=64]   (see bench/runtime.sh)
#include <immintrin.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/generate.h"
#include "runtime/kernels.h"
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

// Read bandwidth over a buffer far larger than the caches, all cores reading, pass after pass for
// `seconds`. The host's memory is shared with other tenants: single passes swing from 45 to 78 GB/s
// minutes apart while generation itself stays within a few per cent, so the best pass overstates
// what a run of a second or two gets. The median pass is the figure generation is held against;
// the best is shown beside it.
struct Bandwidth {
    std::vector<double> passes;  // GB/s of each pass
    void measure(double seconds_wanted) {
        const size_t n = size_t(512) << 20 >> 2;  // 512 MB of floats
        float* buf = static_cast<float*>(std::aligned_alloc(64, n * 4));
        for (size_t i = 0; i < n; ++i) buf[i] = 1.0f;
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        double sink = 0;
        const auto start = Clock::now();
        for (int rep = 0; rep < 5 || seconds(start, Clock::now()) < seconds_wanted; ++rep) {
            std::vector<double> part(threads);
            const auto t0 = Clock::now();
            std::vector<std::thread> ts;
            for (unsigned t = 0; t < threads; ++t)
                ts.emplace_back([&, t] { part[t] = sum_range(buf + n / threads * t, n / threads); });
            for (auto& t : ts) t.join();
            const double s = seconds(t0, Clock::now());
            for (double v : part) sink += v;
            if (rep > 0) passes.push_back(n * 4.0 / s / 1e9);  // the first pass also pays for page faults
        }
        std::free(buf);
        if (sink == 42) std::puts("");
    }
    double best() const { return *std::max_element(passes.begin(), passes.end()); }
    double median() const {
        std::vector<double> v = passes;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The quantized matrices of the folder's decoder layers (what generation reads per token,
// without the output head).
std::vector<QMatrix> layer_matrices(const SafetensorsFile& f, int group, int bits) {
    std::vector<QMatrix> out;
    for (const auto& [name, t] : f.tensors()) {
        if (name.rfind("model.layers.", 0) != 0 || name.size() < 7 || name.compare(name.size() - 7, 7, ".weight") != 0) continue;
        const std::string base = name.substr(0, name.size() - 7);
        auto s = f.tensors().find(base + ".scales");
        auto b = f.tensors().find(base + ".biases");
        if (s == f.tensors().end() || b == f.tensors().end() || t.shape.size() != 2) continue;
        QMatrix q;
        q.rows = t.shape[0];
        q.cols = t.shape[1] * 32 / bits;
        q.group = group;
        q.bits = bits;
        q.w = static_cast<const uint32_t*>(t.data);
        q.scales = static_cast<const uint16_t*>(s->second.data);
        q.biases = static_cast<const uint16_t*>(b->second.data);
        q.st = s->second.dtype == DType::BF16 ? ScaleType::BF16 : ScaleType::F16;
        out.push_back(q);
    }
    return out;
}

// One thread through every layer matrix, one input row: the kernel's own speed, apart from
// threads and the rest of the forward pass. CPU time of the thread counts, so a busy machine
// disturbs the figure less than the wall clock.
void kernel_speed(const Model& model, const std::filesystem::path& dir) {
    SafetensorsFile f(dir / "model.safetensors");
    const auto mats = layer_matrices(f, model.config().group_size, model.config().bits);
    size_t bytes = 0;
    int64_t maxc = 0, maxr = 0;
    for (const auto& q : mats) {
        bytes += q.bytes();
        maxc = std::max(maxc, q.cols);
        maxr = std::max(maxr, q.rows);
    }
    std::vector<float> x(static_cast<size_t>(maxc)), y(static_cast<size_t>(maxr));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i));
    const Isa saved = active_isa();
    for (Isa isa : {Isa::Avx512, Isa::Avx2, Isa::Portable}) {
        if (isa > best_isa() || (isa == Isa::Portable && best_isa() != Isa::Portable)) continue;
        set_active_isa(isa);
        double best_cpu = 1e9, best_wall = 1e9;
        for (int rep = 0; rep < 3; ++rep) {
            const double c0 = thread_cpu_seconds();
            const auto w0 = Clock::now();
            for (const auto& q : mats) {
                const QInput in = prepare_input(x.data(), 1, q.cols, q.group);
                qmatmul_rows(q, in, y.data(), q.rows, 0, q.rows);
            }
            best_cpu = std::min(best_cpu, thread_cpu_seconds() - c0);
            best_wall = std::min(best_wall, seconds(w0, Clock::now()));
        }
        // The same product over rows that stay in cache: arithmetic alone.
        const QMatrix& q0 = mats.front();
        QMatrix hot = q0;
        hot.rows = std::min<int64_t>(q0.rows, 128);
        const QInput in = prepare_input(x.data(), 1, hot.cols, hot.group);
        double hot_cpu = 1e9;
        for (int rep = 0; rep < 5; ++rep) {
            const double c0 = thread_cpu_seconds();
            for (int k = 0; k < 200; ++k) qmatmul_rows(hot, in, y.data(), hot.rows, 0, hot.rows);
            hot_cpu = std::min(hot_cpu, thread_cpu_seconds() - c0);
        }
        std::printf("one-thread matrix-vector (%s): %.3f GB of layer weights in %.3f s CPU (%.2f GB/s), %.3f s wall; "
                    "in cache %.2f GB/s\n",
                    isa_name(isa), bytes / 1e9, best_cpu, bytes / 1e9 / best_cpu, best_wall, hot.bytes() * 200 / 1e9 / hot_cpu);
    }
    set_active_isa(saved);

    // Reading alone, one thread, for comparison with the streaming product above.
    {
        const size_t n = size_t(512) << 20 >> 2;
        float* buf = static_cast<float*>(std::aligned_alloc(64, n * 4));
        for (size_t i = 0; i < n; ++i) buf[i] = 1.0f;
        double best = 1e9, sink = 0;
        for (int rep = 0; rep < 3; ++rep) {
            const double c0 = thread_cpu_seconds();
            sink += sum_range(buf, n);
            best = std::min(best, thread_cpu_seconds() - c0);
        }
        std::free(buf);
        std::printf("one-thread read: %.2f GB/s (CPU time)%s\n", n * 4.0 / best / 1e9, sink == 42 ? " " : "");
    }

    // Prompt reading: 64 inputs at once through the first layer's matrices.
    {
        const int m = 64;
        std::vector<float> xm(static_cast<size_t>(m * maxc)), ym(static_cast<size_t>(m * maxr));
        for (size_t i = 0; i < xm.size(); ++i) xm[i] = std::sin(0.11 * static_cast<double>(i));
        double macs = 0, cpu = 0;
        for (const auto& q : mats) {
            if (macs > 4e9) break;
            const double c0 = thread_cpu_seconds();
            const QInput in = prepare_input(xm.data(), m, q.cols, q.group);
            qmatmul_rows(q, in, ym.data(), q.rows, 0, q.rows);
            cpu += thread_cpu_seconds() - c0;
            macs += static_cast<double>(q.rows) * q.cols * m;
        }
        std::printf("one-thread matrix-matrix (%s, %d inputs): %.1f G multiply-adds/s (CPU time)\n", isa_name(active_isa()), m,
                    macs / cpu / 1e9);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_runtime MODEL_DIR [PROMPT_TOKENS] [GEN_TOKENS]\n");
        return 2;
    }
    const int prompt_n = argc > 2 ? std::atoi(argv[2]) : 256;
    const int gen_n = argc > 3 ? std::atoi(argv[3]) : 64;
    // Half the passes before the run and half after, so the figure brackets it in time.
    Bandwidth bw;
    bw.measure(0.75);
    std::printf("kernels: %s\n", isa_name(active_isa()));

    const auto t0 = Clock::now();
    const char* threads_env = std::getenv("BENCH_THREADS");
    auto model = Model::load(argv[1], threads_env ? static_cast<unsigned>(std::atoi(threads_env)) : 0u);
    auto tok = Tokenizer::load(argv[1]);
    const auto t1 = Clock::now();
    std::printf("load: %.3f s (resident %.0f MB)\n", seconds(t0, t1), status_kb("VmRSS:") / 1024.0);
    if (std::getenv("BENCH_KERNELS")) kernel_speed(*model, argv[1]);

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
    model->measure_timing(true);
    const double cpu0 = process_cpu_seconds();
    const auto t4 = Clock::now();
    for (int i = 0; i < gen_n; ++i) logits = model->forward({greedy.sample(logits)}, cache);
    const auto t5 = Clock::now();
    const double gen_cpu = process_cpu_seconds() - cpu0;
    const auto& tm = model->timing();
    std::printf("generation time per token: products %.1f ms, input rounding %.2f ms, attention %.2f ms, the rest %.2f ms\n",
                1e3 * tm.products / gen_n, 1e3 * tm.input_rounding / gen_n, 1e3 * tm.attention / gen_n,
                1e3 * (tm.total - tm.products - tm.input_rounding - tm.attention) / gen_n);
    const double tps = gen_n / seconds(t4, t5);
    const double gb = model->weight_bytes_per_token() / 1e9;
    std::printf("generation: %d tokens in %.2f s = %.2f tokens/s (%u threads busy %.0f %% of the time)\n", gen_n,
                seconds(t4, t5), tps, model->pool().size(), 100.0 * gen_cpu / seconds(t4, t5) / model->pool().size());
    std::printf("resident memory: now %.0f MB, peak %.0f MB\n", status_kb("VmRSS:") / 1024.0, status_kb("VmHWM:") / 1024.0);
    bw.measure(0.75);  // after the memory figures: its buffer would raise the peak
    std::printf("memory read bandwidth: median pass %.2f GB/s, best %.2f GB/s (%zu passes of 512 MB before and after)\n",
                bw.median(), bw.best(), bw.passes.size());
    const double ceiling = bw.median() / gb;
    std::printf("weights read per token: %.3f GB; bandwidth ceiling %.2f tokens/s; reached %.0f %% (%.0f %% of the "
                "ceiling at the best pass)\n",
                gb, ceiling, 100.0 * tps / ceiling, 100.0 * tps * gb / bw.best());
    return 0;
}
