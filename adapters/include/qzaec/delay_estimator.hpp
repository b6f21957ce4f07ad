// Bulk-delay estimation between a loudspeaker signal and a microphone
// signal that carries its echo.
//
// The estimator correlates the two signals over a sliding window with a
// phase transform (the cross spectrum, accumulated block by block, is
// weighted to unit magnitude before it is transformed back), so the lag of
// the echo path's main arrival stands out as one peak whatever the colour
// of the speech, the near-end talk or the noise. Its confidence compares
// that peak with the strongest one elsewhere in the search range (more than
// 10 ms away, beyond the early reflections) and with the correlation's
// level over the whole range: a tone gives a row of equal peaks, an
// unrelated pair no peak that stands out, and both a confidence near zero.
//
// Built on FFTW (single precision), which is GPL: this file and
// delay_estimator.cpp are part of the adapters library, never of the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qzaec {

struct DelayEstimatorConfig {
    int sample_rate = 16000;          // Hz, of both signals
    double max_delay_ms = 500.0;      // search range 0 ... max_delay_ms
    double memory_s = 0.0;            // time constant of the window; 0: everything pushed so far
    double min_confidence = 0.3;      // an estimate at or above this is "confident"
    // Microphone samples per block (ms, 0 ... 1000): about this long, so
    // that an estimate can follow each block this soon; 0: blocks at least
    // as long as the search range (fewer, larger transforms).
    double block_ms = 0.0;
};

struct DelayEstimate {
    bool valid = false;        // enough loudspeaker signal has been seen
    bool confident = false;    // valid and confidence >= min_confidence
    int delay_samples = 0;     // lag of the main arrival, microphone behind loudspeaker
    double delay_ms = 0.0;
    double confidence = 0.0;   // 0 (no distinct peak) ... 1 (one clean peak)
};

class DelayEstimator {
public:
    // Throws std::invalid_argument on a rate below 1000 Hz, a negative or
    // too long search range (above 2 s), a negative memory or a block
    // outside 0 ... 1000 ms.
    explicit DelayEstimator(const DelayEstimatorConfig& config);
    ~DelayEstimator();
    DelayEstimator(DelayEstimator&&) noexcept;
    DelayEstimator& operator=(DelayEstimator&&) noexcept;
    DelayEstimator(const DelayEstimator&) = delete;
    DelayEstimator& operator=(const DelayEstimator&) = delete;

    // Appends equally long stretches of both signals (any length). Every
    // block_length() samples one block enters the window. Allocates nothing.
    // Throws std::invalid_argument when the lengths differ.
    void push(std::span<const float> mic, std::span<const float> far);
    void push(std::span<const int16_t> mic, std::span<const int16_t> far);

    // Closes a partly filled block as if the rest were silence (the end of a recording).
    void flush();

    // The estimate over the window so far (one inverse transform; allocates nothing).
    DelayEstimate estimate();

    void reset();

    const DelayEstimatorConfig& config() const;
    int max_delay_samples() const;
    std::size_t block_length() const;      // samples per block
    std::size_t blocks() const;            // blocks that entered the window since the last reset
    std::uint64_t samples_pushed() const;  // since the last reset

    // The phase-transformed correlation of the last estimate(), lag 0 ...
    // max_delay_samples(), peak normalised to 1 (for plots).
    std::span<const float> correlation() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How late the echo is over a recording, and how it moves: the delay
// estimated over consecutive windows, and a line through the confident
// ones (those far from it left out), for a front end that has the whole
// recording before it processes it.
struct DelayTrend {
    bool found = false;          // confident windows to go by
    double echo_delay_ms = 0.0;  // at the start: on the line, or the first confident window's
    double drift_ppm = 0.0;      // the line's slope, the echo growing later (0 unless it stands out)
    std::size_t windows = 0;     // windows that held loudspeaker signal
    std::size_t confident = 0;   // of which confident
    std::size_t used = 0;        // of which on the line
};

class DelayScan {
public:
    // Windows of window_s (0.5 ... 60 s). Throws std::invalid_argument as DelayEstimator does.
    explicit DelayScan(const DelayEstimatorConfig& config, double window_s = 2.0);
    ~DelayScan();
    DelayScan(DelayScan&&) noexcept;
    DelayScan& operator=(DelayScan&&) noexcept;
    void push(std::span<const float> mic, std::span<const float> far);
    void push(std::span<const int16_t> mic, std::span<const int16_t> far);
    // The trend over everything pushed (the last, partial window counts when over half full).
    DelayTrend finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The estimate over two whole signals (equal lengths; the shorter length is used otherwise).
DelayEstimate estimate_delay(std::span<const float> mic, std::span<const float> far, const DelayEstimatorConfig& config);

}  // namespace qzaec
