// Suppressor analysis: the window, frame counters, power spectrum, minimum
// tracking and the noise estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "suppressor/analysis.h"
#include "suppressor/band_bank.h"
#include "suppressor/suppressor.h"
#include "lane_values.h"
#include "suppressor_fixture.h"

namespace {

using qz_test::Block;
using qz_test::Lcg;
using qz_test::noise_frame;

// Band values sit right behind the bins in the same arrays: for a frame length n, band b is
// element n + b of frame_power and noise_power, so loops that cover both run to n + M.
constexpr int32_t M = SUPPRESSOR_BAND_COUNT;

// Owns a zero-filled record and initialises it, so each test starts from the same state. The arrow
// operator reaches the record's fields directly, which lets a test plant counters, powers and
// minima between calls and then run a single step on them.
struct Suppressor {
    Block<SuppressorState> state;
    int32_t n;
    explicit Suppressor(int32_t frame_length, int32_t rate = 16000) : n(frame_length) {
        qz::suppressor_init(state.get(), frame_length, rate);
    }
    SuppressorState* operator->() { return state.get(); }
};

// ---- frame counters -------------------------------------------------------

// The rounding shift taken once for a loop gives shr_round's bits for every
// count (negative ones and those of 32 and more included) on the edges of
// each rounding and wrap.
TEST(RoundingShift, MatchesShrRoundForEveryCount) {
    constexpr int32_t VALUES[] = {INT32_MIN, INT32_MIN + 1, -65537, -32768, -3, -2, -1, 0, 1, 2, 3,
                                  32767, 65535, 0x3fffffff, 0x40000000, INT32_MAX - 1, INT32_MAX};
    for (int32_t s = -300; s <= 300; ++s) {
        const qz::RoundingShift r = qz::rounding_shift(s);
        for (const int32_t x : VALUES) {
            ASSERT_EQ(qz::shr_round(x, r), qz::shr_round(x, s)) << x << " by " << s;
        }
        // The step of 7 is odd, so the 20001 values pass through every pattern of the low 14 bits;
        // ties and near-ties of the small right shifts are met on both sides of zero.
        for (int32_t x = -70000; x <= 70000; x += 7) ASSERT_EQ(qz::shr_round(x, r), qz::shr_round(x, s));
    }
}

// The analysis and synthesis loops in sample pairs against their plain
// form: every count up to 40 (odd ones end on a single sample), both
// alignments, random and edge samples, every normalisation shift the frame
// can take and a few it cannot.
TEST(AnalysisLoops, PairsMatchThePlainForm) {
    std::mt19937 rng(21);
    // Every call draws on the one generator seeded above, so adding, removing or reordering a call
    // changes all samples after it.
    const auto samples = [&](size_t count) {
        std::vector<int16_t> v(count);
        for (auto& x : v) x = qz_test::int16_value(rng);
        return v;
    };
    for (int32_t count = 1; count <= 40; ++count) {
        // An offset of one sample moves the data pointer by two bytes, which switches between the
        // two alignments of a 32-bit pair.
        for (size_t at = 0; at < 2; ++at) {
            SCOPED_TRACE(testing::Message() << count << " at " << at);
            const std::vector<int16_t> x = samples(84), w = samples(84), g = samples(84);
            // Both outputs start from the same filler and are compared over their whole length, so
            // a pair form that writes an element beyond the count, where the plain form does not,
            // fails here too.
            std::vector<int16_t> a(84, 3), b(a);
            ASSERT_EQ(qz::window_frame<true>(x.data() + at, w.data(), a.data() + at, count),
                      qz::window_frame<false>(x.data() + at, w.data(), b.data() + at, count));
            ASSERT_EQ(a, b) << "window_frame";
            for (const int32_t shift : {-1, 0, 1, 7, 14, 15, 16, 31, 32, 255}) {
                std::vector<int16_t> c = x, d = x;
                qz::shift_frame<true>(c.data() + at, count, shift);
                qz::shift_frame<false>(d.data() + at, count, shift);
                ASSERT_EQ(c, d) << "shift_frame by " << shift;
                const qz::RoundingShift back = qz::rounding_shift(shift);
                std::vector<int32_t> p(42, 9), q(p);
                // Scaling the samples by 2^s scales their power by 2^(2s), hence the doubled
                // shift: a frame normalised by 7 needs its powers shifted back by 14.
                qz::power_spectrum<true>(x.data() + at, p.data(), count, qz::rounding_shift(2 * shift));
                qz::power_spectrum<false>(x.data() + at, q.data(), count, qz::rounding_shift(2 * shift));
                ASSERT_EQ(p, q) << "power_spectrum at " << 2 * shift;
                // shift_frame worked in place, so both copies are taken afresh from x; the
                // synthesis window then sees the original samples for each shift.
                c = x, d = x;
                qz::synthesis_window<true>(c.data() + at, w.data(), back, count);
                qz::synthesis_window<false>(d.data() + at, w.data(), back, count);
                ASSERT_EQ(c, d) << "synthesis_window by " << shift;
            }
            std::vector<int16_t> c = x, d = x;
            qz::apply_gains<true>(g.data(), c.data(), count);
            qz::apply_gains<false>(g.data(), d.data(), count);
            ASSERT_EQ(c, d) << "apply_gains";
            // The second buffer is compared as well as the output, so each form gets its own copy
            // of both, with equal contents.
            std::vector<int16_t> o1 = w, o2 = w, f1(84, 1), f2(f1);
            qz::overlap_add<true>(x.data() + at, o1.data(), f1.data() + at, count);
            qz::overlap_add<false>(x.data() + at, o2.data(), f2.data() + at, count);
            ASSERT_EQ(o1, o2) << "overlap_add";
            ASSERT_EQ(f1, f2) << "overlap_add";
        }
    }
}

TEST(FrameCounters, NoiseWeightIsOneOverTheFrameCountDownToThreePercent) {
    struct Case {
        int32_t adapt_before;
        int32_t adapt_after;
        int16_t beta;
    };
    // The weight is 32767 divided by the new count, rounded down: 32767 / 3 = 10922, 32767 / 33 =
    // 992. At 34 the quotient would be 963, below the floor of 983 (0.03 in Q15), so the floor
    // applies from there on. The last two rows show the count stopping at 20000.
    const Case cases[] = {{0, 1, 32767}, {1, 2, 16383}, {2, 3, 10922}, {32, 33, 992},
                          {33, 34, 983}, {19999, 20000, 983}, {20000, 20000, 983}};
    for (const Case& c : cases) {
        Suppressor s(128);
        s->adapt_count = c.adapt_before;
        // The age advances by one in each case, even where the frame count is already held at its
        // limit.
        s->minimum_age = 7;
        EXPECT_EQ(qz::suppressor_frame_counters(s.state.get()), c.beta) << c.adapt_before;
        EXPECT_EQ(s->adapt_count, c.adapt_after);
        EXPECT_EQ(s->minimum_age, 8);
    }
}

// ---- analysis -------------------------------------------------------------

// The bin powers are |DFT|^2 of the windowed 2N-sample frame (previous frame,
// then this one), divided by 2N, at the input's scale.
TEST(Analysis, PowerSpectrumOfTheWindowedFrame) {
    // 128 and 64 give power-of-two transforms, 80 brings in a factor of 5; the three levels lead
    // to different normalisation shifts.
    for (const int32_t n : {128, 80, 64}) {
        for (const double sigma : {8000.0, 400.0, 20.0}) {
            Suppressor s(n);
            Lcg lcg{static_cast<uint32_t>(n) * 31u + static_cast<uint32_t>(sigma)};
            const std::vector<int16_t> first = noise_frame(lcg, n, sigma);
            std::vector<int16_t> second = noise_frame(lcg, n, sigma);
            // The first call only fills the history half of the frame; the checks below look at
            // the result of the second, whose transform spans both frames.
            qz::suppressor_analyse(s.state.get(), first.data());
            qz::suppressor_analyse(s.state.get(), second.data());

            std::vector<double> windowed(static_cast<size_t>(2 * n));
            double frame_energy = 0.0;
            for (int32_t i = 0; i < 2 * n; ++i) {
                const int32_t x = i < n ? first[static_cast<size_t>(i)] : second[static_cast<size_t>(i - n)];
                // The floor models a Q15 product shifted right by 15, which rounds negative values
                // down: -1 times 16384 gives -0.5 and becomes -1, not 0.
                windowed[static_cast<size_t>(i)] = std::floor(x * s->analysis_window[i] / 32768.0);
                frame_energy += windowed[static_cast<size_t>(i)] * windowed[static_cast<size_t>(i)];
            }
            // Rounding of the 16-bit transform: a few units at the normalised scale.
            const double unit = std::ldexp(1.0, -s->normalise_shift);
            // One step of the normalised transform is worth 2^-shift at the input's scale. With
            // shift 0 the allowance is 3 + 1 = 4, with shift 8 it is about 1.01.
            const double tolerance_amplitude = 3.0 * unit + 1.0;
            for (int32_t k = 0; k < n; ++k) {
                double re = 0.0, im = 0.0;
                for (int32_t t = 0; t < 2 * n; ++t) {
                    // The angle is 2 pi k t / (2n), since the transform covers 2n samples; the
                    // factors of two cancel.
                    re += windowed[static_cast<size_t>(t)] * std::cos(M_PI * k * t / n);
                    im -= windowed[static_cast<size_t>(t)] * std::sin(M_PI * k * t / n);
                }
                // The amplitude is divided by 2N before it is squared, so the power is divided by
                // (2N)^2.
                const double magnitude = std::hypot(re, im) / (2.0 * n);
                // An amplitude error t turns the power m^2 into at most (m + t)^2, a difference of
                // 2mt + t^2. For m = 10 and t = 4 that allows 96.
                const double tolerance = 2.0 * magnitude * tolerance_amplitude + tolerance_amplitude * tolerance_amplitude;
                ASSERT_NEAR(s->frame_power[k], magnitude * magnitude, tolerance)
                    << "N " << n << " sigma " << sigma << " bin " << k;
            }
            // Guards against a silent frame, on which the bin checks would prove little.
            EXPECT_GT(frame_energy, 0.0);
            EXPECT_EQ(std::memcmp(s->analysis_history, second.data(), sizeof(int16_t) * static_cast<size_t>(n)), 0);

            // The bands carry the bins' power (weights adding up to 32767).
            double bins = 0.0, bands = 0.0;
            for (int32_t k = 0; k < n; ++k) bins += s->frame_power[k];
            for (int32_t b = 0; b < M; ++b) bands += s->frame_power[n + b];
            // Weights that add up to 32767 instead of 32768 lose about 3 parts in 100000, which
            // the relative term covers; n leaves room for rounding when the powers are small.
            EXPECT_NEAR(bands, bins, 1e-4 * bins + n);
        }
    }
}

TEST(Analysis, NormalisationShiftFollowsTheWindowedPeak) {
    Suppressor s(128);
    // The shift is 14 minus the whole part of log2 of the windowed peak, and 14 for silence. A
    // peak near 30000 has log2 14 and gives 0.
    std::vector<int16_t> silence(128, 0), loud(128, 30000), quiet(128, 100);
    qz::suppressor_analyse(s.state.get(), silence.data());
    qz::suppressor_analyse(s.state.get(), silence.data());
    EXPECT_EQ(s->normalise_shift, 14);
    for (int32_t i = 0; i < 128 + M; ++i) ASSERT_EQ(s->frame_power[i], 0) << i;

    // One loud frame is enough: it fills the second half of the window, which begins at the
    // window's maximum, so its first samples pass almost unchanged.
    qz::suppressor_analyse(s.state.get(), loud.data());  // windowed peak above 16384
    EXPECT_EQ(s->normalise_shift, 0);

    // After the first quiet call the loud frame is still the history half and would set the peak;
    // only the second call sees quiet samples throughout. A shift of 8 takes 100 to 25600, while 9
    // would leave the int16 range.
    qz::suppressor_analyse(s.state.get(), quiet.data());
    qz::suppressor_analyse(s.state.get(), quiet.data());  // peak 100: log2 is 6
    EXPECT_EQ(s->normalise_shift, 8);
}

// Silence after silence: every noise estimate falls, the first frame's
// weight being one.
TEST(Analysis, SilenceDrivesTheNoiseEstimateDown) {
    Suppressor s(80, 8000);
    std::vector<int16_t> silence(80, 0);
    qz::suppressor_run(s.state.get(), silence.data());
    qz::suppressor_run(s.state.get(), silence.data());
    EXPECT_EQ(s->normalise_shift, 14);
    for (int32_t i = 0; i < 80 + M; ++i) ASSERT_EQ(s->noise_power[i], 0) << i;
}

// ---- minimum tracking -----------------------------------------------------

TEST(MinimumTracking, PeriodGrowsWithTheFrameCount) {
    struct Case {
        int32_t adapt_count;
        int32_t age;
        bool reset;
    };
    // A period ends once the age exceeds 15 for counts below 100, 50 below 1000, 150 below 10000
    // and 300 from there on. The rows sit on both sides of these limits.
    const Case cases[] = {{99, 15, false}, {99, 16, true},    {100, 50, false},   {100, 51, true},
                          {999, 51, true}, {1000, 150, false}, {1000, 151, true}, {9999, 150, false},
                          {10000, 300, false}, {10000, 301, true}, {20000, 301, true}};
    for (const Case& c : cases) {
        Suppressor s(64);
        // Minimum 10, candidate 20 and powers near 1000 are far enough apart that the current
        // power cannot lower either value, so a change can only come from the reset.
        for (int32_t i = 0; i < 64; ++i) {
            s->frame_power[i] = 1000;
            s->smooth_power[i] = 1000;
            s->power_minimum[i] = 10;
            s->minimum_candidate[i] = 20;
        }
        s->adapt_count = c.adapt_count;
        s->minimum_age = c.age;
        qz::minimum_tracking_update(s.state.get());
        const std::string what = std::to_string(c.adapt_count) + "/" + std::to_string(c.age);
        EXPECT_EQ(s->minimum_age, c.reset ? 0 : c.age) << what;
        for (int32_t i = 0; i < 64; ++i) {
            ASSERT_EQ(s->power_minimum[i], c.reset ? 20 : 10) << what;  // the candidate survives the reset
            // On a reset the candidate restarts from the smoothed power. The check reads that
            // field after the call because smoothing may truncate it below 1000.
            ASSERT_EQ(s->minimum_candidate[i], c.reset ? s->smooth_power[i] : 20) << what;
        }
    }
}

// The first suppressor_run zeroes the minima; the sixteenth call, run or
// estimate-only, starts a new period.
TEST(MinimumTracking, SixteenthCallResetsThePeriod) {
    for (const bool estimates_only : {false, true}) {
        Suppressor s(128);
        // Estimate-only calls do not clear the minima, so they are zeroed here to start both
        // variants alike.
        for (int32_t i = 0; i < 128; ++i) s->minimum_candidate[i] = s->power_minimum[i] = 0;
        Lcg lcg{5};
        for (int call = 1; call <= 33; ++call) {
            std::vector<int16_t> x = noise_frame(lcg, 128, 1000.0);
            if (estimates_only) {
                qz::suppressor_update_estimates(s.state.get(), x.data());
            } else {
                qz::suppressor_run(s.state.get(), x.data());
            }
            // The age counts 1 to 15, falls to 0 on call 16, and repeats: call 20 gives 4, call 32
            // gives 0, call 33 gives 1. The frame count stays below 100 throughout, which keeps
            // the period short.
            const int32_t expected_age = call <= 15 ? call : (call <= 31 ? call - 16 : call - 32);
            ASSERT_EQ(s->minimum_age, expected_age) << "call " << call;
            if (call < 16) {
                for (int32_t i = 0; i < 128; ++i) ASSERT_EQ(s->minimum_candidate[i], 0) << call;
            } else if (call == 16) {
                for (int32_t i = 0; i < 128; ++i) {
                    ASSERT_EQ(s->minimum_candidate[i], s->smooth_power[i]);
                    ASSERT_EQ(s->power_minimum[i], 0);  // the zero candidate
                }
            } else if (call == 32) {
                // It takes two resets to lose the starting zeros: the first copies the zero
                // candidate into the minimum, the second brings in a candidate gathered from real
                // noise since call 16.
                for (int32_t i = 0; i < 128; ++i) ASSERT_GT(s->power_minimum[i], 0) << i;
            }
        }
        // Estimate-only calls advance the age but not the frame count.
        EXPECT_EQ(s->adapt_count, estimates_only ? 0 : 33);
    }
}

// Only the first suppressor_run zeroes the minima (it is the frame count that
// says "first"): estimate-only updates before it keep what the block held,
// and so does a later run.
TEST(MinimumTracking, OnlyTheFirstRunZeroesTheMinima) {
    constexpr int32_t n = 64;
    Suppressor s(n);
    // The markers are non-zero, to tell them from cleared values, and far below the noise powers,
    // so tracking leaves them alone. The five calls of this test stay short of the reset on the
    // sixteenth.
    for (int32_t i = 0; i < n; ++i) {
        s->power_minimum[i] = 3;
        s->minimum_candidate[i] = 4;
    }
    Lcg lcg{9};
    for (int call = 0; call < 3; ++call) {
        std::vector<int16_t> x = noise_frame(lcg, n, 2000.0);
        qz::suppressor_update_estimates(s.state.get(), x.data());
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(s->power_minimum[i], 3) << i;
            ASSERT_EQ(s->minimum_candidate[i], 4) << i;
        }
    }
    std::vector<int16_t> x = noise_frame(lcg, n, 2000.0);
    qz::suppressor_run(s.state.get(), x.data());
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(s->power_minimum[i], 0) << i;
        ASSERT_EQ(s->minimum_candidate[i], 0) << i;
        // The markers are planted again because zeros left by the first run would hide a second
        // clearing.
        s->power_minimum[i] = 3;
        s->minimum_candidate[i] = 4;
    }
    x = noise_frame(lcg, n, 2000.0);
    qz::suppressor_run(s.state.get(), x.data());
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(s->power_minimum[i], 3) << i;
        ASSERT_EQ(s->minimum_candidate[i], 4) << i;
    }
}

// smooth_power 50 against minimum 9 and 10: 0.2 * 50 truncates to 10.
TEST(MinimumTracking, PresenceComparesStrictlyAfterTruncation) {
    struct Case {
        int32_t minimum;
        int32_t presence;
    };
    // A bin counts as speech when its minimum is below the truncated 10: 9 and 0 pass, 10 and 50
    // do not.
    for (const Case c : {Case{9, 1}, Case{10, 0}, Case{0, 1}, Case{50, 0}}) {
        Suppressor s(16);
        for (int32_t i = 0; i < 16; ++i) {
            s->frame_power[i] = 0;
            s->smooth_power[i] = 63;  // 0.8 * 63 truncates to 50
            s->power_minimum[i] = c.minimum;
            s->minimum_candidate[i] = 1000;
        }
        // A low count and an age of 0 keep a reset away, which would replace the planted minimum
        // with the candidate.
        s->adapt_count = 2;
        s->minimum_age = 0;
        qz::minimum_tracking_update(s.state.get());
        for (int32_t i = 0; i < 16; ++i) {
            ASSERT_EQ(s->smooth_power[i], 50);
            ASSERT_EQ(s->speech_presence[i], c.presence) << "minimum " << c.minimum;
        }
    }
}

// ---- noise_power_update ---------------------------------------------------

TEST(NoiseUpdate, MovesOnlyBinsWithoutSpeechOrBelowTheEstimate) {
    struct Bin {
        int32_t presence;
        int32_t power;
        int32_t noise_before;
        int32_t noise_after;  // beta 0.5
    };
    // Noise is held in Q7, power is not. With beta 16384 the old value keeps a weight of 32767 -
    // 16384 = 16383: 38400 gives 19198, the new 12800 gives 6400, together 25598. In the two rows
    // at 299, 38336 rounds to 300 and moves, while 38335 rounds to 299 and stays.
    const Bin bins[] = {
        {0, 100, 128 * 300, 25598},       // no speech: halfway towards 100 (Q7)
        {1, 100, 128 * 300, 25598},       // speech, but below the estimate
        {1, 300, 128 * 300, 128 * 300},   // speech at the estimate: kept
        {1, 301, 128 * 300, 128 * 300},
        {1, 299, 128 * 300 - 64, 38302},  // (x + 64) >> 7 rounds the estimate up to 300
        {1, 299, 128 * 300 - 65, 128 * 300 - 65},
        {0, 0, -1000, 0},                          // held at zero
        {0, 0, 0, 0},
    };
    // Each row is one bin, so the number of rows is also the frame length passed to the
    // initialisation; adding a row changes both.
    constexpr int32_t n = sizeof(bins) / sizeof(bins[0]);
    Suppressor s(n);
    for (int32_t i = 0; i < n; ++i) {
        s->speech_presence[i] = bins[i].presence;
        s->frame_power[i] = bins[i].power;
        s->noise_power[i] = bins[i].noise_before;
    }
    qz::noise_power_update(s.state.get(), 16384);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(s->noise_power[i], bins[i].noise_after) << "bin " << i;

    int32_t bands[M];
    // The bands are recomputed from the updated bins, so band values left over from before the
    // update would fail.
    qz::band_bank_from_spectrum(&s->bands, s->noise_power, bands);
    for (int32_t b = 0; b < M; ++b) EXPECT_EQ(s->noise_power[n + b], bands[b]) << "band " << b;
}

// ---- analysis window -----------------------------------------------------

// The window starts at 0, stays within Q15 one and is power-complementary
// at a hop of half its length, so windowing twice and overlap-adding has a
// gain within a few parts per thousand of one.
TEST(AnalysisWindow, StartsAtZeroAndOverlapAddsToOne) {
    for (int32_t n : {8, 16, 40, 64, 80, 100, 120, 128}) {
        // One extra element holds -1, a value the window does not take, to reveal a write past the
        // end.
        std::vector<int16_t> w(static_cast<size_t>(2 * n) + 1, -1);
        qz::analysis_window_build(w.data(), 2 * n);
        EXPECT_EQ(w[0], 0) << "N " << n;
        EXPECT_EQ(w[static_cast<size_t>(2 * n)], -1) << "wrote past the window";
        double worst = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double a = w[static_cast<size_t>(i)];
            const double b = w[static_cast<size_t>(i + n)];
            ASSERT_GE(a, 0.0);
            ASSERT_GE(b, 0.0);
            // Samples n apart overlap, and the window is applied in analysis and again in
            // synthesis, so the gain is the sum of the two squares over 32767^2. At i = 0 that is
            // 0 plus nearly one.
            worst = std::fmax(worst, std::fabs((a * a + b * b) / (32767.0 * 32767.0) - 1.0));
        }
        EXPECT_LT(worst, 0.004) << "N " << n;
        EXPECT_NEAR(w[static_cast<size_t>(n)], 32767, 8) << "N " << n;
    }
}

}  // namespace
