// The power loops' register forms (fixed/power_lanes.h: ARMv6, NEON, SSE2,
// AVX2, each where the build has it) lane by lane against the scalar form,
// on the edges of every branch and on random words; for_groups over every
// split between vector groups and the scalar tail.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "fixed/power_lanes.h"
#include "fixed/pseudo_float.h"
#include "lane_check.h"

namespace {

using qz::for_groups;
using qz::power_lanes::ScalarLanes;
using qz_test::check_forms;
using qz_test::int16_value;
using qz_test::power_value;
using qz_test::When;

// Every form of the family this build runs or can run.
using Forms = qz_test::FormsOf<When<QZ_ISA_ARMV6, qz::power_lanes::Armv6Lanes>, When<QZ_ISA_NEON, qz::power_lanes::NeonLanes>,
                               When<QZ_ISA_SSE2, qz::power_lanes::Sse2Lanes>, When<QZ_ISA_AVX2, qz::power_lanes::Avx2Lanes>>;

TEST(PowerLanes, EveryOperationMatchesTheScalarFormLaneByLane) {
    // a, b: 32-bit lanes; c, d: 16-bit weights.
    std::mt19937 rng(20261225);
    qz_test::Operands<int32_t, int32_t, int16_t, int16_t> in;
    for (int row = 0; row < 80000; ++row) in.add(power_value(rng), power_value(rng), int16_value(rng), int16_value(rng));
    const auto check = [&](const char* name, auto op) { check_forms<Forms, ScalarLanes>(name, in, op); };
    check("mul_q15", LANE_OP(L::mul_q15(L::load_w(c), L::load(a))));
    check("mul_r15", LANE_OP(L::mul_r15(L::load_w(c), L::load(a))));
    for (const int16_t k : qz_test::INT16_EDGES) {
        check("mul_q15 splat", LANE_OP(L::mul_q15(L::splat_w(k), L::load(a))));
        check("mul_r15 splat", LANE_OP(L::mul_r15(L::splat_w(k), L::load(a))));
    }
    check("mul16", LANE_OP(L::mul16(L::load_w(c), L::load_w(d))));
    check("add", LANE_OP(L::add(L::load(a), L::load(b))));
    check("sub", LANE_OP(L::sub(L::load(a), L::load(b))));
    check("min", LANE_OP(L::min(L::load(a), L::load(b))));
    check("max", LANE_OP(L::max(L::load(a), L::load(b))));
    check("shl", LANE_OP(L::template shl<7>(L::load(a))));
    check("shr", LANE_OP(L::template shr<7>(L::load(a))));
    check("less", LANE_OP(L::flag(L::less(L::load(a), L::load(b)))));
    check("less, equal", LANE_OP(L::flag(L::less(L::load(a), L::load(a)))));
    check("is_zero / either / select",
          LANE_OP(L::select(L::either(L::is_zero(L::template shr<31>(L::load(a))), L::less(L::load(b), L::splat(7))),
                            L::load(a), L::load(b))));
}

// The pseudo-float operations, on random and extreme words and pseudo-floats
// (zero, negative and tiny divisor mantissas included, which a vector form
// may leave to the scalar function). a, b: words (zero one time in five);
// c: a pseudo-float of a word or of any two int16; d: a divisor, any or
// normalised.
TEST(PowerLanes, PseudoFloatOperationsMatchTheScalarForm) {
    std::mt19937 rng(77);
    qz_test::Operands<int32_t, int32_t, PseudoFloat, PseudoFloat> in;
    for (int row = 0; row < 200000; ++row) {
        const int32_t a = rng() % 5 == 0 ? 0 : power_value(rng);
        const int32_t b = rng() % 5 == 0 ? 0 : power_value(rng);
        const PseudoFloat p = rng() % 7 == 0 ? PseudoFloat{int16_value(rng), int16_value(rng)} : qz::pf_from_int32(power_value(rng));
        const PseudoFloat q = row / 4 % 2 == 0
                                  ? PseudoFloat{int16_value(rng), int16_value(rng)}
                                  : PseudoFloat{static_cast<int16_t>(8192 + rng() % 24575), static_cast<int16_t>(rng() % 80 - 40)};
        in.add(a, b, p, q);
    }
    const auto check = [&](const char* name, auto op) { check_forms<Forms, ScalarLanes, PseudoFloat>(name, in, op); };
    check("pf_from_int32", LANE_OP(L::pf_from_int32(L::load(a))));
    check("pf_from_product", LANE_OP(L::pf_from_product(L::load(a), L::load(b))));
    check("pf_mul", LANE_OP(L::pf_mul(L::load_pf(c), L::load_pf(d))));
    check("pf_div_to_pf", LANE_OP(L::pf_div_to_pf(L::load(a), L::load_pf(d))));
    // pf_shl by one count for a group: the same word in eight rows running,
    // so that every form's groups meet one count.
    qz_test::Operands<PseudoFloat, int32_t> shifts;
    for (size_t row = 0; row < in.size(); ++row) shifts.add(in.d[row], in.a[row / 8 * 8]);
    check_forms<Forms, ScalarLanes, PseudoFloat>("pf_shl", shifts, LANE_OP(L::pf_shl(L::load_pf(a), *b)));
}

// The quotient's bounded range, divisor by divisor: every divisor mantissa
// 2 ... 32767, with numerators that need no alignment shift or one halving
// and whose quotients lie within one of an integer at both ends of their
// range and in between, where an approximate quotient would truncate to the
// wrong side.
TEST(PowerLanes, QuotientsMatchTheScalarFormForEveryDivisor) {
    std::mt19937 rng(5);
    qz_test::Operands<int32_t, PseudoFloat> in;
    for (int32_t mb = 2; mb <= 32767; ++mb) {
        const int32_t top = 31 - __builtin_clz(static_cast<uint32_t>(mb - 1));  // floor(log2(mb - 1))
        const int64_t lo = int64_t{1} << (top + 15), limit = int64_t{mb - 1} << 15, hi = int64_t{1} << (top + 16);
        const int64_t ends[] = {lo, limit - 1, limit, hi - 1};
        for (int i = 0; i < 16; ++i) {
            int64_t x = i % 8 < 4 ? ends[i % 4] : lo + static_cast<int64_t>(rng() % static_cast<uint32_t>(hi - lo));
            // The nearest multiple of mb (of the halved numerator past the
            // limit), moved by -1, 0 or +1.
            const int64_t unit = x >= limit ? 2 * int64_t{mb} : mb;
            x = x / unit * unit + static_cast<int64_t>(rng() % 3) - 1;
            if (x < lo) x = lo;
            if (x >= hi) x = hi - 1;
            // One sign for eight numerators (a whole group of every form),
            // so that a form which takes mixed or negative groups lane by
            // lane still meets every divisor with positive ones.
            in.add(static_cast<int32_t>(i < 8 ? x : -x), PseudoFloat{static_cast<int16_t>(mb), static_cast<int16_t>(rng() % 64 - 32)});
        }
    }
    check_forms<Forms, ScalarLanes, PseudoFloat>("pf_div_to_pf", in, LANE_OP(L::pf_div_to_pf(L::load(a), L::load_pf(b))));
}

TEST(PowerLanes, RoundedNarrowingStoreMatchesTheScalarForm) {
    std::mt19937 rng(9);
    qz_test::Operands<int32_t> in;
    for (int row = 0; row < 800000; ++row) in.add(power_value(rng));
    check_forms<Forms, ScalarLanes, int16_t>("store_r15", in, []<class L>(int16_t* out, const int32_t* a, const auto*, const auto*, const auto*) {
        L::store_r15(out, L::load(a));
    });
}

TEST(PowerLanes, ForGroupsVisitsEveryBinOnceInGroupsThenSingly) {
    qz_test::for_each_form<Forms>([]<class F>() {
        constexpr int32_t N = F::LANES;
        for (int32_t begin = 0; begin < 3; ++begin) {
            for (int32_t end = begin; end <= 3 * N + 3; ++end) {
                std::vector<int32_t> visits(static_cast<size_t>(end) + 1, 0);
                for_groups<F, ScalarLanes>(begin, end, [&]<class L>(int32_t i) {
                    for (int32_t j = 0; j < L::LANES; ++j) visits[static_cast<size_t>(i + j)] += L::LANES;
                });
                for (int32_t i = 0; i <= end; ++i) {
                    const bool in_group = i >= begin && i < begin + (end - begin) / N * N;
                    const int32_t want = i < begin || i >= end ? 0 : (in_group ? N : 1);
                    ASSERT_EQ(visits[static_cast<size_t>(i)], want) << begin << " " << end << " " << i;
                }
            }
        }
    });
}

}  // namespace
