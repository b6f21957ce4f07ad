// The call generator and the quality measures: the echo as late as asked
// (and drifting as asked), the components and labels as laid out, the
// echo path's change, saturation and full band; the measures on outputs
// whose answer is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calls.h"
#include "measure.h"
#include "qzaec/delay_estimator.hpp"

namespace {

using qz_signals::Call;
using qz_signals::CallSetup;
using qz_signals::Meter;
using qz_signals::Talk;

std::vector<float> as_float(const std::vector<int16_t>& x, std::size_t from, std::size_t to) {
    std::vector<float> y;
    for (std::size_t i = from; i < to; ++i) y.push_back(float(x[i]) / 32768.0f);
    return y;
}

// The estimator's lag between speaker and echo over [from, to) seconds.
double measured_late_ms(const Call& c, double from, double to) {
    const int rate = c.setup.sample_rate;
    const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
    const qzaec::DelayEstimate e = qzaec::estimate_delay(as_float(c.echo, a, b), as_float(c.speaker, a, b), {rate, 500.0, 0.0, 0.3});
    EXPECT_TRUE(e.confident);
    return e.delay_ms;
}

double energy(const std::vector<int16_t>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) s += double(x[i]) * x[i];
    return s;
}

TEST(Calls, SameSpecSameCallOtherSeedOtherCall) {
    CallSetup setup;
    setup.seconds = 3.0;
    const Call a = qz_signals::make_call(setup), b = qz_signals::make_call(setup);
    EXPECT_EQ(a.mic, b.mic);
    EXPECT_EQ(a.speaker, b.speaker);
    setup.seed = 2;
    EXPECT_NE(qz_signals::make_call(setup).speaker, a.speaker);
}

// The echo's first arrival late_ms late, at 8 and 48 kHz, and with drift
// moving by drift microseconds a second (300 ppm over 16 s: 4.8 ms).
TEST(Calls, EchoAsLateAsAskedAndDriftingAsAsked) {
    struct Case {
        int rate;
        double late_ms, ppm;
    };
    for (const Case c : {Case{8000, 137.0, 0.0}, Case{48000, 41.3, 0.0}, Case{16000, 120.0, 300.0}, Case{16000, 120.0, -300.0}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.late_ms << " ms, " << c.ppm << " ppm");
        CallSetup setup;
        setup.sample_rate = c.rate;
        setup.seconds = c.ppm != 0.0 ? 18.0 : 4.0;
        setup.late_ms = c.late_ms;
        setup.drift_ppm = c.ppm;
        setup.noise_dbfs = -100.0;
        const Call call = qz_signals::make_call(setup);
        const double sample_ms = 1000.0 / c.rate;
        const double begin = measured_late_ms(call, 0.0, 2.0);
        EXPECT_NEAR(begin, call.late_ms_at(static_cast<std::size_t>(1.0 * c.rate)), sample_ms);
        if (c.ppm != 0.0) {
            const double end = measured_late_ms(call, setup.seconds - 2.0, setup.seconds);
            EXPECT_NEAR(end - begin, c.ppm * 1e-6 * (setup.seconds - 2.0) * 1000.0, 3.0 * sample_ms);
            EXPECT_NEAR(call.late_ms_at(call.size()) - c.late_ms, c.ppm * 1e-6 * setup.seconds * 1000.0, 0.05);
        }
    }
}

TEST(Calls, StandardLayoutGivesEveryStretchAndSeparateComponents) {
    CallSetup setup;
    setup.seconds = 10.0;
    qz_signals::standard_layout(setup);
    const Call c = qz_signals::make_call(setup);
    const int rate = setup.sample_rate;
    auto label_at = [&](double s) { return c.labels[static_cast<std::size_t>(s * rate)]; };
    EXPECT_EQ(label_at(1.0), Talk::far_only);
    EXPECT_EQ(label_at(6.0), Talk::near_only);
    EXPECT_EQ(label_at(7.0), Talk::double_talk);
    EXPECT_EQ(label_at(9.0), Talk::far_only);
    EXPECT_EQ(c.first_far_only(), 0u);
    // The mic is the sum of its parts (to rounding); the near end is silent
    // where it does not talk, the echo a room's length after the far end stops.
    for (std::size_t i = 0; i < c.size(); ++i) {
        ASSERT_NEAR(c.mic[i], int(c.echo[i]) + c.near[i] + c.noise[i], 2) << i;
    }
    EXPECT_EQ(energy(c.near, 0, static_cast<std::size_t>(5.4 * rate)), 0.0);
    EXPECT_GT(energy(c.near, static_cast<std::size_t>(5.6 * rate), static_cast<std::size_t>(8.0 * rate)), 0.0);
    const auto quiet = static_cast<std::size_t>((5.5 + (setup.late_ms + setup.room_ms + 30.0) / 1000.0) * rate);
    EXPECT_LT(energy(c.echo, quiet, static_cast<std::size_t>(6.5 * rate)), 1e-6 * energy(c.echo, 0, 5 * rate));
    // Spoken: pauses between talk spurts, levels as asked.
    const double far_rms = std::sqrt(energy(c.speaker, 0, 5 * rate) / (5.0 * rate)) / 32768.0;
    EXPECT_NEAR(20.0 * std::log10(far_rms), setup.far_dbfs, 3.0);
}

// No near-end stretches: a call of the far end alone, in the signal as in the labels.
TEST(Calls, NoNearStretchesNoNearTalk) {
    CallSetup setup;
    setup.seconds = 3.0;
    const Call c = qz_signals::make_call(setup);
    EXPECT_EQ(energy(c.near, 0, c.size()), 0.0);
    EXPECT_TRUE(std::none_of(c.labels.begin(), c.labels.end(),
                             [](Talk t) { return t == Talk::near_only || t == Talk::double_talk; }));
}

TEST(Calls, PathChangeSaturationAndFullBand) {
    CallSetup setup;
    setup.seconds = 4.0;
    setup.noise_dbfs = -120.0;
    const Call plain = qz_signals::make_call(setup);
    setup.change_s = 2.0;
    setup.change_flips = true;
    const Call flipped = qz_signals::make_call(setup);
    for (std::size_t i = 0; i < plain.size(); i += 97) {
        ASSERT_EQ(flipped.echo[i], i < 2u * 16000u ? plain.echo[i] : -plain.echo[i]) << i;
    }
    setup.change_flips = false;
    const Call moved = qz_signals::make_call(setup);
    EXPECT_EQ(std::vector<int16_t>(moved.echo.begin(), moved.echo.begin() + 32000),
              std::vector<int16_t>(plain.echo.begin(), plain.echo.begin() + 32000));
    EXPECT_NE(moved.echo, plain.echo);

    // Saturation compresses the loud parts of the echo.
    setup.change_s = -1.0;
    setup.saturation = 4.0;
    const Call saturated = qz_signals::make_call(setup);
    EXPECT_LT(energy(saturated.echo, 0, saturated.size()), 0.9 * energy(plain.echo, 0, plain.size()));

    // At 48 kHz speech reaches above 8 kHz only when asked.
    setup.saturation = 0.0;
    setup.sample_rate = 48000;
    auto high_share = [](const Call& c) {
        std::vector<double> x(c.speaker.begin(), c.speaker.end());
        const std::vector<double> high = qz_signals::band_limited(x, 48000, 8000.0, 20000.0);
        double h = 0.0, all = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            h += high[i] * high[i];
            all += x[i] * x[i];
        }
        return h / all;
    };
    EXPECT_LT(high_share(qz_signals::make_call(setup)), 1e-4);
    setup.full_band = true;
    EXPECT_GT(high_share(qz_signals::make_call(setup)), 1e-2);
}

TEST(Meter, KnownOutputsGiveKnownFigures) {
    CallSetup setup;
    setup.seconds = 10.0;
    qz_signals::standard_layout(setup);
    const Call c = qz_signals::make_call(setup);
    const std::size_t latency = 37;
    auto delayed = [&](auto value) {
        std::vector<int16_t> out(latency, 0);
        for (std::size_t i = 0; i < c.size(); ++i) out.push_back(static_cast<int16_t>(value(i)));
        return out;
    };
    // Unprocessed: nothing removed, all kept.
    const Meter same(c, delayed([&](std::size_t i) { return c.mic[i]; }), latency);
    EXPECT_NEAR(same.echo_reduction_db(), 0.0, 1e-9);
    EXPECT_NEAR(same.near_kept_db(Talk::near_only), 0.0, 0.1);
    // A tenth of the mic: 20 dB off everywhere, the near end's too.
    const Meter tenth(c, delayed([&](std::size_t i) { return std::lround(c.mic[i] * 0.1); }), latency);
    EXPECT_NEAR(tenth.echo_reduction_db(), 20.0, 0.1);
    EXPECT_NEAR(tenth.worst_echo_reduction_db(), 20.0, 0.3);
    EXPECT_NEAR(tenth.near_kept_db(Talk::double_talk), -20.0, 0.2);
    EXPECT_NEAR(tenth.level_db(Talk::near_only), -20.0, 0.1);
    // The near end alone, as a perfect canceller would leave it: the echo
    // gone, the near end kept in double talk though residual echo would not count.
    const Meter perfect(c, delayed([&](std::size_t i) { return c.near[i] + c.noise[i]; }), latency);
    EXPECT_GT(perfect.echo_reduction_db(), 35.0);
    EXPECT_NEAR(perfect.near_kept_db(Talk::double_talk), 0.0, 0.1);
    const Meter with_echo(c, delayed([&](std::size_t i) { return c.near[i] + c.echo[i] / 4; }), latency);
    EXPECT_NEAR(with_echo.near_kept_db(Talk::double_talk), 0.0, 0.5);
    // One bad half second: the worst window finds it, the whole barely moves.
    const Meter one_bad(c, delayed([&](std::size_t i) { return i > 32000 && i < 40000 ? c.mic[i] : c.mic[i] / 100; }), latency);
    EXPECT_LT(one_bad.worst_echo_reduction_db(0.5, {1.0, 5.0}), 1.0);
    EXPECT_GT(one_bad.echo_reduction_db({3.0, 5.0}), 35.0);
    // Band-limited: an output that keeps only the echo above 4 kHz.
    std::vector<double> mic(c.mic.begin(), c.mic.end());
    const std::vector<double> high = qz_signals::band_limited(mic, 16000, 4000.0, 8000.0);
    const std::vector<int16_t> out = delayed([&](std::size_t i) { return std::lround(high[i]); });
    EXPECT_GT(Meter(c, out, latency, {200.0, 3500.0}).echo_reduction_db(), 25.0);
    EXPECT_NEAR(Meter(c, out, latency, {4500.0, 7500.0}).echo_reduction_db(), 0.0, 0.5);
}

}  // namespace
