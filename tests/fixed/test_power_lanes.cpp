// The vector form of the power loops (fixed/power_lanes.h: NEON on ARM,
// SSE2 on x86-64) lane by lane against the scalar form, on the edges of
// every branch and on random words; for_groups over every split between
// vector groups and the scalar tail.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "fixed/power_lanes.h"
#include "fixed/pseudo_float.h"
#include "power_values.h"

namespace {

using qz::for_groups;
using qz::power_lanes::ScalarLanes;
using qz::power_lanes::VectorLanes;
using qz_test::power_value;
using qz_test::weight_value;

constexpr int32_t N = VectorLanes::LANES;

// Applies op on both forms to the lanes of a, b (32-bit) and w, v (weights)
// and compares lane by lane.
template <class Op>
void expect_same(const char* name, Op op, std::mt19937& rng) {
    for (int rep = 0; rep < 20000; ++rep) {
        int32_t a[N], b[N], got[N];
        int16_t w[N], v[N];
        for (int32_t j = 0; j < N; ++j) {
            a[j] = power_value(rng);
            b[j] = power_value(rng);
            w[j] = weight_value(rng);
            v[j] = weight_value(rng);
        }
        VectorLanes::store(got, op.template operator()<VectorLanes>(a, b, w, v));
        for (int32_t j = 0; j < N; ++j) {
            const int32_t want = op.template operator()<ScalarLanes>(a + j, b + j, w + j, v + j);
            ASSERT_EQ(got[j], want) << name << ": a " << a[j] << " b " << b[j] << " w " << w[j];
        }
    }
}

#define LANE_OP(expr) [&]<class L>(const int32_t* a, const int32_t* b, const int16_t* w, const int16_t* v) { \
    (void)a; (void)b; (void)w; (void)v;                                                                       \
    return (expr);                                                                          \
}

TEST(PowerLanes, EveryOperationMatchesTheScalarFormLaneByLane) {
    std::mt19937 rng(20261225);
    expect_same("mul_q15", LANE_OP(L::mul_q15(L::load_w(w), L::load(a))), rng);
    expect_same("mul_r15", LANE_OP(L::mul_r15(L::load_w(w), L::load(a))), rng);
    for (const int16_t k : qz_test::WEIGHT_EDGES) {
        expect_same("mul_q15 splat", LANE_OP(L::mul_q15(L::splat_w(k), L::load(a))), rng);
        expect_same("mul_r15 splat", LANE_OP(L::mul_r15(L::splat_w(k), L::load(a))), rng);
    }
    expect_same("mul16", LANE_OP(L::mul16(L::load_w(w), L::load_w(v))), rng);
    expect_same("add", LANE_OP(L::add(L::load(a), L::load(b))), rng);
    expect_same("min", LANE_OP(L::min(L::load(a), L::load(b))), rng);
    expect_same("max", LANE_OP(L::max(L::load(a), L::load(b))), rng);
    expect_same("shl", LANE_OP(L::template shl<7>(L::load(a))), rng);
    expect_same("shr", LANE_OP(L::template shr<7>(L::load(a))), rng);
    expect_same("less", LANE_OP(L::flag(L::less(L::load(a), L::load(b)))), rng);
    expect_same("less, equal", LANE_OP(L::flag(L::less(L::load(a), L::load(a)))), rng);
    expect_same("is_zero / either / select",
                LANE_OP(L::select(L::either(L::is_zero(L::template shr<31>(L::load(a))), L::less(L::load(b), L::splat(7))),
                                  L::load(a), L::load(b))),
                rng);
}

bool same(PseudoFloat a, PseudoFloat b) { return a.mantissa == b.mantissa && a.exponent == b.exponent; }

// pf_div_to_pf of a and d on both forms, lane by lane.
void expect_same_quotients(const int32_t* a, const PseudoFloat* d) {
    PseudoFloat got[N];
    VectorLanes::store_pf(got, VectorLanes::pf_div_to_pf(VectorLanes::load(a), VectorLanes::load_pf(d)));
    for (int32_t j = 0; j < N; ++j) {
        ASSERT_TRUE(same(got[j], qz::pf_div_to_pf(a[j], d[j])))
            << "pf_div_to_pf " << a[j] << " / {" << d[j].mantissa << ", " << d[j].exponent << "}";
    }
}

// The pseudo-float operations lane by lane against the scalar functions, on
// random and extreme words and pseudo-floats (zero, negative and tiny divisor
// mantissas included, which a vector form may leave to the scalar function).
TEST(PowerLanes, PseudoFloatOperationsMatchTheScalarForm) {
    std::mt19937 rng(77);
    for (int rep = 0; rep < 50000; ++rep) {
        int32_t a[N], b[N];
        PseudoFloat p[N], q[N], got[N];
        for (int32_t j = 0; j < N; ++j) {
            a[j] = rng() % 5 == 0 ? 0 : power_value(rng);
            b[j] = rng() % 5 == 0 ? 0 : power_value(rng);
            p[j] = rng() % 7 == 0 ? PseudoFloat{weight_value(rng), weight_value(rng)} : qz::pf_from_int32(power_value(rng));
            q[j] = rep % 2 == 0 ? PseudoFloat{weight_value(rng), weight_value(rng)}
                                : PseudoFloat{static_cast<int16_t>(8192 + rng() % 24575), static_cast<int16_t>(rng() % 80 - 40)};
        }
        VectorLanes::store_pf(got, VectorLanes::pf_from_int32(VectorLanes::load(a)));
        for (int32_t j = 0; j < N; ++j) ASSERT_TRUE(same(got[j], qz::pf_from_int32(a[j]))) << "pf_from_int32 " << a[j];
        VectorLanes::store_pf(got, VectorLanes::pf_from_product(VectorLanes::load(a), VectorLanes::load(b)));
        for (int32_t j = 0; j < N; ++j)
            ASSERT_TRUE(same(got[j], qz::pf_from_product(a[j], b[j]))) << "pf_from_product " << a[j] << " " << b[j];
        VectorLanes::store_pf(got, VectorLanes::pf_mul(VectorLanes::load_pf(p), VectorLanes::load_pf(q)));
        for (int32_t j = 0; j < N; ++j) ASSERT_TRUE(same(got[j], qz::pf_mul(p[j], q[j]))) << "pf_mul";
        VectorLanes::store_pf(got, VectorLanes::pf_shl(VectorLanes::load_pf(q), a[0]));
        for (int32_t j = 0; j < N; ++j) ASSERT_TRUE(same(got[j], qz::pf_shl(q[j], a[0]))) << "pf_shl " << a[0];
        expect_same_quotients(a, q);
    }
}

// The quotient's bounded range, divisor by divisor: every divisor mantissa
// 2 ... 32767, with numerators (groups of either sign) that need no alignment shift
// or one halving and whose quotients lie within one of an integer at both
// ends of their range and in between, where an approximate quotient would
// truncate to the wrong side.
TEST(PowerLanes, QuotientsMatchTheScalarFormForEveryDivisor) {
    std::mt19937 rng(5);
    for (int32_t mb = 2; mb <= 32767; ++mb) {
        const int32_t top = 31 - __builtin_clz(static_cast<uint32_t>(mb - 1));  // floor(log2(mb - 1))
        const int64_t lo = int64_t{1} << (top + 15), limit = int64_t{mb - 1} << 15, hi = int64_t{1} << (top + 16);
        const int64_t ends[] = {lo, limit - 1, limit, hi - 1};
        int32_t a[N];
        PseudoFloat d[N];
        int32_t filled = 0;
        for (int i = 0; i < 16; ++i) {
            int64_t x = i < 8 ? ends[i % 4] : lo + static_cast<int64_t>(rng() % static_cast<uint32_t>(hi - lo));
            // The nearest multiple of mb (of the halved numerator past the
            // limit), moved by -1, 0 or +1.
            const int64_t unit = x >= limit ? 2 * int64_t{mb} : mb;
            x = x / unit * unit + static_cast<int64_t>(rng() % 3) - 1;
            if (x < lo) x = lo;
            if (x >= hi) x = hi - 1;
            // One sign for four numerators (a whole group), so that a form
            // which takes mixed or negative groups lane by lane still meets
            // every divisor with positive ones.
            a[filled] = static_cast<int32_t>((i / 4) % 2 == 0 ? x : -x);
            d[filled] = PseudoFloat{static_cast<int16_t>(mb), static_cast<int16_t>(rng() % 64 - 32)};
            if (++filled == N) {
                expect_same_quotients(a, d);
                filled = 0;
            }
        }
    }
}

TEST(PowerLanes, RoundedNarrowingStoreMatchesTheScalarForm) {
    std::mt19937 rng(9);
    for (int rep = 0; rep < 200000; ++rep) {
        int32_t x[N];
        int16_t got[N];
        for (int32_t j = 0; j < N; ++j) x[j] = power_value(rng);
        VectorLanes::store_r15(got, VectorLanes::load(x));
        for (int32_t j = 0; j < N; ++j) {
            int16_t want;
            ScalarLanes::store_r15(&want, x[j]);
            ASSERT_EQ(got[j], want) << x[j];
        }
    }
}

TEST(PowerLanes, ForBinsVisitsEveryBinOnceInGroupsThenSingly) {
    for (int32_t begin = 0; begin < 3; ++begin) {
        for (int32_t end = begin; end <= 3 * N + 3; ++end) {
            std::vector<int32_t> visits(static_cast<size_t>(end) + 1, 0);
            for_groups<VectorLanes, qz::power_lanes::ScalarLanes>(begin, end, [&]<class L>(int32_t i) {
                for (int32_t j = 0; j < L::LANES; ++j) visits[static_cast<size_t>(i + j)] += L::LANES;
            });
            for (int32_t i = 0; i <= end; ++i) {
                const bool in_group = i >= begin && i < begin + (end - begin) / N * N;
                const int32_t want = i < begin || i >= end ? 0 : (in_group ? N : 1);
                ASSERT_EQ(visits[static_cast<size_t>(i)], want) << begin << " " << end << " " << i;
            }
        }
    }
}

}  // namespace
