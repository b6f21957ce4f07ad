/*
 * Builds repeatable test audio from seeded random numbers: speech-like signals, room responses and
 * whole echo scenes. A scene synthesises two talkers, delays and optionally resamples the far one,
 * convolves it with a random decaying path, and adds near talk and hiss to form the microphone
 * signal. Its parts draw from one generator in turn, so adding, removing or reordering a draw
 * changes everything drawn after it. Rooms can also be made and applied on their own, with a
 * separate seed.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "qzaec/resampler.hpp"

namespace qz_signals {

namespace {

// Clamping first keeps the cast from wrapping; the limits are symmetric, so -32768 is not
// produced.
int16_t clamp16(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0))); }

// Voiced, syllable-modulated source: a glottal-like pulse train with a
// wandering pitch through two formant resonators, gated by syllables.
std::vector<double> speech_like(int rate, int count, std::mt19937& rng, double pitch) {
    // Needs zeroed state: the syllable counter starts at 0, so the first sample already draws a
    // target and formants.
    std::vector<double> out(static_cast<size_t>(count));
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    double phase = 0.0, env = 0.0, target = 0.0;
    int syllable_left = 0;
    double f1 = 600, f2 = 1500;
    double y1[2] = {0, 0}, y2[2] = {0, 0};
    for (int i = 0; i < count; ++i) {
        if (syllable_left-- <= 0) {
            syllable_left = static_cast<int>(rate * (0.12 + 0.25 * uni(rng)));
            // About a quarter of the syllables are silent; the others aim for a level between 0.5
            // and 1.
            target = uni(rng) < 0.75 ? 0.5 + 0.5 * uni(rng) : 0.0;
            f1 = 300 + 600 * uni(rng);
            f2 = 900 + 1600 * uni(rng);
        }
        // Glides to the new level with a time constant of about 500 samples (31 ms at 16 kHz), so
        // syllables start and stop without clicks.
        env += (target - env) * 0.002;
        const double f0 = pitch * (1.0 + 0.1 * std::sin(2 * M_PI * 3.0 * i / rate));
        phase += f0 / rate;
        double source = 0.0;
        if (phase >= 1.0) {
            // Keeping the remainder preserves the average pitch when the period is not a whole
            // number of samples, such as 133.3 for 120 Hz at 16 kHz.
            phase -= 1.0;
            source = 1.0;
        }
        source += 0.05 * (uni(rng) - 0.5);
        // Two-pole resonator with its peak near f; r below 1 keeps it stable. y holds its last two
        // outputs, so each formant needs its own array.
        auto resonate = [&](double* y, double f, double in) {
            const double r = 0.97, c = 2 * r * std::cos(2 * M_PI * f / rate);
            const double v = in + c * y[0] - r * r * y[1];
            y[1] = y[0];
            y[0] = v;
            return v;
        };
        const double v = resonate(y1, f1, source) + 0.5 * resonate(y2, f2, source);
        out[static_cast<size_t>(i)] = env * v;
    }
    // Normalise to a speech-like level (peaks near -6 dBFS).
    double peak = 1e-9;
    // The gain depends on the loudest sample of the whole signal, so a different count can rescale
    // the same opening. The 1e-9 start avoids dividing by zero on silence.
    for (double v : out) peak = std::max(peak, std::fabs(v));
    for (double& v : out) v *= 16000.0 / peak;
    return out;
}

}  // namespace

// The draws do not depend on pitch, so equal seeds give the same syllable timing and formants at
// any pitch; use different seeds for unrelated talkers.
std::vector<double> speech_like(int sample_rate, std::size_t count, uint32_t seed, double pitch) {
    std::mt19937 rng(seed);
    return speech_like(sample_rate, static_cast<int>(count), rng, pitch);
}

Room make_room(int sample_rate, double delay_ms, uint32_t seed, double reflection_gain, double coupling) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    Room room;
    room.delay = static_cast<std::size_t>(std::lround(delay_ms * sample_rate / 1000.0));
    const auto at = [&](double ms) { return static_cast<std::size_t>(std::lround(ms * sample_rate / 1000.0)); };
    // The response spans 40 ms, 641 taps at 16 kHz.
    room.taps.assign(at(40.0) + 1, 0.0);
    for (std::size_t k = at(1.0); k < room.taps.size(); ++k) {
        // The tail falls by a factor e every 8 ms, to under 1 % of its initial envelope at the
        // last tap.
        room.taps[k] = 0.08 * gauss(rng) * std::exp(-double(k) / double(at(8.0)));
    }
    room.taps[0] = 1.0;
    // Reflections are added onto the tail, the second one inverted. With the default gains, 0.6,
    // -0.48 and 0.36 become 0.24, -0.192 and 0.144 after coupling, against a direct arrival of
    // 0.4.
    room.taps[at(2.5)] += reflection_gain;
    room.taps[at(6.0)] -= 0.8 * reflection_gain;
    room.taps[at(11.0)] += 0.6 * reflection_gain;
    for (double& t : room.taps) t *= coupling;
    return room;
}

std::vector<double> through(const Room& room, std::span<const double> x) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t i = room.delay; i < x.size(); ++i) {
        // Near the start fewer taps apply, so src is not read before the first sample of x.
        const std::size_t last = std::min(room.taps.size(), i - room.delay + 1);
        const double* src = x.data() + (i - room.delay);
        double sum = 0.0;
        for (std::size_t k = 0; k < last; ++k) sum += room.taps[k] * src[-static_cast<std::ptrdiff_t>(k)];
        y[i] = sum;
    }
    return y;
}

Scene make_scene(int sample_rate, double seconds, uint32_t seed, double delay_ms, double drift_ppm) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const int count = static_cast<int>(seconds * sample_rate);
    Scene s;
    s.sample_rate = sample_rate;
    s.double_talk_start = count * 3 / 4;

    // Neither delay_ms nor drift_ppm affects a draw, so scenes differing only in those share their
    // speech, path and hiss.
    const std::vector<double> far = speech_like(sample_rate, count, rng, 120.0);
    std::vector<double> near = speech_like(sample_rate, count, rng, 210.0);

    // Room: 8 ms of delay, then an exponentially decaying random response
    // of about 250 taps at 16 kHz, about -10 dB of coupling overall.
    const int delay = sample_rate / 125;
    const int taps = sample_rate / 64;
    std::vector<double> path(static_cast<size_t>(delay + taps), 0.0);
    for (int k = 0; k < taps; ++k) {
        path[static_cast<size_t>(delay + k)] = 0.35 * gauss(rng) * std::exp(-k / (0.2 * taps));
    }

    s.speaker.resize(static_cast<size_t>(count));
    s.microphone.resize(static_cast<size_t>(count));
    s.echo.resize(static_cast<size_t>(count));
    s.near_talk.resize(static_cast<size_t>(count));
    s.noise.resize(static_cast<size_t>(count));
    // The echo is made from these rounded samples, not from far, so it follows exactly what the
    // speaker signal holds.
    for (int i = 0; i < count; ++i) s.speaker[static_cast<size_t>(i)] = clamp16(far[static_cast<size_t>(i)]);
    // What reaches the room: the speaker signal on the playback clock, late.
    std::vector<float> played(s.speaker.begin(), s.speaker.end());
    if (drift_ppm != 0.0) played = qzaec::resample(played, 1.0 + drift_ppm * 1e-6);
    // Lateness is rounded to whole samples and adds to the path's own 8 ms: 100 ms at 16 kHz is
    // 1600 samples here plus 128 in the path.
    const auto late = static_cast<size_t>(std::lround(delay_ms * sample_rate / 1000.0));
    std::vector<double> room_in(static_cast<size_t>(count), 0.0);
    // Stops at whichever signal ends first, since resampling may change the length; the remainder
    // stays silent.
    for (size_t i = late; i < room_in.size() && i - late < played.size(); ++i) room_in[i] = played[i - late];
    for (int i = 0; i < count; ++i) {
        const size_t last = std::min(path.size(), static_cast<size_t>(i) + 1);
        const double* x = room_in.data() + i;
        double e = 0.0;
        for (size_t k = 0; k < last; ++k) e += path[k] * x[-static_cast<std::ptrdiff_t>(k)];
        const double talk = i >= s.double_talk_start ? 0.5 * near[static_cast<size_t>(i)] : 0.0;
        const double hiss = 150.0 * gauss(rng);
        s.echo[static_cast<size_t>(i)] = clamp16(e);
        s.near_talk[static_cast<size_t>(i)] = clamp16(talk);
        s.noise[static_cast<size_t>(i)] = clamp16(hiss);
        // Rounded once from the exact sum, so it can differ by a unit or two from the stored parts
        // added together, and it clips separately from them.
        s.microphone[static_cast<size_t>(i)] = clamp16(e + talk + hiss);
    }
    return s;
}

// Mean power per sample over the requested length; positions past the end of x count as zeros.
// begin must not be negative. A constant 1000 gives 60 dB, silence or an empty range -90 dB.
double energy_db(const std::vector<int16_t>& x, int begin, int end) {
    double sum = 0.0;
    for (int i = begin; i < end && i < static_cast<int>(x.size()); ++i) {
        sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    }
    return 10.0 * std::log10(sum / std::max(1, end - begin) + 1e-9);
}

}  // namespace qz_signals
