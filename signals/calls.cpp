// Synthetic calls; see calls.h.
#include "calls.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>

namespace qz_signals {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Random numbers defined here (the standard distributions differ between libraries).
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    // The engine yields 0 to 2^32 - 1; adding a half before scaling keeps both 0 and 1 out, so the
    // logarithm in gauss() stays finite.
    double uniform() { return (double(engine_()) + 0.5) * (1.0 / 4294967296.0); }  // (0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // The Box-Muller method: two uniform draws give two independent normal values, one returned
    // and one kept for the next call. The engine therefore moves on every second call only.
    double gauss() {
        if (spare_ready_) {
            spare_ready_ = false;
            return spare_;
        }
        const double r = std::sqrt(-2.0 * std::log(uniform())), a = 2.0 * kPi * uniform();
        spare_ = r * std::sin(a);
        spare_ready_ = true;
        return r * std::cos(a);
    }

private:
    std::mt19937 engine_;
    double spare_ = 0.0;
    bool spare_ready_ = false;
};

using Complex = std::complex<double>;

// In-place radix-2 transform of a power-of-two length; inverse unscaled.
void transform(std::vector<Complex>& a, bool inverse) {
    const std::size_t n = a.size();
    // Puts the input into bit-reversed order: j counts like i but carries from the top bit down,
    // so for n = 8 the values 1, 2, 3 of i meet 4, 2, 6.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // Each pair is met twice, once from either side; swapping only when i < j keeps the second
        // meeting from undoing the first.
        if (i < j) std::swap(a[i], a[j]);
    }
    // One table of factors for the full length serves the shorter stages too, which read it in
    // strides of n / len.
    std::vector<Complex> w(n / 2);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < n / 2; ++k) {
        const double angle = 2.0 * kPi * double(k) / double(n);
        w[k] = Complex(std::cos(angle), sign * std::sin(angle));
    }
    // Joins transforms of half the length into ones of length len until one of length n is left.
    // The inverse comes out n times too large, and the caller divides.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t step = n / len;
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k], v = a[i + k + len / 2] * w[k * step];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// A stretch holds its begin but not its end, so two that touch share no instant. An empty list
// gives false; callers for whom empty means "throughout" test for that themselves.
bool inside(std::span<const Stretch> stretches, double t) {
    for (const Stretch& s : stretches) {
        if (t >= s.begin_s && t < s.end_s) return true;
    }
    return false;
}

// Clamped before rounding, so the result fits int16_t: 40000 becomes 32767 instead of wrapping
// round.
int16_t to_int16(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// Two-pole resonator of unit gain at its peak.
struct Resonator {
    // The last two outputs are the whole state. The coefficients are worked out anew in each call,
    // so the frequency may glide from sample to sample.
    double y1 = 0.0, y2 = 0.0;
    double run(double x, double freq, double bandwidth, int rate) {
        const double r = std::exp(-kPi * bandwidth / rate);
        // The cap at 0.45 of the rate keeps the resonance below half the sample rate.
        const double w = 2.0 * kPi * std::min(freq, 0.45 * rate) / rate;
        const double a1 = 2.0 * r * std::cos(w), a2 = -r * r;
        // The response at w is the reciprocal of the distances to the two poles: 1 - r to the near
        // one and the square root to its conjugate. Their product as gain makes the response there
        // 1.
        const double gain = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * w) + r * r);
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Windowed-sinc fractional interpolation, flat to 95 % of the band, from a
// table of kPhases phases per sample (linear between them).
class Interpolator {
public:
    static constexpr int kHalf = 32;
    static constexpr int kPhases = 512;
    // 64 samples of 512 phases and one closing entry make 32769, covering offsets from -32 to +32
    // with both ends included.
    Interpolator() : table_((2 * kHalf) * kPhases + 1) {
        const double cutoff = 0.95;
        for (std::size_t i = 0; i < table_.size(); ++i) {
            const double x = double(i) / kPhases - kHalf;  // offset from the sample
            const double u = x / kHalf;
            // A Blackman window, which falls to zero at both ends (0.42 - 0.5 + 0.08), so the
            // kernel fades out instead of breaking off.
            const double window = 0.42 + 0.5 * std::cos(kPi * u) + 0.08 * std::cos(2.0 * kPi * u);
            const double arg = kPi * cutoff * x;
            // At x = 0 the quotient would be 0 / 0; its limit, 1, is put in directly.
            table_[i] = cutoff * (x == 0.0 ? 1.0 : std::sin(arg) / arg) * window;
        }
    }
    // x at the fractional position p (zero outside).
    double at(std::span<const double> x, double p) const {
        const double base = std::floor(p);
        const double frac = p - base;
        const auto centre = static_cast<std::ptrdiff_t>(base);
        double sum = 0.0;
        // Visits the 64 samples around p, from 31 before its whole part to 32 after. Those outside
        // x are skipped, which counts them as zero.
        for (int k = -kHalf + 1; k <= kHalf; ++k) {
            const std::ptrdiff_t i = centre + k;
            if (i < 0 || i >= static_cast<std::ptrdiff_t>(x.size())) continue;
            // For frac = 0.25 and k = 0 the index is 32.25 * 512 = 16512. The range of k keeps it
            // from going below zero.
            const double pos = (frac - k + kHalf) * kPhases;  // table index of offset p - i
            const auto j = static_cast<std::size_t>(pos);
            const double f = pos - double(j);
            // For a p just below a whole number, frac can round up to 1.0, and k = -31 then
            // reaches the last entry, which has no neighbour to interpolate with.
            const double h = j + 1 < table_.size() ? table_[j] + f * (table_[j + 1] - table_[j]) : table_[j];
            sum += h * x[static_cast<std::size_t>(i)];
        }
        return sum;
    }

private:
    std::vector<double> table_;
};

// The floating-point ranges are written as a negated "inside", because comparisons with NaN are
// false and NaN is thus refused too. The drift limit keeps the divisor 1 + r between 0.99 and
// 1.01.
void check(const CallSetup& s) {
    auto refuse = [](const std::string& what) { throw std::invalid_argument("call: " + what); };
    if (s.sample_rate < 8000 || s.sample_rate > 48000) refuse("sample rate outside 8000 ... 48000 Hz");
    if (!(s.seconds > 0.0 && s.seconds <= 3600.0)) refuse("seconds outside (0, 3600]");
    if (!(s.room_ms >= 1.0 && s.room_ms <= 1000.0)) refuse("room_ms outside 1 ... 1000");
    if (!(s.late_ms >= 0.0 && s.late_ms <= 2000.0)) refuse("late_ms outside 0 ... 2000");
    if (!(std::fabs(s.drift_ppm) <= 10000.0)) refuse("drift outside +-10000 ppm");
    if (!(s.saturation >= 0.0 && s.saturation <= 100.0)) refuse("saturation outside 0 ... 100");
}

}  // namespace

const char* talk_name(Talk t) {
    switch (t) {
    case Talk::silence: return "silence";
    case Talk::far_only: return "far only";
    case Talk::near_only: return "near only";
    case Talk::double_talk: return "double talk";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

void standard_layout(CallSetup& setup) {
    // Needs setup.seconds to be set already. For 10 s: far only to 5.5 s, near only to 6.5 s,
    // double talk to 8 s, then far only to the end.
    const double s = setup.seconds;
    setup.far_talk = {{0.0, 0.55 * s}, {0.65 * s, s}};
    setup.near_talk = {{0.55 * s, 0.8 * s}};
}

// Overlap-add: x is cut into blocks, each is multiplied by h's spectrum, and the results are
// summed where they overlap. The output is as long as x, so the ringing after its end is cut off;
// an empty h gives zeros.
std::vector<double> convolve(std::span<const double> x, std::span<const double> h) {
    std::vector<double> y(x.size(), 0.0);
    if (x.empty() || h.empty()) return y;
    std::size_t n = 1024;
    while (n < 2 * h.size()) n <<= 1;
    // A block and h together fill n exactly, so the circular product equals the linear one. With
    // 3000 taps n is 8192 and the block 5193.
    const std::size_t block = n - h.size() + 1;
    std::vector<Complex> hf(n), xf(n);
    std::copy(h.begin(), h.end(), hf.begin());
    transform(hf, false);
    for (std::size_t at = 0; at < x.size(); at += block) {
        const std::size_t take = std::min(block, x.size() - at);
        std::fill(xf.begin(), xf.end(), Complex());
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(at), take, xf.begin());
        transform(xf, false);
        for (std::size_t k = 0; k < n; ++k) xf[k] *= hf[k];
        transform(xf, true);
        // Adds, not assigns, because the tail of one block runs into the next. Dividing by n
        // undoes the scale of the inverse transform.
        for (std::size_t i = 0; i < n && at + i < y.size(); ++i) y[at + i] += xf[i].real() / double(n);
    }
    return y;
}

std::vector<double> band_limited(std::span<const double> x, int sample_rate, double low_hz, double high_hz) {
    // A linear-phase band pass, 2 K + 1 taps (K = 20 ms), applied centred.
    const auto half = static_cast<std::size_t>(sample_rate / 50);
    // Both edges become fractions of the sample rate, held between 0 and 0.5. A low edge of 0
    // makes the sine for it vanish and leaves a plain low pass.
    const double lo = std::max(0.0, low_hz) / sample_rate, hi = std::min(high_hz, 0.5 * sample_rate) / sample_rate;
    std::vector<double> h(2 * half + 1);
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double m = double(i) - double(half);
        // Dividing by half + 1 puts the window's zeros one step outside the filter, so the
        // outermost taps still count.
        const double u = m / double(half + 1);
        const double window = 0.42 + 0.5 * std::cos(kPi * u) + 0.08 * std::cos(2.0 * kPi * u);
        const double ideal = m == 0.0 ? 2.0 * (hi - lo) : (std::sin(2.0 * kPi * hi * m) - std::sin(2.0 * kPi * lo * m)) / (kPi * m);
        h[i] = ideal * window;
    }
    std::vector<double> padded(x.begin(), x.end());
    // The filter delays by half samples and convolve() returns only as many as it is given, so the
    // input is lengthened by half zeros. Dropping the first half outputs then gives x.size()
    // samples in step with x.
    padded.resize(x.size() + half, 0.0);
    const std::vector<double> y = convolve(padded, h);
    return std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(half), y.end());
}

// Works in passes: the first writes the bare source to raw and the envelope to out, the second
// scales each syllable, the last brings the talking samples to a common level. Empty stretches
// mean talk throughout.
std::vector<double> spoken(int rate, std::size_t count, uint32_t seed, double pitch_hz, bool full_band,
                           std::span<const Stretch> stretches) {
    Random rng(seed);
    std::vector<double> out(count, 0.0);
    const double dt = 1.0 / rate;
    // Talk spurts and pauses; syllables inside the spurts.
    bool spurt = true;
    double spurt_left = rng.uniform(1.0, 3.5);
    // Zero time left makes the very first sample start a syllable, so the marks begin at 0 and no
    // sample lies before them.
    double syllable_left = 0.0, syllable_length = 1.0;
    bool voiced = true;
    double amplitude = 0.0, env = 0.0;
    double f[3] = {500, 1500, 2500}, target[3] = {500, 1500, 2500};
    const double bandwidth[3] = {80, 120, 180};
    double intonation = 1.0, phase = 0.0, glottal1 = 0.0, glottal2 = 0.0, last_glottal = 0.0;
    Resonator formant[3];
    double hp1 = 0.0, hp2 = 0.0, hp_in1 = 0.0, hp_in2 = 0.0;
    // Fricative noise: a second-order high pass at 3 kHz (0.35 of the band at 8 kHz).
    const double hp_freq = std::min(3000.0, 0.35 * rate);
    const double hp_r = std::exp(-kPi * 1500.0 / rate), hp_c = std::cos(2.0 * kPi * hp_freq / rate);
    const double glottal_pole = std::exp(-2.0 * kPi * 800.0 / rate);
    // The envelope follows its goal with a time constant of 12 ms, so the 60 ms kept free at a
    // stretch's end are five of them and leave about 0.7 %. The formants glide more slowly, over
    // 30 ms.
    const double env_step = 1.0 - std::exp(-dt / 0.012), formant_step = 1.0 - std::exp(-dt / 0.03);
    double active_power = 0.0;
    std::size_t active = 0;
    std::vector<double> raw(count, 0.0), levels;
    std::vector<std::size_t> syllables;  // first sample of each
    std::vector<uint8_t> talking(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) * dt;
        // Talk ends 60 ms before its stretch does, so that it has faded by then.
        const bool allowed = stretches.empty() || (inside(stretches, t) && inside(stretches, t + 0.06));
        spurt_left -= dt;
        if (spurt_left <= 0.0) {
            spurt = !spurt;
            spurt_left = spurt ? rng.uniform(1.0, 3.5) : rng.uniform(0.25, 1.0);
        }
        syllable_left -= dt;
        if (syllable_left <= 0.0) {
            syllable_length = syllable_left = rng.uniform(0.12, 0.35);
            voiced = rng.uniform() < 0.8;
            // Unvoiced syllables get 0.12 to 0.3 instead of 0.4 to 1.0, so they stay weaker than
            // the voiced ones.
            amplitude = rng.uniform(0.4, 1.0) * (voiced ? 1.0 : 0.3);
            syllables.push_back(i);
            levels.push_back(amplitude);
            target[0] = rng.uniform(300, 900);
            target[1] = rng.uniform(900, 2400);
            target[2] = rng.uniform(2400, 3400);
            intonation = rng.uniform(0.85, 1.15);
        }
        // Stretches act on the envelope alone. Timers, sources and random draws go on through the
        // silence, so for one seed the sound underneath is the same whatever the stretches are.
        const bool sounding = spurt && allowed;
        // Each syllable rises and falls; the last quarter is a near-silent gap.
        const double goal = sounding && syllable_left > 0.25 * syllable_length ? 1.0 : 0.0;
        env += (goal - env) * env_step;
        // Moving gradually towards the targets avoids jumps in the resonators where a new syllable
        // begins.
        for (int k = 0; k < 3; ++k) f[k] += (target[k] - f[k]) * formant_step;

        // Voiced source: a pulse train at a wandering pitch, shaped by two
        // poles at 800 Hz and differentiated (the lips' radiation).
        const double f0 = pitch_hz * intonation * (1.0 + 0.08 * std::sin(2.0 * kPi * 0.7 * t));
        phase += f0 * dt;
        double pulse = 0.0;
        if (phase >= 1.0) {
            // Subtracting 1 instead of resetting keeps the fraction of a sample left over, so the
            // pitch stays right on average: 120 Hz at 16000 Hz needs a pulse every 133.3 samples.
            phase -= 1.0;
            pulse = 1.0 + 0.05 * rng.gauss();
        }
        glottal1 = glottal_pole * glottal1 + (1.0 - glottal_pole) * pulse;
        glottal2 = glottal_pole * glottal2 + (1.0 - glottal_pole) * glottal1;
        // Multiplying the difference by the rate turns it into a slope per second, so its size
        // does not hang on the sample rate.
        const double radiated = (glottal2 - last_glottal) * rate / 300.0;
        last_glottal = glottal2;
        // A little noise keeps the resonators excited between the pulses. The three then work in
        // series, each fed by the one before.
        double v = radiated + 0.02 * rng.gauss();
        for (int k = 0; k < 3; ++k) v = formant[k].run(v, f[k], bandwidth[k], rate);

        // Fricative: high-passed noise.
        const double noise = rng.gauss();
        const double hp = noise - 2.0 * hp_c * hp_in1 + hp_in2 + 2.0 * hp_r * hp_c * hp1 - hp_r * hp_r * hp2;
        hp_in2 = hp_in1;
        hp_in1 = noise;
        hp2 = hp1;
        hp1 = hp;
        raw[i] = voiced ? v : hp;
        // out holds only the envelope for now; the pass over the syllables multiplies the source
        // into it.
        out[i] = env;
        talking[i] = env > 0.1;
    }
    // Each syllable at its own level: the source scaled to the syllable's
    // amplitude (RMS over it), under the envelope.
    syllables.push_back(count);
    // The closing mark at count gives the last syllable its end, so levels has one entry for each
    // pair of neighbouring marks.
    for (std::size_t k = 0; k + 1 < syllables.size(); ++k) {
        double power = 0.0;
        for (std::size_t i = syllables[k]; i < syllables[k + 1]; ++i) power += raw[i] * raw[i];
        const double n = double(syllables[k + 1] - syllables[k]);
        // The tiny addend keeps the division finite for a syllable whose source is all zeros.
        const double scale = levels[k] / std::sqrt(power / n + 1e-30);
        for (std::size_t i = syllables[k]; i < syllables[k + 1]; ++i) out[i] *= scale * raw[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!talking[i]) continue;
        active_power += out[i] * out[i];
        ++active;
    }
    // At 16000 Hz and below the band ends at 8000 Hz or lower anyway, so only higher rates are
    // filtered.
    if (!full_band && rate > 16000) out = band_limited(out, rate, 0.0, 7600.0);
    // The level is taken over the talking samples, so pauses do not make the talk louder. With
    // none talking, the factor is 0 and the division is avoided.
    const double scale = active > 0 ? 1.0 / std::sqrt(active_power / double(active) + 1e-30) : 0.0;
    for (double& v : out) v *= scale;
    return out;
}

std::vector<double> room_response(int rate, double room_ms, uint32_t seed) {
    Random rng(seed ^ 0x5bd1e995u);
    const auto length = std::max<std::size_t>(2, static_cast<std::size_t>(std::lround(room_ms * rate / 1000.0)));
    std::vector<double> h(length, 0.0);
    // Turns milliseconds into a tap and stops at the last one, so a time beyond the response still
    // gives a valid index.
    const auto at = [&](double ms) { return std::min(length - 1, static_cast<std::size_t>(std::lround(ms * rate / 1000.0))); };
    // Diffuse tail from 1 ms, decaying by 60 dB over the room's length.
    const double decay = 6.9078 / (room_ms * rate / 1000.0);
    for (std::size_t k = at(1.0); k < length; ++k) {
        // Lets the tail swell in instead of starting at full strength. At 16000 Hz it begins at
        // tap 16 with 16 / 81, about 0.2, and is full from tap 81 on.
        const double onset = std::min(1.0, double(k) / double(at(5.0) + 1));
        h[k] = 0.12 * onset * rng.gauss() * std::exp(-decay * double(k));
    }
    // The direct arrival with the loudspeaker's own short ringing, then early reflections.
    h[0] = 1.0;
    if (length > 2) {
        h[1] += 0.35;
        h[2] -= 0.15;
    }
    // uniform() stays below 1, so this gives 6 to 10 reflections.
    const int reflections = 6 + static_cast<int>(rng.uniform() * 5);
    // Reflections end after a third of the response, or at 25 ms once it is 75 ms or longer.
    const double last = std::min(25.0, room_ms / 3.0);
    for (int r = 0; r < reflections; ++r) {
        const double ms = rng.uniform(1.5, last);
        const double gain = rng.uniform(0.15, 0.6) * std::exp(-decay * ms * rate / 1000.0) * (rng.uniform() < 0.5 ? -1 : 1);
        // Added rather than assigned, so that reflections falling on one tap sum up and the tail
        // beneath them is kept.
        h[at(ms)] += gain;
    }
    return h;
}

// The distance i - p between a capture sample and the position p that make_call() plays for it,
// with the same r and late; change the two formulas together. At 100 ppm and no lateness, 10 s in,
// it is about 1 ms.
double Call::late_ms_at(std::size_t i) const {
    const double r = setup.drift_ppm * 1e-6, late = setup.late_ms * setup.sample_rate / 1000.0;
    return (double(i) * r + late) / (1.0 + r) * 1000.0 / setup.sample_rate;
}

// Returns labels.size() if no sample is far only, so compare before using it as an index.
std::size_t Call::first_far_only() const {
    const auto it = std::find(labels.begin(), labels.end(), Talk::far_only);
    return static_cast<std::size_t>(it - labels.begin());
}

// Far-end talk is turned into the loudspeaker signal, delayed, drifted and saturated, then sent
// through the room. Near-end talk and noise are added to that echo, and each part is kept beside
// the sum. Settings out of range throw before any work is done.
Call make_call(const CallSetup& setup) {
    check(setup);
    Call c;
    c.setup = setup;
    const int rate = setup.sample_rate;
    const auto count = static_cast<std::size_t>(std::lround(setup.seconds * rate));
    // Full scale is 32768, so -20 dBFS gives a factor of 3276.8. It applies to a signal of about
    // unit RMS, so the level given is an RMS level, not a peak.
    const double far_scale = 32768.0 * std::pow(10.0, setup.far_dbfs / 20.0);
    const double near_scale = 32768.0 * std::pow(10.0, setup.near_dbfs / 20.0);
    const double noise_scale = 32768.0 * std::pow(10.0, setup.noise_dbfs / 20.0);

    std::vector<double> far = spoken(rate, count, setup.seed, 120.0, setup.full_band, setup.far_talk);
    c.speaker.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        c.speaker[i] = to_int16(far[i] * far_scale);
        far[i] = c.speaker[i];  // the converter plays what the reference holds
    }
    // What the loudspeaker plays at each capture sample: the reference on a
    // clock drift_ppm fast, late_ms late, through the saturating driver.
    static const Interpolator interpolator;
    std::vector<double> played(count, 0.0);
    const double r = setup.drift_ppm * 1e-6, late = setup.late_ms * rate / 1000.0;
    for (std::size_t i = 0; i < count; ++i) {
        // With late at 160 samples and no drift, capture sample 1000 plays reference position 840.
        const double p = (double(i) - late) / (1.0 + r);
        // So far ahead of the reference the kernel touches none of its samples, and played keeps
        // its zero.
        if (p < -Interpolator::kHalf) continue;
        double v = interpolator.at(far, p);
        // Small samples pass almost unchanged, as the factor is divided out again; at a saturation
        // of 2, full scale comes out at tanh(2) / 2, about 0.48. Zero skips the step and with it
        // the division.
        if (setup.saturation > 0.0) v = std::tanh(setup.saturation * v / 32768.0) / setup.saturation * 32768.0;
        played[i] = v;
    }
    const double room_gain = std::pow(10.0, setup.echo_db / 20.0);
    auto scaled_room = [&](uint32_t seed) {
        std::vector<double> h = room_response(rate, setup.room_ms, seed);
        double energy = 0.0;
        for (double v : h) energy += v * v;
        // Brings the root of the response's energy to room_gain, so that the echo level follows
        // echo_db and not the length or the seed of the room.
        for (double& v : h) v *= room_gain / std::sqrt(energy);
        return h;
    };
    const std::vector<double> room = scaled_room(setup.room_seed);
    std::vector<double> echo = convolve(played, room);
    // A negative change_s means that the echo path stays the same throughout. A time past the end
    // is held to count and changes nothing.
    if (setup.change_s >= 0.0) {
        const auto from = std::min(count, static_cast<std::size_t>(std::lround(setup.change_s * rate)));
        if (setup.change_flips) {
            for (std::size_t i = from; i < count; ++i) echo[i] = -echo[i];
        } else {
            // The second room is applied to the whole signal and taken over from the change on.
            // The switch is therefore abrupt, and the new echo already holds the ringing of what
            // was played before it.
            const std::vector<double> other = convolve(played, scaled_room(setup.room_seed + 1));
            std::copy(other.begin() + static_cast<std::ptrdiff_t>(from), other.end(),
                      echo.begin() + static_cast<std::ptrdiff_t>(from));
        }
    }
    // No stretches: no near-end talk (as the labels say), not talk throughout.
    const std::vector<double> near = setup.near_talk.empty()
                                         ? std::vector<double>(count, 0.0)
                                         : spoken(rate, count, setup.seed + 1000, 210.0, setup.full_band, setup.near_talk);
    // Noise has a generator of its own, so it does not depend on how many numbers the talk has
    // drawn.
    Random noise_rng(setup.seed * 2654435761u + 17u);
    c.mic.resize(count);
    c.echo.resize(count);
    c.near.resize(count);
    c.noise.resize(count);
    c.labels.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double e = echo[i], n = near[i] * near_scale, z = noise_rng.gauss() * noise_scale;
        c.echo[i] = to_int16(e);
        c.near[i] = to_int16(n);
        c.noise[i] = to_int16(z);
        // Rounded once from the exact sum, so it can differ from the sum of the stored parts:
        // three parts of 0.4 are each stored as 0, but mic holds 1. The sum can also clip where
        // the parts do not.
        c.mic[i] = to_int16(e + n + z);
        const double t = double(i) / rate;
        // An empty far_talk counts as talk throughout, as it does in spoken(), while an empty
        // near_talk counts as none.
        const bool far_talks = setup.far_talk.empty() || inside(setup.far_talk, t);
        const bool near_talks = inside(setup.near_talk, t);
        // Labels follow the stretches, not the sound, so a pause between spurts inside a stretch
        // is still labelled as talk.
        c.labels[i] = far_talks ? (near_talks ? Talk::double_talk : Talk::far_only)
                                : (near_talks ? Talk::near_only : Talk::silence);
    }
    return c;
}

}  // namespace qz_signals
