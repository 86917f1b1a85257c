// The quantized products of every kernel form against the dequantized weights in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "runtime/kernels.h"

using namespace nimbrel::runtime;

namespace {

// Rounds a float to its upper 16 bits, nearest first and ties to even. Adding 0x7FFF carries into
// the upper half only when the lower half is above 0x8000, and the extra bit from an odd upper
// half makes an exact tie carry too: 0x3F808000 stays at 0x3F80, while 0x3F818000 becomes 0x3F82.
uint16_t bf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}

// A random quantized matrix together with its reference decoder. The codes are held twice: `w` is
// what value() decodes, `store` holds the placed copy the kernels read. `q` owns nothing and
// points into `store`, `s` and `b`, so the object must outlive each use of `q`, and a copied
// Random would still point into the original's buffers.
struct Random {
    int64_t rows, cols;
    int group, bits;
    ScaleType st;
    std::vector<uint32_t> w, store;
    std::vector<uint16_t> s, b;
    QMatrix q;

    // The codes start `shift` bytes past a cache line, as a file's tensors may.
    Random(int64_t r, int64_t c, int g, int bt, ScaleType type, std::mt19937& rng, int shift = 0)
        : rows(r), cols(c), group(g), bits(bt), st(type) {
        // Rows are packed back to back without padding, so rows * cols * bits has to be a multiple
        // of 32: 5 x 96 codes of 3 bits fill exactly 45 words.
        w.resize(static_cast<size_t>(rows * cols * bits / 32));
        for (auto& v : w) v = rng();
        // The 32 spare words (128 bytes) cover the largest displacement: up to 60 bytes to reach a
        // cache line plus a shift of up to 60.
        store.resize(w.size() + 32);
        const auto at = reinterpret_cast<uintptr_t>(store.data());
        // The outer % 64 keeps an already aligned buffer at offset 0 instead of 64. With an
        // address 16 bytes past a line and a shift of 4, the offset is (48 + 4) / 4 = 13 words.
        // The shift must be a multiple of 4, or the division drops the rest.
        uint32_t* placed = store.data() + ((64 - at % 64) % 64 + static_cast<uintptr_t>(shift)) / 4;
        std::copy(w.begin(), w.end(), placed);
        std::normal_distribution<float> n(0.0f, 0.05f);
        // One scale and one bias per group, row after row; value() relies on this order when it
        // computes the group index.
        for (int64_t i = 0; i < rows * cols / group; ++i) {
            const float sc = n(rng), bi = n(rng);  // either sign
            s.push_back(st == ScaleType::BF16 ? bf16(sc) : f32_to_f16(sc));
            b.push_back(st == ScaleType::BF16 ? bf16(bi) : f32_to_f16(bi));
        }
        q.rows = rows;
        q.cols = cols;
        q.group = group;
        q.bits = bits;
        q.w = placed;
        q.scales = s.data();
        q.biases = b.data();
        q.st = st;
    }

    // Decodes the weight at row n, column j in double, independently of the kernels. Codes lie in
    // one bit stream, lowest bits first. For 3-bit codes, column 10 of row 0 starts at bit 30: two
    // bits come from word 0 and the third from word 1, shifted left by 2.
    double value(int64_t n, int64_t j) const {
        const int64_t bit = (n * cols + j) * bits;
        uint64_t v = w[bit >> 5] >> (bit & 31);
        // Only a code that crosses a word boundary reads the next word, so the last code does not
        // read past the end of `w`. Codes of 4 and 8 bits do not cross.
        if ((bit & 31) + bits > 32) v |= static_cast<uint64_t>(w[(bit >> 5) + 1]) << (32 - (bit & 31));
        const double code = static_cast<double>(v & ((1u << bits) - 1));
        const int64_t g = n * (cols / group) + j / group;
        const auto f = [&](uint16_t h) { return st == ScaleType::BF16 ? bf16_to_f32(h) : f16_to_f32(h); };
        return f(s[g]) * code + f(b[g]);
    }
};

// Multiplies rows n0 to n1 - 1 by m inputs stored one after another. The result has room for all
// rows, with row r of input t at t * rows + r; rows outside the range keep the zero fill, which
// lets a caller join two partial runs by index.
std::vector<float> run(const QMatrix& q, const std::vector<float>& x, int m, int64_t n0, int64_t n1) {
    std::vector<float> y(static_cast<size_t>(m * q.rows), 0.0f);
    // The input is prepared anew in each run, after the caller has selected a form, so preparation
    // and product happen under the same one.
    const QInput in = prepare_input(x.data(), m, q.cols, q.group);
    qmatmul_rows(q, in, y.data(), q.rows, n0, n1);
    return y;
}

}  // namespace

TEST(RuntimeKernels, QuantizedProductsStayWithinTheInputRoundingOnEveryForm) {
    struct Case {
        int64_t rows, cols;
        int group, bits;
        ScaleType st;
        int shift = 0;  // bytes the codes start past a cache line
    };
    // 4-bit in groups of 32, 64 and 128 (a tail of half a step with 32, and of one 64-column
    // block after whole 128-column steps), 8 and 3 bits, f16 scales; codes off the cache lines
    // by whole words (two, three and five steps).
    const Case cases[] = {{13, 256, 64, 4, ScaleType::BF16}, {9, 160, 32, 4, ScaleType::BF16},
                          {6, 192, 64, 4, ScaleType::BF16},
                          {7, 384, 128, 4, ScaleType::F16},  {6, 128, 64, 8, ScaleType::BF16},
                          {5, 96, 32, 3, ScaleType::BF16},   {4, 128, 64, 4, ScaleType::F16},
                          {9, 256, 64, 4, ScaleType::BF16, 16}, {8, 640, 64, 4, ScaleType::F16, 4},
                          {5, 640, 64, 4, ScaleType::BF16, 60}, {4, 384, 64, 4, ScaleType::BF16, 8}};
    std::mt19937 rng(5);
    const Isa saved = active_isa();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << "-bit " << c.rows << "x" << c.cols << " group " << c.group
                                        << " shift " << c.shift);
        // The matrix and the inputs are made once per case, outside the loop over forms, so that
        // the results of different forms can be compared with each other.
        Random mat(c.rows, c.cols, c.group, c.bits, c.st, rng, c.shift);
        // Inputs of very different sizes per block, one large outlier, exact zeros in a block.
        const int m = 7;  // tiles of four inputs and one of three
        std::vector<float> x(static_cast<size_t>(m * c.cols));
        std::normal_distribution<float> n(0.0f, 1.0f);
        // The factor changes every 32 values and runs through 1, 8, 15, 22 and 29.
        for (int64_t i = 0; i < m * c.cols; ++i) x[i] = n(rng) * (1 + static_cast<float>((i / 32) % 5) * 7.0f);
        // The outlier makes the step of its own block coarse, about 900 / 32767 = 0.027, and must
        // not cost precision in the other blocks.
        x[3] = 900.0f;
        // With groups of 32 this empties a whole block of the second input: its largest value is
        // 0, so it adds nothing to the error bound.
        for (int64_t j = 32; j < 64; ++j) x[c.cols + j] = 0.0f;

        std::vector<std::vector<float>> by_form;
        std::vector<double> mags(static_cast<size_t>(m * c.rows));
        for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
            // A form counts as selected only if the call returns it; otherwise it is skipped,
            // since its results would be those of another form.
            if (set_active_isa(isa) != isa) continue;
            SCOPED_TRACE(isa_name(isa));
            // Row ranges that split the 4-row steps; all inputs at once, and one at a time.
            std::vector<float> all(static_cast<size_t>(m * c.rows)), single(all.size());
            // The minimum keeps the second range non-empty: 13 rows split into 0-4 and 5-12, 4
            // rows into 0-2 and 3.
            const int64_t cut = std::min<int64_t>(5, c.rows - 1);
            const auto a = run(mat.q, x, m, 0, cut), b = run(mat.q, x, m, cut, c.rows);
            for (int t = 0; t < m; ++t)
                for (int64_t r = 0; r < c.rows; ++r) all[t * c.rows + r] = r < cut ? a[t * c.rows + r] : b[t * c.rows + r];
            for (int t = 0; t < m; ++t) {
                const std::vector<float> xt(x.begin() + t * c.cols, x.begin() + (t + 1) * c.cols);
                const auto one = run(mat.q, xt, 1, 0, c.rows);
                std::copy(one.begin(), one.end(), single.begin() + t * c.rows);
            }
            for (int t = 0; t < m; ++t) {
                const float* xt = x.data() + t * c.cols;
                for (int64_t r = 0; r < c.rows; ++r) {
                    // Each input is off by at most half its block's step (largest value / 32767 / 2).
                    double want = 0, bound = 0, mag = 0;
                    for (int64_t j = 0; j < c.cols; ++j) {
                        // The block that shares one input step: 32 columns for groups of 32, and
                        // 64 for groups of 64 and 128. The column counts above are multiples of
                        // it, so the scan for the largest value stays inside the input.
                        const int blk = std::gcd(c.group, 64);
                        float amax = 0;
                        for (int64_t k = j / blk * blk; k < (j / blk + 1) * blk; ++k) amax = std::max(amax, std::fabs(xt[k]));
                        const double v = mat.value(r, j);
                        want += v * xt[j];
                        mag += std::fabs(v * xt[j]);
                        // The errors are added as magnitudes, because in the worst case they all
                        // push the sum the same way.
                        bound += std::fabs(v) * amax / 65534.0;
                    }
                    // The rounding allowance scales with the sum of magnitudes, not with `want`:
                    // terms of either sign can cancel and leave `want` near zero while the float
                    // sums still carry the error of the large terms.
                    bound = bound * 1.001 + 1e-6 * mag;  // plus float rounding of the sums
                    EXPECT_NEAR(all[t * c.rows + r], want, bound) << "input " << t << " row " << r;
                    mags[t * c.rows + r] = mag;
                    // Much tighter than `bound`: one input alone and the same input in a batch
                    // must be rounded alike, leaving only the order of summation to differ.
                    EXPECT_NEAR(single[t * c.rows + r], all[t * c.rows + r], 1e-6 * mag) << "input " << t << " row " << r;
                }
            }
            by_form.push_back(all);
        }
        ASSERT_FALSE(by_form.empty());
        // The first form that could be selected serves as the reference for the others, again with
        // room for summation rounding only.
        for (size_t f = 1; f < by_form.size(); ++f)
            for (size_t i = 0; i < by_form[0].size(); ++i)
                EXPECT_NEAR(by_form[f][i], by_form[0][i], 1e-6 * mags[i]);
    }
    set_active_isa(saved);
}

TEST(RuntimeKernels, ANonFiniteInputGivesNonFiniteOutputsNotNumbers) {
    std::mt19937 rng(9);
    Random mat(5, 128, 64, 4, ScaleType::BF16, rng);
    const Isa saved = active_isa();
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (set_active_isa(isa) != isa) continue;
        SCOPED_TRACE(isa_name(isa));
        for (float bad : {std::nanf(""), INFINITY}) {
            std::vector<float> x(128, 0.5f);
            // Column 70 lies in the second group of 64. Inputs are rounded to integer steps, where
            // a NaN or infinity could turn into an ordinary number, so all five rows are checked.
            // Either NaN or infinity is accepted as a result.
            x[70] = bad;
            for (float v : run(mat.q, x, 1, 0, 5)) EXPECT_FALSE(std::isfinite(v));
        }
    }
    // The selected form outlives the test, so the one found at entry is put back for the tests
    // that follow.
    set_active_isa(saved);
}

TEST(RuntimeKernels, AttentionOverCachedRowsMatchesTheSoftmaxInDoubleOnEveryForm) {
    struct Case {
        int g, hd;
        int64_t n, stride;
    };
    // Query heads per cached head 1, 2, 3 and 4; one position, a position count that is not a
    // multiple of 16, rows spaced wider than one head.
    const Case cases[] = {{2, 128, 1, 256}, {2, 128, 37, 1024}, {1, 64, 16, 64}, {4, 128, 70, 512}, {3, 64, 9, 192}};
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const Isa saved = active_isa();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.g << " heads, hd " << c.hd << ", " << c.n << " positions");
        std::vector<float> q(static_cast<size_t>(c.g * c.hd));
        for (auto& v : q) v = nd(rng) * 0.4f;
        // All query heads share these keys and values. The gaps between rows, where the stride
        // exceeds the head size, are filled with random numbers too, so a kernel that steps
        // wrongly through the rows gets a different result.
        std::vector<uint16_t> k(static_cast<size_t>(c.n * c.stride)), v(k.size());
        for (auto& x : k) x = f32_to_f16(nd(rng));
        for (auto& x : v) x = f32_to_f16(nd(rng) * 3.0f);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
        std::vector<double> want(q.size());
        for (int h = 0; h < c.g; ++h) {
            std::vector<double> sc(static_cast<size_t>(c.n));
            // Subtracting the largest score before exp makes the largest term exactly 1, so
            // nothing overflows and the sum is at least 1.
            double mx = -1e300, sum = 0;
            for (int64_t j = 0; j < c.n; ++j) {
                double d = 0;
                for (int i = 0; i < c.hd; ++i) d += static_cast<double>(q[h * c.hd + i]) * f16_to_f32(k[j * c.stride + i]);
                sc[j] = d * scale;
                mx = std::max(mx, sc[j]);
            }
            // Replaces each score by its unnormalized weight and adds it to the sum in the same
            // step.
            for (auto& x : sc) sum += (x = std::exp(x - mx));
            for (int64_t j = 0; j < c.n; ++j)
                for (int i = 0; i < c.hd; ++i) want[h * c.hd + i] += sc[j] / sum * f16_to_f32(v[j * c.stride + i]);
        }
        for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
            if (set_active_isa(isa) != isa) continue;
            SCOPED_TRACE(isa_name(isa));
            // The -7 fill exposes an output that is left unwritten or added to instead of
            // overwritten.
            std::vector<float> out(q.size(), -7.0f);
            attend(q.data(), c.g, k.data(), v.data(), c.stride, c.n, c.hd, scale, out.data());
            for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 2e-5) << "value " << i;
            // A broken query stays visibly broken.
            std::vector<float> bad = q;
            // One NaN in a query reaches that head's score at each position, then all its weights,
            // so the head's whole output must be NaN. The other heads are not checked here.
            bad[c.g * c.hd - 1] = std::nanf("");  // in the last head
            attend(bad.data(), c.g, k.data(), v.data(), c.stride, c.n, c.hd, scale, out.data());
            for (int i = 0; i < c.hd; ++i) EXPECT_TRUE(std::isnan(out[(c.g - 1) * c.hd + i])) << "value " << i;
        }
    }
    set_active_isa(saved);
}

TEST(RuntimeKernels, GatedUnitMatchesTheFormulaInDoubleOnEveryForm) {
    std::vector<float> g0, u;
    // The ends reach past the range of a float exponential: exp(120) overflows one, while the
    // double reference still holds it.
    for (float x : {-120.0f, -88.0f, -30.0f, -5.5f, -1.0f, -1e-3f, 0.0f, 1e-3f, 0.7f, 3.0f, 17.0f, 87.0f, 100.0f})
        for (float y : {-2.0f, 0.5f}) {
            g0.push_back(x);
            u.push_back(y);
        }
    for (int i = 0; i < 40; ++i) {  // and a run long enough for the vector forms
        g0.push_back(-10.0f + 0.5f * static_cast<float>(i));
        u.push_back(1.25f);
    }
    const Isa saved = active_isa();
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (set_active_isa(isa) != isa) continue;
        SCOPED_TRACE(isa_name(isa));
        // silu_mul overwrites its first argument, so each form starts from a fresh copy and `g0`
        // stays intact for the reference. The 66 values leave a remainder of two after vectors of
        // 8 or 16.
        std::vector<float> g = g0;
        silu_mul(g.data(), u.data(), static_cast<int64_t>(g.size()));
        for (size_t i = 0; i < g.size(); ++i) {
            const double x = g0[i], want = x / (1.0 + std::exp(-x)) * u[i];
            // The absolute 1e-30 accepts a plain zero where the exact result is tiny: at x = -120
            // it is around 1e-50.
            EXPECT_NEAR(g[i], want, 2e-6 * std::fabs(want) + 1e-30) << "at " << x;
        }
        std::vector<float> bad(20, 1.0f), ones(20, 1.0f);
        bad[3] = std::nanf("");
        silu_mul(bad.data(), ones.data(), 20);
        EXPECT_TRUE(std::isnan(bad[3]));
        // The neighbour of the NaN must still get its own result, about 0.731.
        EXPECT_NEAR(bad[4], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    }
    set_active_isa(saved);
}

TEST(RuntimeKernels, CacheRowsRoundToHalfPrecisionAlikeOnEveryForm) {
    // Ties to even, the smallest subnormals, overflow to infinity, signs; then NaN.
    std::vector<float> x = {1.0f, -2.5f, 1.0009765625f, 1.00048828125f, 1.00146484375f, 65504.0f, 65520.0f, 1e6f,
                            -1e6f, 5.96e-8f, 2.98e-8f, 2.99e-8f, -3.0e-5f, 6.1e-5f, 0.0f, -0.0f, 0.333333f, 7.7f};
    std::vector<uint16_t> want(x.size());
    // The scalar conversion supplies the expected bits; the fixed constants below pin it down
    // first, so the forms are not merely compared with an unchecked reference.
    for (size_t i = 0; i < x.size(); ++i) want[i] = f32_to_f16(x[i]);
    EXPECT_EQ(want[2], 0x3C01);  // 1 + 2^-10 exactly
    EXPECT_EQ(want[3], 0x3C00);  // halfway between 1 and 1 + 2^-10: to even
    EXPECT_EQ(want[4], 0x3C02);  // halfway between 1 + 2^-10 and 1 + 2^-9: to even
    EXPECT_EQ(want[6], 0x7C00);  // rounds past the largest half: infinity
    // Added after `want` is built, so `want` is one shorter and the exact comparison stops before
    // the NaN. That one is tested only for being NaN, which leaves its payload bits open.
    x.push_back(std::nanf(""));
    const Isa saved = active_isa();
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (set_active_isa(isa) != isa) continue;
        SCOPED_TRACE(isa_name(isa));
        std::vector<uint16_t> got(x.size());
        to_f16(x.data(), got.data(), static_cast<int>(x.size()));
        // Comparing bits rather than values tells -0.0 (0x8000) from 0.0.
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << x[i];
        EXPECT_TRUE(std::isnan(f16_to_f32(got.back())));
    }
    set_active_isa(saved);
}

TEST(RuntimeKernels, RmsNormMatchesTheFormulaInDoubleOnEveryForm) {
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const Isa saved = active_isa();
    // Lengths around the vector width and the model's; values whose squares overflow a float.
    for (int64_t n : {1, 15, 16, 17, 128, 2050})
        for (float big : {1.0f, 3e20f}) {
            // At 3e20 a square is about 9e40, beyond the float limit of about 3.4e38, so the sum
            // of squares has to be formed in a wider type or rescaled.
            std::vector<float> x(static_cast<size_t>(n)), w(x.size());
            for (auto& v : x) v = nd(rng) * big;
            for (auto& v : w) v = 1.0f + 0.25f * nd(rng);
            double ss = 0;
            for (float v : x) ss += static_cast<double>(v) * v;
            // The 1e-6 is added to the mean inside the root, which is where the kernel's last
            // argument must enter as well.
            const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6);
            for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
                if (set_active_isa(isa) != isa) continue;
                SCOPED_TRACE(std::string(isa_name(isa)) + " n=" + std::to_string(n));
                std::vector<float> out(x.size());
                rms_norm(x.data(), w.data(), out.data(), n, 1e-6);
                for (int64_t i = 0; i < n; ++i) {
                    const double want = x[i] * r * w[i];
                    ASSERT_NEAR(out[i], want, 4e-7 * std::fabs(want) + 1e-30) << "at " << i;
                }
                std::vector<float> same = x;  // in place
                rms_norm(same.data(), w.data(), same.data(), n, 1e-6);
                // Exact equality: writing over the input must not change a single value, so no
                // element may be overwritten before it has been read for the last time.
                EXPECT_EQ(same, out);
            }
        }
    set_active_isa(saved);
}

TEST(RuntimeKernels, ArgmaxPicksWhatMaxElementPicksOnEveryForm) {
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    std::vector<std::vector<float>> cases;
    for (int n : {1, 15, 16, 17, 100, 151936}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (auto& v : x) v = nd(rng);
        cases.push_back(x);
    }
    std::vector<float> ties(70, -1.0f);  // the largest at several places, in different lanes
    // The answer is 5. Positions 5, 21 and 69 share lane 5 in vectors of 16 and 38 falls in lane
    // 6, so both the choice within a lane and the one between lanes must prefer the earliest.
    ties[5] = ties[21] = ties[38] = ties[69] = 2.0f;
    cases.push_back(ties);
    std::vector<float> first(40, 0.5f);  // the first value is the largest and comes back later
    first[0] = first[17] = first[33] = 9.0f;
    cases.push_back(first);
    std::vector<float> tail(37, -5.0f);  // the largest past the last whole vector
    tail[35] = 1.0f;
    cases.push_back(tail);
    // Nothing here is greater than -infinity, so a scan that starts from that value with no index
    // set would find nothing; the expected answer is 0.
    cases.push_back(std::vector<float>(33, -INFINITY));
    std::vector<float> nans(50, 1.0f);  // NaNs are passed over ...
    nans[3] = nans[20] = std::nanf("");
    // The largest number, so the expected answer is 30 despite the NaNs on both sides of it.
    nans[30] = 4.0f;
    nans[47] = std::nanf("");
    cases.push_back(nans);
    std::vector<float> lead = nans;  // ... except at the start, where nothing beats them
    lead[0] = std::nanf("");
    cases.push_back(lead);
    const Isa saved = active_isa();
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        if (set_active_isa(isa) != isa) continue;
        SCOPED_TRACE(isa_name(isa));
        for (size_t c = 0; c < cases.size(); ++c) {
            const auto& x = cases[c];
            // max_element returns the first of equal values and replaces its candidate only when a
            // comparison succeeds. Comparisons with NaN fail, so a NaN is passed over later on but
            // kept at position 0, and `lead` expects 0.
            const int64_t want = std::max_element(x.begin(), x.end()) - x.begin();
            EXPECT_EQ(argmax(x.data(), static_cast<int64_t>(x.size())), want) << "case " << c;
        }
    }
    set_active_isa(saved);
}
