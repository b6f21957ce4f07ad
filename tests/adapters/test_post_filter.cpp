// The residual-echo post-filter: its gains on powers (the processing-rate
// spectrum and extra bands beside it), and the stage in the streaming
// processor on calls made here: echo removed above its floor, near end kept
// above its floor. (With the stage off the processor gives exactly the C
// calls' output: test_stream.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "qzaec/post_filter.hpp"
#include "qzaec/stream.hpp"
#include "calls.h"
#include "measure.h"

namespace {

using Samples = std::vector<int16_t>;

// ---------------------------------------------------------------------------
// Gains on powers.

// A syllable-like envelope: on for a few frames, off for a few, random levels.
struct Envelope {
    std::mt19937 rng;
    int left = 0;
    float level = 0.0f;
    explicit Envelope(uint32_t seed) : rng(seed) {}
    float next() {
        if (left-- <= 0) {
            left = 5 + int(rng() % 25);
            level = rng() % 4 == 0 ? 0.0f : std::pow(10.0f, -float(rng() % 30) / 10.0f);
        }
        std::exponential_distribution<float> fluct(1.0f);
        return level * fluct(rng) * 1e-3f;
    }
};

struct BandCase {
    const char* name;
    bool far_plays;
    bool near_talks;
    // The extra band's gain on its echo's energy at most echo_db, on the
    // near end's at least near_db (both over the last two seconds).
    double echo_db, near_db;
};

// The spectrum's bins carry a working canceller (it removes 20 dB of the
// echo, the near end's talk passes); one extra band carries the microphone
// of a band no canceller ran on. Its gain follows the decisions taken over
// the spectrum. The near end talks about 10 dB above the echo.
TEST(PostFilter, ExtraBandsFollowTheSpectrumsDecisions) {
    const BandCase cases[] = {
        {"far end alone: the extra band's echo is removed", true, false, -20.0, 0.0},
        {"near end alone: passes", false, true, 0.0, -0.2},
        {"double talk: the near end passes", true, true, 0.0, -3.0},
        {"nothing at all: passes", false, false, 0.0, 0.0},
    };
    constexpr int bins = 65, bands = bins + 1;
    for (const BandCase& c : cases) {
        SCOPED_TRACE(c.name);
        qzaec::PostFilter pf({.bands = bands, .spectrum_bands = bins, .frame_ms = 8.0});
        Envelope far(1), near(2);
        std::mt19937 rng(3);
        std::exponential_distribution<float> fluct(1.0f);
        std::vector<float> x(bands), y(bands), m(bands);
        double echo_in = 1e-30, echo_out = 1e-30, near_in = 1e-30, near_out = 1e-30;
        for (int t = 0; t < 1000; ++t) {
            const float f = c.far_plays ? far.next() : 0.0f;
            const float n = c.near_talks ? near.next() : 0.0f;
            float echo = 0.0f, talk = 0.0f;
            for (int k = 0; k < bands; ++k) {
                x[k] = f * fluct(rng);
                echo = 0.3f * x[k] * fluct(rng);
                talk = 3.0f * n * fluct(rng);
                m[k] = echo + talk + 1e-12f;
                y[k] = k < bins ? 0.01f * echo * fluct(rng) + talk + 1e-12f : m[k];
            }
            const auto g = pf.gains({x, y, m});
            ASSERT_EQ(g.size(), std::size_t(bands));
            for (float v : g) ASSERT_TRUE(v >= 0.0099f && v <= 1.0f) << v;
            if (t >= 750) {
                const double g2 = double(g[bins]) * g[bins];
                echo_in += echo;
                echo_out += g2 * echo;
                near_in += talk;
                near_out += g2 * talk;
            }
        }
        const auto db = [](double r) { return 10.0 * std::log10(r); };
        if (c.far_plays) EXPECT_LE(db(echo_out / echo_in), c.echo_db);
        if (c.near_talks) EXPECT_GE(db(near_out / near_in), c.near_db);
        if (!c.far_plays && !c.near_talks) EXPECT_EQ(pf.gains({x, y, m})[bins], 1.0f);
    }
}

TEST(PostFilter, RefusesWhatDoesNotFit) {
    EXPECT_THROW(qzaec::PostFilter({.bands = 0, .spectrum_bands = 0}), std::invalid_argument);
    EXPECT_THROW(qzaec::PostFilter({.bands = 10, .spectrum_bands = 11}), std::invalid_argument);
    EXPECT_THROW(qzaec::PostFilter({.bands = 10, .spectrum_bands = 10, .strength = -1.0}), std::invalid_argument);
    EXPECT_THROW(qzaec::PostFilter({.bands = 10, .spectrum_bands = 10, .strength = 9.0}), std::invalid_argument);
    EXPECT_THROW(qzaec::PostFilter({.bands = 10, .spectrum_bands = 10, .floor_db = 3.0}), std::invalid_argument);
    qzaec::PostFilter pf({.bands = 4, .spectrum_bands = 4});
    std::vector<float> four(4, 0.0f), three(3, 0.0f);
    EXPECT_THROW(pf.gains({four, four, three}), std::invalid_argument);
    EXPECT_THROW(qzaec::StreamProcessor({.residual_echo = true, .residual_echo_strength = 8.5}),
                 std::invalid_argument);
}

// With every gain at 1 the stage's analysis and synthesis give back its
// input a frame later, bit for bit, whatever the frame's length (its real
// transforms go through complex ones of the frame's length and twice it).
TEST(ResidualEchoStage, WithUnitGainsGivesItsInputAFrameLater) {
    std::mt19937 rng(3);
    for (int length : {64, 128, 80, 2}) {
        SCOPED_TRACE(length);
        qzaec::ResidualEchoFilter stage({.frame_length = length, .sample_rate = 16000, .strength = 0.0});
        const auto n = static_cast<std::size_t>(length);
        Samples in(8 * n), out(in.size()), far(n, 0);
        for (auto& v : in) v = static_cast<int16_t>(rng());
        in[n] = -32768;
        in[n + 1] = 32767;
        for (std::size_t at = 0; at < in.size(); at += n) {
            std::copy_n(in.begin() + std::ptrdiff_t(at), n, out.begin() + std::ptrdiff_t(at));
            stage.process(std::span<const int16_t>(in).subspan(at, n), far, std::span<int16_t>(out).subspan(at, n));
        }
        EXPECT_TRUE(std::equal(in.begin(), in.end() - std::ptrdiff_t(n), out.begin() + std::ptrdiff_t(n)));
    }
}

// ---------------------------------------------------------------------------
// The stage in the streaming processor, on calls made here (echo 8 ms late,
// through a 60 ms room; the stream given that delay).

using qz_signals::Talk;

qz_signals::Call call_of(int rate, double seconds, double saturation, std::vector<qz_signals::Stretch> far,
                         std::vector<qz_signals::Stretch> near, double change_s = -1.0, double noise_dbfs = -70.0) {
    qz_signals::CallSetup s;
    s.sample_rate = rate;
    s.seconds = seconds;
    s.late_ms = 8.0;
    s.saturation = saturation;
    s.far_talk = std::move(far);
    // No stretches would be talk throughout (the generator's speech) but not labelled so.
    s.near_talk = near.empty() ? std::vector<qz_signals::Stretch>{{0.0, 0.0}} : std::move(near);
    s.change_s = change_s;
    s.noise_dbfs = noise_dbfs;
    return qz_signals::make_call(s);
}

struct Output {
    Samples out;
    std::size_t latency = 0;
};

Output run(const qz_signals::Call& c, bool stage) {
    const int rate = c.setup.sample_rate;
    qzaec::StreamProcessor p({.stream_rate = rate, .processing_rate = rate, .residual_echo = stage});
    Output o{Samples(c.size()), p.latency()};
    const std::size_t block = static_cast<std::size_t>(rate / 100);
    for (std::size_t at = 0; at < c.size(); at += block) {
        const std::size_t n = std::min(block, c.size() - at);
        p.process(std::span<const int16_t>(c.mic).subspan(at, n), std::span<const int16_t>(c.speaker).subspan(at, n),
                  std::span<int16_t>(o.out).subspan(at, n));
    }
    return o;
}

enum class Measure {
    echo_removed,  // echo reduction far end alone over [from, to) s
    worst_window,  // the same over the worst 0.5 s window of [from, to)
    near_kept,     // near end kept over [from, to), alone or in double talk (its projection)
    unchanged,     // output level over [from, to) with the stage against without (within floor dB)
};

struct StageCase {
    const char* name;
    qz_signals::Call call;
    Measure measure;
    double from, to;
    double floor_db;
};

TEST(ResidualEchoStage, RemovesTheEchoAndKeepsTheNearEnd) {
    const StageCase cases[] = {
        {"linear loudspeaker, far end alone", call_of(16000, 5.0, 0.0, {}, {}), Measure::echo_removed, 2.0, 5.0, 50.0},
        {"saturated loudspeaker (d = 6), far end alone", call_of(16000, 5.0, 6.0, {}, {}), Measure::echo_removed, 2.0,
         5.0, 40.0},
        {"saturated loudspeaker at 8 kHz", call_of(8000, 5.0, 6.0, {}, {}), Measure::echo_removed, 2.0, 5.0, 40.0},
        {"echo-path change", call_of(16000, 6.0, 0.0, {}, {}, 3.5), Measure::worst_window, 3.5, 5.5, 30.0},
        {"double talk, saturated loudspeaker", call_of(16000, 6.0, 6.0, {}, {{3.0, 6.0}}), Measure::near_kept, 3.0,
         6.0, -3.0},
        {"double talk at 8 kHz", call_of(8000, 6.0, 0.0, {}, {{3.0, 6.0}}), Measure::near_kept, 3.0, 6.0, -3.0},
        {"near end alone after the far end", call_of(16000, 5.0, 3.0, {{0.0, 2.5}}, {{3.0, 5.0}}), Measure::near_kept,
         3.0, 5.0, -0.5},
        {"noise only", call_of(16000, 3.0, 0.0, {{0.0, 0.0}}, {}, -1.0, -40.0), Measure::unchanged, 1.0, 3.0, 0.5},
        {"far end silent: near end and noise", call_of(16000, 4.0, 0.0, {{0.0, 0.0}}, {{0.0, 4.0}}, -1.0, -50.0),
         Measure::unchanged, 0.5, 4.0, 0.5},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Output on = run(c.call, true);
        const qz_signals::Meter m(c.call, on.out, on.latency);
        const qz_signals::Interval within{c.from, c.to};
        switch (c.measure) {
        case Measure::echo_removed:
            EXPECT_GE(m.echo_reduction_db(within), c.floor_db);
            break;
        case Measure::worst_window:
            EXPECT_GE(m.worst_echo_reduction_db(0.5, within), c.floor_db);
            break;
        case Measure::near_kept: {
            const bool alone = c.call.labels[static_cast<std::size_t>(c.from * c.call.setup.sample_rate)] == Talk::near_only;
            EXPECT_GE(m.near_kept_db(alone ? Talk::near_only : Talk::double_talk, within), c.floor_db);
            break;
        }
        case Measure::unchanged: {
            const Output off = run(c.call, false);
            const qz_signals::Meter m_off(c.call, off.out, off.latency);
            const Talk talk = c.call.labels[static_cast<std::size_t>(c.from * c.call.setup.sample_rate)];
            EXPECT_NEAR(m.level_db(talk, within), m_off.level_db(talk, within), c.floor_db);
            break;
        }
        }
    }
}

}  // namespace
