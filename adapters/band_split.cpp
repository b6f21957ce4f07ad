// Band split and polyphase converters; see adapters/include/qzaec/band_split.hpp.
#include "qzaec/band_split.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace qzaec {

namespace {

constexpr int kMaxPhases = 4096;  // beyond: the fractional positions rounded to 1/4096 of a sample

// Zeroth-order modified Bessel function of the first kind (series).
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// Four floats in one register where the target has them (SSE2, NEON);
// GCC's generic vectors, element by element elsewhere.
typedef float Float4 __attribute__((vector_size(16)));

Float4 load4(const float* p) {
    Float4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

float sum4(Float4 v) { return (v[0] + v[2]) + (v[1] + v[3]); }

// Dot products of two channels with one phase, in eight independent sums
// each (two registers), each coefficient loaded once for both; taps a
// multiple of 8 run fastest.
void dot2(const float* x0, const float* x1, const float* c, int n, float* out0, float* out1) {
    Float4 a0 = {}, b0 = {}, a1 = {}, b1 = {};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const Float4 c0 = load4(c + i), c1 = load4(c + i + 4);
        a0 += load4(x0 + i) * c0;
        b0 += load4(x0 + i + 4) * c1;
        a1 += load4(x1 + i) * c0;
        b1 += load4(x1 + i + 4) * c1;
    }
    float t0 = 0.0f, t1 = 0.0f;
    for (; i < n; ++i) {
        t0 += x0[i] * c[i];
        t1 += x1[i] * c[i];
    }
    *out0 = sum4(a0 + b0) + t0;
    *out1 = sum4(a1 + b1) + t1;
}

double energy(const int16_t* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return sum;
}

std::size_t power_of_two_above(std::size_t n) {
    std::size_t size = 1;
    while (size < n) size *= 2;
    return size;
}

}  // namespace

PolyphaseConverter::PolyphaseConverter(int from_rate, int to_rate, int taps, double cutoff, double extra_lag,
                                       int filtered, int held, std::size_t max_block)
    : taps_(taps), channels_(filtered + held), filtered_(filtered), max_block_(max_block) {
    if (from_rate < 1 || to_rate < 1 || taps < 2 || !(cutoff > 0.0 && cutoff <= 1.0) ||
        !(extra_lag >= 0.0 && extra_lag < 1.0) || filtered < 0 || held < 0 || max_block < 1) {
        throw std::invalid_argument("polyphase converter: rates " + std::to_string(from_rate) + " -> " +
                                    std::to_string(to_rate) + ", " + std::to_string(taps) + " taps, cutoff " +
                                    std::to_string(cutoff) + ", extra lag " + std::to_string(extra_lag) +
                                    ": rates and taps must be positive (taps >= 2), the cutoff within (0, 1], "
                                    "the extra lag within [0, 1)");
    }
    const std::int64_t g = std::gcd(std::int64_t{from_rate}, std::int64_t{to_rate});
    step_num_ = from_rate / g;
    step_den_ = to_rate / g;
    step_whole_ = step_num_ / step_den_;
    step_rem_ = step_num_ % step_den_;
    phases_ = static_cast<int>(std::min<std::int64_t>(step_den_, kMaxPhases));
    lag_ = (taps - 1) / 2.0 + extra_lag;
    held_tap_ = taps - 1 - static_cast<int>(std::lround(lag_));

    // Low-pass in input samples: cut at cutoff times the lower rate's
    // Nyquist frequency, unit area so that it passes DC at gain 1 both ways.
    const double fc = 0.5 * cutoff * std::min(from_rate, to_rate) / from_rate;  // cycles per input sample
    const double half = taps / 2.0;
    const double beta = 5.0;  // about 50 dB of stop band
    const double pi = 3.14159265358979323846;
    table_.assign(static_cast<std::size_t>(phases_) * static_cast<std::size_t>(taps), 0.0f);
    std::vector<double> h(static_cast<std::size_t>(taps));
    // With a phase per position, the rows in the order the outputs visit
    // them (output k: phase k * step_num_ mod step_den_), so that the table
    // is read straight through.
    for (int p = 0; p < phases_; ++p) {
        const std::int64_t phase = exact_phases() ? (std::int64_t{p} * step_num_) % step_den_ : p;
        const double frac = double(phase) / phases_;
        double sum = 0.0;
        for (int t = 0; t < taps; ++t) {
            // Input i_k - t against an output at i_k + frac - lag_.
            const double u = t + frac - lag_;
            const double r = u / half;
            const double window = std::fabs(r) < 1.0 ? bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta) : 0.0;
            const double x = 2.0 * fc * u;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(pi * x) / (pi * x);
            h[static_cast<std::size_t>(t)] = 2.0 * fc * sinc * window;
            sum += h[static_cast<std::size_t>(t)];
        }
        float* row = table_.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(taps);
        for (int t = 0; t < taps; ++t) row[taps - 1 - t] = static_cast<float>(h[static_cast<std::size_t>(t)] / sum);
    }
    history_.assign(static_cast<std::size_t>(channels_),
                    std::vector<float>(static_cast<std::size_t>(taps - 1) + max_block, 0.0f));
}

std::size_t PolyphaseConverter::max_output(std::size_t n) const {
    return static_cast<std::size_t>((std::int64_t(n) * step_den_) / step_num_) + 2;
}

std::size_t PolyphaseConverter::process(const float* const* in, std::size_t n, float* const* out) {
    if (n > max_block_) {
        throw std::invalid_argument("polyphase converter: block of " + std::to_string(n) + " samples, at most " +
                                    std::to_string(max_block_));
    }
    const std::size_t keep = static_cast<std::size_t>(taps_ - 1);
    for (int c = 0; c < channels_; ++c) std::copy_n(in[c], n, history_[static_cast<std::size_t>(c)].data() + keep);
    std::size_t made = 0;
    const auto end = static_cast<std::int64_t>(n);
    while (next_index_ < end) {
        const std::int64_t at = exact_phases() ? next_row_ : (next_rem_ * phases_) / step_den_;
        const float* row = table_.data() + static_cast<std::size_t>(at) * static_cast<std::size_t>(taps_);
        const auto base = static_cast<std::size_t>(next_index_);
        for (int c = 0; c < filtered_; c += 2) {  // in pairs; an odd last channel paired with itself
            const int d = std::min(c + 1, filtered_ - 1);
            float unused = 0.0f;
            dot2(history_[static_cast<std::size_t>(c)].data() + base, history_[static_cast<std::size_t>(d)].data() + base,
                 row, taps_, &out[c][made], d == c ? &unused : &out[d][made]);
        }
        for (int c = filtered_; c < channels_; ++c) {
            out[c][made] = history_[static_cast<std::size_t>(c)][base + static_cast<std::size_t>(held_tap_)];
        }
        ++made;
        if (++next_row_ == step_den_) next_row_ = 0;
        next_index_ += step_whole_;
        next_rem_ += step_rem_;
        if (next_rem_ >= step_den_) {
            next_rem_ -= step_den_;
            ++next_index_;
        }
    }
    next_index_ -= end;
    for (auto& h : history_) std::copy(h.begin() + static_cast<std::ptrdiff_t>(n), h.begin() + static_cast<std::ptrdiff_t>(n + keep), h.begin());
    return made;
}

void PolyphaseConverter::reset() {
    for (auto& h : history_) std::fill(h.begin(), h.end(), 0.0f);
    next_index_ = 0;
    next_rem_ = 0;
    next_row_ = 0;
}

namespace {

// The lower band's filters: 32 taps at the processing rate (2 ms), cut a
// little below its Nyquist frequency (7.76 kHz of 8: flat to 7 kHz).
constexpr int kTapsAtProcessingRate = 32;
constexpr int kUpTaps = kTapsAtProcessingRate;  // the interpolator's
constexpr double kCutoff = 0.97;

int split_taps(int stream_rate, int processing_rate) {
    const int taps = static_cast<int>(std::ceil(double(kTapsAtProcessingRate) * stream_rate / processing_rate));
    return (taps + 7) / 8 * 8;
}

// The decimator's extra lag that makes the whole latency a whole number of
// stream samples (the upper band is delayed by whole samples).
double decimator_extra_lag(int stream_rate, int processing_rate, std::size_t core_latency) {
    const double ratio = double(stream_rate) / processing_rate;
    const double before = ((kUpTaps - 1) / 2.0 + double(core_latency)) * ratio +
                          (split_taps(stream_rate, processing_rate) - 1) / 2.0;
    double whole = std::ceil(before);
    if (whole - before > 1.0 - 1e-9) whole -= 1.0;
    return std::clamp(whole - before, 0.0, std::nextafter(1.0, 0.0));
}

void check_rates(int stream_rate, int processing_rate) {
    if (processing_rate < 1 || stream_rate <= processing_rate) {
        throw std::invalid_argument("band split: stream rate " + std::to_string(stream_rate) +
                                    " Hz and processing rate " + std::to_string(processing_rate) +
                                    " Hz; the stream rate must be above the processing rate");
    }
}

}  // namespace

BandSplit::BandSplit(int stream_rate, int processing_rate, std::size_t core_latency, std::size_t max_block)
    : down_((check_rates(stream_rate, processing_rate), stream_rate), processing_rate,
            split_taps(stream_rate, processing_rate), kCutoff,
            decimator_extra_lag(stream_rate, processing_rate, core_latency), 2, 0, max_block),
      up_(processing_rate, stream_rate, kUpTaps, kCutoff, 0.0, 2, 1, down_.max_output(max_block)),
      stream_rate_(stream_rate),
      processing_rate_(processing_rate),
      core_latency_(core_latency) {
    const double ratio = double(stream_rate) / processing_rate;
    latency_ = static_cast<std::size_t>(std::lround((up_.lag() + double(core_latency)) * ratio + down_.lag()));
    for (auto& h : high_) h.assign(max_block + kHighTaps - 1, 0.0f);
    for (auto& e : high_energy_) e.resize(max_block);
    start_buckets();
    const std::size_t ahead = static_cast<std::size_t>(std::ceil(down_.lag() / ratio)) + 2;
    for (auto& b : buckets_) b.assign(power_of_two_above(down_.max_output(max_block) + ahead), 0.0f);
    mic_ring_.assign(power_of_two_above(latency_ + 2 * max_block + 64), 0.0f);
    low_ring_.assign(power_of_two_above(core_latency + 2 * down_.max_output(max_block) + 64), 0.0f);
    const std::size_t lower = down_.max_output(max_block);
    delayed_.resize(lower);
    processed_gain_.resize(lower);
    for (auto& o : up_out_) o.resize(up_.max_output(lower));
}

std::size_t BandSplit::max_lower(std::size_t n) const { return down_.max_output(n); }
std::size_t BandSplit::max_output(std::size_t n) const { return up_.max_output(n); }

void BandSplit::start_buckets() {
    const std::int64_t lead = std::lround(down_.lag()) * processing_rate_;
    bucket_ = static_cast<std::size_t>(lead / stream_rate_);
    bucket_rem_ = lead % stream_rate_;
}

std::size_t BandSplit::split(const float* mic, const float* far, std::size_t n, float* mic_low, float* far_low,
                             float* mic_high, float* far_high) {
    const std::size_t mask = mic_ring_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) mic_ring_[(mic_written_ + i) & mask] = mic[i];
    if (mic_high) {
        // Each signal's fourth difference (1 -4 6 -4 1: +9 dB at 10 kHz,
        // -16 dB at 6, -53 dB at 2 kHz against 10, at 44.1 kHz), squared;
        // stream sample i goes to the lower-band sample whose span holds it
        // (lower sample j stands for stream time j * ratio less the lag).
        const std::size_t keep = kHighTaps - 1, bucket_mask = buckets_[0].size() - 1;
        const float* const x[2] = {mic, far};
        for (int c = 0; c < 2; ++c) {
            float* h = high_[c].data();
            std::copy_n(x[c], n, h + keep);
            float* e = high_energy_[c].data();
            for (std::size_t i = 0; i < n; ++i) {
                const float y = (h[i] + h[i + 4]) - 4.0f * (h[i + 1] + h[i + 3]) + 6.0f * h[i + 2];
                e[i] = y * y;
            }
            std::copy(h + n, h + n + keep, h);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = bucket_ & bucket_mask;
            buckets_[0][j] += high_energy_[0][i];
            buckets_[1][j] += high_energy_[1][i];
            // The next stream sample's: (sample + lead) * processing rate / stream rate, whole.
            bucket_rem_ += processing_rate_;
            if (bucket_rem_ >= stream_rate_) {
                bucket_rem_ -= stream_rate_;
                ++bucket_;
            }
        }
    }
    mic_written_ += n;
    const float* in[2] = {mic, far};
    float* out[2] = {mic_low, far_low};
    const std::size_t made = down_.process(in, n, out);
    if (mic_high) {
        const std::size_t bucket_mask = buckets_[0].size() - 1;
        for (std::size_t k = 0; k < made; ++k) {
            const std::size_t j = (lower_made_ + k) & bucket_mask;
            mic_high[k] = buckets_[0][j];
            far_high[k] = buckets_[1][j];
            buckets_[0][j] = buckets_[1][j] = 0.0f;
        }
    }
    lower_made_ += made;
    return made;
}

std::size_t BandSplit::join(const float* processed, const float* mic_low, const float* gain, std::size_t n,
                            float* out) {
    if (n > delayed_.size()) {
        throw std::invalid_argument("band split: " + std::to_string(n) + " lower-band samples, at most " +
                                    std::to_string(delayed_.size()));
    }
    // The lower band as it went in, delayed as the processing delays it.
    const std::size_t low_mask = low_ring_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = low_written_ + i;
        low_ring_[at & low_mask] = mic_low[i];
        delayed_[i] = at >= core_latency_ ? low_ring_[(at - core_latency_) & low_mask] : 0.0f;
    }
    low_written_ += n;
    const float* in[3] = {processed, delayed_.data(), gain};
    float* up[3] = {up_out_[0].data(), up_out_[1].data(), up_out_[2].data()};
    const std::size_t made = up_.process(in, n, up);
    // The upper band: the microphone less its lower band, both as the
    // output stands for them.
    const std::size_t mask = mic_ring_.size() - 1;
    for (std::size_t i = 0; i < made; ++i) {
        const std::size_t m = out_made_ + i;
        const float mic = m >= latency_ ? mic_ring_[(m - latency_) & mask] : 0.0f;
        out[i] = up[0][i] + up[2][i] * (mic - up[1][i]);
    }
    out_made_ += made;
    return made;
}

void BandSplit::reset() {
    down_.reset();
    up_.reset();
    std::fill(mic_ring_.begin(), mic_ring_.end(), 0.0f);
    std::fill(low_ring_.begin(), low_ring_.end(), 0.0f);
    for (auto& b : buckets_) std::fill(b.begin(), b.end(), 0.0f);
    for (auto& h : high_) std::fill(h.begin(), h.end(), 0.0f);
    mic_written_ = out_made_ = low_written_ = lower_made_ = 0;
    start_buckets();
}

namespace {

// The output's power over the microphone's below which the upper band's
// gain falls faster: -18 dB, below the suppressor's noise limit (-15 dB by
// default), so that noise keeps the lower band's treatment.
constexpr double kKnee = 0.0158;

// The upper band's echo estimate: the microphone's upper band less twice
// the estimate is what the gain leaves; the filter learns at a step of 0.2
// (normalised) where the kernel takes 10 dB or more from the lower band's
// top (far end alone), on frames whose far end carries upper-band sound.
constexpr double kEchoOver = 2.0;
constexpr double kEchoStep = 0.2;
constexpr double kFarAloneRatio = 0.1;
constexpr double kQuietEnergy = 1e-11;  // per sample, full scale 1: -110 dB
constexpr double kEchoSpan_s = 0.128;
constexpr double kPeakFadeDbPerS = 20.0 / 60.0;
constexpr double kFloorRiseDbPerS = 1.0;
constexpr double kFarActive = 1e-3;     // the far end's span within 30 dB of its loudest
constexpr double kAboveFloor = 4.0;
constexpr double kExplained = 2.0;
constexpr double kStartCoupling = 1.0;
constexpr double kStartDecay = 0.7;     // the microphone 6 dB above its noise floor

}  // namespace

UpperBandGain::UpperBandGain(std::size_t frame_length, std::size_t output_lag, float floor, int sample_rate,
                             std::size_t max_delay)
    : length_(frame_length), lag_(output_lag), floor_(floor) {
    if (frame_length == 0 || output_lag > 3 || !(floor > 0.0f && floor <= 1.0f) || sample_rate < 0) {
        throw std::invalid_argument("upper-band gain: frame length " + std::to_string(frame_length) +
                                    ", output lag " + std::to_string(output_lag) + ", floor " +
                                    std::to_string(floor) + ", sample rate " + std::to_string(sample_rate) +
                                    "; expected a frame, a lag of 0 ... 3, a floor in (0, 1], a rate >= 0");
    }
    if (sample_rate > 0) {
        const double frame_s = double(frame_length) / sample_rate;
        echo_frames_ = static_cast<std::size_t>(std::clamp(std::ceil(kEchoSpan_s / frame_s), 1.0, double(kMaxEchoFrames)));
        peak_fade_ = std::pow(10.0, -kPeakFadeDbPerS * frame_s / 10.0);
        floor_rise_ = std::pow(10.0, kFloorRiseDbPerS * frame_s / 10.0);
        // The delays, a frame, and the samples given ahead of their frames (a framer's worth and a block).
        const std::size_t size = power_of_two_above(max_delay + 4 * frame_length + 1024);
        mic_ring_.assign(size, 0.0f);
        far_ring_.assign(size, 0.0f);
    }
    start_coupling();
}

void UpperBandGain::start_coupling() {
    // Before anything is learnt: the echo as loud as the far end, spread
    // over the frames as a reverberation decaying by 1.5 dB a frame.
    double sum = 0.0;
    for (std::size_t k = 0; k < kMaxEchoFrames; ++k) {
        coupling_[k] = k < echo_frames_ ? std::pow(kStartDecay, double(k)) : 0.0;
        sum += coupling_[k];
    }
    for (double& c : coupling_) c *= kStartCoupling / std::max(sum, 1e-30);
}

void UpperBandGain::energies(const float* mic_high, const float* far_high, std::size_t n) {
    if (mic_ring_.empty()) return;
    const std::size_t mask = mic_ring_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        mic_ring_[(pushed_ + i) & mask] = mic_high[i];
        far_ring_[(pushed_ + i) & mask] = far_high[i];
    }
    pushed_ += n;
}

double UpperBandGain::energy_at(const std::vector<float>& ring, std::uint64_t from) const {
    // Samples not given yet, or given too long ago, count as silence.
    const std::uint64_t size = ring.size();
    double sum = 0.0;
    for (std::uint64_t s = from; s < from + length_; ++s) {
        if (s < pushed_ && s + size >= pushed_) sum += ring[s & (size - 1)];
    }
    return sum;
}

// The gain that the upper band's echo estimate leaves the microphone frame
// `lag_` frames back (whose far-end energies are in far_high_), and the
// estimate's filter adapted where the lower band shows the far end alone.
double UpperBandGain::echo_gain(double mic_energy, double ratio) {
    const std::uint64_t g = frames_ - lag_;  // that frame
    double echo = 0.0, norm = 0.0, far = 0.0;
    for (std::size_t k = 0; k < echo_frames_ && k <= g; ++k) {
        const double x = far_high_[(g - k) % kHistory];
        echo += coupling_[k] * x;
        norm += x * x;
        far += x;
    }
    const double quiet = kQuietEnergy * double(length_);
    // The far end's loudest span so far, fading by 20 dB a minute; the
    // microphone's noise floor, rising by 1 dB a second at most.
    far_peak_ = std::max(far, far_peak_ * peak_fade_);
    mic_floor_ = std::min(std::max(mic_energy, quiet), mic_floor_ * floor_rise_);
    // The estimate comes down wherever it exceeds what the microphone has
    // (it starts high); it goes up only where the lower band shows the far
    // end alone, so that the near end's upper band is not learnt as echo.
    const double error = mic_energy - mic_floor_ - echo;
    const bool learn = error < 0.0 || (mic_energy > kAboveFloor * mic_floor_ &&
                                       (ratio < kFarAloneRatio || error < (kExplained - 1.0) * echo));
    if (learn && far > kFarActive * far_peak_) {
        const double step = kEchoStep * error / (norm + quiet * quiet);
        for (std::size_t k = 0; k < echo_frames_ && k <= g; ++k) {
            coupling_[k] = std::max(0.0, coupling_[k] + step * far_high_[(g - k) % kHistory]);
        }
    }
    const double left = 1.0 - kEchoOver * echo / (mic_energy + quiet);
    return std::sqrt(std::max(0.0, left));
}

void UpperBandGain::frame(const int16_t* mic, const int16_t* out, std::size_t far_delay, std::size_t mic_delay) {
    for (std::size_t k = 3; k > 0; --k) {
        mic_energy_[k] = mic_energy_[k - 1];
        mic_whole_[k] = mic_whole_[k - 1];
    }
    mic_energy_[0] = high_energy(mic, mic_memory_);
    mic_whole_[0] = energy(mic, length_);
    const double out_energy = high_energy(out, out_memory_);
    // A floor at the second difference of one step of rounding noise.
    const double quiet = 6.0 * double(length_);
    const double ratio = (out_energy + quiet) / (mic_energy_[lag_] + quiet);
    // The root of the ratio down to the knee, then twice as steep in dB:
    // where the kernel removes that much the upper band, whose echo no
    // canceller reduced, needs more taken than the lower band's residual
    // shows; near-end speech (a ratio near 1) and noise lowered by the
    // suppressor (above the knee) keep the root.
    double gain = ratio >= kKnee ? std::sqrt(ratio) : ratio / std::sqrt(kKnee);
    if (echo_frames_ > 0) {
        // This frame's upper-band energies, where the kernel's microphone and far end stand.
        const std::uint64_t at = frames_ * length_;
        const std::size_t h = static_cast<std::size_t>(frames_ % kHistory);
        mic_high_[h] = at >= mic_delay ? energy_at(mic_ring_, at - mic_delay) : 0.0;
        far_high_[h] = at >= far_delay ? energy_at(far_ring_, at - far_delay) : 0.0;
        // What the kernel left of the whole lower band tells the far end alone.
        const double whole = (energy(out, length_) + quiet) / (mic_whole_[lag_] + quiet);
        if (frames_ >= lag_) gain = std::min(gain, echo_gain(mic_high_[(frames_ - lag_) % kHistory], whole));
    }
    gain_[frames_ & 3] = static_cast<float>(std::clamp(gain, double(floor_), 1.0));
    ++frames_;
}

double UpperBandGain::high_energy(const int16_t* x, int16_t* m) const {
    // Second difference (1 -2 1) over the frame, carried across frames.
    double sum = 0.0;
    for (std::size_t i = 0; i < length_; ++i) {
        const double y = double(x[i]) - 2.0 * m[0] + double(m[1]);
        sum += y * y;
        m[1] = m[0];
        m[0] = x[i];
    }
    return sum;
}

void UpperBandGain::gains(std::uint64_t first, std::size_t n, float* out) const {
    const std::uint64_t l = length_;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t s = first + i;
        if (s < l) {
            out[i] = 1.0f;
            continue;
        }
        const std::uint64_t f = s / l - 1;  // the frame whose output sample s is
        const float from = f == 0 ? 1.0f : of_frame(f - 1), to = of_frame(f);
        const float t = float(s % l + 1) / float(l);
        out[i] = from + (to - from) * t;
    }
}

void UpperBandGain::reset() {
    frames_ = 0;
    std::fill(std::begin(gain_), std::end(gain_), 1.0f);
    std::fill(std::begin(mic_energy_), std::end(mic_energy_), 0.0);
    std::fill(std::begin(mic_whole_), std::end(mic_whole_), 0.0);
    std::fill(std::begin(mic_memory_), std::end(mic_memory_), int16_t{0});
    std::fill(std::begin(out_memory_), std::end(out_memory_), int16_t{0});
    std::fill(mic_ring_.begin(), mic_ring_.end(), 0.0f);
    std::fill(far_ring_.begin(), far_ring_.end(), 0.0f);
    pushed_ = 0;
    std::fill(std::begin(mic_high_), std::end(mic_high_), 0.0);
    std::fill(std::begin(far_high_), std::end(far_high_), 0.0);
    start_coupling();
}

}  // namespace qzaec
