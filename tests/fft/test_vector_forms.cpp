// The vector register forms of the complex stages (NEON on ARM with NEON,
// SSE2 on x86-64, and AVX2 beside it on x86-64-v3): every operation lane by
// lane against ScalarLanes on edge values (full scale, -32768, sums that
// wrap) and random ones, and the loads and stores that gather and scatter
// the lanes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <type_traits>
#include <vector>

#include "fft/register_forms.h"
#include "fft/stages.h"
#include "fft_reference.h"
#include "lane_check.h"

#if QZ_ISA_NEON || QZ_ISA_SSE2

namespace {

using namespace fft_test;
using qz::fft_kernels::ScalarLanes;
#if QZ_ISA_NEON
using VO = qz::fft_kernels::NeonLanes;
#else
using VO = qz::fft_kernels::Sse2Lanes;
#endif
// Holds each vector register operation to the scalar PartsOps result for the same lane, bit for
// bit. Values are loaded into registers, operated on, copied back to plain vectors by lanes_of()
// and compared with expectations built one complex value at a time. The generators use fixed
// seeds, so a failing group comes back on the next run. A second test follows single table entries
// through the strided, paired and interleaving transfers. Everything is compiled only where
// QZ_FFT_VECTOR is nonzero.
constexpr int32_t LANES = VO::LANES;

template <class F>
CVec lanes_of(typename F::V v) {
    CVec c(F::LANES);
    F::store(c.data(), v);
    return c;
}
CVec lanes_of(VO::V v) { return lanes_of<VO>(v); }

// A widened part's 32 bits, as two halves: the low one in re, the high
// one in im (make narrows each to its low 16 bits).
template <class F, class W>
typename F::V halves(W w) {
    return F::make(w, w >> 16);
}

// Rows of operands: every pair of an edge grid, then random values (a); a
// partner of each (b, the rows of another group of four); twiddle-like
// values, every part in -32767 ... 32767 (c).
qz_test::Operands<Complex16, Complex16, Complex16> value_rows() {
    CVec values;
    for (int16_t re : qz_test::INT16_EDGES)
        for (int16_t im : qz_test::INT16_EDGES) values.push_back({re, im});
    std::mt19937 rng(41);
    const CVec noise = random_complex(rng, 4 * 256, -32768, 32767);
    values.insert(values.end(), noise.begin(), noise.end());
    while (values.size() % 4 != 0) values.push_back({-32768, -32768});
    const size_t groups = values.size() / 4;
    qz_test::Operands<Complex16, Complex16, Complex16> rows;
    std::mt19937 twiddles(5);
    for (size_t i = 0; i < values.size(); ++i) {
        const Complex16 t = i % 4 == 0 ? Complex16{32767, 0}
                            : i % 4 == 1 ? Complex16{-32767, -32767}
                                         : random_complex(twiddles, 1, -32767, 32767)[0];
        rows.add(values[i], values[(i / 4 * 7 + 3) % groups * 4 + i % 4], t);
    }
    return rows;
}

// Every form of the complex stages this build has beyond the scalar ones.
using Forms = qz_test::FormsOf<qz_test::When<QZ_ISA_NEON, qz::fft_kernels::NeonLanes>,
                               qz_test::When<QZ_ISA_SSE2, qz::fft_kernels::Sse2Lanes>,
                               qz_test::When<QZ_ISA_AVX2, qz::fft_kernels::Avx2Lanes>>;

TEST(VectorForms, LaneOperationsMatchTheScalarForm) {
    const auto in = value_rows();
    const auto check = [&](const char* name, auto op) { qz_test::check_forms<Forms, ScalarLanes, Complex16>(name, in, op); };
    check("add", LANE_OP(L::add(L::load(a), L::load(b))));
    check("sub", LANE_OP(L::sub(L::load(a), L::load(b))));
    check("sub_j", LANE_OP(L::sub_j(L::load(a), L::load(b))));
    check("add_j", LANE_OP(L::add_j(L::load(a), L::load(b))));
    check("add_conj", LANE_OP(L::add_conj(L::load(a), L::load(b))));
    check("sub_conj", LANE_OP(L::sub_conj(L::load(a), L::load(b))));
    check("conj", LANE_OP(L::conj(L::load(a))));
    check("halve", LANE_OP(L::halve(L::load(a))));
    check("quarter_rounded", LANE_OP(L::quarter_rounded(L::load(a))));
    for (const int s : {1, 7, 14, 15}) check("shift_up", LANE_OP(L::shift_up(L::load(a), s)));
    // Scaling by the stages' factors and by twiddle parts (never -32768).
    for (const int16_t k : {int16_t{10922}, int16_t{6553}, int16_t{32767}, int16_t{-32767}, int16_t{-1}, int16_t{0}}) {
        check("scale", LANE_OP(L::scale(L::load(a), k)));
    }
    // Products against twiddles, and the parts widened.
    for (const int32_t k : {0, 16384, 65536}) {
        check("dot_re", LANE_OP(halves<L>(L::dot_re(L::load(a), L::load(c), k))));
        check("dot_im", LANE_OP(halves<L>(L::dot_im(L::load(a), L::load(c), k))));
    }
    check("cmul 15", LANE_OP((qz::fft_kernels::cmul<L, 15>(L::load(a), L::load(c)))));
    check("cmul 17", LANE_OP((qz::fft_kernels::cmul<L, 17>(L::load(a), L::load(c)))));
    check("re", LANE_OP(halves<L>(L::re(L::load(a)))));
    check("im", LANE_OP(halves<L>(L::im(L::load(a)))));
    // The scalar form's products and parts are the primitives' and the values'.
    for (size_t i = 0; i < in.size(); ++i) {
        const ScalarLanes::V x = ScalarLanes::load(&in.a[i]), t = ScalarLanes::load(&in.c[i]);
        Complex16 p15, p17;
        ScalarLanes::store(&p15, qz::fft_kernels::cmul<ScalarLanes, 15>(x, t));
        ScalarLanes::store(&p17, qz::fft_kernels::cmul<ScalarLanes, 17>(x, t));
        ASSERT_EQ(p15, qz::cmul16_r15(in.a[i], in.c[i]));
        ASSERT_EQ(p17, qz::cmul16_r17(in.a[i], in.c[i]));
        ASSERT_EQ(ScalarLanes::re(x), in.a[i].re);
        ASSERT_EQ(ScalarLanes::im(x), in.a[i].im);
    }
}

// The first stage's radix-2 butterfly for the real twiddle (c, 0), x[q] of
// it: by the form's own kernel where it has one (fft_kernels::RealTwiddleOf),
// else (the scalar form) by Column.
template <class L, bool INVERSE>
typename L::V real_twiddle_butterfly(typename L::V a, typename L::V b, int16_t c, int32_t q) {
    using Kernel = typename qz::fft_kernels::RealTwiddleOf<L, INVERSE>::type;
    typename L::V x[2] = {a, b};
    if constexpr (!std::is_void_v<Kernel>) {
        const Kernel kernel(c);
        kernel(x);
    } else {
        const typename L::V w[1] = {L::splat(Complex16{c, 0})};
        qz::fft_kernels::Column<L, INVERSE, 2>(nullptr, 0)(x, w);
    }
    return x[q];
}

TEST(VectorForms, RealTwiddleButterfliesMatchTheScalarForm) {
    const auto in = value_rows();
    const auto check = [&](const char* name, auto op) { qz_test::check_forms<Forms, ScalarLanes, Complex16>(name, in, op); };
    for (const int16_t k : {int16_t{32767}, int16_t{23170}, int16_t{1}, int16_t{0}, int16_t{-32767}}) {
        for (const int32_t q : {0, 1}) {
            check("real twiddle, forward", LANE_OP((real_twiddle_butterfly<L, false>(L::load(a), L::load(b), k, q))));
            check("real twiddle, inverse", LANE_OP((real_twiddle_butterfly<L, true>(L::load(a), L::load(b), k, q))));
        }
    }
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
#if QZ_ISA_NEON
    // The stages' twiddle loads: the interleaving loads for strides 1 to 4,
    // reading no further than table[4 s - 1].
    for (int32_t s : {1, 2, 3, 4, 5, 12}) {
        CVec want;
        for (int32_t l = 0; l < LANES; ++l) want.push_back(table[l * s]);
        EXPECT_EQ(lanes_of(VO::load_twiddles(table.data() + 64 - 4 * s, s)),
                  lanes_of(VO::load_strided(table.data() + 64 - 4 * s, s)))
            << s;
        EXPECT_EQ(lanes_of(VO::load_twiddles(table.data(), s)), want) << s;
    }
#endif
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
