// Numeric kernels of the model runtime. Each has a portable form and an AVX2/FMA form chosen
// once at run time from what the processor reports (NIMBREL_RUNTIME_PORTABLE=1 forces the
// portable one, so tests can hold the two against each other).
#pragma once
#include <cstddef>
#include <cstdint>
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

bool avx2_enabled();

float bf16_to_f32(uint16_t h);
float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);

void dequantize_row(const QMatrix& m, int64_t row, float* out);

// Input rows prepared once per product and shared by all threads.
struct QInput {
    const float* x = nullptr;  // [m, cols]
    int m = 0;
    int64_t cols = 0;
    int group = 0;
    std::vector<float> permuted;  // m == 1, fast path: codes' lane order
    std::vector<float> group_sums;
};
QInput prepare_input(const float* x, int m, int64_t cols, int group);

// y[t * ldy + n] = dot(x[t], row n of W) for every token t and rows n in [n0, n1).
void qmatmul_rows(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1);

// Attention helpers over a cache stored as float16.
float dot_f16(const uint16_t* a, const float* b, int n);
void axpy_f16(float a, const uint16_t* x, float* y, int n);  // y += a * x
void to_f16(const float* in, uint16_t* out, int n);

}  // namespace nimbrel::runtime
