// The two register representations of the complex stages: each lane
// operation of Armv6Lanes (the ARM lane instructions on ARM, their emulation
// elsewhere) against ScalarLanes on an edge grid, and the whole transform in
// both representations against literal::transform (fft_reference.h) for
// every size, on whole inputs and on inputs whose first half is zero.
#include <gtest/gtest.h>

#include <stdint.h>

#include <initializer_list>
#include <random>
#include <vector>

#include "fft/stages.h"
#include "fft/kiss_fft.h"
#include "fft_reference.h"
#include "lane_values.h"

namespace {

using namespace fft_test;
using qz::fft_kernels::Armv6Lanes;
using qz::fft_kernels::VectorLanes;
using qz::fft_kernels::ScalarLanes;
using qz::fft_kernels::ValueLanes;
using qz::fft_kernels::combine_parts;
using qz::fft_kernels::make_shifted;
using qz::fft_kernels::part_shifted;
using qz::fft_kernels::quarter_minus_plus;

// Stores a lane value through O's own store into a Complex16, so that results held in different V
// types can be compared with one operator==. Every comparison made this way therefore also runs
// O::store.
template <class O>
Complex16 out(typename O::V v) {
    Complex16 c;
    O::store(&c, v);
    return c;
}

// Loads each value into both representations, applies the same operation to both and compares the
// stored bits. One-operand checks use EXPECT, so all their mismatches for a value are listed; the
// pair loop uses ASSERT, which ends the test at its first mismatch. The work grows with the fourth
// power of the edge count: 10 edges would give 100 values and 10000 pairs.
TEST(FftKernels, LaneOperationsAgreeOnEdgeValues) {
    std::vector<Complex16> values;
    for (int16_t re : qz_test::INT16_EDGES)
        for (int16_t im : qz_test::INT16_EDGES) values.push_back({re, im});
    for (const Complex16& a : values) {
        const Armv6Lanes::V pa = Armv6Lanes::load(&a);
        const ScalarLanes::V qa = ScalarLanes::load(&a);
        EXPECT_EQ(out<Armv6Lanes>(Armv6Lanes::halve(pa)), out<ScalarLanes>(ScalarLanes::halve(qa)));
        EXPECT_EQ(out<Armv6Lanes>(Armv6Lanes::quarter_rounded(pa)), out<ScalarLanes>(ScalarLanes::quarter_rounded(qa)));
        // 10922 and 6553 are 32767 / 3 and 32767 / 5 in integer division, and the last two are the
        // ends of the int16_t range.
        for (int16_t k : std::initializer_list<int16_t>{10922, 6553, -28379, 32767, -32768}) {
            EXPECT_EQ(Armv6Lanes::m_re(pa, k), ScalarLanes::m_re(qa, k));
            EXPECT_EQ(Armv6Lanes::m_im(pa, k), ScalarLanes::m_im(qa, k));
            EXPECT_EQ(out<Armv6Lanes>(Armv6Lanes::scale(pa, k)), out<ScalarLanes>(ScalarLanes::scale(qa, k)));
        }
        EXPECT_EQ(out<Armv6Lanes>(Armv6Lanes::conj(pa)), out<ScalarLanes>(ScalarLanes::conj(qa)));
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the commas between the template arguments.
        EXPECT_EQ((part_shifted<Armv6Lanes, 14, false>(pa, 16384)), (part_shifted<ScalarLanes, 14, false>(qa, 16384)));
        EXPECT_EQ((part_shifted<Armv6Lanes, 14, true>(pa, -16384)), (part_shifted<ScalarLanes, 14, true>(qa, -16384)));
        EXPECT_EQ((part_shifted<Armv6Lanes, 3, true>(pa, 7)), (part_shifted<ScalarLanes, 3, true>(qa, 7)));
        // The packing shifts, on words whose parts reach every bit.
        const auto word = [](int32_t v, uint32_t k) { return qz::to_signed(static_cast<uint32_t>(v) * k + 12345u); };
        // The multiplication in word is unsigned, so it wraps modulo 2^32 instead of overflowing.
        // 65537 = 2^16 + 1 puts the part into both halves of the word: a part of 1 gives 65537 +
        // 12345 = 77882. 4294901759 is 2^32 - 65537, which does the same with the negated part.
        for (uint32_t k : {65537u, 98304u, 40000u, 4294901759u}) {
            // The factor k + 7 keeps x and y apart when both parts of a are the same nonzero
            // value: they then differ by 7 times that value.
            const int32_t x = word(a.re, k), y = word(a.im, k + 7u);
            EXPECT_EQ(out<Armv6Lanes>((make_shifted<Armv6Lanes, 1>(x, y))), out<ScalarLanes>((make_shifted<ScalarLanes, 1>(x, y))));
            EXPECT_EQ(out<Armv6Lanes>((make_shifted<Armv6Lanes, 15>(x, y))), out<ScalarLanes>((make_shifted<ScalarLanes, 15>(x, y))));
            // The words are swapped here, so each of them is also packed in the other position.
            EXPECT_EQ(out<Armv6Lanes>((make_shifted<Armv6Lanes, 17>(y, x))), out<ScalarLanes>((make_shifted<ScalarLanes, 17>(y, x))));
        }
        for (int s : {1, 7, 14, 15})
            EXPECT_EQ(out<Armv6Lanes>(Armv6Lanes::shift_up(pa, s)), out<ScalarLanes>(ScalarLanes::shift_up(qa, s)));
        // b runs over the same grid as a, so each pair is met in both orders, which matters for
        // operations such as sub that are not symmetric.
        for (const Complex16& b : values) {
            const Armv6Lanes::V pb = Armv6Lanes::load(&b);
            const ScalarLanes::V qb = ScalarLanes::load(&b);
            ASSERT_EQ(out<Armv6Lanes>(Armv6Lanes::add(pa, pb)), out<ScalarLanes>(ScalarLanes::add(qa, qb)));
            ASSERT_EQ(out<Armv6Lanes>(Armv6Lanes::sub(pa, pb)), out<ScalarLanes>(ScalarLanes::sub(qa, qb)));
            ASSERT_EQ(out<Armv6Lanes>(Armv6Lanes::sub_j(pa, pb)), out<ScalarLanes>(ScalarLanes::sub_j(qa, qb)));
            ASSERT_EQ(out<Armv6Lanes>(Armv6Lanes::add_j(pa, pb)), out<ScalarLanes>(ScalarLanes::add_j(qa, qb)));
            ASSERT_EQ(out<Armv6Lanes>(Armv6Lanes::add_conj(pa, pb)), out<ScalarLanes>(ScalarLanes::add_conj(qa, qb)));
            ASSERT_EQ(out<Armv6Lanes>(Armv6Lanes::sub_conj(pa, pb)), out<ScalarLanes>(ScalarLanes::sub_conj(qa, qb)));
            ASSERT_EQ(Armv6Lanes::dot_re(pa, pb, 16384), ScalarLanes::dot_re(qa, qb, 16384));
            ASSERT_EQ(Armv6Lanes::dot_im(pa, pb, 65536), ScalarLanes::dot_im(qa, qb, 65536));
            ASSERT_EQ(Armv6Lanes::dot_re(pa, pb, 0), ScalarLanes::dot_re(qa, qb, 0));
            ASSERT_EQ(Armv6Lanes::dot_im(pa, pb, 0), ScalarLanes::dot_im(qa, qb, 0));
            // These four lines take each combination of the two flags once, each with a different
            // last argument, zero and a negative one among them.
            ASSERT_EQ((combine_parts<Armv6Lanes, false, false>(pa, pb, 2)), (combine_parts<ScalarLanes, false, false>(qa, qb, 2)));
            ASSERT_EQ((combine_parts<Armv6Lanes, false, true>(pa, pb, 0)), (combine_parts<ScalarLanes, false, true>(qa, qb, 0)));
            ASSERT_EQ((combine_parts<Armv6Lanes, true, false>(pa, pb, 1)), (combine_parts<ScalarLanes, true, false>(qa, qb, 1)));
            ASSERT_EQ((combine_parts<Armv6Lanes, true, true>(pa, pb, -2)), (combine_parts<ScalarLanes, true, true>(qa, qb, -2)));
            // The expected values of the two products come from the plain functions on Complex16,
            // not from ScalarLanes.
            ASSERT_EQ(out<Armv6Lanes>(qz::fft_kernels::cmul<Armv6Lanes, 15>(pa, pb)), qz::cmul16_r15(a, b));
            ASSERT_EQ(out<Armv6Lanes>(qz::fft_kernels::cmul<Armv6Lanes, 17>(pa, pb)), qz::cmul16_r17(a, b));
            // The forward radix-2 butterfly by a real twiddle against the
            // column kernel.
            for (int16_t c : {int16_t{32767}, int16_t{-32767}, int16_t{1}, int16_t{0}, int16_t{-12345}}) {
                const Complex16 w = {c, 0};
                // The butterflies write their results over their inputs, so both arrays are filled
                // again for each c.
                Armv6Lanes::V px[2] = {pa, pb};
                Armv6Lanes::RealTwiddleHalves{c}(px);
                ScalarLanes::V qx[2] = {qa, qb};
                // One twiddle is enough, since a radix-2 butterfly rotates only its second input.
                const ScalarLanes::V qw[1] = {ScalarLanes::load(&w)};
                qz::fft_kernels::Column<ScalarLanes, false, 2>(nullptr, 0)(qx, qw);
                ASSERT_EQ(out<Armv6Lanes>(px[0]), out<ScalarLanes>(qx[0])) << c;
                ASSERT_EQ(out<Armv6Lanes>(px[1]), out<ScalarLanes>(qx[1])) << c;
            }
            // The forward radix-4 kernel's start, a twiddle from the table
            // and the full-range value b as the twiddle (whose sums wrap).
            for (const Complex16& t : {Complex16{32767, 0}, Complex16{-23170, 23170}, b}) {
                Armv6Lanes::V pd, pe;
                ScalarLanes::V qd, qe;
                // With b as the twiddle a sum of two products can leave int32_t: if all four parts
                // are -32768, 2^30 + 2^30 = 2^31 is one past its maximum. Both representations
                // must then wrap to the same bits.
                quarter_minus_plus<Armv6Lanes>(pb, pa, Armv6Lanes::load(&t), &pd, &pe);
                quarter_minus_plus<ScalarLanes>(qb, qa, ScalarLanes::load(&t), &qd, &qe);
                ASSERT_EQ(out<Armv6Lanes>(pd), out<ScalarLanes>(qd));
                ASSERT_EQ(out<Armv6Lanes>(pe), out<ScalarLanes>(qe));
            }
        }
    }
}

// Transforms in with stride 1 into a new array. VO defaults to O, so naming one type runs the
// whole transform in it. LOWER_HALF_ZERO is a promise by the caller that the first n / 2 values of
// in are zero.
template <class O, class VO = O, bool LOWER_HALF_ZERO = false>
CVec run(const FftPlan* plan, const CVec& in, int32_t shift) {
    CVec result(static_cast<size_t>(plan->point_count));
    qz::fft_kernels::transform_any<O, VO, LOWER_HALF_ZERO>(plan, in.data(), 1, shift, result.data());
    return result;
}

TEST(FftKernels, BothRepresentationsGiveTheLiteralBits) {
    std::mt19937 rng(29);
    for (int32_t n : supported_sizes(128)) {
        SCOPED_TRACE(n);
        for (bool inverse : {false, true}) {
            // The plan is built inside this memory, which must therefore outlive every use of
            // plan.
            std::vector<unsigned char> memory(static_cast<size_t>(qz::fft_plan_bytes(n)));
            int32_t bytes = static_cast<int32_t>(memory.size());
            const FftPlan* plan = qz::fft_plan_create(n, inverse ? 1 : 0, memory.data(), &bytes);
            const literal::Plan ref = literal::make_plan(n, inverse);
            for (int32_t shift : {0, 3}) {
                // Full-range values let stages wrap, so the wrapped bits are compared too.
                const CVec in = random_complex(rng, n, -32768, 32767);
                CVec up(in);
                // The reference gets its input already scaled, while the kernels get the unscaled
                // values and the shift. The product is formed in int, where 32767 * 8 = 262136
                // still fits, and narrow16 brings it back to 16 bits; multiplying also avoids a
                // left shift of a negative value.
                for (auto& v : up) v = {qz::narrow16(v.re * (1 << shift)), qz::narrow16(v.im * (1 << shift))};
                const CVec want = literal::transform(ref, up);
                EXPECT_EQ(run<ScalarLanes>(plan, in, shift), want);
                EXPECT_EQ(run<Armv6Lanes>(plan, in, shift), want);
                // The library's forms: the stages with a vector kernel in it.
                EXPECT_EQ((run<ValueLanes, VectorLanes>(plan, in, shift)), want);
                // An input whose first n / 2 values are zero, most of them
                // not read.
                CVec half(in), half_up(up);
                // An odd n rounds down: n = 5 clears values 0 and 1 and keeps value 2. Zero stays
                // zero under the shift, so half_up still is the scaled form of half.
                for (int32_t i = 0; i < n / 2; ++i) half[i] = half_up[i] = Complex16{0, 0};
                const CVec want_half = literal::transform(ref, half_up);
                EXPECT_EQ((run<ScalarLanes, ScalarLanes, true>(plan, half, shift)), want_half);
                EXPECT_EQ((run<Armv6Lanes, Armv6Lanes, true>(plan, half, shift)), want_half);
                EXPECT_EQ((run<ValueLanes, VectorLanes, true>(plan, half, shift)), want_half);
            }
        }
    }
}

}  // namespace
