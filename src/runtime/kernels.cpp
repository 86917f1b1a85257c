#include "runtime/kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nimbrel::runtime {

namespace {

bool detect_avx2() {
    const char* force = std::getenv("NIMBREL_RUNTIME_PORTABLE");
    if (force && *force && std::strcmp(force, "0") != 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

inline float scale_at(const uint16_t* p, int64_t i, ScaleType st) {
    return st == ScaleType::BF16 ? bf16_to_f32(p[i]) : f16_to_f32(p[i]);
}

// Code i of a row: bits [i*bits, (i+1)*bits) of the little-endian stream.
inline uint32_t code_at(const uint32_t* row, int64_t i, int bits) {
    const int64_t bit = i * bits;
    const int64_t word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    uint64_t v = row[word] >> shift;
    if (shift + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << (32 - shift);
    return static_cast<uint32_t>(v) & ((1u << bits) - 1);
}

void dequantize_row_portable(const QMatrix& m, int64_t row, float* out) {
    const uint32_t* w = m.w + row * m.words_per_row();
    const uint16_t* s = m.scales + row * m.groups_per_row();
    const uint16_t* b = m.biases + row * m.groups_per_row();
    for (int64_t g = 0; g < m.groups_per_row(); ++g) {
        const float sc = scale_at(s, g, m.st), bi = scale_at(b, g, m.st);
        const int64_t base = g * m.group;
        if (m.bits == 4) {
            for (int64_t i = 0; i < m.group; i += 8) {
                const uint32_t word = w[(base + i) >> 3];
                for (int k = 0; k < 8; ++k) out[base + i + k] = sc * static_cast<float>((word >> (4 * k)) & 15u) + bi;
            }
        } else {
            for (int64_t i = 0; i < m.group; ++i)
                out[base + i] = sc * static_cast<float>(code_at(w, base + i, m.bits)) + bi;
        }
    }
}

float dot_portable(const float* a, const float* b, int64_t n) {
    // Eight partial sums: the compiler vectorizes this without reassociation flags.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

void qmatmul_portable(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    std::vector<float> row(static_cast<size_t>(w.cols));
    for (int64_t n = n0; n < n1; ++n) {
        dequantize_row_portable(w, n, row.data());
        for (int t = 0; t < in.m; ++t) y[t * ldy + n] = dot_portable(in.x + t * in.cols, row.data(), w.cols);
    }
}

// ---- AVX2 / FMA ----

#define NIMBREL_AVX2 __attribute__((target("avx2,fma,f16c")))

NIMBREL_AVX2 inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

NIMBREL_AVX2 inline __m256 load8_scales(const uint16_t* p, ScaleType st) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (st == ScaleType::F16) return _mm256_cvtph_ps(h);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

NIMBREL_AVX2 inline float scale1(const uint16_t* p, int64_t i, ScaleType st) {
    if (st == ScaleType::F16) return _cvtsh_ss(p[i]);
    return bf16_to_f32(p[i]);
}

NIMBREL_AVX2 float bias_dot(const uint16_t* b, const float* gsum, int64_t n, ScaleType st) {
    __m256 acc = _mm256_setzero_ps();
    int64_t g = 0;
    for (; g + 8 <= n; g += 8) acc = _mm256_fmadd_ps(load8_scales(b + g, st), _mm256_loadu_ps(gsum + g), acc);
    float s = hsum(acc);
    for (; g < n; ++g) s += scale1(b, g, st) * gsum[g];
    return s;
}

// One row, 64 codes per step; lane j of a step holds the word of codes 8j..8j+7.
template <int ROWS>
NIMBREL_AVX2 void matvec4_rows(const QMatrix& m, const QInput& in, float* y, int64_t n) {
    const int64_t steps = m.cols / 64;
    const int64_t wpr = m.words_per_row(), gpr = m.groups_per_row();
    const __m256i mask = _mm256_set1_epi32(15);
    __m256 acc[ROWS];
    const uint32_t* wr[ROWS];
    const uint16_t* sr[ROWS];
    for (int r = 0; r < ROWS; ++r) {
        acc[r] = _mm256_setzero_ps();
        wr[r] = m.w + (n + r) * wpr;
        sr[r] = m.scales + (n + r) * gpr;
    }
    const float* xp = in.permuted.data();
    for (int64_t c = 0; c < steps; ++c) {
        const float* xc = xp + c * 64;
        for (int r = 0; r < ROWS; ++r) {
            __m256 sv;
            if (m.group == 32) {
                sv = _mm256_set_m128(_mm_set1_ps(scale1(sr[r], 2 * c + 1, m.st)), _mm_set1_ps(scale1(sr[r], 2 * c, m.st)));
            } else {
                sv = _mm256_set1_ps(scale1(sr[r], (c * 64) / m.group, m.st));
            }
            const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[r] + c * 8));
            __m256 d0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(wv, mask)), _mm256_loadu_ps(xc));
            __m256 d1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(wv, 4), mask)),
                                      _mm256_loadu_ps(xc + 8));
            d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(wv, 8), mask)),
                                 _mm256_loadu_ps(xc + 16), d0);
            d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(wv, 12), mask)),
                                 _mm256_loadu_ps(xc + 24), d1);
            d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(wv, 16), mask)),
                                 _mm256_loadu_ps(xc + 32), d0);
            d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(wv, 20), mask)),
                                 _mm256_loadu_ps(xc + 40), d1);
            d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(wv, 24), mask)),
                                 _mm256_loadu_ps(xc + 48), d0);
            d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(wv, 28)), _mm256_loadu_ps(xc + 56), d1);
            acc[r] = _mm256_fmadd_ps(_mm256_add_ps(d0, d1), sv, acc[r]);
        }
    }
    for (int r = 0; r < ROWS; ++r)
        y[n + r] = hsum(acc[r]) + bias_dot(m.biases + (n + r) * gpr, in.group_sums.data(), gpr, m.st);
}

NIMBREL_AVX2 void dequantize_row4_avx2(const QMatrix& m, int64_t row, float* out) {
    const uint32_t* w = m.w + row * m.words_per_row();
    const uint16_t* s = m.scales + row * m.groups_per_row();
    const uint16_t* b = m.biases + row * m.groups_per_row();
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(15);
    const int64_t wpg = m.group / 8;
    for (int64_t g = 0; g < m.groups_per_row(); ++g) {
        const __m256 sc = _mm256_set1_ps(scale1(s, g, m.st)), bi = _mm256_set1_ps(scale1(b, g, m.st));
        for (int64_t j = g * wpg; j < (g + 1) * wpg; ++j) {
            const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w[j])), shifts), mask);
            _mm256_storeu_ps(out + j * 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(v), sc, bi));
        }
    }
}

// Prompt reading: two dequantized rows against four tokens at a time.
NIMBREL_AVX2 void qmatmul_avx2(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    const int64_t K = w.cols;
    std::vector<float> buf(static_cast<size_t>(2 * K));
    float* r0 = buf.data();
    float* r1 = buf.data() + K;
    const int chunk = K > 4096 ? 16 : 32;  // tokens whose inputs stay in cache while rows stream by
    const bool fast_deq = w.bits == 4 && w.group % 8 == 0;
    for (int t0 = 0; t0 < in.m; t0 += chunk) {
        const int t1 = std::min(in.m, t0 + chunk);
        for (int64_t n = n0; n < n1; n += 2) {
            const bool two = n + 1 < n1;
            if (fast_deq) {
                dequantize_row4_avx2(w, n, r0);
                if (two) dequantize_row4_avx2(w, n + 1, r1);
            } else {
                dequantize_row_portable(w, n, r0);
                if (two) dequantize_row_portable(w, n + 1, r1);
            }
            if (!two) std::memset(r1, 0, sizeof(float) * K);
            int t = t0;
            for (; t + 4 <= t1; t += 4) {
                const float* x0 = in.x + t * K;
                const float* x1 = x0 + K;
                const float* x2 = x1 + K;
                const float* x3 = x2 + K;
                __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
                __m256 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
                for (int64_t k = 0; k < K; k += 8) {
                    const __m256 w0 = _mm256_loadu_ps(r0 + k), w1 = _mm256_loadu_ps(r1 + k);
                    __m256 xv = _mm256_loadu_ps(x0 + k);
                    a00 = _mm256_fmadd_ps(w0, xv, a00);
                    a10 = _mm256_fmadd_ps(w1, xv, a10);
                    xv = _mm256_loadu_ps(x1 + k);
                    a01 = _mm256_fmadd_ps(w0, xv, a01);
                    a11 = _mm256_fmadd_ps(w1, xv, a11);
                    xv = _mm256_loadu_ps(x2 + k);
                    a02 = _mm256_fmadd_ps(w0, xv, a02);
                    a12 = _mm256_fmadd_ps(w1, xv, a12);
                    xv = _mm256_loadu_ps(x3 + k);
                    a03 = _mm256_fmadd_ps(w0, xv, a03);
                    a13 = _mm256_fmadd_ps(w1, xv, a13);
                }
                y[t * ldy + n] = hsum(a00);
                y[(t + 1) * ldy + n] = hsum(a01);
                y[(t + 2) * ldy + n] = hsum(a02);
                y[(t + 3) * ldy + n] = hsum(a03);
                if (two) {
                    y[t * ldy + n + 1] = hsum(a10);
                    y[(t + 1) * ldy + n + 1] = hsum(a11);
                    y[(t + 2) * ldy + n + 1] = hsum(a12);
                    y[(t + 3) * ldy + n + 1] = hsum(a13);
                }
            }
            for (; t < t1; ++t) {
                const float* x0 = in.x + t * K;
                __m256 a0 = _mm256_setzero_ps(), a1 = a0;
                for (int64_t k = 0; k < K; k += 8) {
                    const __m256 xv = _mm256_loadu_ps(x0 + k);
                    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + k), xv, a0);
                    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + k), xv, a1);
                }
                y[t * ldy + n] = hsum(a0);
                if (two) y[t * ldy + n + 1] = hsum(a1);
            }
        }
    }
}

NIMBREL_AVX2 float dot_f16_avx2(const uint16_t* a, const float* b, int n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i))),
                               _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8))),
                               _mm256_loadu_ps(b + i + 8), acc1);
    }
    float s = hsum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s += _cvtsh_ss(a[i]) * b[i];
    return s;
}

NIMBREL_AVX2 void axpy_f16_avx2(float a, const uint16_t* x, float* y, int n) {
    const __m256 av = _mm256_set1_ps(a);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))),
                                                _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * _cvtsh_ss(x[i]);
}

const bool AVX2 = detect_avx2();

}  // namespace

bool avx2_enabled() { return AVX2; }

float bf16_to_f32(uint16_t h) {
    const uint32_t u = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

float f16_to_f32(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FFu, u;
    if (exp == 0) {
        if (mant == 0) {
            u = sign;
        } else {  // subnormal: normalize
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while (!(mant & 0x400u));
            u = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FFu) << 13;
        }
    } else if (exp == 31) {
        u = sign | 0x7F800000u | mant << 13;
    } else {
        u = sign | (exp + 127 - 15) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

uint16_t f32_to_f16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const uint32_t au = u & 0x7FFFFFFFu;
    if (au >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (au > 0x7F800000u ? 0x200u : 0));
    if (au >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds to infinity
    if (au < 0x38800000u) {  // subnormal or zero in half precision
        float a;
        std::memcpy(&a, &au, 4);
        // a * 2^24 rounded to nearest even gives the subnormal's mantissa
        const float scaled = a * 16777216.0f;
        return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(scaled)));
    }
    const uint32_t mant_odd = (au >> 13) & 1u;
    const uint32_t rounded = au + 0xC8000FFFu + mant_odd;  // rebias exponent (-112 << 23) and round to even
    return static_cast<uint16_t>(sign | (rounded >> 13));
}

void dequantize_row(const QMatrix& m, int64_t row, float* out) {
    if (AVX2 && m.bits == 4 && m.group % 8 == 0) return dequantize_row4_avx2(m, row, out);
    dequantize_row_portable(m, row, out);
}

QInput prepare_input(const float* x, int m, int64_t cols, int group) {
    QInput in;
    in.x = x;
    in.m = m;
    in.cols = cols;
    in.group = group;
    if (m == 1 && AVX2 && cols % 64 == 0 && (group == 32 || group % 64 == 0)) {
        in.permuted.resize(static_cast<size_t>(cols));
        for (int64_t c = 0; c < cols; c += 64)
            for (int j = 0; j < 8; ++j)
                for (int k = 0; k < 8; ++k) in.permuted[c + 8 * k + j] = x[c + 8 * j + k];
        in.group_sums.assign(static_cast<size_t>(cols / group), 0.0f);
        for (int64_t i = 0; i < cols; ++i) in.group_sums[i / group] += x[i];
    }
    return in;
}

void qmatmul_rows(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    if (!AVX2 || w.cols % 8 != 0) return qmatmul_portable(w, in, y, ldy, n0, n1);
    if (in.m == 1 && w.bits == 4 && !in.permuted.empty() && in.group == w.group) {
        int64_t n = n0;
        for (; n + 4 <= n1; n += 4) matvec4_rows<4>(w, in, y, n);
        for (; n < n1; ++n) matvec4_rows<1>(w, in, y, n);
        return;
    }
    qmatmul_avx2(w, in, y, ldy, n0, n1);
}

float dot_f16(const uint16_t* a, const float* b, int n) {
    if (AVX2) return dot_f16_avx2(a, b, n);
    float s = 0;
    for (int i = 0; i < n; ++i) s += f16_to_f32(a[i]) * b[i];
    return s;
}

void axpy_f16(float a, const uint16_t* x, float* y, int n) {
    if (AVX2) return axpy_f16_avx2(a, x, y, n);
    for (int i = 0; i < n; ++i) y[i] += a * f16_to_f32(x[i]);
}

void to_f16(const float* in, uint16_t* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = f32_to_f16(in[i]);
}

}  // namespace nimbrel::runtime
