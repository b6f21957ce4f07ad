// The canceller end to end on signals made here with integer arithmetic
// only (so that every build sees the same samples): a noise-like or
// speech-like far end through a decaying echo path of a few hundred taps,
// with a little microphone noise. Convergence, re-learning a changed path,
// the divergence reset and recovery, and a checksum of a long run that the
// host and the ARM build must both reproduce.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "canceller/canceller.h"
#include "diag_recorder.h"
#include "frame_fixture.h"

namespace {

constexpr int32_t RATE = 16000;
constexpr int32_t HALF_SECOND = RATE / 2;

using qz_test::make_canceller;
using qz_test::Noise;

int32_t uniform16(Noise& noise) { return noise.below(65536) - 32768; }
int32_t gauss(Noise& noise) {  // sd about 18900
    return (uniform16(noise) + uniform16(noise) + uniform16(noise) + uniform16(noise)) / 2;
}

// Held at +-32767, symmetric (the scenes' pinned checksums depend on it).
int16_t clamp_symmetric16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32767 ? -32767 : v)); }

// White noise, about 2400 rms.
std::vector<int16_t> noise_far_end(Noise& random, int32_t count) {
    std::vector<int16_t> x(static_cast<size_t>(count));
    for (auto& v : x) v = clamp_symmetric16(gauss(random) >> 3);
    return x;
}

// Pulse trains with a wandering pitch through two resonators of wandering
// frequency, gated by syllables of 0.1 to 0.35 s, a quarter of them silent;
// peaks at 16000.
std::vector<int16_t> speech_far_end(Noise& random, int32_t count) {
    std::vector<int64_t> y(static_cast<size_t>(count));
    int64_t a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    int32_t envelope = 0, target = 0, left = 0, phase = 0, period = 128;
    int32_t c1 = 28000, c2 = 20000;  // 2 r cos(w), Q14, r = 0.9
    for (int32_t i = 0; i < count; ++i) {
        if (left-- <= 0) {
            left = 1600 + random.below(4000);
            target = random.below(4) != 0 ? 16384 + random.below(16384) : 0;
            period = 100 + random.below(60);
            c1 = 27980 + random.below(1300);   // 300 ... 900 Hz
            c2 = 16500 + random.below(11200);  // 900 ... 2500 Hz
        }
        envelope += (target - envelope) >> 8;
        int64_t source = uniform16(random) >> 4;
        if (++phase >= period) {
            phase = 0;
            source += 24000;
        }
        const int64_t v1 = source + ((c1 * a1 - 13271 * a2) >> 14);
        a2 = a1;
        a1 = v1;
        const int64_t v2 = source + ((c2 * b1 - 13271 * b2) >> 14);
        b2 = b1;
        b1 = v2;
        y[static_cast<size_t>(i)] = ((v1 + v2 / 2) * envelope) >> 15;
    }
    int64_t peak = 1;
    for (int64_t v : y) peak = v > peak ? v : (-v > peak ? -v : peak);
    std::vector<int16_t> x(static_cast<size_t>(count));
    for (size_t i = 0; i < x.size(); ++i) x[i] = clamp_symmetric16(y[i] * 16000 / peak);
    return x;
}

// Q15 taps: a delay, then gaussian taps under an exponential decay of
// about 60 taps per neper.
std::vector<int32_t> echo_path(Noise& random, int32_t delay, int32_t taps, int32_t gain_q15) {
    std::vector<int32_t> h(static_cast<size_t>(delay + taps), 0);
    int32_t envelope = gain_q15;
    for (int32_t k = 0; k < taps; ++k) {
        h[static_cast<size_t>(delay + k)] = static_cast<int32_t>((static_cast<int64_t>(gauss(random)) * envelope) >> 15);
        envelope = (envelope * 32227) >> 15;
    }
    return h;
}

struct Scene {
    std::vector<int16_t> far, echo, mic;
};

enum class FarEnd { noise, speech };

// From sample `from` on, the echo path of this segment (none when taps = 0).
struct PathSegment {
    int32_t from;
    int32_t delay, taps, gain_q15;
};

// The far end through each segment's path, plus microphone noise of about
// 18 rms.
Scene make_scene(uint32_t seed, FarEnd kind, int32_t count, std::initializer_list<PathSegment> segments) {
    Noise random{seed};
    Scene scene;
    scene.far = kind == FarEnd::speech ? speech_far_end(random, count) : noise_far_end(random, count);
    scene.echo.resize(scene.far.size());
    scene.mic.resize(scene.far.size());
    for (const PathSegment* segment = segments.begin(); segment != segments.end(); ++segment) {
        const std::vector<int32_t> h = segment->taps > 0
                                           ? echo_path(random, segment->delay, segment->taps, segment->gain_q15)
                                           : std::vector<int32_t>{0};
        const int32_t end = segment + 1 != segments.end() ? segment[1].from : count;
        for (int32_t i = segment->from; i < end; ++i) {
            int64_t acc = 0;
            for (int32_t k = 0; k < static_cast<int32_t>(h.size()) && k <= i; ++k) {
                acc += static_cast<int64_t>(h[static_cast<size_t>(k)]) * scene.far[static_cast<size_t>(i - k)];
            }
            const size_t at = static_cast<size_t>(i);
            scene.echo[at] = clamp_symmetric16(acc >> 15);
            scene.mic[at] = clamp_symmetric16(scene.echo[at] + (gauss(random) >> 10));
        }
    }
    return scene;
}

// Frame by frame; records the frames after which a reset was reported.
std::vector<int16_t> run(CancellerState* state, const Scene& scene, std::vector<int32_t>* reset_frames = nullptr) {
    const int32_t length = state->frame_length;
    const int32_t frames = static_cast<int32_t>(scene.far.size()) / length;
    std::vector<int16_t> out(static_cast<size_t>(frames * length));
    qz_test::diag_clear();
    for (int32_t f = 0; f < frames; ++f) {
        const size_t at = static_cast<size_t>(f * length);
        const size_t reports = qz_test::diag_log().size();
        qz::canceller_process(state, scene.mic.data() + at, scene.far.data() + at, out.data() + at);
        if (reset_frames != nullptr && qz_test::diag_log().size() > reports) reset_frames->push_back(f);
    }
    return out;
}

double energy(const std::vector<int16_t>& x, int32_t begin, int32_t end) {
    double sum = 1e-3;
    for (int32_t i = begin; i < end; ++i) sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    return sum;
}

// Echo return loss enhancement of [begin, end) in dB.
double erle_db(const Scene& scene, const std::vector<int16_t>& out, int32_t begin, int32_t end) {
    return 10.0 * std::log10(energy(scene.echo, begin, end) / energy(out, begin, end));
}

// Every half second of [begin, end) reaches at least the bound.
void expect_erle_from(const Scene& scene, const std::vector<int16_t>& out, int32_t begin, int32_t end,
                      double bound_db) {
    for (int32_t at = begin; at + HALF_SECOND <= end; at += HALF_SECOND) {
        EXPECT_GE(erle_db(scene, out, at, at + HALF_SECOND), bound_db) << "at " << at / static_cast<double>(RATE) << " s";
    }
}

struct Config {
    int32_t frame_length;
    int32_t filter_length;
    int32_t delay, taps;
};

// ---- convergence -------------------------------------------------------------

TEST(CancellerEndToEnd, ConvergesOnNoiseWithinASecondAndAHalf) {
    const Config configs[] = {{128, 1024, 40, 300}, {80, 640, 40, 300}, {64, 256, 20, 200}};
    for (const Config& config : configs) {
        SCOPED_TRACE(testing::Message() << "L " << config.frame_length << " filter " << config.filter_length);
        const Scene scene = make_scene(12345, FarEnd::noise, 5 * RATE, {{0, config.delay, config.taps, 9000}});
        auto state = make_canceller(config.frame_length, config.filter_length);
        const std::vector<int16_t> out = run(state.get(), scene);
        const int32_t end = static_cast<int32_t>(out.size());
        EXPECT_LT(erle_db(scene, out, 0, HALF_SECOND), 20.0) << "the first half second is still adapting";
        expect_erle_from(scene, out, 3 * HALF_SECOND, end, 30.0);
        EXPECT_GE(erle_db(scene, out, 2 * RATE, end), 33.0);
        EXPECT_EQ(state->adapted_flag, 1);
        EXPECT_TRUE(qz_test::diag_log().empty());
    }
}

TEST(CancellerEndToEnd, ConvergesOnSpeechLikeFarEnd) {
    const Scene scene = make_scene(4242, FarEnd::speech, 8 * RATE, {{0, 40, 300, 2800}});
    auto state = make_canceller(128, 1024);
    const std::vector<int16_t> out = run(state.get(), scene);
    // Speech excites the path unevenly, so judge whole seconds after the
    // first two.
    for (int32_t second = 2; second < 8; ++second) {
        EXPECT_GE(erle_db(scene, out, second * RATE, (second + 1) * RATE), 17.0) << "second " << second;
    }
    EXPECT_GE(erle_db(scene, out, 2 * RATE, 8 * RATE), 21.0);
}

// ---- a changed path ----------------------------------------------------------

TEST(CancellerEndToEnd, RelearnsAChangedEchoPath) {
    const Scene scene =
        make_scene(777, FarEnd::noise, 10 * RATE, {{0, 40, 300, 9000}, {5 * RATE, 25, 300, 9000}});
    auto state = make_canceller(128, 1024);
    const std::vector<int16_t> out = run(state.get(), scene);
    expect_erle_from(scene, out, 2 * RATE, 5 * RATE, 30.0);
    EXPECT_LT(erle_db(scene, out, 5 * RATE, 5 * RATE + HALF_SECOND), 10.0) << "the new path is not the old one";
    expect_erle_from(scene, out, 5 * RATE + 5 * HALF_SECOND, 10 * RATE, 30.0);
    EXPECT_TRUE(qz_test::diag_log().empty());
}

// ---- divergence ----------------------------------------------------------------

TEST(CancellerEndToEnd, ResetsItselfWhenTheEchoVanishesAndLearnsTheNextPath) {
    // The echo path disappears for a second: the foreground filter's error
    // is then far above the microphone's, 50 frames in a row.
    const Scene scene = make_scene(31337, FarEnd::noise, 9 * RATE,
                                   {{0, 40, 300, 9000}, {4 * RATE, 0, 0, 0}, {5 * RATE, 30, 300, 9000}});
    auto state = make_canceller(128, 1024);
    std::vector<int32_t> reset_frames;
    const std::vector<int16_t> out = run(state.get(), scene, &reset_frames);

    const int32_t cut_frame = 4 * RATE / 128;
    ASSERT_EQ(reset_frames.size(), 1u);
    EXPECT_EQ(reset_frames[0], cut_frame + 49);
    EXPECT_EQ(qz_test::diag_count("The echo canceller started acting funny and got slapped (reset). It swears it will "
                                  "behave now."),
              1);
    // After the reset the output is the microphone noise again.
    const int32_t after_reset = (cut_frame + 50) * 128;
    const double out_db = 10.0 * std::log10(energy(out, after_reset, 5 * RATE));
    const double mic_db = 10.0 * std::log10(energy(scene.mic, after_reset, 5 * RATE));
    EXPECT_NEAR(out_db, mic_db, 1.0);
    expect_erle_from(scene, out, 7 * RATE, 9 * RATE, 30.0);
}

// ---- the same bits on every build ----------------------------------------------

TEST(CancellerEndToEnd, LongRunChecksumIsTheSameOnEveryBuild) {
    struct Row {
        Config config;
        FarEnd kind;
        uint32_t checksum;
    };
    const Row rows[] = {
        {{128, 1024, 40, 300}, FarEnd::speech, 0x8724efd6u},
        {{80, 640, 40, 300}, FarEnd::noise, 0xde356e60u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "L " << row.config.frame_length);
        const Config& c = row.config;
        const Scene scene = make_scene(2024, row.kind, 10 * RATE,
                                       {{0, c.delay, c.taps, 4000}, {6 * RATE, c.delay / 2, c.taps, 4000}});
        auto state = make_canceller(row.config.frame_length, row.config.filter_length);
        const std::vector<int16_t> out = run(state.get(), scene);
        EXPECT_EQ(qz_test::fnv1a_bytes(out), row.checksum) << std::hex << "0x" << qz_test::fnv1a_bytes(out);
    }
}

}  // namespace
