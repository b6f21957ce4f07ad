// The vector form of the power loops (fixed/power_lanes.h: NEON on ARM,
// SSE2 on x86-64) lane by lane against the scalar form, on the edges of
// every branch and on random words; for_bins over every split between
// vector groups and the scalar tail.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "fixed/power_lanes.h"
#include "power_values.h"

namespace {

using qz::power_lanes::for_bins;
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
            for_bins<VectorLanes>(begin, end, [&]<class L>(int32_t i) {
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
