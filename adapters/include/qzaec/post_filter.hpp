// Residual-echo post-filter: a gain per band that removes the far end's
// power still left in a signal after the echo canceller, and keeps whatever
// of the signal the far end does not explain (the near end's speech).
//
// Two layers, so that every band a front end carries is driven by one gain
// logic:
//
// - PostFilter works on powers only. Per frame it takes, for each band, the
//   far-end (reference) power as the canceller sees it, the power of the
//   signal the gain applies to (the output) and the microphone's power, and
//   returns a gain per band. The bands are the bins of one spectrum, evenly
//   spaced from 0 to the Nyquist frequency of the processing rate, followed
//   by any extra bands the caller adds (the upper band of a band-split
//   stream, for one); the decisions that need the canceller's view (is the
//   far end alone? is the canceller adapted?) are taken over the spectrum's
//   bins and apply to the extra bands as well.
// - ResidualEchoFilter is the stage on a processing-rate stream: it frames,
//   windows and transforms (FFTW) the canceller's inputs and the output,
//   asks a PostFilter for the gains and resynthesises the output by
//   overlap-add. It adds one frame of latency.
//
//   qzaec::PostFilter pf({.bands = bins + extra, .spectrum_bands = bins});
//   per frame: auto g = pf.gains({.reference = far_power, .output = out_power,
//                                 .microphone = mic_power});
//
// The echo is estimated per band from the far end, at the microphone and
// in the output: couplings to the far end's power accumulated over the
// room's tail and to the spread a distorting loudspeaker adds (neighbouring
// bins, odd harmonics), learnt while the canceller removes most of the
// microphone. The microphone's model holds whatever the canceller does
// (after an echo-path change, before it has adapted): where the microphone
// holds no more than the far end explains, the far end plays alone and
// every gain goes to the floor. Where the near end talks, the gain removes
// the estimated echo and keeps what lies beyond it, smoothed in time and
// across bands. Since the gains follow the estimated echo and not the
// output's level, near-end speech above the residual passes in double talk.
//
// Construction allocates; gains() and process() allocate nothing, take no
// lock and start no thread. Calls on one object must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qzaec {

// The strength and floor a stream uses unless told otherwise.
inline constexpr double default_residual_echo_strength = 2.0;
inline constexpr double max_residual_echo_strength = 8.0;

struct PostFilterConfig {
    int32_t bands = 0;           // values per frame in each span, 1 ... 4096
    int32_t spectrum_bands = 0;  // the first ones: bins 0 ... Nyquist of one spectrum (>= 2); the rest are extra bands
    double frame_ms = 8.0;       // time between frames, for the time constants
    // The margin on both echo estimates: how many times its estimate of the
    // echo the gain removes, and how far beyond the microphone's echo the
    // near end must reach to be heard (0 ... 8; 0 leaves every gain at 1).
    double strength = default_residual_echo_strength;
    double floor_db = -40.0;     // lowest gain, -80 ... 0 dB
    // Reference power per band below which the far end counts as silent, in
    // the scale of the powers passed (any one scale, the same for all spans).
    float silence = 1e-10f;
};

// One frame's powers per band (each span holds config.bands values, all in
// one scale). The reference is the far end as delayed for the canceller and
// aligned with the output frame; for bands no canceller ran on, the
// microphone's power is the output's.
struct PostFilterFrame {
    std::span<const float> reference;
    std::span<const float> output;
    std::span<const float> microphone;
};

class PostFilter {
public:
    // Throws std::invalid_argument naming the setting, its value and the range.
    explicit PostFilter(const PostFilterConfig& config);
    ~PostFilter();
    PostFilter(PostFilter&&) noexcept;
    PostFilter& operator=(PostFilter&&) noexcept;
    PostFilter(const PostFilter&) = delete;
    PostFilter& operator=(const PostFilter&) = delete;

    // The gains of this frame, one per band, in [floor, 1] (amplitude); the
    // span stays valid until the next call. Throws std::invalid_argument
    // unless each span holds config().bands values.
    std::span<const float> gains(const PostFilterFrame& frame);

    // The last frame's estimate of the echo power left in the output, per band.
    std::span<const float> echo_estimate() const;

    // Forgets everything learnt; keeps the configuration.
    void reset();

    const PostFilterConfig& config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The post-filter as a stage on the processing-rate stream.
struct ResidualEchoConfig {
    int32_t frame_length = 128;  // samples, 2 ... 1024 (the canceller's frame)
    int32_t sample_rate = 16000;
    double strength = default_residual_echo_strength;
    double floor_db = -40.0;
    // Frames the filtered signal lags the canceller's frames (1 when the
    // suppressor runs in between, whose output lags its input by a frame).
    int32_t lag_frames = 1;
};

class ResidualEchoFilter {
public:
    explicit ResidualEchoFilter(const ResidualEchoConfig& config);
    ~ResidualEchoFilter();
    ResidualEchoFilter(ResidualEchoFilter&&) noexcept;
    ResidualEchoFilter& operator=(ResidualEchoFilter&&) noexcept;
    ResidualEchoFilter(const ResidualEchoFilter&) = delete;
    ResidualEchoFilter& operator=(const ResidualEchoFilter&) = delete;

    // One frame: mic and far are the frames the canceller was given, frame
    // the signal to filter (the canceller's output, or the suppressor's),
    // filtered in place; it comes out latency() samples later. Each span
    // holds frame_length samples (else std::invalid_argument).
    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> frame);

    std::size_t latency() const;  // samples: one frame
    void reset();
    PostFilter& post_filter();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qzaec
