// Framing adapter: blocks of any length in (10 ms, 20 ms, an audio server's
// quantum), whole frames to the canceller and the suppressor, blocks of the
// same length out.
//
// The output lags the input by exactly one frame: out[i] is the processed
// sample that came in frame_length() samples earlier, silence at first. No
// allocation after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzaec {

class Framer {
public:
    explicit Framer(std::size_t frame_length)
        : length_(frame_length), mic_(frame_length), far_(frame_length), out_(frame_length) {
        if (frame_length == 0) throw std::invalid_argument("framer: frame length 0; it must be at least 1");
    }

    std::size_t frame_length() const { return length_; }
    std::size_t latency() const { return length_; }

    // frame(mic, far, out) is called once per whole frame (spans of
    // frame_length()) and writes the frame's output into out. out may be
    // mic itself. Throws std::invalid_argument when the lengths differ.
    template <class FrameFn>
    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> out, FrameFn&& frame) {
        if (mic.size() != far.size() || mic.size() != out.size()) {
            throw std::invalid_argument("framer: " + std::to_string(mic.size()) + " microphone, " +
                                        std::to_string(far.size()) + " loudspeaker and " +
                                        std::to_string(out.size()) + " output samples; they must be equal");
        }
        std::size_t at = 0;
        while (at < mic.size()) {
            const std::size_t take = std::min(mic.size() - at, length_ - fill_);
            std::copy_n(mic.begin() + at, take, mic_.begin() + fill_);
            std::copy_n(far.begin() + at, take, far_.begin() + fill_);
            std::copy_n(out_.begin() + fill_, take, out.begin() + at);
            fill_ += take;
            at += take;
            if (fill_ == length_) {
                frame(std::span<const int16_t>(mic_), std::span<const int16_t>(far_), std::span<int16_t>(out_));
                fill_ = 0;
            }
        }
    }

    void reset() {
        std::fill(out_.begin(), out_.end(), int16_t{0});
        fill_ = 0;
    }

private:
    std::size_t length_;
    std::size_t fill_ = 0;
    std::vector<int16_t> mic_, far_, out_;
};

}  // namespace qzaec
