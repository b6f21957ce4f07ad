// The report's players: the microphone and the output, compressed as Opus
// in Ogg through libsndfile (about 16 kbit/s, mono: some 120 kB a minute
// each before base64) and embedded in the page as data: URIs, so the page
// stays one file. Rates Opus does not take (11.025, 22.05, 32, 44.1 kHz ...)
// are converted to the nearest one it takes above (up to 48 kHz).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qzaec/resampler.hpp"

namespace qz_tool {

class EncodedTrack {
public:
    explicit EncodedTrack(int rate);  // throws ToolError when the encoder cannot start
    ~EncodedTrack();
    EncodedTrack(const EncodedTrack&) = delete;
    EncodedTrack& operator=(const EncodedTrack&) = delete;

    void add(std::span<const float> samples);  // full scale +-1
    void add(std::span<const int16_t> samples);
    // Ends the stream (once) and returns "data:audio/ogg;base64,...".
    std::string data_uri();

    struct Buffer {
        std::string bytes;
        std::int64_t position = 0;
    };

private:
    void encode(std::span<const float> samples);

    int rate_, encoded_rate_;
    std::unique_ptr<qzaec::Resampler> resampler_;
    std::vector<float> converted_, scratch_;
    Buffer buffer_;
    SNDFILE* file_ = nullptr;
};

struct ReportAudio {
    explicit ReportAudio(int rate) : microphone(rate), output(rate) {}
    EncodedTrack microphone, output;
};

}  // namespace qz_tool
