// The suppressor on signals made here: noise reduction, speech flag, the
// link to a converged canceller, the one-frame lag, a linked canceller of
// another frame length, and a long run of the whole chain that both builds
// must reproduce bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "canceller/canceller.h"
#include "suppressor/suppressor.h"
#include "kernel_api.h"
#include "suppressor_fixture.h"

namespace {

using qz_test::Block;
using qz_test::energy;
using qz_test::Lcg;
using qz_test::ratio_db;

// Voiced bursts: harmonics of a wandering pitch under a syllable envelope
// (180 ms syllables, 70 ms gaps), about `level` rms while voiced.
std::vector<double> speech_like(int rate, size_t count, double level) {
    std::vector<double> out(count);
    double phase = 0.0;
    for (size_t t = 0; t < count; ++t) {
        const double seconds = static_cast<double>(t) / rate;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 1.3 * seconds);
        phase = std::fmod(phase + f0 / rate, 1.0);
        // Harmonic k is the imaginary part of z^k.
        const double zr = std::cos(2.0 * M_PI * phase), zi = std::sin(2.0 * M_PI * phase);
        double pr = zr, pi = zi, v = 0.0;
        for (int k = 1; k * f0 < 0.45 * rate && k <= 24; ++k) {
            v += pi / k;
            const double r = pr * zr - pi * zi;
            pi = pr * zi + pi * zr;
            pr = r;
        }
        const double syllable = std::fmod(seconds, 0.25);
        const double envelope = syllable < 0.18 ? std::sin(M_PI * syllable / 0.18) : 0.0;
        out[t] = level * 0.85 * envelope * v;
    }
    return out;
}

struct Scene {
    int rate;
    int32_t n;
    size_t frames;
    std::vector<int16_t> input;
    std::vector<bool> burst;  // per frame: a burst is on
};

// Eight seconds of stationary white noise, with a burst (tone or
// speech-like, in turn) of about 20 dB over the noise in every other second
// after second 3. Made once per frame length and rate.
Scene make_noisy_scene(int32_t n, int rate) {
    Scene s{rate, n, static_cast<size_t>(8 * rate / n), {}, {}};
    const size_t count = s.frames * static_cast<size_t>(n);
    const std::vector<double> speech = speech_like(rate, count, 5000.0);
    Lcg lcg{2024};
    s.input.resize(count);
    s.burst.resize(s.frames);
    for (size_t f = 0; f < s.frames; ++f) {
        const size_t second = f * static_cast<size_t>(n) / static_cast<size_t>(rate);
        s.burst[f] = second >= 3 && second % 2 == 1;
        for (int32_t i = 0; i < n; ++i) {
            const size_t t = f * static_cast<size_t>(n) + static_cast<size_t>(i);
            double burst = 0.0;
            if (s.burst[f]) {
                burst = second % 4 == 3 ? 7000.0 * std::sin(2.0 * M_PI * 700.0 * static_cast<double>(t) / rate)
                                        : speech[t];
            }
            s.input[t] = qz_test::clamp16(lcg.gaussian(500.0) + burst);
        }
    }
    return s;
}

const Scene& noisy_scene(int32_t n, int rate) {
    static std::map<std::pair<int32_t, int>, Scene> scenes;
    auto it = scenes.find({n, rate});
    if (it == scenes.end()) it = scenes.emplace(std::make_pair(n, rate), make_noisy_scene(n, rate)).first;
    return it->second;
}

struct Processed {
    std::vector<int16_t> output;
    std::vector<int32_t> flags;
};

Processed suppress(const Scene& scene, SuppressorState* state) {
    Processed p{scene.input, std::vector<int32_t>(scene.frames)};
    for (size_t f = 0; f < scene.frames; ++f) {
        p.flags[f] = qz::suppressor_run(state, &p.output[f * static_cast<size_t>(scene.n)]);
    }
    return p;
}

// ---- noise reduction ------------------------------------------------------

TEST(EndToEnd, StationaryNoiseFallsByTheLimitWhileBurstsKeepTheirEnergy) {
    struct Case {
        int32_t n;
        int rate;
        int32_t limit_db;
    };
    for (const Case c : {Case{128, 16000, 15}, Case{80, 8000, 25}, Case{64, 16000, 20}}) {
        const Scene& scene = noisy_scene(c.n, c.rate);
        Block<SuppressorState> state;
        qz::suppressor_init(state.get(), c.n, c.rate);
        int32_t limit = c.limit_db;
        qz::suppressor_control(state.get(), SUPPRESSOR_SET_NOISE_ATTENUATION, &limit);
        const Processed p = suppress(scene, state.get());

        // Output frame f + 1 is input frame f.
        const size_t n = static_cast<size_t>(c.n);
        double noise_in = 0.0, noise_out = 0.0, burst_in = 0.0, burst_out = 0.0;
        for (size_t f = static_cast<size_t>(2 * c.rate) / n; f + 1 < scene.frames; ++f) {
            const double in = energy(scene.input, f * n, (f + 1) * n);
            const double out = energy(p.output, (f + 1) * n, (f + 2) * n);
            const bool quiet = !scene.burst[f] && (f == 0 || !scene.burst[f - 1]) && !scene.burst[f + 1];
            if (scene.burst[f]) {
                burst_in += in;
                burst_out += out;
            } else if (quiet) {
                noise_in += in;
                noise_out += out;
            }
        }
        EXPECT_NEAR(ratio_db(noise_out, noise_in), -c.limit_db, 4.0) << "N " << c.n;
        EXPECT_GT(ratio_db(burst_out, burst_in), -3.0) << "N " << c.n;
    }
}

// ---- speech flag ----------------------------------------------------------

// Detection on, with onset and hold raised to 60 % and 50 %: on stationary
// noise the frame probability stays near 0.35, where the default thresholds
// (35 % and 20 %) latch the flag at 1.
TEST(EndToEnd, SpeechFlagIsZeroOnNoiseAndOneOnBursts) {
    for (const auto& [n, rate] : {std::pair<int32_t, int>{128, 16000}, {80, 8000}, {64, 16000}}) {
        const Scene& scene = noisy_scene(n, rate);
        Block<SuppressorState> state;
        qz::suppressor_init(state.get(), n, rate);
        int32_t on = 1, onset = 60, hold = 50;
        qz::suppressor_control(state.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
        qz::suppressor_control(state.get(), SUPPRESSOR_SET_ONSET_PROBABILITY, &onset);
        qz::suppressor_control(state.get(), SUPPRESSOR_SET_HOLD_PROBABILITY, &hold);
        const Processed p = suppress(scene, state.get());

        // After the first two seconds; noise frames at least 0.25 s after a burst.
        const size_t settle = static_cast<size_t>(rate / 4 / n);
        size_t since_burst = scene.frames, burst_frames = 0, burst_flags = 0;
        for (size_t f = 0; f < scene.frames; ++f) {
            since_burst = scene.burst[f] ? 0 : since_burst + 1;
            if (f < static_cast<size_t>(2 * rate / n)) continue;
            if (scene.burst[f]) {
                ++burst_frames;
                burst_flags += static_cast<size_t>(p.flags[f]);
            } else if (since_burst > settle) {
                ASSERT_EQ(p.flags[f], 0) << "N " << n << " noise frame " << f;
            }
        }
        EXPECT_GT(burst_flags, burst_frames * 7 / 10) << "N " << n;
    }
}

// ---- lag ------------------------------------------------------------------

// The input and the suppressed output correlate best at a lag of one frame.
TEST(EndToEnd, OutputLagsTheInputByOneFrame) {
    for (const auto& [n, rate] : {std::pair<int32_t, int>{128, 16000}, {80, 8000}, {64, 16000}}) {
        const Scene& scene = noisy_scene(n, rate);
        Block<SuppressorState> state;
        qz::suppressor_init(state.get(), n, rate);
        const Processed p = suppress(scene, state.get());
        // Seconds 4 and 5: noise, then a speech-like burst.
        const size_t begin = static_cast<size_t>(4 * rate), end = static_cast<size_t>(6 * rate);
        int32_t best_lag = -1;
        double best = 0.0;
        for (int32_t lag = 0; lag <= 3 * n; ++lag) {
            double sum = 0.0;
            for (size_t t = begin; t < end; ++t) sum += static_cast<double>(scene.input[t]) * p.output[t + static_cast<size_t>(lag)];
            if (sum > best) {
                best = sum;
                best_lag = lag;
            }
        }
        EXPECT_EQ(best_lag, n);
    }
}

// A frame observed by the estimate-only update reaches the next
// suppressor_run's output (noise reduction off) through the overlap buffer,
// weighted once by the window's second half, plus the run's own synthesised
// first half: the observed frame windowed twice by the first half.
TEST(EndToEnd, EstimateOnlyFrameFeedsTheNextOverlapAdd) {
    constexpr int32_t n = 128;
    Block<SuppressorState> state;
    qz::suppressor_init(state.get(), n, 16000);
    int32_t zero = 0;
    qz::suppressor_control(state.get(), SUPPRESSOR_SET_NOISE_REDUCTION, &zero);
    Lcg lcg{8};
    std::vector<int16_t> observed(n), next(n);
    for (auto& v : observed) v = qz_test::clamp16(lcg.gaussian(3000.0));
    for (auto& v : next) v = qz_test::clamp16(lcg.gaussian(3000.0));
    qz::suppressor_update_estimates(state.get(), observed.data());
    qz::suppressor_run(state.get(), next.data());
    const int16_t* w = state->analysis_window;
    double peak = 0.0;  // the transform's rounding scales with the analysis frame's peak
    for (int16_t v : observed) peak = std::max(peak, std::fabs(v));
    for (int32_t i = 0; i < n; ++i) {
        const double x = observed[static_cast<size_t>(i)];
        const double expected = std::floor(x * w[n + i] / 32768.0) + x * w[i] * w[i] / (32768.0 * 32768.0);
        ASSERT_NEAR(next[static_cast<size_t>(i)], expected, 3.0 + 0.0015 * peak + 0.003 * std::fabs(x)) << i;
    }
}

// ---- linked canceller -----------------------------------------------------

struct EchoScene {
    std::vector<int16_t> far;
    std::vector<int16_t> mic;
};

// A coloured, amplitude-modulated far end through a 400-tap room response
// with a 100-sample delay; a faint near-end noise.
EchoScene echo_scene(int rate, double seconds) {
    const size_t count = static_cast<size_t>(seconds * rate);
    Lcg lcg{3};
    std::vector<double> path(400, 0.0);
    for (size_t k = 0; k < 300; ++k) path[100 + k] = 0.3 * lcg.gaussian(1.0) * std::exp(-static_cast<double>(k) / 60.0);
    EchoScene s{std::vector<int16_t>(count), std::vector<int16_t>(count)};
    double coloured = 0.0;
    for (size_t t = 0; t < count; ++t) {
        coloured = 0.7 * coloured + 0.7 * lcg.gaussian(3000.0);
        s.far[t] = qz_test::clamp16(coloured * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * static_cast<double>(t) / rate)));
    }
    for (size_t t = 0; t < count; ++t) {
        double echo = 0.0;
        for (size_t k = 0; k < path.size() && k <= t; ++k) echo += path[k] * s.far[t - k];
        s.mic[t] = qz_test::clamp16(echo + lcg.gaussian(20.0));
    }
    return s;
}

// Once the canceller has converged, a suppressor linked to it takes the
// residual echo much further down than the canceller alone, and further than
// the same suppressor unlinked (which sees the residual as noise only).
TEST(EndToEnd, LinkedSuppressorLowersTheResidualEchoFurther) {
    constexpr int32_t L = 128;
    constexpr int RATE = 16000;
    const EchoScene scene = echo_scene(RATE, 6.0);
    Block<CancellerState> canceller;
    Block<SuppressorState> linked, unlinked;
    qz::canceller_init(canceller.get(), L, 1024);
    qz::suppressor_init(linked.get(), L, RATE);
    qz::suppressor_init(unlinked.get(), L, RATE);
    qz::suppressor_control(linked.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());

    const size_t frames = scene.mic.size() / L;
    double mic = 0.0, cancelled = 0.0, linked_out = 0.0, unlinked_out = 0.0;
    std::vector<int16_t> previous(L, 0);
    for (size_t f = 0; f < frames; ++f) {
        std::vector<int16_t> out(L);
        qz::canceller_process(canceller.get(), &scene.mic[f * L], &scene.far[f * L], out.data());
        std::vector<int16_t> a = out, b = out;
        qz::suppressor_run(linked.get(), a.data());
        qz::suppressor_run(unlinked.get(), b.data());
        if (f >= frames / 2) {  // converged; the suppressors lag one frame
            mic += energy(std::vector<int16_t>(&scene.mic[f * L], &scene.mic[(f + 1) * L]), 0, L);
            cancelled += energy(previous, 0, L);
            linked_out += energy(a, 0, L);
            unlinked_out += energy(b, 0, L);
        }
        previous = out;
    }
    EXPECT_GT(ratio_db(mic, cancelled), 20.0);  // the canceller has converged
    EXPECT_GT(ratio_db(cancelled, linked_out), 15.0);
    EXPECT_GT(ratio_db(unlinked_out, linked_out), 6.0);
}

// The linked canceller fills L + 1 residual entries whatever the suppressor's
// frame length; with the lengths mismatched nothing outside the two blocks
// and the frames is touched (exact-size heap blocks under AddressSanitizer),
// and the canceller's own output is the same as without the link.
TEST(EndToEnd, LinkedCancellerOfAnotherFrameLengthStaysInsideTheBlocks) {
    struct Case {
        int32_t canceller_length;
        int32_t filter_length;
        int32_t suppressor_length;
    };
    for (const Case c : {Case{128, 1024, 64}, Case{128, 1024, 80}, Case{32, 256, 128}, Case{80, 640, 128}}) {
        Block<CancellerState> canceller, twin;
        Block<SuppressorState> suppressor;
        qz::canceller_init(canceller.get(), c.canceller_length, c.filter_length);
        qz::canceller_init(twin.get(), c.canceller_length, c.filter_length);
        qz::suppressor_init(suppressor.get(), c.suppressor_length, 16000);
        qz::suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
        Lcg lcg{11};
        const size_t cl = static_cast<size_t>(c.canceller_length), sl = static_cast<size_t>(c.suppressor_length);
        for (int f = 0; f < 40; ++f) {
            std::vector<int16_t> far(cl), mic(cl), out(cl), twin_out(cl), frame(sl);
            for (size_t i = 0; i < cl; ++i) {
                far[i] = qz_test::clamp16(lcg.gaussian(4000.0));
                mic[i] = qz_test::clamp16(0.5 * far[i] + lcg.gaussian(100.0));
            }
            qz::canceller_process(canceller.get(), mic.data(), far.data(), out.data());
            qz::canceller_process(twin.get(), mic.data(), far.data(), twin_out.data());
            ASSERT_EQ(out, twin_out) << "frame " << f;
            for (size_t i = 0; i < sl; ++i) frame[i] = out[i % cl];
            qz::suppressor_run(suppressor.get(), frame.data());
        }
    }
}

// ---- the whole chain, bit for bit -----------------------------------------

// Canceller (128, 1024) and a linked suppressor with speech detection on,
// 12 s at 16 kHz: the checksums of the canceller's and of the suppressor's
// output (with the flags) are pinned (tests/support/kernel_api.h), and both
// builds must reproduce them, through either family of entry points.
TEST(EndToEnd, WholeChainGivesTheSameBitsOnEveryBuild) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy entry points" : "entry points");
        Block<CancellerState> canceller;
        Block<SuppressorState> suppressor;
        const qz_test::ChainChecksums sums =
            qz_test::run_pinned_chain(qz_test::role_functions(), canceller.get(), suppressor.get(), legacy);
        EXPECT_EQ(sums.cancelled, qz_test::PINNED_CHAIN.cancelled) << std::hex << sums.cancelled;
        EXPECT_EQ(sums.chain, qz_test::PINNED_CHAIN.chain) << std::hex << sums.chain;
        EXPECT_EQ(sums.speech_frames, qz_test::PINNED_CHAIN.speech_frames);
    }
}

}  // namespace
