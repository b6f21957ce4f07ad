// The vector register forms of the complex stages (NEON on ARM with NEON,
// SSE2 on x86-64, and AVX2 beside it on x86-64-v3): every operation lane by
// lane against ScalarLanes on edge values (full scale, -32768, sums that
// wrap) and random ones, and the loads and stores that gather and scatter
// the lanes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "fft/register_forms.h"
#include "fft_reference.h"

#if QZ_ISA_NEON || QZ_ISA_SSE2

namespace {

using namespace fft_test;
using qz::fft_kernels::ScalarLanes;
#if QZ_ISA_NEON
using VO = qz::fft_kernels::NeonLanes;
#else
using VO = qz::fft_kernels::Sse2Lanes;
#endif
constexpr int32_t LANES = VO::LANES;

template <class F>
CVec lanes_of(typename F::V v) {
    CVec c(F::LANES);
    F::store(c.data(), v);
    return c;
}
CVec lanes_of(VO::V v) { return lanes_of<VO>(v); }

template <class F>
std::vector<int32_t> lanes_of(typename F::W w) {
    // A widened part narrows to its low 16 bits in make(); read it back
    // whole through two makes: low half and high half.
    const CVec lo = lanes_of<F>(F::make(w, w >> 16));
    std::vector<int32_t> out;
    for (const Complex16& c : lo)
        out.push_back(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(c.im)) << 16) |
                                           static_cast<uint16_t>(c.re)));
    return out;
}

CVec scalar_lanes(const CVec& in, ScalarLanes::V (*op)(ScalarLanes::V)) {
    CVec c(in.size());
    for (size_t i = 0; i < in.size(); ++i) ScalarLanes::store(&c[i], op(ScalarLanes::load(&in[i])));
    return c;
}

CVec scalar_lanes(const CVec& a, const CVec& b, ScalarLanes::V (*op)(ScalarLanes::V, ScalarLanes::V)) {
    CVec c(a.size());
    for (size_t i = 0; i < a.size(); ++i) ScalarLanes::store(&c[i], op(ScalarLanes::load(&a[i]), ScalarLanes::load(&b[i])));
    return c;
}

// Pairs of four-value groups: every pair of an edge grid, then random values.
std::vector<CVec> value_groups(int32_t lanes) {
    const int16_t grid[] = {-32768, -32767, -16385, -16384, -2, -1, 0, 1, 2, 3, 16383, 16384, 32766, 32767};
    CVec values;
    for (int16_t re : grid)
        for (int16_t im : grid) values.push_back({re, im});
    std::mt19937 rng(41);
    const CVec noise = random_complex(rng, 4 * 256, -32768, 32767);
    values.insert(values.end(), noise.begin(), noise.end());
    while (values.size() % lanes != 0) values.push_back({-32768, -32768});
    std::vector<CVec> groups;
    for (size_t i = 0; i < values.size(); i += lanes) groups.emplace_back(values.begin() + i, values.begin() + i + lanes);
    return groups;
}

// Twiddle-like values: every part in -32767 ... 32767.
CVec twiddle_group(std::mt19937& rng, int32_t lanes) {
    CVec t = random_complex(rng, lanes, -32767, 32767);
    t[0] = {32767, 0};
    t[1] = {-32767, -32767};
    return t;
}

template <class F>
void check_lane_operations() {
    constexpr int32_t lanes = F::LANES;
    const std::vector<CVec> groups = value_groups(lanes);
    std::mt19937 rng(5);
    for (size_t g = 0; g < groups.size(); ++g) {
        const CVec& a = groups[g];
        const CVec& b = groups[(g * 7 + 3) % groups.size()];
        const typename F::V va = F::load(a.data()), vb = F::load(b.data());
        ASSERT_EQ(lanes_of<F>(F::add(va, vb)), scalar_lanes(a, b, ScalarLanes::add));
        ASSERT_EQ(lanes_of<F>(F::sub(va, vb)), scalar_lanes(a, b, ScalarLanes::sub));
        ASSERT_EQ(lanes_of<F>(F::sub_j(va, vb)), scalar_lanes(a, b, ScalarLanes::sub_j));
        ASSERT_EQ(lanes_of<F>(F::add_j(va, vb)), scalar_lanes(a, b, ScalarLanes::add_j));
        ASSERT_EQ(lanes_of<F>(F::add_conj(va, vb)), scalar_lanes(a, b, ScalarLanes::add_conj));
        ASSERT_EQ(lanes_of<F>(F::sub_conj(va, vb)), scalar_lanes(a, b, ScalarLanes::sub_conj));
        ASSERT_EQ(lanes_of<F>(F::conj(va)), scalar_lanes(a, ScalarLanes::conj));
        ASSERT_EQ(lanes_of<F>(F::halve(va)), scalar_lanes(a, ScalarLanes::halve));
        ASSERT_EQ(lanes_of<F>(F::quarter_rounded(va)), scalar_lanes(a, ScalarLanes::quarter_rounded));
        for (int s : {1, 7, 14, 15}) {
            CVec want(a.size());
            for (size_t i = 0; i < a.size(); ++i) ScalarLanes::store(&want[i], ScalarLanes::shift_up(ScalarLanes::load(&a[i]), s));
            ASSERT_EQ(lanes_of<F>(F::shift_up(va, s)), want);
        }
        // Scaling by the stages' factors and by twiddle parts (never -32768).
        for (int16_t k : {int16_t{10922}, int16_t{6553}, int16_t{32767}, int16_t{-32767}, int16_t{-1}, int16_t{0}}) {
            CVec want(a.size());
            for (size_t i = 0; i < a.size(); ++i) ScalarLanes::store(&want[i], ScalarLanes::scale(ScalarLanes::load(&a[i]), k));
            ASSERT_EQ(lanes_of<F>(F::scale(va, k)), want) << k;
        }
        // Products against twiddles, and the parts widened.
        const CVec t = twiddle_group(rng, lanes);
        const typename F::V vt = F::load(t.data());
        for (int32_t c : {0, 16384, 65536}) {
            const std::vector<int32_t> re = lanes_of<F>(F::dot_re(va, vt, c)), im = lanes_of<F>(F::dot_im(va, vt, c));
            for (int32_t i = 0; i < lanes; ++i) {
                const ScalarLanes::V x = ScalarLanes::load(&a[i]), w = ScalarLanes::load(&t[i]);
                ASSERT_EQ(re[i], ScalarLanes::dot_re(x, w, c)) << i;
                ASSERT_EQ(im[i], ScalarLanes::dot_im(x, w, c)) << i;
            }
        }
        CVec want15(a.size()), want17(a.size());
        for (int32_t i = 0; i < lanes; ++i) {
            want15[i] = qz::cmul16_r15(a[i], t[i]);
            want17[i] = qz::cmul16_r17(a[i], t[i]);
        }
        ASSERT_EQ(lanes_of<F>(qz::fft_kernels::cmul<F, 15>(va, vt)), want15);
        ASSERT_EQ(lanes_of<F>(qz::fft_kernels::cmul<F, 17>(va, vt)), want17);
        const std::vector<int32_t> re = lanes_of<F>(F::re(va)), im = lanes_of<F>(F::im(va));
        for (int32_t i = 0; i < lanes; ++i) {
            ASSERT_EQ(re[i], a[i].re);
            ASSERT_EQ(im[i], a[i].im);
        }
    }
}

TEST(VectorForms, LaneOperationsMatchTheScalarForm) {
    check_lane_operations<VO>();
#if QZ_ISA_AVX2
    check_lane_operations<qz::fft_kernels::Avx2Lanes>();
#endif
}

TEST(VectorForms, GathersAndRunStores) {
    CVec table(64);
    for (int32_t i = 0; i < 64; ++i) table[i] = {static_cast<int16_t>(i - 32768), static_cast<int16_t>(1000 + i)};
    for (int32_t s : {0, 1, 2, 3, 4, 12}) {
        CVec want;
        for (int32_t l = 0; l < LANES; ++l) want.push_back(table[l * s]);
        EXPECT_EQ(lanes_of(VO::load_strided(table.data(), s)), want) << s;
        CVec scattered(64, Complex16{7, 7}), expect(64, Complex16{7, 7});
        if (s > 0) {
            VO::store_strided(scattered.data(), s, VO::load(table.data()));
            for (int32_t l = 0; l < LANES; ++l) expect[l * s] = table[l];
            EXPECT_EQ(scattered, expect) << s;
        }
    }
    for (int32_t s : {2, 5, 8}) {
        const CVec want = {table[0], table[1], table[s], table[s + 1]};
        EXPECT_EQ(lanes_of(VO::load_pairs(table.data(), s)), want) << s;
        CVec scattered(64, Complex16{7, 7}), expect(64, Complex16{7, 7});
        VO::store_pairs(scattered.data(), s, VO::load(table.data() + 20));
        expect[0] = table[20], expect[1] = table[21], expect[s] = table[22], expect[s + 1] = table[23];
        EXPECT_EQ(scattered, expect) << s;
    }
    const VO::V x[4] = {VO::load(table.data()), VO::load(table.data() + 8), VO::load(table.data() + 16),
                        VO::load(table.data() + 24)};
    const VO::V x2[2] = {x[0], x[1]};
    const VO::V x3[3] = {x[0], x[1], x[2]};
    const VO::V x5[5] = {x[0], x[1], x[2], x[3], VO::load(table.data() + 32)};
    CVec two(2 * LANES), three(3 * LANES), four(4 * LANES), five(5 * LANES);
    VO::store_runs(two.data(), x2);
    VO::store_runs(three.data(), x3);
    VO::store_runs(four.data(), x);
    VO::store_runs(five.data(), x5);
    for (int32_t l = 0; l < LANES; ++l) {
        for (int32_t q = 0; q < 2; ++q) EXPECT_EQ(two[2 * l + q], table[8 * q + l]);
        for (int32_t q = 0; q < 3; ++q) EXPECT_EQ(three[3 * l + q], table[8 * q + l]);
        for (int32_t q = 0; q < 4; ++q) EXPECT_EQ(four[4 * l + q], table[8 * q + l]);
        for (int32_t q = 0; q < 5; ++q) EXPECT_EQ(five[5 * l + q], table[8 * q + l]);
    }
    CVec splat(LANES, table[5]);
    EXPECT_EQ(lanes_of(VO::splat(table[5])), splat);
#if QZ_ISA_AVX2
    using Wide = qz::fft_kernels::Avx2Lanes;
    for (int32_t s : {0, 1, 3, 7}) {
        CVec want;
        for (int32_t l = 0; l < Wide::LANES; ++l) want.push_back(table[l * s]);
        EXPECT_EQ(lanes_of<Wide>(Wide::load_strided(table.data(), s)), want) << s;
        CVec scattered(64, Complex16{7, 7}), expect(64, Complex16{7, 7});
        if (s > 0) {
            Wide::store_strided(scattered.data(), s, Wide::load(table.data()));
            for (int32_t l = 0; l < Wide::LANES; ++l) expect[l * s] = table[l];
            EXPECT_EQ(scattered, expect) << s;
        }
    }
    EXPECT_EQ(lanes_of<Wide>(Wide::splat(table[5])), CVec(Wide::LANES, table[5]));
    EXPECT_EQ(lanes_of<Wide>(Wide::reverse(Wide::load(table.data()))), CVec(table.rend() - 8, table.rend()));
    for (int32_t s : {2, 5, 8}) {
        CVec want;
        for (int32_t r = 0; r < 4; ++r) want.insert(want.end(), {table[r * s], table[r * s + 1]});
        EXPECT_EQ(lanes_of<Wide>(Wide::load_pairs(table.data(), s)), want) << s;
        CVec scattered(64, Complex16{7, 7}), expect(64, Complex16{7, 7});
        Wide::store_pairs(scattered.data(), s, Wide::load(table.data() + 20));
        for (int32_t r = 0; r < 4; ++r) expect[r * s] = table[20 + 2 * r], expect[r * s + 1] = table[21 + 2 * r];
        EXPECT_EQ(scattered, expect) << s;
    }
#endif
}

}  // namespace

#endif
