// Numeric kernels of the model runtime. Each has a portable form and vector forms (AVX2, and
// AVX-512 with VNNI) chosen once at run time from what the processor reports
// (NIMBREL_RUNTIME_PORTABLE=1 forces the portable one, NIMBREL_RUNTIME_ISA=portable|avx2|avx512
// caps the choice, so tests and benchmarks can hold the forms against each other).
//
// Quantized products work on integers: the input is rounded to int16 per block of at most 64
// columns (its own scale per block, relative error below 2^-15 of the block's largest value,
// far below what the 4-bit weights carry) and multiplied with the integer codes exactly; only
// the per-block sums are scaled in float. Every form computes the same integer sums, so they
// agree with each other to float rounding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace nimbrel::runtime {

enum class ScaleType { BF16, F16 };

// An MLX affine-quantized matrix [rows, cols]: per row the codes are a little-endian bit
// stream in uint32 words; each group of `group` columns shares a scale and a bias (either
// sign), and a value is scale * code + bias.
struct QMatrix {
    int64_t rows = 0, cols = 0;
    int group = 0, bits = 0;
    const uint32_t* w = nullptr;
    const uint16_t* scales = nullptr;
    const uint16_t* biases = nullptr;
    ScaleType st = ScaleType::BF16;

    int64_t words_per_row() const { return cols * bits / 32; }
    int64_t groups_per_row() const { return cols / group; }
    // Bytes read for one pass over the matrix (codes, scales, biases).
    size_t bytes() const { return static_cast<size_t>(rows) * (words_per_row() * 4 + groups_per_row() * 4); }
};

enum class Isa { Portable, Avx2, Avx512 };
// The best form this processor (and the environment's cap) allows.
Isa best_isa();
// The form new products use; tests may lower it (never above best_isa()). Returns the one set.
Isa active_isa();
Isa set_active_isa(Isa isa);
const char* isa_name(Isa isa);
bool avx2_enabled();  // active_isa() is a vector form

float bf16_to_f32(uint16_t h);
float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);

void dequantize_row(const QMatrix& m, int64_t row, float* out);

// Heap storage on whole cache lines, so the kernels' input loads stay inside one line (measured:
// generation about 6 % faster with AVX-512, about 12 % with AVX2).
template <typename T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <typename U>
    LineAllocator(const LineAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
    template <typename U>
    bool operator==(const LineAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const LineAllocator<U>&) const { return false; }
};

// Input rows rounded once per product and shared by all threads.
struct QInput {
    int m = 0;
    int64_t cols = 0;
    int group = 0;
    int block = 0;  // columns sharing one input scale: divides the group, at most 64
    int span = 0;   // lane order: 0 natural; 32 or 64: per span, its even columns then its odd ones
    Isa isa = Isa::Portable;
    std::vector<int16_t, LineAllocator<int16_t>> xq;  // [m][cols] in lane order
    std::vector<float> xs;     // [m][cols / block]: value = xq * xs
    std::vector<float> gsum;   // [m][cols / group]: sums of the unrounded inputs, for the biases
    std::vector<int8_t, LineAllocator<int8_t>> xb;  // one input in 128-column steps split into high and low bytes
};
QInput prepare_input(const float* x, int m, int64_t cols, int group);

// y[t * ldy + n] = dot(x[t], row n of W) for every token t and rows n in [n0, n1).
void qmatmul_rows(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1);

// Attention helpers over a cache stored as float16.
float dot_f16(const uint16_t* a, const float* b, int n);
void axpy_f16(float a, const uint16_t* x, float* y, int n);  // y += a * x
void to_f16(const float* in, uint16_t* out, int n);

// Attention of g query heads (q: g rows of hd) that share one key/value head over n cached
// positions (f16 rows `stride` values apart, causal range already cut):
// out[h] = sum_j softmax_j(q[h] . k_j * scale) * v_j.
void attend(const float* q, int g, const uint16_t* k, const uint16_t* v, int64_t stride, int64_t n, int hd, float scale,
            float* out);
// out = x / sqrt(mean(x^2) + eps) * w (squares summed in double); out may be x.
void rms_norm(const float* x, const float* w, float* out, int64_t n, double eps);
// The index of the first largest value, as std::max_element gives it: NaNs are passed over,
// except a NaN at 0, which wins (nothing compares above it). n > 0.
int64_t argmax(const float* x, int64_t n);
// g[i] = silu(g[i]) * u[i], the gated unit of the MLP.
void silu_mul(float* g, const float* u, int64_t n);

}  // namespace nimbrel::runtime
