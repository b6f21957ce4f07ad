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

// Dot product in eight independent sums, so the compiler can keep them in
// vector lanes (taps a multiple of 8 runs fastest).
float dot(const float* x, const float* c, int n) {
    float acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) acc[l] += x[i + l] * c[i + l];
    }
    for (; i < n; ++i) acc[0] += x[i] * c[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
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
    for (int p = 0; p < phases_; ++p) {
        const double frac = double(p) / phases_;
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
        const int phase = phases_ == step_den_ ? static_cast<int>(next_rem_)
                                               : static_cast<int>((next_rem_ * phases_) / step_den_);
        const float* row = table_.data() + static_cast<std::size_t>(phase) * static_cast<std::size_t>(taps_);
        const auto base = static_cast<std::size_t>(next_index_);
        for (int c = 0; c < filtered_; ++c) out[c][made] = dot(history_[static_cast<std::size_t>(c)].data() + base, row, taps_);
        for (int c = filtered_; c < channels_; ++c) {
            out[c][made] = history_[static_cast<std::size_t>(c)][base + static_cast<std::size_t>(held_tap_)];
        }
        ++made;
        next_rem_ += step_num_;
        next_index_ += next_rem_ / step_den_;
        next_rem_ %= step_den_;
    }
    next_index_ -= end;
    for (auto& h : history_) std::copy(h.begin() + static_cast<std::ptrdiff_t>(n), h.begin() + static_cast<std::ptrdiff_t>(n + keep), h.begin());
    return made;
}

void PolyphaseConverter::reset() {
    for (auto& h : history_) std::fill(h.begin(), h.end(), 0.0f);
    next_index_ = 0;
    next_rem_ = 0;
}

namespace {

// The lower band's filters: 32 taps at the processing rate (2 ms), cut a
// little below its Nyquist frequency (7.76 kHz of 8: flat to 7 kHz).
constexpr int kTapsAtProcessingRate = 32;
constexpr double kCutoff = 0.97;

int split_taps(int stream_rate, int processing_rate) {
    const int taps = static_cast<int>(std::ceil(double(kTapsAtProcessingRate) * stream_rate / processing_rate));
    return (taps + 7) / 8 * 8;
}

// The decimator's extra lag that makes the whole latency a whole number of
// stream samples (the upper band is delayed by whole samples).
double decimator_extra_lag(int stream_rate, int processing_rate, std::size_t core_latency) {
    const double ratio = double(stream_rate) / processing_rate;
    const double before = ((kTapsAtProcessingRate - 1) / 2.0 + double(core_latency)) * ratio +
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
      up_(processing_rate, stream_rate, kTapsAtProcessingRate, kCutoff, 0.0, 2, 1, down_.max_output(max_block)),
      core_latency_(core_latency) {
    const double ratio = double(stream_rate) / processing_rate;
    latency_ = static_cast<std::size_t>(std::lround((up_.lag() + double(core_latency)) * ratio + down_.lag()));
    mic_ring_.assign(power_of_two_above(latency_ + 2 * max_block + 64), 0.0f);
    low_ring_.assign(power_of_two_above(core_latency + 2 * down_.max_output(max_block) + 64), 0.0f);
    const std::size_t lower = down_.max_output(max_block);
    delayed_.resize(lower);
    processed_gain_.resize(lower);
    for (auto& o : up_out_) o.resize(up_.max_output(lower));
}

std::size_t BandSplit::max_lower(std::size_t n) const { return down_.max_output(n); }
std::size_t BandSplit::max_output(std::size_t n) const { return up_.max_output(n); }

std::size_t BandSplit::split(const float* mic, const float* far, std::size_t n, float* mic_low, float* far_low) {
    const std::size_t mask = mic_ring_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) mic_ring_[(mic_written_ + i) & mask] = mic[i];
    mic_written_ += n;
    const float* in[2] = {mic, far};
    float* out[2] = {mic_low, far_low};
    return down_.process(in, n, out);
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
    mic_written_ = out_made_ = low_written_ = 0;
}

namespace {

// The output's power over the microphone's below which the upper band's
// gain falls faster: -18 dB, below the suppressor's noise limit (-15 dB by
// default), so that noise keeps the lower band's treatment.
constexpr double kKnee = 0.0158;

}  // namespace

UpperBandGain::UpperBandGain(std::size_t frame_length, std::size_t output_lag, float floor)
    : length_(frame_length), lag_(output_lag), floor_(floor) {
    if (frame_length == 0 || output_lag > 3 || !(floor > 0.0f && floor <= 1.0f)) {
        throw std::invalid_argument("upper-band gain: frame length " + std::to_string(frame_length) +
                                    ", output lag " + std::to_string(output_lag) + ", floor " +
                                    std::to_string(floor) + "; expected a frame, a lag of 0 ... 3, a floor in (0, 1]");
    }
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

void UpperBandGain::frame(const int16_t* mic, const int16_t* out) {
    for (std::size_t k = 3; k > 0; --k) mic_energy_[k] = mic_energy_[k - 1];
    mic_energy_[0] = high_energy(mic, mic_memory_);
    const double out_energy = high_energy(out, out_memory_);
    // A floor at the second difference of one step of rounding noise.
    const double quiet = 6.0 * double(length_);
    const double ratio = (out_energy + quiet) / (mic_energy_[lag_] + quiet);
    // The root of the ratio down to the knee, then twice as steep in dB:
    // where the kernel removes that much the upper band, whose echo no
    // canceller reduced, needs more taken than the lower band's residual
    // shows; near-end speech (a ratio near 1) and noise lowered by the
    // suppressor (above the knee) keep the root.
    const double gain = ratio >= kKnee ? std::sqrt(ratio) : ratio / std::sqrt(kKnee);
    gain_[frames_ & 3] = static_cast<float>(std::clamp(gain, double(floor_), 1.0));
    ++frames_;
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
    std::fill(std::begin(mic_memory_), std::end(mic_memory_), int16_t{0});
    std::fill(std::begin(out_memory_), std::end(out_memory_), int16_t{0});
}

}  // namespace qzaec
