// One run of the streaming processor over a pair of signals, as the qzaec
// tool does it: the delay chosen (fixed, estimated once, or tracked), the
// output lined up with the microphone (the processor's latency taken off at
// the start and flushed at the end), chunk by chunk so memory does not grow
// with the length, with progress, statistics and the report's time lines.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qzaec/delay_estimator.hpp"
#include "qzaec/resampler.hpp"
#include "qzaec/stream.hpp"

namespace qz_tool {

// A mono signal at full scale +-1, read front to back, possibly twice.
class Source {
public:
    virtual ~Source() = default;
    virtual std::size_t read(std::span<float> out) = 0;  // 0 at the end
    virtual void rewind() = 0;
    virtual int rate() const = 0;
    virtual std::int64_t frames() const = 0;
};

// A signal in memory (the demo's).
class VectorSource : public Source {
public:
    VectorSource(const std::vector<int16_t>& samples, int rate) : samples_(samples), rate_(rate) {}
    std::size_t read(std::span<float> out) override;
    void rewind() override { at_ = 0; }
    int rate() const override { return rate_; }
    std::int64_t frames() const override { return static_cast<std::int64_t>(samples_.size()); }

private:
    const std::vector<int16_t>& samples_;
    int rate_;
    std::size_t at_ = 0;
};

// Another source converted to a new rate (the speaker file at another rate
// than the microphone's), in time with the original.
class ResampledSource : public Source {
public:
    ResampledSource(Source& inner, int rate, qzaec::ResamplerQuality quality);
    std::size_t read(std::span<float> out) override;
    void rewind() override;
    int rate() const override { return rate_; }
    std::int64_t frames() const override;

private:
    Source& inner_;
    int rate_;
    qzaec::Resampler resampler_;
    std::vector<float> in_, out_;
    std::size_t out_at_ = 0, out_end_ = 0;
    std::int64_t delivered_ = 0, inner_read_ = 0;
    bool ended_ = false;
};

enum class DelayChoice { fixed, automatic, track };

struct RunOptions {
    qzaec::StreamConfig stream;      // stream_rate is the microphone's
    DelayChoice delay = DelayChoice::fixed;
    bool progress = false;           // a progress bar on standard error
    bool timeline = false;           // keep the report's time lines
    std::function<void(std::span<const float>)> on_mic;  // sees each block of the microphone as read
};

// Who is heard in a window, from the signals' levels: the loudspeaker
// plays where its level is within 30 dB of its loudest window and above
// -60 dBFS; the near end talks where the output (the echo taken out) is
// 10 dB above its floor (its 10th percentile) and, while the loudspeaker
// plays, within 10 dB of the microphone (else it is the echo's residue).
enum class Talk : std::uint8_t { none, far_only, near_only, both };

// The report's time lines: one point per window of window samples.
struct Timeline {
    std::size_t window = 0;
    std::vector<float> mic_min, mic_max, out_min, out_max, far_min, far_max;
    std::vector<double> mic_energy, out_energy, far_energy;
    std::vector<double> mic_upper, out_upper;  // the part above the processing rate's Nyquist frequency
    std::vector<float> delay_ms, speech;
    std::vector<Talk> talk;
};

struct RunResult {
    std::int64_t samples = 0;      // microphone samples in and out
    std::int64_t far_samples = 0;  // speaker samples read
    std::int64_t far_left = 0;     // speaker samples after the microphone's end (read, not used)
    double seconds = 0.0, wall_seconds = 0.0;
    qzaec::DelayTrend trend;        // automatic: over the whole signal, where tracking starts
    double delay_ms = 0.0;          // the delay line at the end
    double echo_delay_ms = 0.0;     // how late the echo is at the end
    double mic_delay_ms = 0.0;      // the microphone's own delay (an echo sooner than the lead)
    std::vector<qzaec::DelayMove> moves;
    double drift_ppm = 0.0;         // the drift followed at the end (tracking: as measured)
    double echo_reduction_db = 0.0;  // over the windows where the speaker plays
    // The same below and above the processing rate's Nyquist frequency (NaN
    // when the stream has nothing above it).
    double lower_echo_reduction_db = std::numeric_limits<double>::quiet_NaN();
    double upper_echo_reduction_db = std::numeric_limits<double>::quiet_NaN();
    // Long-term power spectra of the microphone and the output (Hann frames
    // of 512 samples, a few a second), bins 0 ... the stream's Nyquist frequency.
    std::vector<double> mic_spectrum, out_spectrum;
    double active_seconds = 0.0;
    double far_only_seconds = 0.0, near_only_seconds = 0.0, double_talk_seconds = 0.0;  // Talk, in seconds
    double far_only_echo_reduction_db = 0.0;  // over the windows of Talk::far_only (NaN: none)
    std::uint64_t frames = 0, speech_frames = 0;
    std::size_t latency = 0;
    std::int32_t frame_length = 0, filter_length = 0;
    bool resampled = false;
    std::vector<int32_t> impulse_response, noise_spectrum;
    Timeline timeline;
};

// Runs mic and far through the processor; write receives the output in
// order, exactly mic.frames() samples in all. Throws what the processor,
// the sources or write throw.
RunResult run(Source& mic, Source& far, const RunOptions& options,
              const std::function<void(std::span<const int16_t>)>& write);

// The delay estimate over two whole sources (rewound afterwards).
// mic_samples, when given, receives the microphone's length as read.
qzaec::DelayEstimate estimate_whole(Source& mic, Source& far, double max_delay_ms, std::int64_t* mic_samples = nullptr);
// The delay and drift over two whole sources, window by window (rewound afterwards).
qzaec::DelayTrend scan_whole(Source& mic, Source& far, double max_delay_ms);

}  // namespace qz_tool
