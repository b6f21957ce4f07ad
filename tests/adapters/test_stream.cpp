// The streaming processor: exactly the C calls at equal rates whatever the
// block lengths; a fixed latency through the rate converters; echo removed
// from a 48 kHz stream with an unknown playback delay.
#include <gtest/gtest.h>

#include <qzAECKernel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "qzaec/stream.hpp"
#include "signals.h"

namespace {

using Samples = std::vector<int16_t>;

// The C calls frame by frame, the loudspeaker delayed by delay samples.
Samples c_calls(const Samples& mic, const Samples& far, int frame, int taps, int delay, bool suppress) {
    // The reference for the stream tests at equal rates. The suppressor, when used, is linked to
    // the canceller after both are initialised and works in place on the canceller's output.
    auto canceller = std::make_unique<CancellerState>();
    auto suppressor = std::make_unique<SuppressorState>();
    canceller_init(canceller.get(), frame, taps);
    if (suppress) {
        suppressor_init(suppressor.get(), frame, 16000);
        suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
        int32_t on = 1;
        suppressor_control(suppressor.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
    }
    const auto l = static_cast<std::size_t>(frame);
    // Only whole frames are processed, and the output is cut to match: 1000 samples in frames of
    // 75 give 975.
    Samples out(mic.size() / l * l);
    Samples m(l), f(l);
    for (std::size_t at = 0; at + l <= mic.size(); at += l) {
        for (std::size_t i = 0; i < l; ++i) {
            m[i] = mic[at + i];
            // The loudspeaker is silent until the delay has passed. The comparison comes first
            // because the unsigned subtraction would wrap around below it.
            f[i] = at + i >= static_cast<std::size_t>(delay) ? far[at + i - static_cast<std::size_t>(delay)] : 0;
        }
        canceller_process(canceller.get(), m.data(), f.data(), out.data() + at);
        if (suppress) suppressor_run(suppressor.get(), out.data() + at);
    }
    return out;
}

// Pushes both signals through the processor in random blocks, about a third of them 1 to 7 samples
// long and the rest 0 to 899, so empty blocks occur too. The seed fixes the cuts, and a different
// seed gives different cuts of the same signal.
template <class T>
std::vector<T> stream(qzaec::StreamProcessor& p, const std::vector<T>& mic, const std::vector<T>& far, uint32_t seed) {
    std::vector<T> out(mic.size());
    std::mt19937 rng(seed);
    for (std::size_t at = 0; at < mic.size();) {
        const std::size_t n = std::min<std::size_t>(mic.size() - at, rng() % 3 == 0 ? 1 + rng() % 7 : rng() % 900);
        p.process(std::span<const T>(mic).subspan(at, n), std::span<const T>(far).subspan(at, n),
                  std::span<T>(out).subspan(at, n));
        at += n;
    }
    return out;
}

TEST(StreamProcessor, ExactlyTheCCallsWhateverTheBlocks) {
    const qz_signals::Scene scene = qz_signals::make_scene(16000, 4.0, 2026);
    struct Case {
        int frame;
        int taps;
        double delay_ms;
        bool suppress;
    } cases[] = {{128, 1024, 0.0, true}, {80, 640, 30.0, true}, {64, 256, 0.0, false}, {75, 300, 12.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << ", delay " << c.delay_ms << " ms");
        qzaec::StreamConfig config;
        config.frame_length = c.frame;
        config.filter_length = c.taps;
        config.suppress = c.suppress;
        config.delay_mode = qzaec::DelayMode::fixed;
        config.echo_delay_ms = c.delay_ms + qzaec::lead_ms_for_tail(1000.0 * c.taps / 16000);  // the loudspeaker delay_ms late
        config.mic_delay_ms = 0.0;
        config.residual_echo = false;  // the post-filter off: exactly the output without it
        qzaec::StreamProcessor p(config);
        ASSERT_EQ(p.latency(), static_cast<std::size_t>(c.frame * (c.suppress ? 2 : 1)));
        const Samples out = stream(p, scene.microphone, scene.speaker, static_cast<uint32_t>(c.frame));
        const Samples ref = c_calls(scene.microphone, scene.speaker, c.frame, c.taps,
                                    static_cast<int>(c.delay_ms * 16), c.suppress);
        const std::size_t frame_lag = static_cast<std::size_t>(c.frame);  // the framer's
        ASSERT_GT(ref.size(), frame_lag);
        EXPECT_TRUE(std::equal(ref.begin(), ref.end() - static_cast<std::ptrdiff_t>(frame_lag),
                               out.begin() + static_cast<std::ptrdiff_t>(frame_lag)));
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frame_lag),
                                [](int16_t v) { return v == 0; }));
        EXPECT_EQ(p.frames(), (scene.microphone.size()) / static_cast<std::size_t>(c.frame));

        // The float entry on the same samples gives the same samples back.
        std::vector<float> micf(scene.microphone.size()), farf(micf.size());
        for (std::size_t i = 0; i < micf.size(); ++i) {
            micf[i] = scene.microphone[i] / 32768.0f;
            farf[i] = scene.speaker[i] / 32768.0f;
        }
        p.reset();
        const std::vector<float> outf = stream(p, micf, farf, 99);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(outf[i] * 32768.0f, float(out[i])) << i;
    }
}

TEST(StreamProcessor, RefusesWhatDoesNotFit) {
    const auto refused = [](auto edit) {
        qzaec::StreamConfig c;
        edit(c);
        EXPECT_THROW(qzaec::StreamProcessor{c}, std::invalid_argument);
    };
    refused([](qzaec::StreamConfig& c) { c.frame_ms = 10.0; });  // 160 samples
    refused([](qzaec::StreamConfig& c) { c.tail_ms = 128.0; });  // 2048 taps at 128
    refused([](qzaec::StreamConfig& c) { c.processing_rate = 48000; });
    refused([](qzaec::StreamConfig& c) { c.echo_delay_ms = 600.0; });
    refused([](qzaec::StreamConfig& c) { c.drift_ppm = 1e300; });
    refused([](qzaec::StreamConfig& c) { c.mic_delay_ms = 101.0; });
    refused([](qzaec::StreamConfig& c) { c.track_interval_s = 1e300; });
    refused([](qzaec::StreamConfig& c) { c.noise_attenuation_db = 15; });
    // With the suppressor, the frame suggested is one both take (38 samples: 36, not the canceller's 39).
    qzaec::StreamConfig odd;
    odd.frame_length = 38;
    try {
        qzaec::StreamProcessor{odd};
        ADD_FAILURE() << "38 samples taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("nearest that fits: 36 samples"), std::string::npos) << e.what();
    }
    odd.frame_length = 36;
    odd.tail_ms = 16.0;
    EXPECT_EQ(qzaec::StreamProcessor{odd}.frame_length(), 36);
    qzaec::StreamProcessor p(qzaec::StreamConfig{});
    Samples a(10), b(11);
    EXPECT_THROW(p.process(std::span<const int16_t>(a), std::span<const int16_t>(b), std::span<int16_t>(a)),
                 std::invalid_argument);
}

// Sum of squares over from up to but not including to, stopping early at the end of x.
double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) s += double(x[i]) * x[i];
    return s;
}

// Through the rate converters the output is the input latency() samples
// later (the canceller with a silent loudspeaker and no suppressor passes
// white noise nearly unchanged: its DC notch only turns the phase of the
// lowest bins), the same for any blocks, with no underrun.
TEST(StreamProcessor, FixedLatencyThroughTheRateConverters) {
    for (int rate : {16000, 48000, 44100, 8000, 32000}) {
        SCOPED_TRACE(rate);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> mic(static_cast<std::size_t>(rate) * 2), far(mic.size(), 0.0f);
        for (float& v : mic) v = noise(rng);
        qzaec::StreamConfig config;
        config.stream_rate = rate;
        config.suppress = false;
        // Two processors with equal settings get the same signal in different cuts, and their
        // outputs must be identical.
        qzaec::StreamProcessor p(config), q(config);
        const std::vector<float> a = stream(p, mic, far, 1), b = stream(q, mic, far, 2);
        EXPECT_EQ(a, b);
        EXPECT_EQ(p.underruns(), 0u);
        const std::size_t lat = p.latency();
        std::size_t best = 0;
        double best_score = -1.0;
        // Correlates output and input at 41 lags around the claimed latency. White noise matches
        // itself only at the true lag, so an error of one sample moves the peak. The lag is
        // unsigned, so the latency must be at least 20.
        for (std::size_t lag = lat - 20; lag <= lat + 20; ++lag) {
            double s = 0.0;
            // Starts half a second in, which leaves the start-up out of the score.
            for (std::size_t i = static_cast<std::size_t>(rate) / 2; i + lag < a.size(); ++i) s += double(a[i + lag]) * mic[i];
            if (s > best_score) best_score = s, best = lag;
        }
        EXPECT_EQ(best, lat);
    }
}

// 48 kHz capture with 120 ms of playback delay that the stream has to find.
TEST(StreamProcessor, TracksTheDelayAndRemovesTheEchoAt48kHz) {
    const int rate = 48000;
    const std::size_t n = static_cast<std::size_t>(rate) * 12;
    const std::vector<double> far = qz_signals::speech_like(rate, n, 5, 120.0);
    const std::vector<double> echo = qz_signals::through(qz_signals::make_room(rate, 120.0, 6), far);
    std::mt19937 rng(7);
    std::normal_distribution<double> hiss(0.0, 30.0);
    std::vector<float> mic(n), spk(n);
    for (std::size_t i = 0; i < n; ++i) {
        mic[i] = float((echo[i] + hiss(rng)) / 32768.0);
        spk[i] = float(far[i] / 32768.0);
    }
    qzaec::StreamConfig config;
    config.stream_rate = rate;
    config.delay_mode = qzaec::DelayMode::track;
    config.suppress = false;
    qzaec::StreamProcessor p(config);
    const std::vector<float> out = stream(p, mic, spk, 3);
    ASSERT_FALSE(p.delay_moves().empty());
    EXPECT_NEAR(p.delay_moves().front().estimate_ms, 120.0, 1.0);
    const std::size_t from = n / 2, to = n;
    const double reduction = 10.0 * std::log10(energy(mic, from - p.latency(), to - p.latency()) / energy(out, from, to));
    std::printf("  echo reduced by %.1f dB, delay %.2f ms, %zu move(s)\n", reduction, p.delay_ms(), p.delay_moves().size());
    EXPECT_GT(reduction, 15.0);
}

// A float sample that is not a number reads as silence on every path (it
// once stayed in the rate converters' or the band split's state and came
// out of every later block): the output is that of the same stream with 0
// there; samples beyond full scale read as full scale.
TEST(StreamProcessor, SamplesThatAreNotNumbersReadAsSilence) {
    struct Case {
        int32_t rate;
        qzaec::Band band;
    } cases[] = {{16000, qzaec::Band::full}, {48000, qzaec::Band::full}, {48000, qzaec::Band::lower}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const qz_signals::Scene scene = qz_signals::make_scene(c.rate, 1.0, 21);
        std::vector<float> mic(scene.microphone.size()), far(mic.size());
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = scene.microphone[i] / 32768.0f, far[i] = scene.speaker[i] / 32768.0f;
        std::vector<float> odd_mic = mic, odd_far = far;
        for (std::size_t i = 1000; i < mic.size(); i += 3001) {
            odd_mic[i] = std::nanf(""), odd_far[i + 7] = -std::numeric_limits<float>::infinity();
            odd_mic[i + 11] = 1e30f;
            mic[i] = 0.0f, far[i + 7] = -1.0f, mic[i + 11] = 1.0f;
        }
        const auto run = [&](const std::vector<float>& m, const std::vector<float>& f) {
            qzaec::StreamConfig config;
            config.stream_rate = c.rate;
            config.band = c.band;
            qzaec::StreamProcessor p(config);
            std::vector<float> out(m.size());
            p.process(m, f, out);
            return out;
        };
        const std::vector<float> want = run(mic, far), got = run(odd_mic, odd_far);
        ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(got, want);
    }
}

}  // namespace
