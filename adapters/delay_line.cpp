// Loudspeaker delay line and its tracking mode; see include/qzaec/delay_line.hpp.
#include "qzaec/delay_line.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qzaec {

namespace {

int samples_of(double ms, int rate) { return static_cast<int>(std::lround(ms * rate / 1000.0)); }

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
}

void DelayLine::process(std::span<const int16_t> in, std::span<int16_t> out) {
    if (in.size() != out.size()) {
        throw std::invalid_argument("delay line: " + std::to_string(in.size()) + " samples in, " +
                                    std::to_string(out.size()) + " out; they must be equal");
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

double DelayTracker::delay_ms() const { return line_.delay() * 1000.0 / config_.sample_rate; }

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
    if (std::fabs(position_ms - config_.lead_ms) <= config_.tolerance_ms) return;
    const int to = line_for(estimate_.delay_ms, config_.lead_ms, config_.sample_rate, line_.max_delay());
    if (to == line_.delay()) return;
    if (moves_.size() < moves_.capacity()) {
        moves_.push_back(DelayMove{samples_, line_.delay(), to, estimate_.delay_ms, estimate_.confidence});
    }
    ++move_count_;
    line_.set_delay(to);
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
    next_check_ = interval_ / 4;
}

}  // namespace qzaec
