// The band split: split and sum transparent with every gain at 1, each band
// where it belongs, a latency of whole samples at 32, 44.1 and 48 kHz; and
// through the stream processor, the upper band's gain following what the
// canceller and suppressor do to the lower band (far end alone, near end
// alone, double talk, noise only), and that gain against the kernel's
// output over its microphone on a table of ratios.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qzaec/band_split.hpp"
#include "qzaec/stream.hpp"
#include "signals.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// x through the split, the lower band returned as it went in (delayed as
// the kernel delays it), the upper band under a constant gain, the lower
// under lower_gain; blocks of varying length.
std::vector<float> split_and_sum(int rate, const std::vector<float>& x, float upper_gain, float lower_gain = 1.0f,
                                 std::size_t* latency = nullptr) {
    const std::size_t core = 256;
    qzaec::BandSplit split(rate, 16000, core, 256);
    if (latency) *latency = split.latency();
    std::vector<float> out, low(split.max_lower(256)), far(low.size()), processed(low.size()), gain(low.size(), upper_gain),
        made(split.max_output(low.size()));
    std::vector<float> line(core, 0.0f);  // the kernel's delay, standing in for the kernel
    std::size_t line_at = 0;
    const std::vector<float> silence(256, 0.0f);
    std::mt19937 rng(5);
    for (std::size_t at = 0; at < x.size();) {
        const std::size_t n = std::min<std::size_t>(x.size() - at, 1 + rng() % 256);
        const std::size_t l = split.split(x.data() + at, silence.data(), n, low.data(), far.data());
        for (std::size_t i = 0; i < l; ++i) {
            processed[i] = lower_gain * line[line_at];
            line[line_at] = low[i];
            line_at = (line_at + 1) % core;
        }
        const std::size_t m = split.join(processed.data(), low.data(), gain.data(), l, made.data());
        out.insert(out.end(), made.begin(), made.begin() + static_cast<std::ptrdiff_t>(m));
        at += n;
    }
    return out;
}

// A logarithmic sweep from 50 Hz to 0.45 of the rate.
std::vector<float> sweep(int rate, double seconds, double* f_at_end = nullptr) {
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    const double f0 = 50.0, f1 = 0.45 * rate, k = std::log(f1 / f0) / seconds;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        x[i] = float(0.5 * std::sin(2 * kPi * f0 * (std::exp(k * t) - 1.0) / k));
    }
    if (f_at_end) *f_at_end = f1;
    return x;
}

// Level in dB of y against x over windows of the sweep around each
// frequency (x's time, y lagging by lag).
struct Response {
    double f, db;
};
std::vector<Response> sweep_response(int rate, double seconds, const std::vector<float>& x, const std::vector<float>& y,
                                     std::size_t lag) {
    const double f0 = 50.0, f1 = 0.45 * rate, k = std::log(f1 / f0) / seconds;
    std::vector<Response> r;
    const std::size_t w = static_cast<std::size_t>(rate / 100);  // 10 ms windows
    for (std::size_t at = w; at + w + lag < y.size() && at + w < x.size(); at += w) {
        double ex = 0.0, ey = 0.0;
        for (std::size_t i = at; i < at + w; ++i) {
            ex += double(x[i]) * x[i];
            ey += double(y[i + lag]) * y[i + lag];
        }
        const double t = (at + w / 2.0) / rate;
        r.push_back({f0 * std::exp(k * t), 10.0 * std::log10((ey + 1e-20) / ex)});
    }
    return r;
}

TEST(BandSplit, SplitAndSumTransparentEachBandInItsPlace) {
    for (int rate : {48000, 44100, 32000}) {
        SCOPED_TRACE(rate);
        const double seconds = 3.0;
        const std::vector<float> x = sweep(rate, seconds);
        std::size_t lag = 0;
        const std::vector<float> whole = split_and_sum(rate, x, 1.0f, 1.0f, &lag);
        // The latency: the lower band's filters and the kernel's 256 samples at 16 kHz.
        EXPECT_GT(lag, 256u * static_cast<std::size_t>(rate) / 16000);
        EXPECT_LT(lag, 256u * static_cast<std::size_t>(rate) / 16000 + rate / 250);
        // Sum: the sweep delayed by the latency, sample for sample.
        double err = 0.0, sig = 0.0;
        for (std::size_t i = 0; i + lag < whole.size(); ++i) {
            err += std::pow(double(whole[i + lag]) - x[i], 2);
            sig += double(x[i]) * x[i];
        }
        EXPECT_LT(10.0 * std::log10(err / sig), -80.0);
        for (const Response& r : sweep_response(rate, seconds, x, whole, lag)) {
            if (r.f > 6000.0 && r.f < 10000.0) ASSERT_NEAR(r.db, 0.0, 0.5) << r.f << " Hz";
        }
        // Each band alone: the lower band flat to 7 kHz and gone above
        // 9 kHz, the upper band the other way round.
        const std::vector<float> lower = split_and_sum(rate, x, 0.0f), upper = split_and_sum(rate, x, 1.0f, 0.0f);
        for (const Response& r : sweep_response(rate, seconds, x, lower, lag)) {
            if (r.f > 200.0 && r.f < 7000.0) ASSERT_NEAR(r.db, 0.0, 0.5) << "lower band at " << r.f << " Hz";
            if (r.f > 9000.0) ASSERT_LT(r.db, -40.0) << "lower band at " << r.f << " Hz";
        }
        for (const Response& r : sweep_response(rate, seconds, x, upper, lag)) {
            if (r.f > 200.0 && r.f < 6000.0) ASSERT_LT(r.db, -30.0) << "upper band at " << r.f << " Hz";
            if (r.f > 9000.0) ASSERT_NEAR(r.db, 0.0, 0.5) << "upper band at " << r.f << " Hz";
        }
    }
}

// A talker with a whole band: the voiced speech-like signal and, in step
// with its syllables, breath and fricative noise over the whole band.
std::vector<double> full_band_talker(int rate, std::size_t n, uint32_t seed, double pitch) {
    std::vector<double> voice = qz_signals::speech_like(rate, n, seed, pitch);
    std::mt19937 rng(seed + 1);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double env = 0.0;
    const double a = 1.0 - std::exp(-1.0 / (0.005 * rate));
    for (double& v : voice) {
        env += a * (std::fabs(v) - env);
        v += 0.5 * env * gauss(rng);
    }
    return voice;
}

// x through a windowed-sinc band-pass of [lo, hi) Hz.
std::vector<double> band(const std::vector<double>& x, int rate, double lo, double hi) {
    const int half = 127;
    std::vector<double> h(2 * half + 1);
    for (int k = -half; k <= half; ++k) {
        const auto lp = [&](double f) {
            const double c = 2.0 * f / rate;
            return k == 0 ? c : std::sin(kPi * c * k) / (kPi * k);
        };
        h[static_cast<std::size_t>(k + half)] =
            (lp(std::min(hi, rate / 2.0)) - lp(lo)) * (0.54 + 0.46 * std::cos(kPi * k / half));
    }
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        double sum = 0.0;
        for (int k = -half; k <= half; ++k) {
            const auto j = static_cast<std::ptrdiff_t>(i) - k;
            if (j >= 0 && j < static_cast<std::ptrdiff_t>(x.size())) sum += h[static_cast<std::size_t>(k + half)] * x[static_cast<std::size_t>(j)];
        }
        y[i] = sum;
    }
    return y;
}

double energy_db(const std::vector<double>& x, std::size_t from, std::size_t to) {
    double sum = 1e-9;
    for (std::size_t i = from; i < to && i < x.size(); ++i) sum += x[i] * x[i];
    return 10.0 * std::log10(sum);
}

// Through the stream processor at 48 kHz: the upper band (8 ... 20 kHz) of
// the output against the microphone's, in each situation the lower band's
// decisions tell apart.
TEST(BandSplit, UpperBandGainFollowsTheLowerBandsDecisions) {
    const int rate = 48000;
    const std::size_t n = static_cast<std::size_t>(rate) * 9, from = static_cast<std::size_t>(rate) * 6;
    const std::vector<double> far_talk = full_band_talker(rate, n, 11, 120.0);
    const std::vector<double> near_talk = full_band_talker(rate, n, 12, 210.0);
    const qz_signals::Room room = qz_signals::make_room(rate, 20.0, 6);
    const std::vector<double> echo = qz_signals::through(room, far_talk);
    // A far end whose sound lies above the crossover (a hiss, a cymbal):
    // nothing in the lower band tells its echo, only the far end's upper band.
    const std::vector<double> far_above = band(far_talk, rate, 9000, 20000);
    const std::vector<double> echo_above = qz_signals::through(room, far_above);
    struct Case {
        const char* name;
        bool far, near;
        double noise;          // rms, int16 units
        double upper_low, upper_high;  // output over microphone in the upper band, dB
        bool residual_echo = false;    // the residual-echo post-filter after the suppressor
        bool above = false;            // the far end above the crossover only
    } cases[] = {
        {"far end alone", true, false, 10.0, -99.0, -25.0},
        {"near end alone", false, true, 10.0, -3.0, 0.5},
        {"double talk", true, true, 10.0, -8.0, -0.5},
        {"noise only", false, false, 100.0, -20.0, -3.0},
        {"far end alone, post-filter", true, false, 10.0, -99.0, -25.0, true},
        {"far end above the crossover", true, false, 10.0, -99.0, -25.0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(9);
        std::normal_distribution<double> hiss(0.0, c.noise);
        std::vector<double> mic(n), near(n, 0.0);
        std::vector<float> micf(n), spk(n);
        const std::vector<double>& far_sound = c.above ? far_above : far_talk;
        const std::vector<double>& far_echo = c.above ? echo_above : echo;
        for (std::size_t i = 0; i < n; ++i) {
            if (c.near && i >= static_cast<std::size_t>(rate) * 5) near[i] = 0.5 * near_talk[i];
            mic[i] = (c.far ? far_echo[i] : 0.0) + near[i] + hiss(rng);
            micf[i] = float(mic[i] / 32768.0);
            spk[i] = c.far ? float(far_sound[i] / 32768.0) : 0.0f;
        }
        qzaec::StreamConfig config;
        config.stream_rate = rate;
        config.delay_mode = qzaec::DelayMode::fixed;
        config.echo_delay_ms = 28.0;  // the loudspeaker 20 ms late, the echo 8 ms into the filter
        config.residual_echo = c.residual_echo;
        qzaec::StreamProcessor p(config);
        ASSERT_TRUE(p.band_split());
        std::vector<float> outf(n);
        p.process(micf, spk, outf);
        const std::size_t lag = p.latency();
        std::vector<double> out(n - lag);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = 32768.0 * outf[i + lag];
        const double upper = energy_db(band(out, rate, 8000, 20000), from, n - lag) -
                             energy_db(band(mic, rate, 8000, 20000), from, n - lag);
        const double top = energy_db(band(out, rate, 4000, 7500), from, n - lag) -
                           energy_db(band(mic, rate, 4000, 7500), from, n - lag);
        std::printf("  %-15s upper band %6.1f dB, lower band's top %6.1f dB\n", c.name, upper, top);
        EXPECT_GE(upper, c.upper_low);
        EXPECT_LE(upper, c.upper_high);
        if (c.near && c.far) {  // the near end's upper band not taken with the echo
            EXPECT_GT(energy_db(band(out, rate, 8000, 20000), from, n - lag),
                      energy_db(band(near, rate, 8000, 20000), from, n - lag) - 6.0);
        }
    }
}

// The gain against the kernel's output over its microphone frame (the
// frame before: one frame of lag), on loud frames with high-frequency
// content: the root of the power ratio down to -18 dB, so that noise
// lowered by the suppressor (-15 dB by default) is lowered as much above
// the crossover; beyond, twice as steep, down to the floor (-40 dB).
TEST(BandSplit, UpperBandGainFromTheKernelsRatio) {
    const std::size_t frame = 128;
    struct Case {
        double ratio_db, gain_db;
    } cases[] = {{0.0, 0.0}, {-6.0, -6.0}, {-15.0, -15.0}, {-20.0, -22.0}, {-26.0, -34.0}, {-40.0, -40.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio_db);
        qzaec::UpperBandGain gain(frame, 1);
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0.0, 3000.0);
        std::vector<int16_t> mic(frame), previous(frame, 0), out(frame);
        const double a = std::pow(10.0, c.ratio_db / 20.0);
        for (int f = 0; f < 8; ++f) {
            for (std::size_t i = 0; i < frame; ++i) {
                out[i] = static_cast<int16_t>(std::lround(a * previous[i]));
                mic[i] = static_cast<int16_t>(std::lround(noise(rng)));
            }
            gain.frame(mic.data(), f == 0 ? mic.data() : out.data());
            previous = mic;
        }
        EXPECT_NEAR(20.0 * std::log10(gain.last()), c.gain_db, 0.3);
    }
}

TEST(BandSplit, RefusesRatesItCannotSplit) {
    EXPECT_THROW(qzaec::BandSplit(16000, 16000, 256), std::invalid_argument);
    EXPECT_THROW(qzaec::BandSplit(8000, 16000, 256), std::invalid_argument);
    EXPECT_THROW(qzaec::UpperBandGain(128, 4), std::invalid_argument);
}

}  // namespace
