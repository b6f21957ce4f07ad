// The gain path's register forms (suppressor/gain_lanes.h: ARMv6, NEON,
// SSE2, AVX2, each where the build has it) against the scalar form: each
// operation lane by lane over its domain (the divisions on the edges of
// every reduction step and quotient; the root, the exponential and the gain
// function over every input that can reach a distinct result), and the
// whole gain computation and the floors on random and extreme records, bit
// for bit.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "lane_check.h"
#include "suppressor/band_bank.h"
#include "suppressor/gain.h"
#include "suppressor/gain_lanes.h"
#include "test_support.h"

namespace {

using qz::gain_lanes::ScalarLanes;
using qz_test::form_name;
using qz_test::int16_value;
using qz_test::When;

// Every form of the family this build runs or can run.
using Forms = qz_test::FormsOf<When<QZ_ISA_ARMV6, qz::gain_lanes::Armv6Lanes>, When<QZ_ISA_NEON, qz::gain_lanes::NeonLanes>,
                               When<QZ_ISA_SSE2, qz::gain_lanes::Sse2Lanes>, When<QZ_ISA_AVX2, qz::gain_lanes::Avx2Lanes>>;

// The form the library's gain loops run on this build (gain.cpp compiles
// them for it and the scalar form), unless that is the scalar form.
using TableForm = qz_test::FormsOf<When<!std::is_same_v<qz::gain_lanes::VectorLanes, ScalarLanes>, qz::gain_lanes::VectorLanes>>;

// op on every form and the scalar one over the operand pairs (a[i], b[i]).
template <class Op>
void expect_same(const char* name, const std::vector<int32_t>& a, const std::vector<int32_t>& b, Op op) {
    qz_test::check_forms<Forms, ScalarLanes>(name, qz_test::Operands<int32_t, int32_t>(a, b), op);
}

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
    expect_same("add", a32, a16, LANE_OP(L::add(L::load(a), L::load(b))));
    expect_same("sub", a32, a16, LANE_OP(L::sub(L::load(a), L::load(b))));
    expect_same("narrow", a32, a16, LANE_OP(L::narrow(L::load(a))));
    expect_same("shl", a32, a16, LANE_OP(L::template shl<15>(L::load(a))));
    expect_same("shr", a32, a16, LANE_OP(L::template shr<10>(L::load(a))));
    expect_same("shr_round 7", a32, a16, LANE_OP(L::template shr_round<7>(L::load(a))));
    expect_same("shr_round 15", a32, a16, LANE_OP(L::template shr_round<15>(L::load(a))));
    expect_same("min", a32, a16, LANE_OP(L::min(L::load(a), L::load(b))));
    expect_same("max", a32, a16, LANE_OP(L::max(L::load(a), L::load(b))));
    expect_same("less / select", a32, a16, LANE_OP(L::select(L::less(L::load(a), L::load(b)), L::load(a), L::splat(7))));
    expect_same("either", a32, a16, LANE_OP(L::select(L::either(L::less(L::load(a), L::splat(0)), L::less(L::load(b), L::splat(0))), L::load(a), L::load(b))));
    expect_same("bit_or", a32, a16, LANE_OP(L::bit_or(L::load(a), L::load(b))));
    std::vector<int32_t> near_bounds(a16);
    for (const int32_t x : {INT32_MIN, -257, -256, -255, -1, 0, 1, 25599, 25600, 25601, 32510, 32511, 32512, INT32_MAX}) {
        near_bounds.push_back(x);
    }
    expect_same("outside", near_bounds, near_bounds,
                LANE_OP(L::select(L::either(L::outside(L::load(a), -256, 25600), L::outside(L::load(b), 0, 32511)), L::splat(1), L::splat(0))));
    expect_same("mul16", a16, b16, LANE_OP(L::mul16(L::load(a), L::load(b))));
    expect_same("mul_q15", a16, b16, LANE_OP(L::mul_q15(L::load(a), L::load(b))));
    expect_same("mul_q14", a16, b16, LANE_OP(L::mul_q14(L::load(a), L::load(b))));
    expect_same("mul_r15", a16, b16, LANE_OP(L::mul_r15(L::load(a), L::load(b))));
    expect_same("mul16x32_q15", a16, a32, LANE_OP(L::mul16x32_q15(L::load(a), L::load(b))));
    expect_same("mul16x32_r15", a16, a32, LANE_OP(L::mul16x32_r15(L::load(a), L::load(b))));
}

TEST(GainLanes, AnyAndTheSixteenBitLoadsAndStores) {
    std::mt19937 rng(3);
    qz_test::Operands<int16_t, int32_t> in;  // samples, flags
    for (int row = 0; row < 80000; ++row) in.add(int16_value(rng), rng() % 5 == 0 ? -1 : 1);
    qz_test::check_forms<Forms, ScalarLanes>("load16", in, LANE_OP(L::load16(a)));
    qz_test::check_forms<Forms, ScalarLanes, int16_t>("store16", in, []<class L>(int16_t* out, const int16_t* a, const auto*, const auto*, const auto*) {
        L::store16(out, L::load16(a));
    });
    qz_test::for_each_form<Forms>([&]<class F>() {
        for (size_t first = 0; first + F::LANES <= in.size(); first += F::LANES) {
            bool any = false;
            for (int32_t j = 0; j < F::LANES; ++j) any = any || in.b[first + static_cast<size_t>(j)] < 0;
            ASSERT_EQ(F::any(F::less(F::load(&in.b[first]), F::splat(0))), any) << "any on " << form_name<F>() << ", row " << first;
        }
    });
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
    std::vector<int32_t> n, divisors;
    const int64_t n_max = (int64_t{1} << 30) + (1 << 15) - 1;
    for (int32_t div = 1; div <= 32767; ++div) {
        const int64_t q_max = std::min<int64_t>((int64_t{1} << 18) - 1, n_max / div);
        for (const int64_t q : {int64_t{0}, int64_t{1}, q_max / 2, q_max - 1, q_max,
                                static_cast<int64_t>(rng() % static_cast<uint32_t>(q_max + 1))}) {
            for (const int64_t off : {int64_t{-1}, int64_t{0}, int64_t{div - 1}}) {
                const int64_t x = q * div + off;
                if (x < 0 || x > n_max || x / div >= (1 << 18)) continue;
                n.push_back(static_cast<int32_t>(x));
                divisors.push_back(div);
            }
        }
    }
    expect_same("div_small", n, divisors, LANE_OP(L::div_small(L::load(a), L::load(b))));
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
    expect_same("div_q8", dividend, divisor, LANE_OP(L::div_q8(L::load(a), L::load(b))));
    expect_same("div_q15", dividend, divisor, LANE_OP(L::div_q15(L::load(a), L::load(b))));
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
    expect_same("sqrt", x, x, LANE_OP(L::sqrt(L::load(a))));
    std::vector<int32_t> g;
    for (int32_t v = 0; v <= 32767; ++v) g.push_back(v);
    expect_same("sqrt_q15", g, g, LANE_OP(L::sqrt_q15(L::load(a))));
}

TEST(GainLanes, ExponentialMatchesTheScalarFormForEveryInput) {
    std::vector<int32_t> x;
    for (int32_t v = -32767; v <= 0; ++v) x.push_back(v);
    expect_same("exp", x, x, LANE_OP(L::exp(L::load(a))));
}

TEST(GainLanes, GainFunctionMatchesTheScalarFormForEveryRatio) {
    std::vector<int32_t> v(1 << 18), want(v.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    qz::gain_from_table_on<ScalarLanes>(v.data(), want.data(), static_cast<int32_t>(v.size()));
    EXPECT_EQ(want[0], qz::gain_from_table(0));
    qz_test::for_each_form<TableForm>([&]<class F>() {
        std::vector<int32_t> got(v.size());
        qz::gain_from_table_on<F>(v.data(), got.data(), static_cast<int32_t>(v.size()));
        for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], want[i]) << form_name<F>() << ": v = " << v[i];
    });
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

// Four frames of gains from the record on every form and the scalar one,
// each frame on the ratios and gains the last left: the same records.
void expect_same_frames(const qz_test::Block<SuppressorState>& start, int32_t bins) {
    qz_test::for_each_form<TableForm>([&]<class F>() {
        qz_test::Block<SuppressorState> a, b;
        std::memcpy(a.get(), start.get(), sizeof(SuppressorState));
        std::memcpy(b.get(), start.get(), sizeof(SuppressorState));
        for (int frame = 0; frame < 4; ++frame) {
            ASSERT_EQ(qz::compute_gains_on<F>(a.get()), qz::compute_gains_on<ScalarLanes>(b.get())) << form_name<F>();
            ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(SuppressorState)), 0)
                << form_name<F>() << ": " << bins << " bins, frame " << frame;
        }
    });
}

TEST(GainLanes, GainsOfAFrameMatchTheScalarForm) {
    std::mt19937 rng(23);
    qz_test::Block<SuppressorState> a;
    for (const int32_t bins : {40, 41, 64, 65, 80, 97, 127, 128}) {
        for (int rep = 0; rep < 40; ++rep) {
            std::memset(a.get(), 0, sizeof(SuppressorState));
            randomise(a.get(), rng, bins);
            // Several frames in a row, each on the ratios and gains the last left.
            expect_same_frames(a, bins);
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
    qz_test::Block<SuppressorState> a;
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
            expect_same_frames(a, bins);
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
        std::vector<int16_t> want(noise.size(), 7);
        qz::floor_gain_compute_on<ScalarLanes>(noise_db, echo_db, noise.data(), echo.data(), want.data(), count);
        qz_test::for_each_form<TableForm>([&]<class F>() {
            std::vector<int16_t> got(noise.size(), 7);
            qz::floor_gain_compute_on<F>(noise_db, echo_db, noise.data(), echo.data(), got.data(), count);
            ASSERT_EQ(got, want) << form_name<F>() << ": limits " << noise_db << ", " << echo_db;
        });
    }
}

}  // namespace
