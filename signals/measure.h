// Quality measures of a processed call (calls.h): how much echo is removed
// where only the far end plays, and how much of the near end's speech is
// kept where it talks alone and in double talk; over the whole band or a
// band of it, over the whole call or an interval, or the worst short window.
//
//   const qz_signals::Meter m(call, out, processor.latency());
//   m.echo_reduction_db();                          // far end alone
//   m.near_kept_db(qz_signals::Talk::double_talk);  // 0 dB: all kept
//   qz_signals::Meter(call, out, latency, {8000, 20000}).echo_reduction_db();
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "calls.h"

namespace qz_signals {

struct Band {
    double low_hz = 0.0;
    double high_hz = 0.0;  // 0: up to the Nyquist frequency
};

// Seconds of the call; the defaults take all of it.
struct Interval {
    double begin_s = 0.0;
    double end_s = 1e30;
};

class Meter {
public:
    // out[i + latency] is what the processor made of call.mic[i]; out may be
    // shorter than the call (the rest is not measured).
    Meter(const Call& call, std::span<const int16_t> out, std::size_t latency, Band band = {});

    // Microphone energy over output energy (dB) over the samples labelled
    // far only in the interval.
    double echo_reduction_db(Interval interval = {}) const;
    // The lowest echo_reduction_db() over windows of window_s (hop a fifth of
    // it) in the interval, over windows mostly far only that carry echo.
    double worst_echo_reduction_db(double window_s = 0.5, Interval interval = {}) const;
    // How much of the near end's speech the output keeps over the samples
    // labelled `talk` (near_only or double_talk) in the interval: the energy
    // of the output's projection on the near-end component, 20 ms at a time,
    // against the component's energy (0 dB: all kept; residual echo and
    // noise, uncorrelated with it, do not count).
    double near_kept_db(Talk talk, Interval interval = {}) const;
    // Output energy over microphone energy (dB) over the samples labelled `talk`.
    double level_db(Talk talk, Interval interval = {}) const;

    std::size_t size() const { return out_.size(); }

private:
    std::pair<std::size_t, std::size_t> span_of(Interval interval) const;

    int rate_;
    std::vector<Talk> labels_;
    std::vector<double> mic_, out_, near_, echo_;
};

}  // namespace qz_signals
