// qzaec::StreamProcessor: echo cancellation and suppression on a live or
// recorded stream, for every front end (the qzaec tool, plugins, bindings).
//
//   qzaec::StreamProcessor p({.stream_rate = 48000, .delay_mode = qzaec::DelayMode::track});
//   for each block (any length, the same for the three spans):
//       p.process(mic, loudspeaker, out);        // float in [-1, 1), or int16
//   out lags mic by p.latency() samples.
//
// Inside: the loudspeaker signal through a delay line (fixed, or following
// the delay estimator), both signals converted to the processing rate when
// the stream's differs, cut into frames, each frame through the canceller
// and the linked suppressor, and the output converted back. Above the
// processing rate the stream is split in two bands (band_split.hpp) and the
// upper one added back; else, and with Band::lower, libsamplerate converts.
//
// After construction process() allocates nothing, takes no lock and starts
// no thread; it runs the delay estimator's transforms (FFTW) in tracking
// mode. Calls on one object must not overlap. At equal rates the int16
// path computes exactly what the C calls compute on the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qzaec/delay_estimator.hpp"
#include "qzaec/delay_line.hpp"
#include "qzaec/post_filter.hpp"
#include "qzaec/resampler.hpp"

namespace qzaec {

// Streams above the processing rate: the whole band (the lower band
// processed, the upper band kept under a gain that follows the lower band's;
// see band_split.hpp), or the lower band alone (converted to the processing
// rate and back, nothing above its Nyquist frequency kept).
enum class Band { full, lower };

// How the loudspeaker signal is lined up with its echo. One meaning of the
// delay everywhere: echo_delay_ms is how late the echo arrives at the
// microphone after the loudspeaker sample that causes it; the loudspeaker
// signal is delayed by that less the lead (where the echo is put inside
// the canceller's filter: 8 ms, or an eighth of a shorter tail).
enum class DelayMode {
    fixed,  // the echo echo_delay_ms late (gliding with drift_ppm)
    track,  // followed from echo_delay_ms (-1: found from the signals) and drift_ppm, see DelayTracker
};

struct StreamConfig {
    int32_t stream_rate = 16000;      // Hz of the blocks passed to process(), 1 ... 768000
    int32_t processing_rate = 16000;  // Hz of the canceller and suppressor, 1 ... 32767
    // At the processing rate: frame_length samples, or frame_ms when 0
    // (a whole number of samples, 1 ... 128, even with the suppressor, no
    // prime factor above 17); echo tail filter_length samples, or tail_ms
    // when 0 (at most 8 frames).
    int32_t frame_length = 0;
    double frame_ms = 8.0;
    int32_t filter_length = 0;
    double tail_ms = 64.0;
    bool suppress = true;              // noise and residual-echo suppressor after the canceller
    bool speech_detection = true;      // speech flag (speech_frames())
    // Attenuation limits of the suppressor, in dB, negative (-60 ... 0); empty: the library's
    // defaults (noise -15, residual echo -40, residual echo during near-end speech -15).
    std::optional<int32_t> noise_attenuation_db;
    std::optional<int32_t> echo_attenuation_db;
    std::optional<int32_t> echo_attenuation_talk_db;
    // Residual-echo post-filter after the canceller and the suppressor (one
    // frame more latency; see qzaec/post_filter.hpp); strength 0 ... 8.
    bool residual_echo = false;
    double residual_echo_strength = default_residual_echo_strength;
    DelayMode delay_mode = DelayMode::track;
    double echo_delay_ms = -1.0;       // how late the echo arrives, ms, 0 ... max_delay_ms; -1: not known (0 when fixed)
    double drift_ppm = 0.0;            // the playback clock's drift, the echo growing later, ppm (-2000 ... 2000)
    // The microphone path delayed by this much (0 ... 100 ms, added to
    // latency()), for an echo that arrives sooner than the lead; -1: as
    // needed for the echo_delay_ms given (none when it is not known).
    double mic_delay_ms = -1.0;
    double max_delay_ms = 500.0;       // delay line capacity and search range
    double track_interval_s = 1.0;     // track: how often the estimate is looked at
    ResamplerQuality resampler_quality = ResamplerQuality::fastest;  // Band::lower's converters
    Band band = Band::full;
};

class StreamProcessor {
public:
    // Throws std::invalid_argument naming the parameter, its value and the
    // allowed range (and, for a frame or tail that does not fit, the
    // nearest that does).
    explicit StreamProcessor(const StreamConfig& config);
    ~StreamProcessor();
    StreamProcessor(StreamProcessor&&) noexcept;
    StreamProcessor& operator=(StreamProcessor&&) noexcept;
    StreamProcessor(const StreamProcessor&) = delete;
    StreamProcessor& operator=(const StreamProcessor&) = delete;

    // Any block length, equal for the three spans (else std::invalid_argument).
    // out may be mic itself. Float samples are full scale at +-1 (clamped;
    // one that is not a number reads as 0).
    void process(std::span<const float> mic, std::span<const float> far, std::span<float> out);
    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> out);

    // out[i] stands for mic[i - latency()]: one frame of framing, one more with
    // the suppressor, one more with the residual-echo post-filter, and with rate conversion the converters' look-ahead
    // (then rounded to the nearest sample). Fixed for the object's life.
    std::size_t latency() const;

    const StreamConfig& config() const;
    int32_t frame_length() const;    // samples at the processing rate
    int32_t filter_length() const;
    bool resampling() const;   // the stream rate differs from the processing rate
    bool band_split() const;   // ... and is above it, the whole band kept

    // The loudspeaker delay in use (processing-rate samples, and ms), how
    // late the echo is (ms, as echo_delay_ms: tracking, where the canceller's
    // filter shows it) and the microphone's own delay (ms).
    int delay_samples() const;
    double delay_ms() const;
    double echo_delay_ms() const;
    double mic_delay_ms() const;
    // Tracking mode: the latest estimate, the jumps so far (empty when
    // fixed); the clock drift the delay glides along (tracking: as
    // measured, 0 until it glides).
    DelayEstimate last_estimate() const;
    std::span<const DelayMove> delay_moves() const;
    double drift_ppm() const;

    std::uint64_t frames() const;         // frames processed
    std::uint64_t speech_frames() const;  // of which the suppressor flagged speech
    bool speech() const;                  // the last frame's flag
    // Output samples the rate converters could not deliver in time (always 0
    // unless the library misjudged their look-ahead); the latency is kept.
    std::uint64_t underruns() const;

    // The canceller's estimate of the echo path behind the delay line
    // (filter_length() taps in its own fixed-point scale), and the
    // suppressor's noise power estimate per bin. These allocate.
    std::vector<int32_t> impulse_response();
    std::vector<int32_t> noise_spectrum();

    // Back to the state right after construction (the canceller and the
    // suppressor are made anew: this allocates).
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qzaec
