// The gain path's vector form (suppressor/gain_lanes.h: NEON on ARM, SSE2 on
// x86-64) against the scalar form: each operation lane by lane over its
// domain (the divisions on the edges of every reduction step and quotient;
// the root, the exponential and the gain function over every input that can
// reach a distinct result), and the whole gain computation and the floors on
// random and extreme records, bit for bit.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "power_values.h"
#include "suppressor/band_bank.h"
#include "suppressor/gain.h"
#include "suppressor/gain_lanes.h"
#include "test_support.h"

namespace {

using qz::gain_lanes::ScalarLanes;
using qz::gain_lanes::VectorLanes;
constexpr int32_t N = VectorLanes::LANES;

// Runs op on both forms over the operand pairs (a[i], b[i]), N at a time
// (the last group padded with the first pair), and compares lane by lane.
template <class Op>
void expect_same(const char* name, const std::vector<int32_t>& a, const std::vector<int32_t>& b, Op op) {
    for (size_t i = 0; i < a.size(); i += N) {
        int32_t x[N], y[N], got[N];
        for (int32_t j = 0; j < N; ++j) {
            const size_t k = i + static_cast<size_t>(j) < a.size() ? i + static_cast<size_t>(j) : 0;
            x[j] = a[k];
            y[j] = b[k];
        }
        VectorLanes::store(got, op.template operator()<VectorLanes>(VectorLanes::load(x), VectorLanes::load(y)));
        for (int32_t j = 0; j < N; ++j) {
            ASSERT_EQ(got[j], (op.template operator()<ScalarLanes>(x[j], y[j]))) << name << ": " << x[j] << ", " << y[j];
        }
    }
}

#define LANE_OP(expr) [&]<class L>(typename L::I32 a, typename L::I32 b) { (void)a; (void)b; return (expr); }

int32_t int16_value(std::mt19937& rng) { return qz_test::weight_value(rng); }

// A non-negative int32 of a random bit length, or an edge.
int32_t magnitude(std::mt19937& rng) {
    if (rng() % 8 == 0) {
        const int32_t edges[] = {0, 1, 2, 127, 128, 255, 256, 32767, 32768, 524287, 524288, 8388607, 8388608,
                                 0x3fffffff, 0x40000000, INT32_MAX};
        return edges[rng() % std::size(edges)];
    }
    return static_cast<int32_t>((rng() & 0x7fffffffu) >> (rng() % 32));
}

TEST(GainLanes, ArithmeticMatchesTheScalarFormLaneByLane) {
    std::mt19937 rng(1225);
    std::vector<int32_t> a16(200000), b16(a16.size()), a32(a16.size());
    for (size_t i = 0; i < a16.size(); ++i) {
        a16[i] = int16_value(rng);
        b16[i] = int16_value(rng);
        a32[i] = qz_test::power_value(rng);
    }
    expect_same("add", a32, a16, LANE_OP(L::add(a, b)));
    expect_same("sub", a32, a16, LANE_OP(L::sub(a, b)));
    expect_same("narrow", a32, a16, LANE_OP(L::narrow(a)));
    expect_same("shl", a32, a16, LANE_OP(L::template shl<15>(a)));
    expect_same("shr", a32, a16, LANE_OP(L::template shr<10>(a)));
    expect_same("shr_round 7", a32, a16, LANE_OP(L::template shr_round<7>(a)));
    expect_same("shr_round 15", a32, a16, LANE_OP(L::template shr_round<15>(a)));
    expect_same("min", a32, a16, LANE_OP(L::min(a, b)));
    expect_same("max", a32, a16, LANE_OP(L::max(a, b)));
    expect_same("less / select", a32, a16, LANE_OP(L::select(L::less(a, b), a, L::splat(7))));
    expect_same("either", a32, a16, LANE_OP(L::select(L::either(L::less(a, L::splat(0)), L::less(b, L::splat(0))), a, b)));
    expect_same("bit_or", a32, a16, LANE_OP(L::bit_or(a, b)));
    std::vector<int32_t> near_bounds(a16);
    for (const int32_t x : {INT32_MIN, -257, -256, -255, -1, 0, 1, 25599, 25600, 25601, 32510, 32511, 32512, INT32_MAX}) {
        near_bounds.push_back(x);
    }
    expect_same("outside", near_bounds, near_bounds,
                LANE_OP(L::select(L::either(L::outside(a, -256, 25600), L::outside(b, 0, 32511)), L::splat(1), L::splat(0))));
    expect_same("mul16", a16, b16, LANE_OP(L::mul16(a, b)));
    expect_same("mul_q15", a16, b16, LANE_OP(L::mul_q15(a, b)));
    expect_same("mul_q14", a16, b16, LANE_OP(L::mul_q14(a, b)));
    expect_same("mul_r15", a16, b16, LANE_OP(L::mul_r15(a, b)));
    expect_same("mul16x32_q15", a16, a32, LANE_OP(L::mul16x32_q15(a, b)));
    expect_same("mul16x32_r15", a16, a32, LANE_OP(L::mul16x32_r15(a, b)));
}

TEST(GainLanes, AnyAndTheSixteenBitLoadsAndStores) {
    std::mt19937 rng(3);
    for (int rep = 0; rep < 20000; ++rep) {
        int16_t in[N], out[N];
        int32_t wide[N], flags[N];
        for (int32_t j = 0; j < N; ++j) {
            in[j] = static_cast<int16_t>(int16_value(rng));
            flags[j] = rng() % 5 == 0 ? -1 : 1;
        }
        const VectorLanes::I32 x = VectorLanes::load16(in);
        VectorLanes::store(wide, x);
        VectorLanes::store16(out, x);
        bool any = false;
        for (int32_t j = 0; j < N; ++j) {
            ASSERT_EQ(wide[j], in[j]);
            ASSERT_EQ(out[j], in[j]);
            any = any || flags[j] < 0;
        }
        ASSERT_EQ(VectorLanes::any(VectorLanes::less(VectorLanes::load(flags), VectorLanes::splat(0))), any);
    }
}

#if QZ_ISA_NEON
// The bound the proof of NeonLanes::div_small rests on, for every divisor.
TEST(GainLanes, NeonReciprocalIsWithinTwoToTheMinus21) {
    for (int32_t d = 1; d <= 32767; d += 4) {
        float r[4];
        const int32_t ds[4] = {d, d + 1, d + 2, d + 3 > 32767 ? 32767 : d + 3};
        vst1q_f32(r, qz::gain_lanes::NeonLanes::reciprocal(vcvtq_f32_s32(vld1q_s32(ds))));
        for (int32_t j = 0; j < 4; ++j) {
            ASSERT_LE(std::fabs(static_cast<double>(r[j]) * ds[j] - 1.0), std::ldexp(1.0, -21)) << "d = " << ds[j];
        }
    }
}
#endif

// div_small at both sides of every quotient step near the ends of its
// domain, for every divisor, and at random.
TEST(GainLanes, SmallDivisionMatchesTheScalarForm) {
    std::mt19937 rng(17);
    std::vector<int32_t> n, d;
    const int64_t n_max = (int64_t{1} << 30) + (1 << 15) - 1;
    for (int32_t div = 1; div <= 32767; ++div) {
        const int64_t q_max = std::min<int64_t>((int64_t{1} << 18) - 1, n_max / div);
        for (const int64_t q : {int64_t{0}, int64_t{1}, q_max / 2, q_max - 1, q_max,
                                static_cast<int64_t>(rng() % static_cast<uint32_t>(q_max + 1))}) {
            for (const int64_t off : {int64_t{-1}, int64_t{0}, int64_t{div - 1}}) {
                const int64_t x = q * div + off;
                if (x < 0 || x > n_max || x / div >= (1 << 18)) continue;
                n.push_back(static_cast<int32_t>(x));
                d.push_back(div);
            }
        }
    }
    expect_same("div_small", n, d, LANE_OP(L::div_small(a, b)));
}

TEST(GainLanes, RatioDivisionsMatchTheScalarForm) {
    std::mt19937 rng(19);
    std::vector<int32_t> dividend, divisor;
    for (int rep = 0; rep < 400000; ++rep) {
        const int32_t bb = std::max(magnitude(rng), 1);
        // Dividends near the quotients' thresholds as well as anywhere.
        int32_t aa = magnitude(rng);
        switch (rng() % 4) {
            case 0: aa = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{bb} * 128 - 1 + rng() % 3)); break;
            case 1: aa = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{bb} * (rng() % 2 ? 1 : 32768) - 1 + rng() % 3)); break;
            case 2: aa = static_cast<int32_t>(int64_t{bb} * (rng() % 256) / 256); break;
            default: break;
        }
        dividend.push_back(aa);
        divisor.push_back(bb);
    }
    expect_same("div_q8", dividend, divisor, LANE_OP(L::div_q8(a, b)));
    expect_same("div_q15", dividend, divisor, LANE_OP(L::div_q15(a, b)));
}

// The root depends on x through floor(log4 x) and x's leading 14 bits (its
// shift by 2k): every x below 2^16, then every 14-bit lead at every even
// shift with its dropped bits all clear and all set, covers each result.
TEST(GainLanes, SquareRootMatchesTheScalarFormOverItsDomain) {
    std::vector<int32_t> x;
    for (int32_t v = 0; v < 65536; ++v) x.push_back(v);
    for (int32_t s = 2; s <= 16; s += 2) {
        for (int32_t lead = 4096; lead < 16384; ++lead) {
            x.push_back(lead << s);
            x.push_back((lead << s) + (1 << s) - 1);
        }
    }
    x.push_back((1 << 30) - 1);
    expect_same("sqrt", x, x, LANE_OP(L::sqrt(a)));
    std::vector<int32_t> g;
    for (int32_t v = 0; v <= 32767; ++v) g.push_back(v);
    expect_same("sqrt_q15", g, g, LANE_OP(L::sqrt_q15(a)));
}

TEST(GainLanes, ExponentialMatchesTheScalarFormForEveryInput) {
    std::vector<int32_t> x;
    for (int32_t v = -32767; v <= 0; ++v) x.push_back(v);
    expect_same("exp", x, x, LANE_OP(L::exp(a)));
}

TEST(GainLanes, GainFunctionMatchesTheScalarFormForEveryRatio) {
    std::vector<int32_t> v(1 << 18), got(v.size()), want(v.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    qz::gain_from_table_on<VectorLanes>(v.data(), got.data(), static_cast<int32_t>(v.size()));
    qz::gain_from_table_on<ScalarLanes>(v.data(), want.data(), static_cast<int32_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], want[i]) << "v = " << v[i];
    EXPECT_EQ(want[0], qz::gain_from_table(0));
}

// A power (never negative, as every power of the record is): of any bit
// length, an edge up to INT32_MAX, or shifted down; the sums of the largest
// wrap, which takes their group through the scalar form.
int32_t record_power(std::mt19937& rng) { return magnitude(rng) >> (rng() % 8); }

void randomise(SuppressorState* s, std::mt19937& rng, int32_t bins) {
    s->bin_count = bins;
    s->band_count = SUPPRESSOR_BAND_COUNT;
    qz::band_bank_create(&s->bands, s->band_count, 16000, bins);
    for (int32_t i = 0; i < SUPPRESSOR_MAX_BINS_AND_BANDS; ++i) {
        s->frame_power[i] = record_power(rng);
        s->noise_power[i] = record_power(rng);
        s->echo_power[i] = rng() % 3 == 0 ? 0 : record_power(rng);
        s->prev_clean_power[i] = record_power(rng);
        s->smooth_prior_snr[i] = static_cast<int16_t>(rng() % 4 == 0 ? int16_value(rng) : rng() % 25601);
    }
    s->noise_attenuation_db = -static_cast<int32_t>(rng() % 40);
    s->echo_attenuation_db = -static_cast<int32_t>(rng() % 60);
    s->echo_attenuation_talk_db = -static_cast<int32_t>(rng() % 40);
}

TEST(GainLanes, GainsOfAFrameMatchTheScalarForm) {
    std::mt19937 rng(23);
    qz_test::Block<SuppressorState> a, b;
    for (const int32_t bins : {40, 41, 64, 65, 80, 97, 127, 128}) {
        for (int rep = 0; rep < 40; ++rep) {
            std::memset(a.get(), 0, sizeof(SuppressorState));
            randomise(a.get(), rng, bins);
            std::memcpy(b.get(), a.get(), sizeof(SuppressorState));
            // Several frames in a row, each on the ratios and gains the last left.
            for (int frame = 0; frame < 4; ++frame) {
                ASSERT_EQ(qz::compute_gains_on<VectorLanes>(a.get()), qz::compute_gains_on<ScalarLanes>(b.get()));
                ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(SuppressorState)), 0) << bins << " bins, frame " << frame;
            }
        }
    }
}

// Records of edge powers only: ratios and their mixes at the ends of their
// ranges (a carried power of 0 or far above the interference, ratios at
// their ceiling, gains of 0 and 32767).
TEST(GainLanes, GainsOfEdgeRecordsMatchTheScalarForm) {
    std::mt19937 rng(31);
    const int32_t edges[] = {0, 1, 2, 255, 256, 32767, 0x3fffffff, INT32_MAX};
    const auto edge = [&] { return edges[rng() % std::size(edges)]; };
    qz_test::Block<SuppressorState> a, b;
    for (const int32_t bins : {64, 128}) {
        for (int rep = 0; rep < 60; ++rep) {
            std::memset(a.get(), 0, sizeof(SuppressorState));
            randomise(a.get(), rng, bins);
            for (int32_t i = 0; i < SUPPRESSOR_MAX_BINS_AND_BANDS; ++i) {
                a->frame_power[i] = edge();
                a->noise_power[i] = edge();
                a->echo_power[i] = edge();
                a->prev_clean_power[i] = edge();
            }
            std::memcpy(b.get(), a.get(), sizeof(SuppressorState));
            for (int frame = 0; frame < 4; ++frame) {
                ASSERT_EQ(qz::compute_gains_on<VectorLanes>(a.get()), qz::compute_gains_on<ScalarLanes>(b.get()));
                ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(SuppressorState)), 0) << bins << " bins, frame " << frame;
            }
        }
    }
}

TEST(GainLanes, FloorsMatchTheScalarForm) {
    std::mt19937 rng(29);
    for (int rep = 0; rep < 3000; ++rep) {
        const int32_t count = 1 + static_cast<int32_t>(rng() % 40);
        std::vector<int32_t> noise(static_cast<size_t>(count)), echo(noise.size());
        for (int32_t i = 0; i < count; ++i) {
            noise[static_cast<size_t>(i)] = record_power(rng);
            echo[static_cast<size_t>(i)] = rng() % 3 == 0 ? 0 : record_power(rng);
        }
        const int32_t noise_db = -static_cast<int32_t>(rng() % 50), echo_db = -static_cast<int32_t>(rng() % 50);
        std::vector<int16_t> got(noise.size(), 7), want(noise.size(), 7);
        qz::floor_gain_compute_on<VectorLanes>(noise_db, echo_db, noise.data(), echo.data(), got.data(), count);
        qz::floor_gain_compute_on<ScalarLanes>(noise_db, echo_db, noise.data(), echo.data(), want.data(), count);
        ASSERT_EQ(got, want) << "limits " << noise_db << ", " << echo_db;
    }
}

}  // namespace
