#include "runtime/kernels.h"

// GCC 12's AVX-512 headers fill "undefined" operands with a variable initialised from itself,
// which -Wall reports once inlined into our kernels; the warnings are about the header, not us.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace nimbrel::runtime {

namespace {

Isa detect_isa() {
    const char* force = std::getenv("NIMBREL_RUNTIME_PORTABLE");
    if (force && *force && std::strcmp(force, "0") != 0) return Isa::Portable;
    __builtin_cpu_init();
    Isa best = Isa::Portable;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
        best = Isa::Avx2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
            best = Isa::Avx512;
    }
    if (const char* cap = std::getenv("NIMBREL_RUNTIME_ISA")) {
        Isa c = best;
        if (std::strcmp(cap, "portable") == 0) c = Isa::Portable;
        else if (std::strcmp(cap, "avx2") == 0) c = Isa::Avx2;
        if (c < best) best = c;
    }
    return best;
}

const Isa BEST = detect_isa();
std::atomic<Isa> ACTIVE{BEST};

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

// Where column j sits in a lane order (see QInput::span). With 4-bit codes, widening the packed
// bytes of a span to 16 bits gives its even columns in the low nibbles, its odd ones in the high.
inline int64_t lane_pos(int64_t j, int span) {
    if (span == 0) return j;
    const int64_t k = j & (span - 1), base = j - k;  // spans are 32 or 64
    return base + ((k & 1) ? span / 2 + k / 2 : k / 2);
}

// Codes of one row as int16 in lane order (any bit width).
void unpack_row_generic(const QMatrix& w, int64_t row, int span, int16_t* out) {
    const uint32_t* wr = w.w + row * w.words_per_row();
    for (int64_t j = 0; j < w.cols; ++j) out[lane_pos(j, span)] = static_cast<int16_t>(code_at(wr, j, w.bits));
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

void qmatmul_portable(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    const int64_t K = w.cols, nb = K / in.block, gpr = w.groups_per_row(), bpg = w.group / in.block;
    std::vector<int16_t> codes(static_cast<size_t>(K));
    for (int64_t n = n0; n < n1; ++n) {
        unpack_row_generic(w, n, 0, codes.data());
        const uint16_t* s = w.scales + n * gpr;
        const uint16_t* bi = w.biases + n * gpr;
        for (int t = 0; t < in.m; ++t) {
            const int16_t* xq = in.xq.data() + t * K;
            const float* xs = in.xs.data() + t * nb;
            const float* gs = in.gsum.data() + t * gpr;
            float acc = 0;
            for (int64_t b = 0; b < nb; ++b) {
                int32_t d = 0;
                for (int64_t j = b * in.block; j < (b + 1) * in.block; ++j) d += codes[j] * xq[j];
                acc += scale_at(s, b / bpg, w.st) * xs[b] * static_cast<float>(d);
            }
            float bias = 0;
            for (int64_t g = 0; g < gpr; ++g) bias += scale_at(bi, g, w.st) * gs[g];
            y[t * ldy + n] = acc + bias;
        }
    }
}

// Scratch that lives with the worker thread: no allocation per product.
template <typename T>
T* scratch(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}
thread_local std::vector<float> tl_factors;

// Generation streams the weights once per token from a file mapping of 4 KB pages; the hardware
// prefetcher stops at each page's end, so the products ask for the codes ahead (measured: about
// twice the streaming rate of one core): by a step of four rows, at least a page (a page alone
// is too short for long rows: ~20 % slower with 6144 columns).
constexpr int64_t PREFETCH = 4096;
inline int64_t prefetch_distance(const QMatrix& w) { return std::max<int64_t>(PREFETCH, 4 * 4 * w.words_per_row()); }
constexpr int64_t SCALE_PREFETCH_ROWS = 8;
thread_local std::vector<int16_t> tl_codes;

// The scales and biases are streams of their own beside the codes; asked for a few rows ahead,
// a row no longer waits on them at its start and end.
inline void prefetch_scales(const QMatrix& w, int64_t row) {
    if (row >= w.rows) return;
    const int64_t gpr = w.groups_per_row();
    const char* sp = reinterpret_cast<const char*>(w.scales + row * gpr);
    const char* bp = reinterpret_cast<const char*>(w.biases + row * gpr);
    for (int64_t o = 0; o < gpr * 2; o += 64) {
        _mm_prefetch(sp + o, _MM_HINT_T0);
        _mm_prefetch(bp + o, _MM_HINT_T0);
    }
}

// ---- AVX2 / FMA: lane order span 32 ----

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

// Weight scale of each block's group for one row; with xs, times the input's block scale too.
NIMBREL_AVX2 void block_scales(const QMatrix& w, int64_t row, int block, const float* xs, float* out) {
    const uint16_t* s = w.scales + row * w.groups_per_row();
    const int64_t nb = w.cols / block;
    if (block == w.group) {
        int64_t b = 0;
        for (; b + 8 <= nb; b += 8) {
            const __m256 v = load8_scales(s + b, w.st);
            _mm256_storeu_ps(out + b, xs ? _mm256_mul_ps(v, _mm256_loadu_ps(xs + b)) : v);
        }
        for (; b < nb; ++b) out[b] = xs ? scale1(s, b, w.st) * xs[b] : scale1(s, b, w.st);
    } else {
        const int bpg = w.group / block;
        for (int64_t b = 0; b < nb; ++b) out[b] = xs ? scale1(s, b / bpg, w.st) * xs[b] : scale1(s, b / bpg, w.st);
    }
}

// 32 packed 4-bit codes widened and multiplied with their inputs (even columns, odd columns).
NIMBREL_AVX2 inline __m256i span_dot(const uint8_t* p, __m256i xe, __m256i xo) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(a, _mm256_set1_epi16(0x0F)), xe),
                            _mm256_madd_epi16(_mm256_srli_epi16(a, 4), xo));
}

NIMBREL_AVX2 inline __m256i ld16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Generation: R rows of 4-bit codes against one input, 64 columns per step, codes widened
// in registers and multiplied as int16 pairs.
template <int R, int BLOCK>
NIMBREL_AVX2 void matvec4_avx2(const QMatrix& w, const QInput& in, float* y, int64_t n) {
    const int64_t K = w.cols, nb = K / BLOCK, gpr = w.groups_per_row();
    float* fac = scratch(tl_factors, static_cast<size_t>(R * nb));
    const uint8_t* wr[R];
    __m256 acc[R];
    for (int r = 0; r < R; ++r) {
        prefetch_scales(w, n + r + SCALE_PREFETCH_ROWS);
        block_scales(w, n + r, BLOCK, in.xs.data(), fac + r * nb);
        wr[r] = reinterpret_cast<const uint8_t*>(w.w + (n + r) * w.words_per_row());
        acc[r] = _mm256_setzero_ps();
    }
    const int16_t* xq = in.xq.data();
    const int64_t pf = prefetch_distance(w);
    int64_t c = 0;
    for (; c + 64 <= K; c += 64) {
        const __m256i xe0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c));
        const __m256i xo0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 16));
        const __m256i xe1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 32));
        const __m256i xo1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 48));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(wr[r] + c / 2 + pf), _MM_HINT_T0);
            const __m256i p = span_dot(wr[r] + c / 2, xe0, xo0);
            const __m256i q = span_dot(wr[r] + c / 2 + 16, xe1, xo1);
            if constexpr (BLOCK == 64) {
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(p, q)),
                                         _mm256_broadcast_ss(fac + r * nb + c / 64), acc[r]);
            } else {
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_broadcast_ss(fac + r * nb + c / 32), acc[r]);
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), _mm256_broadcast_ss(fac + r * nb + c / 32 + 1), acc[r]);
            }
        }
    }
    if (BLOCK == 32 && c < K) {  // a last half step
        const __m256i xe0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c));
        const __m256i xo0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 16));
        for (int r = 0; r < R; ++r)
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(span_dot(wr[r] + c / 2, xe0, xo0)),
                                     _mm256_broadcast_ss(fac + r * nb + c / 32), acc[r]);
    }
    for (int r = 0; r < R; ++r)
        y[n + r] = hsum(acc[r]) + bias_dot(w.biases + (n + r) * gpr, in.gsum.data(), gpr, w.st);
}

NIMBREL_AVX2 void unpack_row_avx2(const QMatrix& w, int64_t row, int16_t* out) {
    if (w.bits != 4) return unpack_row_generic(w, row, 32, out);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(w.w + row * w.words_per_row());
    const __m256i lo4 = _mm256_set1_epi16(0x0F);
    for (int64_t c = 0; c < w.cols; c += 32) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c / 2)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), _mm256_and_si256(a, lo4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c + 16), _mm256_srli_epi16(a, 4));
    }
}

// Prompt reading (and codes other than 4-bit): one row's widened codes against T inputs. The
// sums are formed exactly as in matvec4_avx2, so one token alone gives the same result.
template <int T, int BLOCK>
NIMBREL_AVX2 void gemm_row_avx2(const int16_t* codes, const float* ws, const QInput& in, int t0, const uint16_t* bias,
                                ScaleType st, float* y, int64_t ldy, int64_t n) {
    const int64_t K = in.cols, nb = K / BLOCK, gpr = K / in.group;
    const int16_t* x[T];
    const float* xs[T];
    __m256 acc[T];
    for (int t = 0; t < T; ++t) {
        x[t] = in.xq.data() + (t0 + t) * K;
        xs[t] = in.xs.data() + (t0 + t) * nb;
        acc[t] = _mm256_setzero_ps();
    }
    for (int64_t c = 0, b = 0; c < K; c += BLOCK, ++b) {
        const __m256i we0 = ld16(codes + c), wo0 = ld16(codes + c + 16);
        if constexpr (BLOCK == 64) {
            const __m256i we1 = ld16(codes + c + 32), wo1 = ld16(codes + c + 48);
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t) {
                const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(we0, ld16(x[t] + c)), _mm256_madd_epi16(wo0, ld16(x[t] + c + 16)));
                const __m256i q =
                    _mm256_add_epi32(_mm256_madd_epi16(we1, ld16(x[t] + c + 32)), _mm256_madd_epi16(wo1, ld16(x[t] + c + 48)));
                acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(p, q)), _mm256_set1_ps(ws[b] * xs[t][b]), acc[t]);
            }
        } else {
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t) {
                const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(we0, ld16(x[t] + c)), _mm256_madd_epi16(wo0, ld16(x[t] + c + 16)));
                acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(ws[b] * xs[t][b]), acc[t]);
            }
        }
    }
    for (int t = 0; t < T; ++t)
        y[(t0 + t) * ldy + n] = hsum(acc[t]) + bias_dot(bias, in.gsum.data() + (t0 + t) * gpr, gpr, st);
}

template <int BLOCK>
NIMBREL_AVX2 void gemm_avx2(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    constexpr int RT = 8;  // rows widened at a time; their codes stay in cache while the inputs pass
    const int64_t K = w.cols, nb = K / BLOCK, gpr = w.groups_per_row();
    int16_t* codes = scratch(tl_codes, static_cast<size_t>(RT * K));
    float* ws = scratch(tl_factors, static_cast<size_t>(RT * nb));
    for (int64_t r0 = n0; r0 < n1; r0 += RT) {
        const int rows = static_cast<int>(std::min<int64_t>(RT, n1 - r0));
        for (int r = 0; r < rows; ++r) {
            unpack_row_avx2(w, r0 + r, codes + r * K);
            block_scales(w, r0 + r, BLOCK, nullptr, ws + r * nb);
        }
        for (int t = 0; t < in.m; t += 4) {
            for (int r = 0; r < rows; ++r) {
                const int16_t* cr = codes + r * K;
                const float* wr = ws + r * nb;
                const uint16_t* br = w.biases + (r0 + r) * gpr;
                switch (std::min(4, in.m - t)) {
                    case 4: gemm_row_avx2<4, BLOCK>(cr, wr, in, t, br, w.st, y, ldy, r0 + r); break;
                    case 3: gemm_row_avx2<3, BLOCK>(cr, wr, in, t, br, w.st, y, ldy, r0 + r); break;
                    case 2: gemm_row_avx2<2, BLOCK>(cr, wr, in, t, br, w.st, y, ldy, r0 + r); break;
                    default: gemm_row_avx2<1, BLOCK>(cr, wr, in, t, br, w.st, y, ldy, r0 + r); break;
                }
            }
        }
    }
}

template <int BLOCK>
NIMBREL_AVX2 void qmatmul_avx2(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    if (in.m == 1 && w.bits == 4) {
        int64_t n = n0;
        for (; n + 4 <= n1; n += 4) matvec4_avx2<4, BLOCK>(w, in, y, n);
        for (; n < n1; ++n) matvec4_avx2<1, BLOCK>(w, in, y, n);
        return;
    }
    gemm_avx2<BLOCK>(w, in, y, ldy, n0, n1);
}

// ---- AVX-512 with VNNI: lane order span 64, blocks of 64 ----

#define NIMBREL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

NIMBREL_AVX512 inline float hsum512(__m512 v) {
    const __m256 lo = _mm512_castps512_ps256(v);
    const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    return hsum(_mm256_add_ps(lo, hi));
}

// Up to 16 scales of one row from `at` (mask: which), as floats.
NIMBREL_AVX512 inline __m512 load16_scales(const uint16_t* p, __mmask16 k, ScaleType st) {
    const __m256i h = _mm256_maskz_loadu_epi16(k, p);
    if (st == ScaleType::F16) return _mm512_cvtph_ps(h);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

inline __mmask16 first_lanes(int64_t n) { return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1); }

// Rows n..n+R-1 of a generation kernel: their block factors (group scale times input scale,
// blocks of 64 = the groups) and where their codes start; each row's sum begins with its biases
// against the input's group sums, so their loads are issued beside the scales' and not left to
// stall the row's end.
template <int R>
NIMBREL_AVX512 inline void start_rows_avx512(const QMatrix& w, const QInput& in, int64_t n, int64_t nb, float* fac,
                                             const uint8_t* (&wr)[R], __m512 (&acc)[R]) {
    const float* xs = in.xs.data();
    const float* gs = in.gsum.data();
    const int64_t gpr = w.groups_per_row(), bpg = nb / gpr;
    for (int r = 0; r < R; ++r) {
        prefetch_scales(w, n + r + SCALE_PREFETCH_ROWS);
        const uint16_t* s = w.scales + (n + r) * gpr;
        const uint16_t* bi = w.biases + (n + r) * gpr;
        __m512 a = _mm512_setzero_ps();
        for (int64_t g = 0; g < gpr; g += 16) {
            const __mmask16 k = first_lanes(gpr - g);
            a = _mm512_fmadd_ps(load16_scales(bi + g, k, w.st), _mm512_maskz_loadu_ps(k, gs + g), a);
        }
        acc[r] = a;
        if (bpg == 1) {
            for (int64_t b = 0; b < nb; b += 16) {
                const __mmask16 k = first_lanes(nb - b);
                _mm512_mask_storeu_ps(fac + r * nb + b, k,
                                      _mm512_mul_ps(load16_scales(s + b, k, w.st), _mm512_maskz_loadu_ps(k, xs + b)));
            }
        } else {  // groups of 128: two input blocks per scale
            for (int64_t b = 0; b < nb; ++b) fac[r * nb + b] = scale_at(s, b / bpg, w.st) * xs[b];
        }
        wr[r] = reinterpret_cast<const uint8_t*>(w.w + (n + r) * w.words_per_row());
    }
}

template <int R>
NIMBREL_AVX512 inline void finish_rows_avx512(float* y, int64_t n, const __m512 (&acc)[R]) {
    for (int r = 0; r < R; ++r) y[n + r] = _mm512_reduce_add_ps(acc[r]);
}

template <int R>
NIMBREL_AVX512 void matvec4_avx512(const QMatrix& w, const QInput& in, float* y, int64_t n) {
    const int64_t K = w.cols, nb = K / 64;
    float* fac = scratch(tl_factors, static_cast<size_t>(R * nb));
    const uint8_t* wr[R];
    __m512 acc[R];
    start_rows_avx512<R>(w, in, n, nb, fac, wr, acc);
    const __m512i lo4 = _mm512_set1_epi16(0x0F);
    const int16_t* xq = in.xq.data();
    const int64_t pf = prefetch_distance(w);
    for (int64_t c = 0, b = 0; c < K; c += 64, ++b) {
        const __m512i xe = _mm512_loadu_si512(xq + c), xo = _mm512_loadu_si512(xq + c + 32);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(wr[r] + c / 2 + pf), _MM_HINT_T0);
            const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[r] + c / 2)));
            const __m512i d = _mm512_dpwssd_epi32(_mm512_madd_epi16(_mm512_and_si512(a, lo4), xe), _mm512_srli_epi16(a, 4), xo);
            acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(fac[r * nb + b]), acc[r]);
        }
    }
    finish_rows_avx512<R>(y, n, acc);
}

// Generation, 4-bit codes, blocks of 64, whole 128-column steps: the codes stay bytes. One
// 64-byte line holds 128 codes (even columns in the low nibbles, odd ones in the high); each
// int16 input is split as x = 256 * hi + lo (hi signed, lo unsigned byte), so vpdpbusd forms
// code * hi with the codes as the unsigned side and lo * code with the codes (0..15) as the
// signed side: four instructions for 128 codes, and exactly the integer sums of the int16 form.
// Per 32-bit lane the sums stay far inside int32: 8 codes (<= 15) times a high byte (|h| <= 128)
// is at most 15360, times 256 below 2^22, and 8 codes times a low byte (<= 255) add at most 30600.
// A 32-bit lane covers 8 columns of one group: lanes 0-7 the step's first group, 8-15 its second.
// One 128-column step of the split input (see split_bytes_avx512).
struct SplitStep {
    __m512i he, ho, le, lo;
};
NIMBREL_AVX512 inline SplitStep load_split_step(const int8_t* xb) {
    return {_mm512_loadu_si512(xb), _mm512_loadu_si512(xb + 64), _mm512_loadu_si512(xb + 128),
            _mm512_loadu_si512(xb + 192)};
}

// One step of 128 columns of a row: its codes v against the split inputs.
NIMBREL_AVX512 inline __m512 bytes_step(__m512i v, const SplitStep& x, const float* fac, __m512 acc) {
    const __m512i lo4 = _mm512_set1_epi8(0x0F);
    const __m512i two = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i ce = _mm512_and_si512(v, lo4), co = _mm512_and_si512(_mm512_srli_epi16(v, 4), lo4);
    // The high-byte sums, times 256, then the low-byte products added onto them.
    __m512i t = _mm512_dpbusd_epi32(_mm512_setzero_si512(), ce, x.he);
    t = _mm512_slli_epi32(_mm512_dpbusd_epi32(t, co, x.ho), 8);
    t = _mm512_dpbusd_epi32(t, x.le, ce);
    t = _mm512_dpbusd_epi32(t, x.lo, co);
    // The step's two block factors in one 8-byte load (a 64-byte load from here crossed a cache
    // line most of the time).
    double pair;
    std::memcpy(&pair, fac, sizeof pair);
    const __m512 f = _mm512_permutexvar_ps(two, _mm512_castpd_ps(_mm512_set1_pd(pair)));
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(t), f, acc);
}

// Rows go four at a time sharing the input registers (one row at a time, its lines in order,
// measured a third slower).
template <int R>
NIMBREL_AVX512 void matvec_bytes_avx512(const QMatrix& w, const QInput& in, float* y, int64_t n) {
    const int64_t K = w.cols, nb = K / 64;
    float* fac = scratch(tl_factors, static_cast<size_t>(R * nb));
    const uint8_t* wr[R];
    __m512 acc[R];
    start_rows_avx512<R>(w, in, n, nb, fac, wr, acc);
    const int8_t* xb = in.xb.data();
    const int64_t pf = prefetch_distance(w);
    for (int64_t c = 0, b = 0; c < K; c += 128, b += 2, xb += 256) {
        const SplitStep x = load_split_step(xb);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const uint8_t* p = wr[r] + c / 2;
            _mm_prefetch(reinterpret_cast<const char*>(p + pf), _MM_HINT_T0);
            acc[r] = bytes_step(_mm512_loadu_si512(p), x, fac + r * nb + b, acc[r]);
        }
    }
    finish_rows_avx512<R>(y, n, acc);
}

// The same product for rows that start off a cache line (a file's tensors lie where its header
// puts them): a 64-byte load there touches two lines, and one core streamed about a tenth
// slower. Inside the row each step is put together from two line-aligned loads, the later one
// kept for the next step; the first and last steps load as before, so nothing outside the row
// is read. The offset is a multiple of 4 bytes (the lanes move as whole words).
template <int R>
NIMBREL_AVX512 void matvec_bytes_shifted_avx512(const QMatrix& w, const QInput& in, float* y, int64_t n, int off) {
    const int64_t K = w.cols, nb = K / 64, steps = K / 128;
    float* fac = scratch(tl_factors, static_cast<size_t>(R * nb));
    const uint8_t* wr[R];
    __m512 acc[R];
    start_rows_avx512<R>(w, in, n, nb, fac, wr, acc);
    const __m512i idx = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                         _mm512_set1_epi32(off / 4));
    const int8_t* xb = in.xb.data();
    const int64_t pf = prefetch_distance(w);
    __m512i line[R];  // the aligned line holding the start of the next step
    {
        const SplitStep x = load_split_step(xb);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(wr[r] + pf), _MM_HINT_T0);
            acc[r] = bytes_step(_mm512_loadu_si512(wr[r]), x, fac + r * nb, acc[r]);
            line[r] = _mm512_load_si512(wr[r] + 64 - off);
        }
        xb += 256;
    }
    int64_t s = 1;
    for (; s + 1 < steps; ++s, xb += 256) {
        const SplitStep x = load_split_step(xb);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const uint8_t* p = wr[r] + s * 64;
            _mm_prefetch(reinterpret_cast<const char*>(p + pf), _MM_HINT_T0);
            const __m512i next = _mm512_load_si512(p + 64 - off);
            const __m512i v = _mm512_permutex2var_epi32(line[r], idx, next);
            line[r] = next;
            acc[r] = bytes_step(v, x, fac + r * nb + 2 * s, acc[r]);
        }
    }
    if (s < steps) {
        const SplitStep x = load_split_step(xb);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            acc[r] = bytes_step(_mm512_loadu_si512(wr[r] + s * 64), x, fac + r * nb + 2 * s, acc[r]);
    }
    finish_rows_avx512<R>(y, n, acc);
}

// The inputs of a 128-column step in the byte kernel's order: high bytes of the even columns,
// of the odd ones, then the low bytes likewise (from the int16 lane order of two blocks).
NIMBREL_AVX512 void split_bytes_avx512(const int16_t* xq, int64_t cols, int8_t* out) {
    for (int64_t c = 0; c < cols; c += 128, out += 256) {
        // Even columns of the step's two blocks at xq + c and + 64, odd ones at + 32 and + 96.
        const int64_t from[4] = {c, c + 64, c + 32, c + 96};
        for (int k = 0; k < 4; ++k) {
            const __m512i v = _mm512_loadu_si512(xq + from[k]);
            const int at = (k & 1) * 32 + (k >> 1) * 64;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm512_cvtepi16_epi8(_mm512_srai_epi16(v, 8)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 128 + at), _mm512_cvtepi16_epi8(v));
        }
    }
}

NIMBREL_AVX512 void unpack_row_avx512(const QMatrix& w, int64_t row, int16_t* out) {
    if (w.bits != 4) return unpack_row_generic(w, row, 64, out);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(w.w + row * w.words_per_row());
    const __m512i lo4 = _mm512_set1_epi16(0x0F);
    for (int64_t c = 0; c < w.cols; c += 64) {
        const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c / 2)));
        _mm512_storeu_si512(out + c, _mm512_and_si512(a, lo4));
        _mm512_storeu_si512(out + c + 32, _mm512_srli_epi16(a, 4));
    }
}

// R rows' widened codes against T inputs; sums formed as in matvec4_avx512.
template <int R, int T>
NIMBREL_AVX512 void gemm_tile_avx512(const int16_t* codes, const float* ws, const QMatrix& w, const QInput& in, int t0,
                                     float* y, int64_t ldy, int64_t n) {
    const int64_t K = in.cols, nb = K / 64, gpr = w.groups_per_row();
    const int16_t* x[T];
    const float* xs[T];
    for (int t = 0; t < T; ++t) {
        x[t] = in.xq.data() + (t0 + t) * K;
        xs[t] = in.xs.data() + (t0 + t) * nb;
    }
    __m512 acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_ps();
    // Fully unrolled, so the R x T sums stay in registers (a loop over t kept them in memory: a
    // store and a reload on every block).
    for (int64_t c = 0, b = 0; c < K; c += 64, ++b) {
        __m512i we[R], wo[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            we[r] = _mm512_loadu_si512(codes + r * K + c);
            wo[r] = _mm512_loadu_si512(codes + r * K + c + 32);
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            const __m512i xe = _mm512_loadu_si512(x[t] + c), xo = _mm512_loadu_si512(x[t] + c + 32);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512i d = _mm512_dpwssd_epi32(_mm512_madd_epi16(we[r], xe), wo[r], xo);
                acc[r][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(ws[r * nb + b] * xs[t][b]), acc[r][t]);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            y[(t0 + t) * ldy + n + r] =
                hsum512(acc[r][t]) + bias_dot(w.biases + (n + r) * gpr, in.gsum.data() + (t0 + t) * gpr, gpr, w.st);
}

// Tokens t0..t0+T-1 (T = 1..4) against R widened rows.
template <int R>
NIMBREL_AVX512 void gemm_tokens_avx512(const int16_t* codes, const float* ws, const QMatrix& w, const QInput& in, int t0,
                                       int T, float* y, int64_t ldy, int64_t n) {
    switch (T) {
        case 4: gemm_tile_avx512<R, 4>(codes, ws, w, in, t0, y, ldy, n); break;
        case 3: gemm_tile_avx512<R, 3>(codes, ws, w, in, t0, y, ldy, n); break;
        case 2: gemm_tile_avx512<R, 2>(codes, ws, w, in, t0, y, ldy, n); break;
        default: gemm_tile_avx512<R, 1>(codes, ws, w, in, t0, y, ldy, n); break;
    }
}

NIMBREL_AVX512 void qmatmul_avx512(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    if (in.m == 1 && w.bits == 4 && !in.xb.empty()) {
        int64_t n = n0;
        // Rows are whole lines long, so all start at the same offset in their line.
        const int off = static_cast<int>(reinterpret_cast<uintptr_t>(w.w) & 63);
        if (off != 0 && off % 4 == 0 && w.cols >= 256)
            for (; n + 4 <= n1; n += 4) matvec_bytes_shifted_avx512<4>(w, in, y, n, off);
        for (; n + 4 <= n1; n += 4) matvec_bytes_avx512<4>(w, in, y, n);
        for (; n < n1; ++n) matvec_bytes_avx512<1>(w, in, y, n);
        return;
    }
    if (in.m == 1 && w.bits == 4) {
        int64_t n = n0;
        for (; n + 4 <= n1; n += 4) matvec4_avx512<4>(w, in, y, n);
        for (; n < n1; ++n) matvec4_avx512<1>(w, in, y, n);
        return;
    }
    constexpr int RT = 8;
    const int64_t K = w.cols, nb = K / 64;
    int16_t* codes = scratch(tl_codes, static_cast<size_t>(RT * K));
    float* ws = scratch(tl_factors, static_cast<size_t>(RT * nb));
    for (int64_t r0 = n0; r0 < n1; r0 += RT) {
        const int rows = static_cast<int>(std::min<int64_t>(RT, n1 - r0));
        for (int r = 0; r < rows; ++r) {
            unpack_row_avx512(w, r0 + r, codes + r * K);
            block_scales(w, r0 + r, 64, nullptr, ws + r * nb);
        }
        // Each group of four inputs passes all the widened rows while it is in cache (the other
        // way round, every pair of rows read the whole slice of inputs again); four rows at a
        // time load each input once for four rows' sums.
        for (int t = 0; t < in.m; t += 4) {
            const int T = std::min(4, in.m - t);
            int r = 0;
            for (; r + 4 <= rows; r += 4) gemm_tokens_avx512<4>(codes + r * K, ws + r * nb, w, in, t, T, y, ldy, r0 + r);
            for (; r + 2 <= rows; r += 2) gemm_tokens_avx512<2>(codes + r * K, ws + r * nb, w, in, t, T, y, ldy, r0 + r);
            if (r < rows) gemm_tokens_avx512<1>(codes + r * K, ws + r * nb, w, in, t, T, y, ldy, r0 + r);
        }
    }
}

// One block of 64 inputs rounded into the AVX-512 lane order (even columns, then odd ones);
// the same arithmetic as round_code. Returns false when the block holds a NaN or infinity.
// Also gives the block's sum (for the biases).
NIMBREL_AVX512 bool round_block64_avx512(const float* x, int16_t* out, float* scale, float* sum) {
    const __m512i absmask = _mm512_set1_epi32(0x7FFFFFFF);
    __m512 v[4];
    __m512 amax = _mm512_setzero_ps();
    __mmask16 finite = 0xFFFF;
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm512_loadu_ps(x + 16 * i);
        const __m512 a = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v[i]), absmask));
        finite &= _mm512_cmp_ps_mask(a, _mm512_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ);
        amax = _mm512_max_ps(amax, a);
    }
    if (finite != 0xFFFF) return false;
    *sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(v[0], v[1]), _mm512_add_ps(v[2], v[3])));
    const float m = _mm512_reduce_max_ps(amax);
    const __m512 inv = _mm512_set1_ps(m > 0 ? 32767.0f / m : 0.0f);
    *scale = m / 32767.0f;
    const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    __m256i n[4];
    for (int i = 0; i < 4; ++i) {
        const __m512 p = _mm512_mul_ps(v[i], inv);
        const __m512 half = _mm512_castsi512_ps(
            _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(p), sign), _mm512_castps_si512(_mm512_set1_ps(0.5f))));
        // round_code adds -0.5 for p < 0 only; for p = -0 either way gives 0.
        __m512 r = _mm512_add_ps(p, half);
        r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-32767.0f)), _mm512_set1_ps(32767.0f));
        n[i] = _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(r));
    }
    const __m512i lo = _mm512_inserti64x4(_mm512_castsi256_si512(n[0]), n[1], 1);  // columns 0..31
    const __m512i hi = _mm512_inserti64x4(_mm512_castsi256_si512(n[2]), n[3], 1);  // columns 32..63
    alignas(64) static const int16_t even_idx[32] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
                                                     32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62};
    const __m512i ie = _mm512_load_si512(even_idx);
    const __m512i io = _mm512_add_epi16(ie, _mm512_set1_epi16(1));
    _mm512_storeu_si512(out, _mm512_permutex2var_epi16(lo, ie, hi));
    _mm512_storeu_si512(out + 32, _mm512_permutex2var_epi16(lo, io, hi));
    return true;
}

NIMBREL_AVX512 double sum_squares_avx512(const float* x, int64_t n) {
    __m512d a0 = _mm512_setzero_pd(), a1 = a0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
        const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
        a0 = _mm512_fmadd_pd(lo, lo, a0);
        a1 = _mm512_fmadd_pd(hi, hi, a1);
    }
    double ss = _mm512_reduce_add_pd(_mm512_add_pd(a0, a1));
    for (; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
    return ss;
}

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")
namespace vec512 {
using V = __m512;
constexpr int W = 16;
inline V vround(V x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline V vtimes_pow2(V p, V k) { return _mm512_scalef_ps(p, k); }
inline V vnan_from(V v, V x) { return _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x); }
inline float vsum(V x) { return _mm512_reduce_add_ps(x); }
inline V vload_half(const uint16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
using VI = __m512i;
inline VI vlanes() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
inline void vstorei(int32_t* p, VI x) { _mm512_storeu_si512(p, x); }
// Where v > best (never for NaN): best = v, at = idx.
inline void vtake_greater(V v, VI idx, V& best, VI& at) {
    const __mmask16 gt = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ);
    best = _mm512_mask_mov_ps(best, gt, v);
    at = _mm512_mask_mov_epi32(at, gt, idx);
}
#define NIMBREL_VEC _mm512
#include "runtime/vector_body.inc"
#undef NIMBREL_VEC
}  // namespace vec512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace vec256 {
using V = __m256;
constexpr int W = 8;
inline V vround(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline __m256 pow2_256(__m256i e) {  // 2^e for e in the normal range
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
}
// k in [-150, 129]: applied in two halves, each in [-75, 65] and so a normal power of two, so
// that results below the smallest normal float still come out as subnormals.
inline V vtimes_pow2(V p, V k) {
    const __m256i ki = _mm256_cvtps_epi32(k);
    const __m256i k1 = _mm256_srai_epi32(ki, 1), k2 = _mm256_sub_epi32(ki, k1);
    return _mm256_mul_ps(_mm256_mul_ps(p, pow2_256(k1)), pow2_256(k2));
}
inline V vnan_from(V v, V x) { return _mm256_blendv_ps(v, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q)); }
inline float vsum(V x) { return hsum(x); }
inline V vload_half(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
using VI = __m256i;
inline VI vlanes() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
inline void vstorei(int32_t* p, VI x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
inline void vtake_greater(V v, VI idx, V& best, VI& at) {
    const V gt = _mm256_cmp_ps(v, best, _CMP_GT_OQ);
    best = _mm256_blendv_ps(best, v, gt);
    at = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(at), _mm256_castsi256_ps(idx), gt));
}
#define NIMBREL_VEC _mm256
#include "runtime/vector_body.inc"
#undef NIMBREL_VEC
}  // namespace vec256
#pragma GCC pop_options

NIMBREL_AVX2 double sum_squares_avx2(const float* x, int64_t n) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(x + i)), hi = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        a0 = _mm256_fmadd_pd(lo, lo, a0);
        a1 = _mm256_fmadd_pd(hi, hi, a1);
    }
    alignas(32) double t[4];
    _mm256_store_pd(t, _mm256_add_pd(a0, a1));
    double ss = (t[0] + t[1]) + (t[2] + t[3]);
    for (; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
    return ss;
}

// Rounds to nearest even like f32_to_f16 (the cache is written once per token and layer).
NIMBREL_AVX2 void to_f16_avx2(const float* in, uint16_t* out, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i) out[i] = f32_to_f16(in[i]);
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

inline int16_t round_code(float v) {
    // |v| <= 32767 by construction; round half away from zero.
    const float r = v + (v < 0 ? -0.5f : 0.5f);
    return static_cast<int16_t>(std::clamp(r, -32767.0f, 32767.0f));
}

}  // namespace

Isa best_isa() { return BEST; }
Isa active_isa() { return ACTIVE.load(std::memory_order_relaxed); }
Isa set_active_isa(Isa isa) {
    const Isa v = std::min(isa, BEST);
    ACTIVE.store(v, std::memory_order_relaxed);
    return v;
}
const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Avx512: return "AVX-512 VNNI";
        case Isa::Avx2: return "AVX2/FMA";
        default: return "portable";
    }
}
bool avx2_enabled() { return active_isa() != Isa::Portable; }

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
    if (active_isa() != Isa::Portable && m.bits == 4 && m.group % 8 == 0) return dequantize_row4_avx2(m, row, out);
    dequantize_row_portable(m, row, out);
}

QInput prepare_input(const float* x, int m, int64_t cols, int group) {
    QInput in;
    in.m = m;
    in.cols = cols;
    in.group = group;
    in.block = std::gcd(group, 64);
    in.isa = active_isa();
    // Vector forms need whole 32-column blocks; AVX-512 takes blocks of 64.
    if (in.isa == Isa::Avx512 && in.block == 64 && cols % 64 == 0) in.span = 64;
    else if (in.isa != Isa::Portable && (in.block == 32 || in.block == 64) && cols % 32 == 0) in.span = 32;
    if (in.span == 32) in.isa = Isa::Avx2;
    if (in.span == 0) in.isa = Isa::Portable;
    const int64_t nb = cols / in.block, ng = cols / group;
    in.xq.resize(static_cast<size_t>(m * cols));
    in.xs.resize(static_cast<size_t>(m * nb));
    in.gsum.assign(static_cast<size_t>(m * ng), 0.0f);
    // Block sums of the unrounded input where the vector rounding formed them; NaN: not formed.
    std::vector<float> bsum(static_cast<size_t>(nb));
    for (int t = 0; t < m; ++t) {
        const float* xt = x + t * cols;
        int16_t* qt = in.xq.data() + t * cols;
        for (int64_t b = 0; b < nb; ++b) {
            const int64_t j0 = b * in.block, j1 = j0 + in.block;
            bsum[b] = std::numeric_limits<float>::quiet_NaN();
            if (in.span == 64 && round_block64_avx512(xt + j0, qt + j0, &in.xs[t * nb + b], &bsum[b])) continue;
            float amax = 0;
            bool finite = true;
            for (int64_t j = j0; j < j1; ++j) {
                amax = std::max(amax, std::fabs(xt[j]));
                finite = finite && std::isfinite(xt[j]);
            }
            if (!finite) {  // a broken input stays visibly broken: NaN scale, zero codes
                in.xs[t * nb + b] = std::numeric_limits<float>::quiet_NaN();
                for (int64_t j = j0; j < j1; ++j) qt[lane_pos(j, in.span)] = 0;
                continue;
            }
            const float inv = amax > 0 ? 32767.0f / amax : 0.0f;
            in.xs[t * nb + b] = amax / 32767.0f;
            for (int64_t j = j0; j < j1; ++j) qt[lane_pos(j, in.span)] = round_code(xt[j] * inv);
        }
        if (m == 1 && in.span == 64 && cols % 128 == 0) {
            in.xb.resize(static_cast<size_t>(2 * cols));
            split_bytes_avx512(qt, cols, in.xb.data());
        }
        const int64_t bpg = group / in.block;
        for (int64_t g = 0; g < ng; ++g) {
            float sum = 0;
            bool formed = in.span == 64;
            for (int64_t b = g * bpg; formed && b < (g + 1) * bpg; ++b) formed = !std::isnan(bsum[b]);
            if (formed) {
                for (int64_t b = g * bpg; b < (g + 1) * bpg; ++b) sum += bsum[b];
            } else {
                for (int64_t j = g * group; j < (g + 1) * group; ++j) sum += xt[j];
            }
            in.gsum[t * ng + g] = sum;
        }
    }
    return in;
}

void qmatmul_rows(const QMatrix& w, const QInput& in, float* y, int64_t ldy, int64_t n0, int64_t n1) {
    if (w.cols != in.cols || w.group != in.group) throw std::invalid_argument("qmatmul_rows: input does not fit the matrix");
    switch (in.span) {
        case 64: return qmatmul_avx512(w, in, y, ldy, n0, n1);
        case 32: return in.block == 64 ? qmatmul_avx2<64>(w, in, y, ldy, n0, n1) : qmatmul_avx2<32>(w, in, y, ldy, n0, n1);
        default: return qmatmul_portable(w, in, y, ldy, n0, n1);
    }
}

float dot_f16(const uint16_t* a, const float* b, int n) {
    if (active_isa() != Isa::Portable) return dot_f16_avx2(a, b, n);
    float s = 0;
    for (int i = 0; i < n; ++i) s += f16_to_f32(a[i]) * b[i];
    return s;
}

void axpy_f16(float a, const uint16_t* x, float* y, int n) {
    if (active_isa() != Isa::Portable) return axpy_f16_avx2(a, x, y, n);
    for (int i = 0; i < n; ++i) y[i] += a * f16_to_f32(x[i]);
}

void attend(const float* q, int g, const uint16_t* k, const uint16_t* v, int64_t stride, int64_t n, int hd, float scale,
            float* out) {
    thread_local std::vector<float> tl_scores;
    float* s = scratch(tl_scores, static_cast<size_t>(g) * static_cast<size_t>(n));
    if (active_isa() == Isa::Avx512 && vec512::attend(q, g, k, v, stride, n, hd, scale, out, s)) return;
    if (active_isa() == Isa::Avx2 && vec256::attend(q, g, k, v, stride, n, hd, scale, out, s)) return;
    for (int h = 0; h < g; ++h) {
        const float* qh = q + h * hd;
        float mx = -INFINITY;
        for (int64_t j = 0; j < n; ++j) {
            s[j] = dot_f16(k + j * stride, qh, hd) * scale;
            mx = std::max(mx, s[j]);
        }
        double sum = 0;
        for (int64_t j = 0; j < n; ++j) {
            s[j] = std::exp(s[j] - mx);
            sum += s[j];
        }
        float* oh = out + h * hd;
        std::fill(oh, oh + hd, 0.0f);
        const float inv = static_cast<float>(1.0 / sum);
        for (int64_t j = 0; j < n; ++j) axpy_f16(s[j] * inv, v + j * stride, oh, hd);
    }
}

void rms_norm(const float* x, const float* w, float* out, int64_t n, double eps) {
    const Isa isa = active_isa();
    double ss = 0;
    if (isa == Isa::Avx512) {
        ss = sum_squares_avx512(x, n);
    } else if (isa == Isa::Avx2) {
        ss = sum_squares_avx2(x, n);
    } else {
        for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
    }
    const float r = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
    if (isa == Isa::Avx512) return vec512::scale_mul(x, r, w, out, n);
    if (isa == Isa::Avx2) return vec256::scale_mul(x, r, w, out, n);
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * r * w[i];
}

int64_t argmax(const float* x, int64_t n) {
    if (n <= 0) return 0;
    if (std::isnan(x[0])) return 0;
    if (n < (int64_t{1} << 31)) {  // lane indices are 32-bit
        if (active_isa() == Isa::Avx512) return vec512::argmax(x, n);
        if (active_isa() == Isa::Avx2) return vec256::argmax(x, n);
    }
    int64_t r = 0;
    float m = x[0];
    for (int64_t i = 1; i < n; ++i)
        if (x[i] > m) {
            m = x[i];
            r = i;
        }
    return r;
}

void silu_mul(float* g, const float* u, int64_t n) {
    if (active_isa() == Isa::Avx512) return vec512::silu_mul(g, u, n);
    if (active_isa() == Isa::Avx2) return vec256::silu_mul(g, u, n);
    for (int64_t i = 0; i < n; ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

void to_f16(const float* in, uint16_t* out, int n) {
    if (active_isa() != Isa::Portable) return to_f16_avx2(in, out, n);
    for (int i = 0; i < n; ++i) out[i] = f32_to_f16(in[i]);
}

}  // namespace nimbrel::runtime
