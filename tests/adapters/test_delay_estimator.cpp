// The delay estimator on speech through rooms with strong early
// reflections, double talk, noise, and on signals that must not give a
// confident answer; the tracking delay line on a path whose delay jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qzaec/delay_estimator.hpp"
#include "qzaec/delay_line.hpp"
#include "qzaec/resampler.hpp"
#include "signals.h"

namespace {

// Builds loudspeaker and microphone signals with a known delay and checks what the estimator and
// the tracking delay line make of them. The signals are composed as doubles on the int16 scale,
// then turned into floats of about ±1 for the estimator or into int16 for the tracker. The
// estimator tests compare the delay and the verdict with the simulated room, and show that cutting
// the input differently changes nothing. The tracker tests run block by block and compare the
// logged moves or the final delay with the path's arrival less the configured lead. Seeds are
// fixed, so each run sees the same signals.
constexpr int kRate = 16000;

std::vector<float> to_float(const std::vector<double>& x) {
    std::vector<float> y(x.size());
    // Dividing by 32768 maps the int16 scale to ±1, so the 12000 amplitude of the tone becomes
    // about 0.366. Nothing is clamped here; to_int16 does that on the way back.
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] / 32768.0);
    return y;
}

// Root of the mean square. The input must not be empty, since the mean divides by its size.
double rms(const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return std::sqrt(s / double(x.size()));
}

// One row of the table, also used by the later tests as a recipe for make_pair. The two levels are
// relative to the echo rather than to full scale, so a row keeps its meaning whatever gain the
// room has.
struct Case {
    const char* name;
    double delay_ms;
    double near_talk_db;  // near-end speech level re the echo (-inf: none)
    double noise_db;      // noise level re the echo
    bool tone;            // a 440 Hz tone as the far end
    bool echo;            // the microphone hears the loudspeaker
    bool confident;       // expected verdict
};

// Both signals run on the same time base: index i is the same instant in mic and far.
struct Pair {
    std::vector<float> mic, far;
};

// The far end goes through the room to become the echo, then near talk and noise are added on top.
// The far end, room, near talk and noise take seed to seed + 3, so callers wanting unrelated pairs
// should keep their seeds at least four apart.
Pair make_pair(const Case& c, double seconds, uint32_t seed) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    std::vector<double> far;
    if (c.tone) {
        far.resize(n);
        for (std::size_t i = 0; i < n; ++i) far[i] = 12000.0 * std::sin(2 * M_PI * 440.0 * double(i) / kRate);
    } else {
        far = qz_signals::speech_like(kRate, n, seed, 120.0);
    }
    const qz_signals::Room room = qz_signals::make_room(kRate, c.delay_ms, seed + 1);
    std::vector<double> mic = qz_signals::through(room, far);
    // Measured before the echo may be cleared, because near talk and noise are scaled from it. In
    // the row without echo they still get the level they would have had beside one.
    const double echo = rms(mic);
    if (!c.echo) std::fill(mic.begin(), mic.end(), 0.0);
    // kNone is minus infinity, which is not finite, so the near talker is skipped altogether
    // instead of being mixed in at zero gain.
    if (std::isfinite(c.near_talk_db)) {
        std::vector<double> near = qz_signals::speech_like(kRate, n, seed + 2, 210.0);
        // Backwards, so it shares no pitch movement with the far end's generator.
        std::reverse(near.begin(), near.end());
        // Brings the near speech to the echo's RMS times the dB ratio: 0 dB gives equal levels, 6
        // dB about twice the echo's RMS.
        const double g = echo * std::pow(10.0, c.near_talk_db / 20.0) / rms(near);
        for (std::size_t i = 0; i < n; ++i) mic[i] += g * near[i];
    }
    std::mt19937 rng(seed + 3);
    // The standard deviation of zero-mean noise is its RMS, so the dB ratio applies directly. At
    // -200 dB the factor is 1e-10, which leaves the tone practically without noise.
    std::normal_distribution<double> gauss(0.0, echo * std::pow(10.0, c.noise_db / 20.0));
    for (double& v : mic) v += gauss(rng);
    return {to_float(mic), to_float(far)};
}

constexpr double kNone = -INFINITY;

TEST(DelayEstimator, FindsTheMainArrivalOrSaysItCannot) {
    const Case cases[] = {
        {"speech, 0 ms", 0.0, kNone, -40, false, true, true},
        {"speech, 20 ms", 20.0, kNone, -40, false, true, true},
        {"speech, 120 ms", 120.0, kNone, -40, false, true, true},
        {"speech, 480 ms", 480.0, kNone, -40, false, true, true},
        {"double talk at the echo's level, 120 ms", 120.0, 0.0, -40, false, true, true},
        {"double talk 6 dB above the echo, 250 ms", 250.0, 6.0, -30, false, true, true},
        {"noise at the echo's level, 80 ms", 80.0, kNone, 0.0, false, true, true},
        {"noise 6 dB above the echo, 300 ms", 300.0, kNone, 6.0, false, true, true},
        {"pure tone, 120 ms", 120.0, kNone, -40, true, true, false},
        {"pure tone, no noise, 120 ms", 120.0, kNone, -200, true, true, false},
        {"near talk only, no echo", 120.0, 0.0, -40, false, false, false},
    };
    // Blocks as long as the range, and short blocks (a transform of a length
    // with factors 2, 3 and 5 only), as the tracker uses to answer soon.
    const qzaec::DelayEstimatorConfig configs[] = {{kRate, 500.0, 0.0, 0.3}, {kRate, 500.0, 0.0, 0.3, 128.0}};
    const qzaec::DelayEstimator short_blocks(configs[1]);
    // 128 ms at 16 kHz is 2048 samples. The estimator may round up to a length that suits its
    // transform, but not below the request and not past 160 ms, 2560 samples.
    EXPECT_GE(short_blocks.block_length(), std::size_t{kRate * 128 / 1000});
    EXPECT_LE(short_blocks.block_length(), std::size_t{kRate * 160 / 1000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made once per case, so both block lengths are judged on identical signals.
        const Pair p = make_pair(c, 10.0, 7);
        for (const qzaec::DelayEstimatorConfig& config : configs) {
            const qzaec::DelayEstimate e = qzaec::estimate_delay(p.mic, p.far, config);
            std::printf("  %-44s blocks of %3.0f ms: delay %7.2f ms  confidence %.2f\n", c.name, config.block_ms,
                        e.delay_ms, e.confidence);
            // An estimate must be valid even in the rows that expect no confidence: valid and
            // confident are separate answers, and the silence test below covers the invalid one.
            ASSERT_TRUE(e.valid);
            EXPECT_EQ(e.confident, c.confident) << "confidence " << e.confidence;
            // Without confidence the delay has no expected value, so it is compared only in the
            // confident rows, to within 1 ms or 16 samples.
            if (c.confident) EXPECT_NEAR(e.delay_ms, c.delay_ms, 1.0);
        }
    }
}

}  // namespace

namespace {

std::vector<int16_t> to_int16(const std::vector<float>& x) {
    std::vector<int16_t> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Full scale is not symmetric: 1.0 would become 32768, one more than int16 holds, so the
        // clamp has to come before the cast.
        y[i] = static_cast<int16_t>(std::lround(std::clamp(x[i] * 32768.0f, -32768.0f, 32767.0f)));
    }
    return y;
}

// The window does not depend on how the signals are cut into pushes, and the
// int16 entry scales like the float one.
TEST(DelayEstimator, SameEstimateWhateverTheBlocks) {
    const Pair p = make_pair({"", 75.0, kNone, -30, false, true, true}, 4.0, 11);
    const std::vector<int16_t> mic16 = to_int16(p.mic), far16 = to_int16(p.far);
    std::vector<float> mic(mic16.size()), far(far16.size());
    // The float input is rebuilt from the rounded int16 samples so that both entries carry the
    // same values. Feeding p.mic directly would differ by the rounding and break the exact
    // comparisons below.
    for (std::size_t i = 0; i < mic.size(); ++i) {
        mic[i] = float(mic16[i]) / 32768.0f;
        far[i] = float(far16[i]) / 32768.0f;
    }
    const qzaec::DelayEstimatorConfig config{kRate, 200.0, 2.0, 0.3};
    qzaec::DelayEstimator whole(config), pieces(config);
    whole.push(std::span<const float>(mic), std::span<const float>(far));
    std::mt19937 rng(5);
    for (std::size_t at = 0; at < mic16.size();) {
        // Pieces of 1 to 700 samples; the added 1 keeps the loop moving when the remainder is 0.
        const std::size_t n = std::min<std::size_t>(mic16.size() - at, 1 + rng() % 700);
        pieces.push(std::span<const int16_t>(mic16).subspan(at, n), std::span<const int16_t>(far16).subspan(at, n));
        at += n;
    }
    ASSERT_EQ(whole.blocks(), pieces.blocks());
    const qzaec::DelayEstimate a = whole.estimate(), b = pieces.estimate();
    EXPECT_EQ(a.delay_samples, b.delay_samples);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_NEAR(a.delay_ms, 75.0, 1.0);
    // The comparison reads ca.size() values from the second correlation, so it relies on both
    // estimators sharing one config.
    const std::vector<float> ca(whole.correlation().begin(), whole.correlation().end());
    EXPECT_TRUE(std::equal(ca.begin(), ca.end(), pieces.correlation().begin()));

    EXPECT_THROW(whole.push(std::span<const float>(mic).first(3), std::span<const float>(far).first(4)),
                 std::invalid_argument);
    EXPECT_THROW(qzaec::DelayEstimator({kRate, -1.0, 0.0, 0.3}), std::invalid_argument);
    EXPECT_THROW(qzaec::DelayEstimator({500, 100.0, 0.0, 0.3}), std::invalid_argument);
    EXPECT_THROW(qzaec::DelayEstimator({kRate, 100.0, 0.0, 0.3, -1.0}), std::invalid_argument);
    // NaN needs its own check, as it compares false with everything and passes a plain test for
    // negative values.
    EXPECT_THROW(qzaec::DelayEstimator({kRate, 100.0, 0.0, 0.3, NAN}), std::invalid_argument);
}

TEST(DelayEstimator, SilenceIsNoEstimate) {
    // 2.5 s is several times the 500 ms range, and the microphone is not zero: it is the silent
    // far end that leaves nothing to estimate from.
    const std::vector<float> mic(40000, 0.01f), far(40000, 0.0f);
    EXPECT_FALSE(qzaec::estimate_delay(mic, far, {kRate, 500.0, 0.0, 0.3}).valid);
}

// The delay line follows a path whose delay jumps from 40 to 160 ms: one move
// to each, logged, on the same samples whatever the blocks.
TEST(DelayTracker, FollowsAJumpAndLogsEachMove) {
    const Case near{"", 40.0, kNone, -30, false, true, true}, far{"", 160.0, kNone, -30, false, true, true};
    const Pair a = make_pair(near, 8.0, 21), b = make_pair(far, 8.0, 22);
    std::vector<int16_t> mic = to_int16(a.mic), spk = to_int16(a.far);
    const std::vector<int16_t> mic2 = to_int16(b.mic), spk2 = to_int16(b.far);
    mic.insert(mic.end(), mic2.begin(), mic2.end());
    spk.insert(spk.end(), spk2.begin(), spk2.end());

    qzaec::DelayTrackerConfig config;
    config.sample_rate = kRate;
    // Each call builds a fresh tracker, so the two block sizes share no state and their move logs
    // can be compared one to one.
    auto run = [&](std::size_t block) {
        qzaec::DelayTracker tracker(config);
        std::vector<int16_t> out(spk.size());
        for (std::size_t at = 0; at < spk.size(); at += block) {
            // 441 does not divide the 256000 samples of the 16 s, so the last block is shorter.
            const std::size_t n = std::min(block, spk.size() - at);
            tracker.process(std::span<const int16_t>(mic).subspan(at, n), std::span<const int16_t>(spk).subspan(at, n),
                            std::span<int16_t>(out).subspan(at, n));
        }
        // The line's output is the input delayed by the delay of the moment.
        const qzaec::DelayMove& last = tracker.moves().back();
        const std::size_t i = spk.size() - 1;
        EXPECT_EQ(out[i], spk[i - static_cast<std::size_t>(last.to)]);
        // Copied out because the tracker ends with this call.
        return std::vector<qzaec::DelayMove>(tracker.moves().begin(), tracker.moves().end());
    };
    const std::vector<qzaec::DelayMove> moves = run(160), other = run(441);
    ASSERT_EQ(moves.size(), 2u);
    const int lead = static_cast<int>(config.lead_ms * kRate / 1000);
    EXPECT_EQ(moves[0].from, 0);
    // The line stops short of the arrival by the lead: 40 ms is 640 samples, less lead, give or
    // take 1 ms.
    EXPECT_NEAR(moves[0].to, 40 * 16 - lead, 16);
    EXPECT_LT(moves[0].sample, 3u * kRate);
    EXPECT_NEAR(moves[1].to, 160 * 16 - lead, 16);
    // The path changes at 8 s, sample 128000. The second move must come after that and within 5 s
    // of it.
    EXPECT_GT(moves[1].sample, 8u * kRate);
    EXPECT_LT(moves[1].sample, 13u * kRate);
    ASSERT_EQ(other.size(), moves.size());
    for (std::size_t k = 0; k < moves.size(); ++k) {
        EXPECT_EQ(other[k].sample, moves[k].sample);
        EXPECT_EQ(other[k].to, moves[k].to);
    }
}

}  // namespace

namespace {

// Two clocks 200 ppm apart: one jump to the delay, then a glide along the
// drift, which the tracker reports; with no drift it never glides.
TEST(DelayTracker, GlidesAlongASteadyDrift) {
    for (double ppm : {200.0, -150.0, 0.0}) {
        SCOPED_TRACE(ppm);
        const std::size_t n = 40 * kRate;
        const std::vector<double> far = qz_signals::speech_like(kRate, n, 31, 120.0);
        std::vector<float> played(far.begin(), far.end());
        for (float& v : played) v /= 32768.0f;
        if (ppm != 0.0) played = qzaec::resample(played, 1.0 + ppm * 1e-6);
        // Resampling changes the length, by about 128 samples at 200 ppm over 640000. Cutting or
        // zero-padding back to n keeps the microphone and the loudspeaker equally long.
        played.resize(n);
        const std::vector<double> heard(played.begin(), played.end());
        const std::vector<double> echo = qz_signals::through(qz_signals::make_room(kRate, 100.0, 32), heard);
        std::vector<int16_t> mic(n), spk(n), out(n);
        for (std::size_t i = 0; i < n; ++i) {
            mic[i] = static_cast<int16_t>(std::lround(echo[i] * 32768.0));
            spk[i] = static_cast<int16_t>(std::lround(far[i]));
        }
        qzaec::DelayTrackerConfig config;
        qzaec::DelayTracker tracker(config);
        // The fixed 320 works because n is 2000 whole blocks; another duration must remain a
        // multiple of it or subspan would run past the end.
        for (std::size_t at = 0; at < n; at += 320) {
            tracker.process(std::span<const int16_t>(mic).subspan(at, 320), std::span<const int16_t>(spk).subspan(at, 320),
                            std::span<int16_t>(out).subspan(at, 320));
        }
        // The drift adds up over the 40 s: 200 ppm moves the arrival by 8 ms to 108 ms, and -150
        // ppm by -6 ms to 94 ms.
        const double truth = 100.0 + ppm * 1e-6 * 40.0 * 1000.0;  // ms, at the end
        std::printf("  %+.0f ppm: drift followed %+.0f ppm, delay %.2f ms (arrival %.2f ms), %zu jump(s)\n", ppm,
                    tracker.drift_ppm(), tracker.delay_ms(), truth, tracker.move_count());
        // Only the first jump counts as a move; the glide that follows must not add to the count.
        EXPECT_EQ(tracker.move_count(), 1u);
        EXPECT_NEAR(tracker.drift_ppm(), ppm, 40.0);
        EXPECT_NEAR(tracker.delay_ms(), truth - config.lead_ms, 1.0);
    }
}

}  // namespace
