// Band split: a stream above the processing rate (32, 44.1, 48 kHz against
// 16 kHz) cut at the processing rate's Nyquist frequency, its lower band
// processed at the processing rate and its upper band kept at the stream
// rate and added back under a gain.
//
//   lower band   mic, far --[decimating filter]--> processing rate --> canceller, suppressor
//   upper band   mic delayed - (the lower band as it went in, interpolated back)
//   output       (processed lower band, interpolated) + gain * upper band
//
// The upper band is what the lower band's filters leave of the microphone,
// taken against the same interpolator that returns the processed lower band:
// with the lower band returned as it went in and every gain at 1 the output
// is the microphone delayed by latency() samples, whatever the filters'
// ripple and aliasing (rounding aside). The converters are polyphase FIR
// filters for any rational ratio (3:1 at 48 kHz, 2:1 at 32 kHz, 441:160 at
// 44.1 kHz), much cheaper than a general-purpose resampler.
//
// Allocation only at construction; split() and join() run on the caller's
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzaec {

// A polyphase FIR converter between two rates in a rational ratio, for a few
// channels in lock step: output k stands for input time k * from / to -
// lag(), each the dot product of `taps` inputs with one phase of a
// Kaiser-windowed low-pass cut at `cutoff` (a fraction of the lower rate's
// Nyquist frequency). The first `filtered` channels are filtered; any
// further channel is sampled (held) at the filter's centre, for side values
// such as a gain that must stay in step.
class PolyphaseConverter {
public:
    // taps: filter length at the input rate. extra_lag: input samples added
    // to the filter's own centre ((taps - 1) / 2), any real >= 0.
    PolyphaseConverter(int from_rate, int to_rate, int taps, double cutoff, double extra_lag, int filtered,
                       int held = 0, std::size_t max_block = 512);

    // n input samples of each channel (in[c][0 .. n)) in, the outputs they
    // complete written to out[c][0 ...); returns how many (at most
    // max_output(n)). n <= max_block.
    std::size_t process(const float* const* in, std::size_t n, float* const* out);
    std::size_t max_output(std::size_t n) const;

    double lag() const { return lag_; }  // input samples
    int taps() const { return taps_; }
    void reset();

private:
    int taps_, channels_, filtered_, phases_;
    std::int64_t step_num_, step_den_;  // input samples per output, as a fraction ...
    std::int64_t step_whole_, step_rem_;  // ... its whole part and remainder
    std::size_t max_block_;
    double lag_;
    int held_tap_;
    std::vector<float> table_;  // phases_ x taps_, each phase reversed for a forward dot product
    std::vector<std::vector<float>> history_;  // per channel: taps_ - 1 earlier inputs, then the block
    std::int64_t next_index_ = 0;  // input index of the next output, from the block's start
    std::int64_t next_rem_ = 0;    // its fractional part, in units of 1 / step_den_
    std::int64_t next_row_ = 0;    // its row of the table (output count mod step_den_), with exact phases
    bool exact_phases() const { return phases_ == step_den_; }
};

class BandSplit {
public:
    // core_latency: how many processing-rate samples the processed lower
    // band lags the lower band given to the processing (framing, suppressor).
    // stream_rate must be above processing_rate. Throws std::invalid_argument.
    BandSplit(int stream_rate, int processing_rate, std::size_t core_latency, std::size_t max_block = 256);

    // n (<= max_block) stream-rate samples in; the lower bands they complete
    // written to mic_low and far_low (floats, full scale 1); returns how
    // many (at most max_lower(n)). The microphone is kept for the upper band.
    // With mic_high and far_high, also each signal's energy above the
    // crossover (a high-pass at the stream rate: a fourth difference) over the stream samples
    // each lower-band sample stands for, one value per lower-band sample.
    std::size_t split(const float* mic, const float* far, std::size_t n, float* mic_low, float* far_low,
                      float* mic_high = nullptr, float* far_high = nullptr);

    // n processing-rate samples: the processed lower band, the lower band as
    // it went in (mic_low as split() gave it, or as rounded for the
    // processing) and the upper band's gain for each processed sample.
    // Writes the stream-rate output samples they complete; returns how many
    // (at most max_output(n)). Over any run the outputs produced never fall
    // behind the samples given to split().
    std::size_t join(const float* processed, const float* mic_low, const float* gain, std::size_t n, float* out);

    std::size_t max_lower(std::size_t n) const;
    std::size_t max_output(std::size_t n) const;
    // Output sample i stands for microphone sample i - latency().
    std::size_t latency() const { return latency_; }
    void reset();

private:
    // The upper band's energies: each signal's last samples and the block
    // (for a short high-pass), and the block's energies.
    static constexpr std::size_t kHighTaps = 5;
    std::vector<float> high_[2], high_energy_[2];

    PolyphaseConverter down_, up_;
    std::int64_t stream_rate_, processing_rate_;
    std::size_t core_latency_, latency_;
    void start_buckets();
    std::vector<float> buckets_[2];        // upper-band energies per lower-band sample to come
    std::size_t bucket_ = 0;               // the next stream sample's lower-band sample ...
    std::int64_t bucket_rem_ = 0;          // ... and remainder (in 1 / stream rate)
    std::size_t lower_made_ = 0;           // lower-band samples made by split()
    std::vector<float> mic_ring_;      // stream-rate microphone, for the upper band
    std::size_t mic_written_ = 0;      // stream samples given to split()
    std::size_t out_made_ = 0;         // stream samples made by join()
    std::vector<float> low_ring_;      // the lower band as it went in, delayed by core_latency
    std::size_t low_written_ = 0;
    std::vector<float> delayed_, processed_gain_, up_out_[3];  // join() scratch
};

// The upper band's gain, from what the canceller and suppressor did to the
// top of the lower band and from an estimate of the upper band's own echo.
//
// From the kernel: per frame, the root of the output's power over the
// microphone's in the lower band's upper half (a second difference weights
// it: -6 dB at half the band, -28 dB at an eighth), and below -18 dB (what
// the suppressor takes from noise, -15 dB by default, stays above) twice as
// steep in dB. Where the kernel removes echo the upper band's echo goes with
// it; where it keeps the near end (output and microphone alike) the upper
// band passes at 1; noise is lowered by what the suppressor takes from the
// band below.
//
// From the far end: the lower band says nothing where the far end's sound
// is mostly above the crossover (a hiss, a cymbal). So the far end's
// upper-band energy per frame, lined up as the kernel's far end is, goes
// through a short filter over frames (the echo's coupling and reverberation
// in the upper band, learnt where the kernel shows the far end alone) into
// an estimate of the microphone's upper-band echo, and the gain is at most
// what leaves the microphone's upper band less twice that estimate (none
// while the far end is silent: the near end alone and noise keep the first
// gain).
//
// The gain moves from one frame's value to the next's in a ramp over the
// frame.
class UpperBandGain {
public:
    // frame_length: the kernel's. output_lag: frames by which the kernel's
    // output lags its microphone frame (0 ... 3: one for the suppressor,
    // one for the residual-echo post-filter, whose decisions the gain then
    // follows too). floor: the lowest gain (linear). sample_rate: the
    // kernel's, for the upper band's echo estimate (0: none), which spans
    // 128 ms of frames (at most 32); max_delay: the largest far-end delay
    // plus microphone delay, in processing-rate samples, that frame() will
    // be given.
    UpperBandGain(std::size_t frame_length, std::size_t output_lag, float floor = 0.01f, int sample_rate = 0,
                  std::size_t max_delay = 0);

    // The upper-band energies of the microphone and the far end (as
    // BandSplit::split() gives them) for the next n processing-rate samples,
    // before the frames they belong to are given to frame().
    void energies(const float* mic_high, const float* far_high, std::size_t n);

    // One kernel frame: the microphone frame given to it and the frame it
    // returned (frame_length samples each); the delays (processing-rate
    // samples, at most max_delay together) by which the kernel's far end
    // and microphone lag the samples given to energies().
    void frame(const int16_t* mic, const int16_t* out, std::size_t far_delay = 0, std::size_t mic_delay = 0);

    // The gains of the processed samples first ... first + n - 1 (counted
    // from the start, the framer's output order: the output of frame f is
    // samples (f + 1) L ... (f + 2) L - 1). Those samples' frames must have
    // been given to frame().
    void gains(std::uint64_t first, std::size_t n, float* out) const;

    float last() const { return gain_[(frames_ + 3) & 3]; }
    std::uint64_t frames() const { return frames_; }
    void reset();

private:
    static constexpr std::size_t kMaxEchoFrames = 32, kHistory = 64;  // kHistory > kMaxEchoFrames + 3
    double high_energy(const int16_t* x, int16_t* memory) const;
    double energy_at(const std::vector<float>& ring, std::uint64_t from) const;
    double echo_gain(double mic_energy, double ratio);
    void start_coupling();
    float of_frame(std::uint64_t f) const { return f < frames_ ? gain_[f & 3] : 1.0f; }

    std::size_t length_, lag_;
    float floor_;
    std::size_t echo_frames_ = 0;
    std::uint64_t frames_ = 0;
    float gain_[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    double mic_energy_[4] = {};  // this frame's and the three before
    double mic_whole_[4] = {};   // the same over the whole lower band, unweighted
    int16_t mic_memory_[2] = {}, out_memory_[2] = {};
    // The upper band's echo estimate: energies per processing-rate sample
    // (rings of a power of two), per frame (the microphone's, the far
    // end's), and the filter from the far end's to the microphone's echo.
    std::vector<float> mic_ring_, far_ring_;
    std::uint64_t pushed_ = 0;
    double mic_high_[kHistory] = {}, far_high_[kHistory] = {};
    double coupling_[kMaxEchoFrames] = {};
    double far_peak_ = 0.0, mic_floor_ = 1e30;
    double peak_fade_ = 1.0, floor_rise_ = 1.0;  // per frame
};

}  // namespace qzaec
