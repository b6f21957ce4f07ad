// Rate adapter: a streaming sample-rate converter on libsamplerate, so
// 44.1 and 48 kHz streams are processed at the canceller's rate and returned
// at their own.
//
// The converter keeps the signal in time (output sample k stands for input
// time k / ratio) but holds back a few samples until the input that follows
// them has arrived; held_back() bounds that amount.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace qzaec {

enum class ResamplerQuality { fastest, medium, best };

class Resampler {
public:
    // Throws std::invalid_argument on rates outside 1 ... 768000 Hz or a
    // ratio outside 1/256 ... 256.
    Resampler(double from_rate, double to_rate, ResamplerQuality quality = ResamplerQuality::fastest);
    ~Resampler();
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    struct Result {
        std::size_t consumed = 0;  // input samples taken
        std::size_t produced = 0;  // output samples written
    };

    // Converts as much of in as fits into out. Allocates nothing.
    Result process(std::span<const float> in, std::span<float> out);
    // At the end of the input: writes the samples still held back (as if
    // silence followed) and returns how many.
    std::size_t flush(std::span<float> out);
    void reset();

    double ratio() const { return ratio_; }
    // Output samples the converter may hold back, measured at construction.
    std::size_t held_back() const { return held_back_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    double ratio_ = 1.0;
    int converter_ = 0;
    std::size_t held_back_ = 0;
};

// Converts a whole signal (for synthesised material and tests).
std::vector<float> resample(std::span<const float> in, double ratio,
                            ResamplerQuality quality = ResamplerQuality::medium);

}  // namespace qzaec
