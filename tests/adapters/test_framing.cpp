// The framing and rate adapters on their own: whole frames out of any
// blocks with exactly one frame of lag, in place as well; rate conversion
// against the exact sine at the target rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "qzaec/delay_line.hpp"
#include "qzaec/framer.hpp"
#include "qzaec/resampler.hpp"

namespace {

// Checks the framer, the delay line and the resampler each alone, against outputs that can be
// worked out exactly. Ramps of distinct, nonzero samples show any lost, repeated or shifted sample
// in the integer paths, while sines evaluated at the ideal time give the reference where
// interpolation is involved. Input arrives in pieces that do not line up with the adapters' own
// units, so state carried between calls is tested too. Arguments out of range must throw.
TEST(Framer, WholeFramesWithOneFrameOfLagInPlace) {
    constexpr std::size_t L = 80;
    qzaec::Framer framer(L);
    std::vector<int16_t> mic(5000), far(5000);
    std::iota(mic.begin(), mic.end(), int16_t{1});
    // The negated ramp tells the two inputs apart, so mixing them up inside the framer would show.
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = static_cast<int16_t>(-mic[i]);
    std::vector<int16_t> buffer = mic;  // processed in place
    std::size_t frames = 0;
    std::mt19937 rng(1);
    for (std::size_t at = 0; at < buffer.size();) {
        // The size runs from 0 to 199, so one call may complete no frame or several, and empty
        // calls are covered as well.
        const std::size_t n = std::min<std::size_t>(buffer.size() - at, rng() % 200);
        framer.process(std::span<const int16_t>(buffer).subspan(at, n), std::span<const int16_t>(far).subspan(at, n),
                       std::span<int16_t>(buffer).subspan(at, n),
                       [&](std::span<const int16_t> m, std::span<const int16_t> f, std::span<int16_t> o) {
                           ASSERT_EQ(m.size(), L);
                           for (std::size_t i = 0; i < L; ++i) {
                               ASSERT_EQ(m[i], mic[frames * L + i]);
                               ASSERT_EQ(f[i], far[frames * L + i]);
                               // Doubling proves that the output comes from the callback and not
                               // from input left in the shared buffer. The largest value, 10000,
                               // still fits int16.
                               o[i] = static_cast<int16_t>(2 * m[i]);
                           }
                           ++frames;
                       });
        at += n;
    }
    // 5000 samples make 62 frames; the last 40 stay waiting inside the framer.
    EXPECT_EQ(frames, mic.size() / L);
    for (std::size_t i = 0; i < L; ++i) ASSERT_EQ(buffer[i], 0);
    for (std::size_t i = L; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], static_cast<int16_t>(2 * mic[i - L])) << i;
    EXPECT_THROW(qzaec::Framer(0), std::invalid_argument);
}

TEST(DelayLine, DelaysInPlaceAndRefusesOutsideItsCapacity) {
    qzaec::DelayLine line(100);
    line.set_delay(37);
    std::vector<int16_t> x(300);
    std::iota(x.begin(), x.end(), int16_t{1});
    // The reference has to be copied first, since processing overwrites x.
    const std::vector<int16_t> in = x;
    // Cutting at 150 makes the line carry its last 37 inputs into the second call: x[150] must be
    // in[113].
    line.process(std::span<const int16_t>(x).first(150), std::span<int16_t>(x).first(150));
    line.process(std::span<const int16_t>(x).subspan(150), std::span<int16_t>(x).subspan(150));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], i < 37 ? 0 : in[i - 37]) << i;
    EXPECT_THROW(line.set_delay(101), std::invalid_argument);
    EXPECT_THROW(line.set_delay(-1), std::invalid_argument);
}

// A 1 kHz sine at 44.1 and 48 kHz comes out as the 1 kHz sine at 16 kHz
// (and back), in time, to within -70 dB.
TEST(Resampler, KeepsASineInTime) {
    for (double from : {44100.0, 48000.0}) {
        for (double to : {16000.0, 8000.0}) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            std::vector<float> in(static_cast<std::size_t>(from));
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / from));
            qzaec::Resampler r(from, to);
            // One second of output plus some slack, so that lack of room never stops the resampler
            // from taking a whole block. The loop steps by 333 regardless and depends on that.
            std::vector<float> out(static_cast<std::size_t>(to) + r.held_back() + 16);
            std::size_t made = 0;
            for (std::size_t at = 0; at < in.size(); at += 333) {
                const auto step = r.process(std::span<const float>(in).subspan(at, std::min<std::size_t>(333, in.size() - at)),
                                            std::span<float>(out).subspan(made));
                ASSERT_EQ(step.consumed, std::min<std::size_t>(333, in.size() - at));
                made += step.produced;
            }
            // Output missing at the end may be no more than what the resampler says it holds back.
            EXPECT_GE(made + r.held_back(), static_cast<std::size_t>(to));
            double err = 0.0, sig = 0.0;
            // The 200 samples at either end are left out, where the filter reaches past the
            // signal. Writing k + 200 < made avoids an unsigned wrap if made were small.
            for (std::size_t k = 200; k + 200 < made; ++k) {
                // The reference has no offset, so any delay left in the resampler counts as error.
                const double ref = 0.5 * std::sin(2 * M_PI * 1000.0 * double(k) / to);
                err += (out[k] - ref) * (out[k] - ref);
                sig += ref * ref;
            }
            EXPECT_LT(10.0 * std::log10(err / sig), -70.0);
        }
    }
    EXPECT_THROW(qzaec::Resampler(48000.0, 0.0), std::invalid_argument);
    EXPECT_THROW(qzaec::Resampler(1.0, 768000.0), std::invalid_argument);
}

}  // namespace

namespace {

// A gliding delay against the exact delayed sine: d(n) = 40.3 + 0.0002 n
// samples (200 ppm), a 1 kHz and a 5 kHz tone at 16 kHz.
TEST(DelayLine, GlidesAlongADriftAsTheExactDelayedSignal) {
    // Up to 95 % of the band (7.6 kHz at 16 kHz), where speech of a wideband
    // call still has content.
    for (double f : {1000.0, 5000.0, 7200.0, 7600.0}) {
        SCOPED_TRACE(f);
        qzaec::DelayLine line(200);
        // Over the 32000 samples the delay grows by 6.4 to 46.7, well inside the capacity of 200.
        line.glide(40.3, 2e-4);
        const std::size_t n = 32000;
        std::vector<int16_t> x(n), y(n);
        const double w = 2 * M_PI * f / 16000.0;
        for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(w * double(i))));
        for (std::size_t at = 0; at < n; at += 160) {
            line.process(std::span<const int16_t>(x).subspan(at, 160), std::span<int16_t>(y).subspan(at, 160));
        }
        double err = 0.0, sig = 0.0;
        // Skips the start, where the delayed sine would need samples from before the signal began.
        for (std::size_t i = 1000; i < n; ++i) {
            const double d = 40.3 + 2e-4 * double(i);
            const double ref = 12000.0 * std::sin(w * (double(i) - d));
            err += (y[i] - ref) * (y[i] - ref);
            sig += ref * ref;
        }
        const double snr = 10.0 * std::log10(sig / err);
        std::printf("  %.0f Hz: %.1f dB of signal over the error\n", f, snr);
        EXPECT_GT(snr, 45.0);
        // The delay is checked after 200 separate calls, so error building up from block to block
        // would show here.
        EXPECT_NEAR(line.exact_delay(), 40.3 + 2e-4 * double(n), 1e-6);
    }
    qzaec::DelayLine line(200);
    line.glide(5.0, 0.0);  // below the interpolator's look-ahead: held at its minimum
    EXPECT_EQ(line.exact_delay(), double(qzaec::DelayLine::kGlideMin));
    line.set_delay(7);
    // Setting a fixed delay ends the glide.
    EXPECT_FALSE(line.gliding());
}

}  // namespace
