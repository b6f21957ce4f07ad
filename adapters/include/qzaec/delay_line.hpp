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
    // (within -47 dB of an exact delay up to 95 % of the band). set_delay() stops the glide.
    static constexpr int kGlideMin = 32;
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
    double max_delay_ms = 500.0;    // search range and delay line capacity (0 ... 2000)
    // How late the echo is expected: the line starts at echo_delay_ms -
    // lead_ms (0 when that is negative), until the first confident estimate.
    double echo_delay_ms = 0.0;
    double drift_ppm = 0.0;         // a drift known from the start: the line glides at it (-2000 ... 2000)
    // The estimator is read every interval (an eighth of it until its first
    // confident estimate), the canceller's filter every eighth, but no
    // closer than filter_length samples (0 ... 3600 s).
    double interval_s = 1.0;
    double memory_s = 2.0;          // the estimator's window (0 ... 3600 s)
    double lead_ms = 8.0;           // where the main arrival is put inside the echo filter
    double tolerance_ms = 8.0;      // the delay jumps once the arrival is further than this from the lead
    bool follow_drift = true;       // glide with the drift the filter shows (see DelayTracker)
    double min_confidence = 0.3;
    std::size_t filter_length = 0;  // taps of the filters decide() is given (0: none)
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

// The loudspeaker delay line following the echo, in two loops.
//
// The coarse loop reads the delay estimator (the whole search range, on the
// undelayed loudspeaker signal): when it is confident and the main arrival
// has left lead +- tolerance, the delay jumps so that the arrival sits at
// the lead (each jump is logged in moves()). This finds the first delay
// (from a sure estimate: confidence 0.5, or two reads in a row on one
// delay) and follows a path that jumps. It leaves the line alone while the
// canceller's filter (decide()) holds a steady echo path, unless two sure
// reads in a row put the echo elsewhere (a far end with a steady pitch
// lets a filter a pitch period or so off hold steady too).
//
// The fine loop measures the residual delay in the delay line's own
// coordinates: a second estimator, over a short range and a window of
// 0.2 s, on the delayed loudspeaker signal, finds where the echo sits behind
// the line's output, to a fraction of a sample. Added to the line's delay of
// the window's time, that is where the echo is; a line through the recent
// values (and the coarse estimates before them, each kind with its own
// offset) gives the clock drift. Once they span 0.5 s and show a movement
// that stands out of their scatter, the line glides at that drift from
// where it stands (no jump), and from then on at the drift the residual
// shows (once the glide has a second of its own points, from those alone),
// plus a catch-up of at most 10 ppm that holds the residual where the
// glide found it: the echo stays where the filter put it. As the line
// follows the drift, the residual stands still, and its window does not
// smear. The coarse estimator's blocks are short (about 128 ms), so the
// first delay follows the far end's first speech closely.
//
// Decisions fall on fixed sample counts, so the output does not depend on
// how the signals are cut into blocks. Allocates nothing per call.
class DelayTracker {
public:
    // Throws std::invalid_argument on a setting outside its range.
    explicit DelayTracker(const DelayTrackerConfig& config);

    // far_out = far through the delay line; mic and far feed the estimator.
    // Decisions from the estimator alone. Throws std::invalid_argument when
    // the lengths differ.
    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> far_out);

    // For a caller that runs a canceller on the line's output: at most
    // until_decision() samples at a time through advance(), and when that
    // comes to 0, decide() with the canceller's filter as it stands after
    // them (filter_length taps, or empty).
    std::uint64_t until_decision() const { return next_decision_ - samples_; }
    void advance(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> far_out);
    void decide(std::span<const int32_t> filter);

    int delay() const { return static_cast<int>(line_.exact_delay() + 0.5); }
    double delay_ms() const;
    // The clock drift measured (ppm, the echo growing later; 0 until the
    // line glides), and the line's own rate (with its catch-up).
    double drift_ppm() const { return line_.gliding() ? drift_ * 1e6 : 0.0; }
    double glide_ppm() const { return line_.rate() * 1e6; }
    // How late the echo is (ms): the line's delay and where the echo sits
    // in the filter (the lead until the filter shows it).
    double echo_delay_ms() const;
    const DelayEstimate& last_estimate() const { return estimate_; }
    std::span<const DelayMove> moves() const { return moves_; }
    std::size_t move_count() const { return move_count_; }
    std::uint64_t samples() const { return samples_; }
    const DelayTrackerConfig& config() const { return config_; }
    void reset();

    // The delay line that puts an arrival estimated at delay_ms at lead_ms.
    static int line_for(double delay_ms, double lead_ms, int sample_rate, int max_delay_samples);

private:
    void start_line();
    void check_estimate();
    void read_filter(std::span<const int32_t> filter);
    void follow_copy(double energy);
    void follow_residual();
    void forget_residual();
    bool window_time(double memory_s, double since, double* when) const;
    void add_point(double when, double echo, bool residual);
    void steer(double when);
    double line_at(double sample) const;

    DelayTrackerConfig config_;
    DelayEstimator estimator_;
    DelayEstimator residual_;  // short range, on the line's output
    DelayLine line_;
    DelayEstimate estimate_;
    std::vector<DelayMove> moves_;
    std::size_t move_count_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t next_decision_ = 0;
    std::uint64_t step_ = 0;  // samples between decisions
    std::uint64_t steps_ = 0;
    bool found_ = false;      // a confident estimate was seen
    double last_confident_ms_ = -1.0;  // the previous read's estimate when confident, else -1
    std::size_t coarse_blocks_ = 0, residual_blocks_ = 0;  // the estimators' blocks when last read
    int initial_ = 0;
    // The canceller's filter now and at the previous decision.
    std::vector<double> filter_, previous_, copy_;
    bool previous_valid_ = false;
    // Once the glide holds, a copy of the filter: how far the echo has moved
    // in it since (samples), which the catch-up brings back to 0.
    bool copy_valid_ = false, moved_valid_ = false;
    double moved_ = 0.0;
    bool steady_ = false;     // the filter holds a steady echo path
    double position_ = -1.0;  // where the echo sits in the filter (samples), -1 until seen
    double drift_ = 0.0;      // samples per sample
    double target_ = 0.0;     // the residual the glide holds (samples)
    double glide_from_ = 0.0; // when the glide began (sample)
    bool held_ = false;       // the glide holds target_
    // The line's delay at each decision, and where the echo was (time,
    // line + residual, in samples), rings.
    static constexpr std::size_t kHistory = 48;
    double line_t_[kHistory] = {}, line_d_[kHistory] = {}, line_e_[kHistory] = {};
    double step_energy_ = 0.0;  // loudspeaker energy since the last decision
    int outliers_ = 0;
    double residual_since_ = -1.0;     // the residual estimator's window starts after this sample
    std::size_t residual_points_ = 0;  // points from it since
    bool placed_ = false;       // the line was placed by an estimate
    std::size_t line_count_ = 0;
    double history_t_[kHistory] = {}, history_a_[kHistory] = {};
    bool history_residual_[kHistory] = {};  // the point came from the residual estimator
    std::size_t history_count_ = 0;
};

}  // namespace qzaec
