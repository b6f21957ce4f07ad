// The suppressor's frame: the speech flag, the pass-through with noise
// reduction off, the gains on the packed spectrum, the legacy entry and the
// estimate-only update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "fixed/primitives.h"
#include "suppressor/analysis.h"
#include "suppressor/suppressor.h"
#include "suppressor_fixture.h"

namespace {

using qz_test::Block;
using qz_test::Lcg;
using qz_test::noise_frame;

constexpr int32_t M = SUPPRESSOR_BAND_COUNT;

// ---- suppressor_run: speech flag ------------------------------------------

constexpr int32_t N = 128;
constexpr int32_t RATE = 16000;
constexpr int FRAMES = 40;

// Frame f of a test signal: noise with a tone that starts at frame 20.
std::vector<int16_t> test_frame(int f) {
    Lcg lcg{static_cast<uint32_t>(f) * 7919u + 1u};
    std::vector<int16_t> x(N);
    for (int32_t i = 0; i < N; ++i) {
        const double t = f * N + i;
        const double tone = f >= 20 ? 2500.0 * std::sin(2.0 * M_PI * 700.0 * t / RATE) : 0.0;
        x[static_cast<size_t>(i)] = qz_test::clamp16(tone + lcg.gaussian(300.0));
    }
    return x;
}

struct Replay {
    Block<SuppressorState> state;
    Replay() {
        qz::suppressor_init(state.get(), N, RATE);
        int32_t on = 1;
        qz::suppressor_control(state.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
        for (int f = 0; f + 1 < FRAMES; ++f) {
            std::vector<int16_t> x = test_frame(f);
            qz::suppressor_run(state.get(), x.data());
        }
    }
    int32_t last_frame() {
        std::vector<int16_t> x = test_frame(FRAMES - 1);
        return qz::suppressor_run(state.get(), x.data());
    }
};

// The thresholds and the previous flag touch nothing but the flag, so a
// replay of the same frames reaches the same frame probability Pf whatever
// they are set to.
TEST(SpeechFlag, HysteresisWithStrictComparisons) {
    int16_t pf = 0;
    {
        Replay probe;
        probe.last_frame();
        pf = probe.state->speech_probability;
    }
    ASSERT_GT(pf, 4024);
    ASSERT_LT(pf, 32700);

    struct Case {
        const char* what;
        int32_t last_flag;
        int32_t onset_offset;
        int32_t hold_offset;
        int32_t flag;
    };
    const Case cases[] = {
        {"Pf at the onset does not start speech", 0, 0, -1, 0},
        {"Pf just above the onset starts speech", 0, -1, 0, 1},
        {"Pf just above the hold continues speech", 1, 0, -1, 1},
        {"Pf at the hold ends speech", 1, 0, 0, 0},
        {"above the hold alone does not start speech", 0, 100, -100, 0},
        {"above the onset after speech stays speech", 1, -1, 100, 1},
    };
    for (const Case& c : cases) {
        Replay replay;
        replay.state->onset_probability = static_cast<int16_t>(pf + c.onset_offset);
        replay.state->hold_probability = static_cast<int16_t>(pf + c.hold_offset);
        replay.state->last_speech_flag = c.last_flag;
        EXPECT_EQ(replay.last_frame(), c.flag) << c.what;
        EXPECT_EQ(replay.state->last_speech_flag, c.flag) << c.what;
        EXPECT_EQ(replay.state->speech_probability, pf) << c.what;
    }
}

TEST(SpeechFlag, DetectionOffAlwaysSpeechAndKeepsTheLastFlag) {
    for (int32_t last_flag : {0, 1}) {
        Replay replay;
        int32_t off = 0;
        qz::suppressor_control(replay.state.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &off);
        replay.state->onset_probability = 32767;
        replay.state->hold_probability = 32767;
        replay.state->last_speech_flag = last_flag;
        EXPECT_EQ(replay.last_frame(), 1);
        EXPECT_EQ(replay.state->last_speech_flag, last_flag);
    }
}

// Pf is at least 4024, so an onset of 12 % (3932) makes silence speech.
TEST(SpeechFlag, OnsetBelowTheLowestProbabilityMakesEveryFrameSpeech) {
    Block<SuppressorState> state;
    qz::suppressor_init(state.get(), N, RATE);
    int32_t on = 1, onset = 12;
    qz::suppressor_control(state.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
    qz::suppressor_control(state.get(), SUPPRESSOR_SET_ONSET_PROBABILITY, &onset);
    std::vector<int16_t> silence(N, 0);
    for (int f = 0; f < 30; ++f) {
        ASSERT_EQ(qz::suppressor_run(state.get(), silence.data()), 1) << "frame " << f;
        ASSERT_GE(state->speech_probability, 4024);
    }
}

// ---- suppressor_run with noise reduction off -----------------------------

// Everything the block holds but the transform plans and their addresses.
void expect_same_block(SuppressorState* a, SuppressorState* b) {
    EXPECT_EQ(std::memcmp(a, b, offsetof(SuppressorState, transform_memory)), 0);
    EXPECT_EQ(a->adapt_count, b->adapt_count);
    EXPECT_EQ(a->last_speech_flag, b->last_speech_flag);
    EXPECT_EQ(a->minimum_age, b->minimum_age);
    EXPECT_EQ(a->normalise_shift, b->normalise_shift);
}

template <typename T, size_t K>
bool same(const T (&a)[K], const T (&b)[K]) {
    return std::memcmp(a, b, sizeof(a)) == 0;
}

// The estimates a frame carries to the next, and the frame's own gains.
void expect_same_estimates(const SuppressorState* a, const SuppressorState* b) {
    EXPECT_TRUE(same(a->frame_power, b->frame_power));
    EXPECT_TRUE(same(a->noise_power, b->noise_power));
    EXPECT_TRUE(same(a->prev_clean_power, b->prev_clean_power));
    EXPECT_TRUE(same(a->speech_gain, b->speech_gain));
    EXPECT_TRUE(same(a->floor_gain, b->floor_gain));
    EXPECT_TRUE(same(a->prior_snr, b->prior_snr));
    EXPECT_TRUE(same(a->post_snr, b->post_snr));
    EXPECT_TRUE(same(a->smooth_prior_snr, b->smooth_prior_snr));
    EXPECT_TRUE(same(a->smooth_power, b->smooth_power));
    EXPECT_TRUE(same(a->power_minimum, b->power_minimum));
    EXPECT_TRUE(same(a->minimum_candidate, b->minimum_candidate));
    EXPECT_TRUE(same(a->speech_presence, b->speech_presence));
    EXPECT_TRUE(same(a->analysis_history, b->analysis_history));
    EXPECT_EQ(a->speech_probability, b->speech_probability);
    EXPECT_EQ(a->minimum_age, b->minimum_age);
}

// With noise reduction off every applied gain is one, the estimates move on
// exactly as with it on, and the frame comes back one frame late through the
// window pair's overlap-add (gain one within a few parts per thousand, plus
// the rounding of the transforms, which scales with the analysis frames'
// peaks).
TEST(NoiseReductionOff, PassesTheFrameThroughWindowAndOverlapAdd) {
    for (const int32_t n : {128, 80, 64}) {
        Block<SuppressorState> off, on;
        qz::suppressor_init(off.get(), n, 16000);
        qz::suppressor_init(on.get(), n, 16000);
        int32_t zero = 0;
        qz::suppressor_control(off.get(), SUPPRESSOR_SET_NOISE_REDUCTION, &zero);

        Lcg lcg{99};
        std::vector<int16_t> previous(static_cast<size_t>(n), 0);
        double peaks[3] = {0.0, 0.0, 0.0};  // input frames k - 2, k - 1, k
        for (int f = 0; f < 30; ++f) {
            std::vector<int16_t> x(static_cast<size_t>(n));
            const double level = f % 3 == 0 ? 6000.0 : (f % 3 == 1 ? 300.0 : 3.0);
            peaks[0] = peaks[1];
            peaks[1] = peaks[2];
            peaks[2] = 0.0;
            for (auto& v : x) {
                v = qz_test::clamp16(lcg.gaussian(level));
                peaks[2] = std::max(peaks[2], std::fabs(v));
            }
            std::vector<int16_t> y = x, y_on = x;
            qz::suppressor_run(off.get(), y.data());
            qz::suppressor_run(on.get(), y_on.data());

            for (int32_t i = 0; i < n + SUPPRESSOR_BAND_COUNT; ++i) ASSERT_EQ(off->applied_gain[i], 32767);
            expect_same_estimates(off.get(), on.get());
            const double rounding = 3.0 + 0.0015 * std::max({peaks[0], peaks[1], peaks[2]});
            for (int32_t i = 0; i < n; ++i) {
                const double want = previous[static_cast<size_t>(i)];
                ASSERT_NEAR(y[static_cast<size_t>(i)], want, rounding + 0.003 * std::fabs(want))
                    << "N " << n << " frame " << f << " sample " << i;
            }
            previous = x;
        }
    }
}

// The overlap-add is not saturated: where the window pair's gain is a hair
// above one, a full-scale input wraps around.
TEST(NoiseReductionOff, OverlapAddWrapsInsteadOfClipping) {
    Block<SuppressorState> state;
    qz::suppressor_init(state.get(), N, RATE);
    int32_t zero = 0;
    qz::suppressor_control(state.get(), SUPPRESSOR_SET_NOISE_REDUCTION, &zero);
    int wrapped = 0;
    for (int f = 0; f < 4; ++f) {
        std::vector<int16_t> x(N, 32767);
        qz::suppressor_run(state.get(), x.data());
        if (f < 2) continue;
        for (int16_t v : x) {
            ASSERT_TRUE(v > 32500 || v < -32500) << v;
            wrapped += v < 0;
        }
    }
    EXPECT_GT(wrapped, 0);
}

// ---- gains on the packed spectrum -----------------------------------------

// Bin i's gain scales the real and imaginary parts at 2i - 1 and 2i; the DC
// value takes bin 0's gain and the Nyquist value bin N - 1's. A twin fed the
// same frames and stopped after the analysis of the last one holds the
// spectrum before the gains. Unlinked, the echo estimate is zero in every bin
// and band each frame, whatever the block held.
TEST(SpectrumGains, DcAndNyquistTakeTheGainsOfTheEdgeBins) {
    constexpr int32_t n = 64;
    constexpr int32_t m = SUPPRESSOR_BAND_COUNT;
    Block<SuppressorState> state, twin;
    std::memset(state.get(), 0x5a, sizeof(SuppressorState));
    std::memset(twin.get(), 0x5a, sizeof(SuppressorState));
    qz::suppressor_init(state.get(), n, 16000);
    qz::suppressor_init(twin.get(), n, 16000);
    Lcg lcg{41};
    int distinct_edges = 0;  // frames where a neighbour's gain would give other bits
    for (int f = 0; f < 80; ++f) {
        // Stationary noise (the minima settle after 32 frames), with a DC
        // offset and a Nyquist component that come and go.
        std::vector<int16_t> x(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const double dc = f % 3 == 0 ? 300.0 : 0.0;
            const double nyquist = f % 4 == 1 ? (i % 2 ? 400.0 : -400.0) : 0.0;
            x[static_cast<size_t>(i)] = qz_test::clamp16(dc + nyquist + lcg.gaussian(300.0));
        }
        std::vector<int16_t> y = x;
        qz::suppressor_analyse(twin.get(), x.data());
        const std::vector<int16_t> before(twin->work_spectrum, twin->work_spectrum + 2 * n);
        qz::suppressor_run(state.get(), y.data());
        y = x;
        qz::suppressor_run(twin.get(), y.data());  // the twin stays in step
        distinct_edges += state->applied_gain[n - 1] != state->applied_gain[n - 2] &&
                          state->applied_gain[0] != state->applied_gain[1];

        const int16_t* g = state->applied_gain;
        const int16_t* after = state->work_spectrum;
        const auto gained = [&](int32_t gain_index, int32_t value_index) {
            return qz::narrow16(qz::mul16_r15(g[gain_index], before[static_cast<size_t>(value_index)]));
        };
        ASSERT_EQ(after[0], gained(0, 0)) << "DC, frame " << f;
        ASSERT_EQ(after[2 * n - 1], gained(n - 1, 2 * n - 1)) << "Nyquist, frame " << f;
        for (int32_t i = 1; i < n; ++i) {
            ASSERT_EQ(after[2 * i - 1], gained(i, 2 * i - 1)) << "bin " << i << " frame " << f;
            ASSERT_EQ(after[2 * i], gained(i, 2 * i)) << "bin " << i << " frame " << f;
        }
        for (int32_t i = 0; i < n + m; ++i) ASSERT_EQ(state->echo_power[i], 0) << i;
    }
    EXPECT_GT(distinct_edges, 30);
}

// ---- suppressor_run_legacy ------------------------------------------------

TEST(RunLegacy, SameAsRunWhateverTheThirdArgument) {
    int32_t garbage[4] = {-1, 0x7fffffff, 12345, -32768};
    void* thirds[] = {nullptr, garbage, reinterpret_cast<void*>(static_cast<uintptr_t>(-1))};
    for (void* third : thirds) {
        Block<SuppressorState> run, legacy;
        qz::suppressor_init(run.get(), N, RATE);
        qz::suppressor_init(legacy.get(), N, RATE);
        int32_t on = 1;
        qz::suppressor_control(run.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
        qz::suppressor_control(legacy.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
        for (int f = 0; f < FRAMES; ++f) {
            std::vector<int16_t> a = test_frame(f), b = a;
            ASSERT_EQ(qz::suppressor_run_legacy(legacy.get(), b.data(), third), qz::suppressor_run(run.get(), a.data()));
            ASSERT_EQ(a, b) << "frame " << f;
        }
        expect_same_block(run.get(), legacy.get());
        EXPECT_EQ(garbage[0], -1);
    }
}

// ---- suppressor_update_estimates -----------------------------------------

TEST(EstimatesOnly, ObservesTheFrameAndKeepsEdgeBinsBandsAndGains) {
    for (const int32_t n : {128, 80}) {
        Block<SuppressorState> s;
        qz::suppressor_init(s.get(), n, 16000);
        Lcg lcg{77};
        // Some history first, so that minima exist and bins move both ways.
        for (int f = 0; f < 40; ++f) {
            std::vector<int16_t> x = noise_frame(lcg, n, f % 2 ? 200.0 : 2000.0);
            qz::suppressor_run(s.get(), x.data());
        }
        for (int f = 0; f < 20; ++f) {
            const std::vector<int16_t> x = noise_frame(lcg, n, f % 4 ? 100.0 : 3000.0);
            std::vector<int16_t> frame = x;
            Block<SuppressorState> before;
            std::memcpy(before.get(), s.get(), sizeof(SuppressorState));

            qz::suppressor_update_estimates(s.get(), frame.data());

            ASSERT_EQ(frame, x);
            EXPECT_EQ(s->adapt_count, before->adapt_count);
            EXPECT_EQ(s->noise_power[0], before->noise_power[0]);
            EXPECT_EQ(s->noise_power[n - 1], before->noise_power[n - 1]);
            for (int32_t b = n; b < n + M; ++b) ASSERT_EQ(s->noise_power[b], before->noise_power[b]);
            for (int32_t i = 1; i < n - 1; ++i) {
                const int32_t old = before->noise_power[i];
                const bool moves = s->speech_presence[i] == 0 || s->frame_power[i] < (old + 64) >> 7;
                if (moves) {
                    const double expected = (31130.0 * old + 1638.0 * 128.0 * s->frame_power[i]) / 32768.0;
                    ASSERT_NEAR(s->noise_power[i], expected, 2.0) << i;
                } else {
                    ASSERT_EQ(s->noise_power[i], old) << i;
                }
            }
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(s->synthesis_overlap[i],
                          static_cast<int16_t>(std::floor(x[static_cast<size_t>(i)] * s->analysis_window[n + i] / 32768.0)));
            }
            for (int32_t i = 0; i < n + M; ++i) ASSERT_EQ(s->prev_clean_power[i], s->frame_power[i]);

            const auto same = [](const auto& a, const auto& b) { return std::memcmp(a, b, sizeof(a)) == 0; };
            EXPECT_TRUE(same(s->echo_power, before->echo_power));
            EXPECT_TRUE(same(s->post_snr, before->post_snr));
            EXPECT_TRUE(same(s->prior_snr, before->prior_snr));
            EXPECT_TRUE(same(s->smooth_prior_snr, before->smooth_prior_snr));
            EXPECT_TRUE(same(s->speech_gain, before->speech_gain));
            EXPECT_TRUE(same(s->applied_gain, before->applied_gain));
            EXPECT_TRUE(same(s->floor_gain, before->floor_gain));
            EXPECT_EQ(s->speech_probability, before->speech_probability);
            EXPECT_EQ(s->last_speech_flag, before->last_speech_flag);
        }
    }
}

}  // namespace
