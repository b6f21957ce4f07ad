// A loudspeaker delay line in front of the echo canceller, set by the caller
// (DelayLine) or following the delay estimator (DelayTracker).
//
// The canceller's echo filter spans a fixed tail (64 ms by default) that
// starts at the loudspeaker sample played with the microphone sample; a
// playback path with more delay than that leaves the echo outside the
// filter and nothing is cancelled. Delaying the loudspeaker signal by the
// path's bulk delay, less a small lead for arrivals ahead of the main one,
// brings the echo back inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qzaec/delay_estimator.hpp"

namespace qzaec {

class DelayLine {
public:
    // Throws std::invalid_argument on a negative capacity.
    explicit DelayLine(int max_delay_samples);

    // Throws std::invalid_argument outside 0 ... max_delay(). Takes effect
    // with the next sample: a longer delay repeats recent samples, a
    // shorter one skips some.
    void set_delay(int samples);
    int delay() const { return delay_; }
    int max_delay() const { return max_delay_; }

    // A delay that glides: delay_samples now (fractional, at least
    // kGlideMin), changing by rate samples per sample (a clock drift of
    // rate * 1e6 ppm), each output sample interpolated with a windowed sinc
    // (flat to 90 % of the band). set_delay() stops the glide.
    static constexpr int kGlideMin = 16;
    void glide(double delay_samples, double rate);
    bool gliding() const { return gliding_; }
    double exact_delay() const { return gliding_ ? glide_delay_ : double(delay_); }
    double rate() const { return gliding_ ? glide_rate_ : 0.0; }

    // out[i] = in[i - delay()] (silence before the first sample); out may be
    // in itself. Throws std::invalid_argument when the lengths differ.
    void process(std::span<const int16_t> in, std::span<int16_t> out);
    void reset();

private:
    std::vector<int16_t> ring_;
    std::size_t mask_ = 0;
    std::size_t write_ = 0;
    int delay_ = 0;
    int max_delay_ = 0;
    bool gliding_ = false;
    double glide_delay_ = 0.0, glide_rate_ = 0.0;
};

struct DelayTrackerConfig {
    int sample_rate = 16000;
    double max_delay_ms = 500.0;    // search range and delay line capacity
    double initial_delay_ms = 0.0;  // the delay line before the first confident estimate
    double interval_s = 1.0;        // how often the estimate is looked at
    double memory_s = 4.0;          // the estimator's window
    double lead_ms = 8.0;           // where the main arrival is put inside the echo filter
    double tolerance_ms = 8.0;      // the delay jumps once the arrival is further than this from the lead
    bool follow_drift = true;       // glide with a steady drift between jumps (see DelayTracker)
    double min_confidence = 0.3;
    std::size_t log_capacity = 1024;  // moves kept in moves(); later ones are only counted
};

// Where the main arrival is best put inside an echo filter of tail_ms: far
// enough in for the arrivals just ahead of it (8 ms, or an eighth of a
// short tail), the rest of the tail left for the reverberation after it.
inline double lead_ms_for_tail(double tail_ms) { return tail_ms / 8.0 < 8.0 ? tail_ms / 8.0 : 8.0; }

// One move of the delay line.
struct DelayMove {
    std::uint64_t sample = 0;  // samples processed when it took effect
    int from = 0;              // delay line, samples
    int to = 0;
    double estimate_ms = 0.0;  // the estimate that caused it
    double confidence = 0.0;
};

// The loudspeaker delay line following the estimator. Every interval (a
// quarter of it until the first confident estimate) it reads the estimate;
// when it is confident and the main arrival has left lead +- tolerance, the
// delay jumps so that the arrival sits at the lead again (each jump is
// logged in moves()). Between jumps, with follow_drift, it fits a line
// through the recent confident estimates: once they show a steady drift
// (two clocks a few hundred ppm apart), the delay glides along that line,
// so the canceller sees an echo path that stands still instead of one that
// creeps and jumps. The decisions fall on fixed sample counts, so the output
// does not depend on how the signals are cut into blocks. Allocates nothing
// per call.
class DelayTracker {
public:
    explicit DelayTracker(const DelayTrackerConfig& config);

    // far_out = far through the delay line; mic and far feed the estimator.
    // Throws std::invalid_argument when the lengths differ.
    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> far_out);

    int delay() const { return static_cast<int>(line_.exact_delay() + 0.5); }
    double delay_ms() const;
    double drift_ppm() const { return line_.rate() * 1e6; }  // the glide followed, 0 when none
    const DelayEstimate& last_estimate() const { return estimate_; }
    std::span<const DelayMove> moves() const { return moves_; }
    std::size_t move_count() const { return move_count_; }
    std::uint64_t samples() const { return samples_; }
    const DelayTrackerConfig& config() const { return config_; }
    void reset();

    // The delay line that puts an arrival estimated at delay_ms at lead_ms.
    static int line_for(double delay_ms, double lead_ms, int sample_rate, int max_delay_samples);

private:
    void check();
    void follow();

    DelayTrackerConfig config_;
    DelayEstimator estimator_;
    DelayLine line_;
    DelayEstimate estimate_;
    std::vector<DelayMove> moves_;
    std::size_t move_count_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t next_check_ = 0;
    std::uint64_t interval_ = 0;
    bool found_ = false;  // a confident estimate was seen
    // The recent confident estimates (time in s, delay in ms), a ring.
    static constexpr std::size_t kHistory = 48;
    double history_t_[kHistory] = {}, history_d_[kHistory] = {};
    std::size_t history_count_ = 0;
    int initial_ = 0;
};

}  // namespace qzaec
