// Loudspeaker delay line and its tracking mode; see include/qzaec/delay_line.hpp.
#include "qzaec/delay_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qzaec {

namespace {

int samples_of(double ms, int rate) { return static_cast<int>(std::lround(ms * rate / 1000.0)); }

// Fractional-delay interpolation: 32 taps of a Kaiser-windowed sinc for each
// of 512 fractions of a sample, each phase summing to 1. Tap j of phase p
// weighs the sample j - 15 positions before the integer delay point, so the
// interpolation needs 16 samples of look-ahead (DelayLine::kGlideMin).
constexpr int kTaps = 32;
constexpr int kPhases = 512;

const std::vector<float>& sinc_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(static_cast<std::size_t>((kPhases + 1) * kTaps));
        const double beta = 8.0;
        auto bessel_i0 = [](double x) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 30; ++k) {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        for (int p = 0; p <= kPhases; ++p) {
            const double f = double(p) / kPhases;
            double sum = 0.0;
            std::vector<double> w(kTaps);
            for (int j = 0; j < kTaps; ++j) {
                const double x = double(j - (kTaps / 2 - 1)) - f;  // distance from the point interpolated
                const double r = x / (kTaps / 2.0);
                const double window = std::fabs(r) < 1.0 ? bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta) : 0.0;
                // Bandwidth 0.9 of the band: the top tenth is left to the transition.
                const double sinc = std::fabs(x) < 1e-12 ? 0.9 : std::sin(0.9 * M_PI * x) / (M_PI * x);
                w[static_cast<std::size_t>(j)] = sinc * window;
                sum += w[static_cast<std::size_t>(j)];
            }
            for (int j = 0; j < kTaps; ++j) {
                t[static_cast<std::size_t>(p * kTaps + j)] = static_cast<float>(w[static_cast<std::size_t>(j)] / sum);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

DelayLine::DelayLine(int max_delay_samples) : max_delay_(max_delay_samples) {
    if (max_delay_samples < 0) {
        throw std::invalid_argument("delay line: capacity " + std::to_string(max_delay_samples) +
                                    " samples must not be negative");
    }
    std::size_t size = 1;
    while (size <= static_cast<std::size_t>(max_delay_samples)) size *= 2;
    ring_.assign(size, 0);
    mask_ = size - 1;
}

void DelayLine::set_delay(int samples) {
    if (samples < 0 || samples > max_delay_) {
        throw std::invalid_argument("delay line: delay " + std::to_string(samples) + " samples is outside 0 ... " +
                                    std::to_string(max_delay_));
    }
    delay_ = samples;
    gliding_ = false;
}

void DelayLine::glide(double delay_samples, double rate) {
    if (max_delay_ < kGlideMin + 1) {
        throw std::invalid_argument("delay line: a capacity of " + std::to_string(max_delay_) +
                                    " samples leaves no room to glide");
    }
    glide_delay_ = std::clamp(delay_samples, double(kGlideMin), double(max_delay_ - 1));
    glide_rate_ = rate;
    gliding_ = true;
    sinc_table();  // made here, not in process()
}

void DelayLine::process(std::span<const int16_t> in, std::span<int16_t> out) {
    if (in.size() != out.size()) {
        throw std::invalid_argument("delay line: " + std::to_string(in.size()) + " samples in, " +
                                    std::to_string(out.size()) + " out; they must be equal");
    }
    if (gliding_) {
        const float* table = sinc_table().data();
        const double low = kGlideMin, high = max_delay_ - 1;
        for (std::size_t i = 0; i < in.size(); ++i) {
            ring_[write_ & mask_] = in[i];
            const double whole = std::floor(glide_delay_);
            const auto p = static_cast<int>(std::lround((glide_delay_ - whole) * kPhases));
            const float* w = table + p * kTaps;
            // Tap j weighs the sample j - 15 before the point at the whole delay.
            const std::size_t base = write_ - static_cast<std::size_t>(whole) + (kTaps / 2 - 1);
            float sum = 0.0f;
            for (int j = 0; j < kTaps; ++j) sum += w[j] * float(ring_[(base - static_cast<std::size_t>(j)) & mask_]);
            out[i] = static_cast<int16_t>(std::lrint(std::clamp(sum, -32768.0f, 32767.0f)));
            ++write_;
            glide_delay_ = std::clamp(glide_delay_ + glide_rate_, low, high);
        }
        delay_ = static_cast<int>(glide_delay_ + 0.5);
        return;
    }
    const auto d = static_cast<std::size_t>(delay_);
    for (std::size_t i = 0; i < in.size(); ++i) {
        ring_[write_ & mask_] = in[i];
        out[i] = ring_[(write_ - d) & mask_];
        ++write_;
    }
}

void DelayLine::reset() {
    std::fill(ring_.begin(), ring_.end(), int16_t{0});
    write_ = 0;
}

DelayTracker::DelayTracker(const DelayTrackerConfig& config)
    : config_(config),
      estimator_(DelayEstimatorConfig{config.sample_rate, config.max_delay_ms, config.memory_s, config.min_confidence}),
      line_(estimator_.max_delay_samples()) {
    if (!(config.interval_s > 0.0)) {
        throw std::invalid_argument("delay tracking: interval " + std::to_string(config.interval_s) +
                                    " s must be above 0");
    }
    initial_ = samples_of(config.initial_delay_ms, config.sample_rate);
    line_.set_delay(initial_);
    interval_ = static_cast<std::uint64_t>(std::max(4.0, std::round(config.interval_s * config.sample_rate)));
    next_check_ = interval_ / 4;
    moves_.reserve(config.log_capacity);
}

double DelayTracker::delay_ms() const { return line_.exact_delay() * 1000.0 / config_.sample_rate; }

int DelayTracker::line_for(double delay_ms, double lead_ms, int sample_rate, int max_delay_samples) {
    return std::clamp(samples_of(delay_ms - lead_ms, sample_rate), 0, max_delay_samples);
}

void DelayTracker::process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> far_out) {
    if (mic.size() != far.size() || far.size() != far_out.size()) {
        throw std::invalid_argument("delay tracking: " + std::to_string(mic.size()) + " microphone, " +
                                    std::to_string(far.size()) + " loudspeaker and " +
                                    std::to_string(far_out.size()) + " output samples; they must be equal");
    }
    std::size_t at = 0;
    while (at < mic.size()) {
        // Split at the next check so a move falls on the same sample whatever the blocks.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(mic.size() - at, next_check_ - samples_));
        estimator_.push(mic.subspan(at, n), far.subspan(at, n));
        line_.process(far.subspan(at, n), far_out.subspan(at, n));
        samples_ += n;
        at += n;
        if (samples_ == next_check_) {
            check();
            // Until the first confident estimate, look four times as often.
            next_check_ += found_ ? interval_ : std::max<std::uint64_t>(1, interval_ / 4);
        }
    }
}

void DelayTracker::check() {
    estimate_ = estimator_.estimate();
    if (!estimate_.confident) return;
    found_ = true;
    const double position_ms = estimate_.delay_ms - delay_ms();
    if (std::fabs(position_ms - config_.lead_ms) > config_.tolerance_ms) {
        const int to = line_for(estimate_.delay_ms, config_.lead_ms, config_.sample_rate, line_.max_delay());
        if (to != delay()) {
            if (moves_.size() < moves_.capacity()) {
                moves_.push_back(DelayMove{samples_, delay(), to, estimate_.delay_ms, estimate_.confidence});
            }
            ++move_count_;
            const double rate = line_.rate();
            line_.set_delay(to);
            if (rate != 0.0 && to > DelayLine::kGlideMin) line_.glide(to, rate);  // keeps following the drift
        }
    }
    if (config_.follow_drift) follow();
}

// The estimates of the recent past on a line: with enough of them, far
// enough apart and close to it, the delay glides along it (rate: its slope;
// a tenth of the gap to it made up per second, so it joins without a jump).
void DelayTracker::follow() {
    const double rate = config_.sample_rate;
    const double now = double(samples_) / rate;
    const std::size_t slot = history_count_ % kHistory;
    history_t_[slot] = now;
    history_d_[slot] = estimate_.delay_ms;
    ++history_count_;
    const std::size_t n = std::min(history_count_, kHistory);
    if (n < 8) return;
    double st = 0, sd = 0, stt = 0, stdd = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = history_t_[i] - now, d = history_d_[i];
        st += t, sd += d, stt += t * t, stdd += t * d;
    }
    const double den = double(n) * stt - st * st;
    if (den <= 0.0) return;
    const double slope = (double(n) * stdd - st * sd) / den;  // ms per s
    const double at_now = (sd - slope * st) / double(n);       // ms
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = history_d_[i] - (at_now + slope * (history_t_[i] - now));
        residual += e * e;
    }
    // The slope's standard error from the scatter about the line.
    const double spread = stt - st * st / double(n);
    const double slope_error = std::sqrt(residual / double(n - 2) / std::max(spread, 1e-9));
    // A steady drift: a slope of 20 ppm or more, at least four standard errors from none.
    if (std::fabs(slope) < std::max(0.02, 4.0 * slope_error) || std::fabs(slope) > 2.0) {
        if (line_.gliding()) line_.set_delay(delay());
        return;
    }
    const double target = (at_now - config_.lead_ms) * rate / 1000.0;  // samples
    const double current = line_.exact_delay();
    if (current <= DelayLine::kGlideMin && target <= DelayLine::kGlideMin) return;
    const double per_sample = slope / 1000.0 + (target - current) / (20.0 * rate);
    line_.glide(current, per_sample);
}

void DelayTracker::reset() {
    estimator_.reset();
    line_.reset();
    line_.set_delay(initial_);
    estimate_ = DelayEstimate{};
    moves_.clear();
    move_count_ = 0;
    samples_ = 0;
    found_ = false;
    history_count_ = 0;
    next_check_ = interval_ / 4;
}

}  // namespace qzaec
