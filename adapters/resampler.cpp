// Streaming sample-rate conversion on libsamplerate; see include/qzaec/resampler.hpp.
#include "qzaec/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qzaec {

// Converts a mono float stream from one sample rate to another with libsamplerate, keeping the
// filter's history between calls. The constructor runs silence through the fresh converter to
// measure how far its output lags, then resets it. After that, process() is called repeatedly and
// reports how much it consumed and produced, so the caller must offer the unconsumed rest again.
// flush() ends the input and drains the tail, and reset() must follow before a new stream begins.
// resample() runs this whole sequence over one buffer.
struct Resampler::State {
    SRC_STATE* src = nullptr;
    ~State() {
        if (src) src_delete(src);
    }
};

namespace {

int converter_of(ResamplerQuality quality) {
    switch (quality) {
    case ResamplerQuality::best: return SRC_SINC_BEST_QUALITY;
    case ResamplerQuality::medium: return SRC_SINC_MEDIUM_QUALITY;
    case ResamplerQuality::fastest: break;
    }
    return SRC_SINC_FASTEST;
}

// One channel, so libsamplerate's frames and this code's samples are the same count.
SRC_STATE* make_state(int converter) {
    int error = 0;
    SRC_STATE* src = src_new(converter, 1, &error);
    if (!src) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
    return src;
}

}  // namespace

Resampler::Resampler(double from_rate, double to_rate, ResamplerQuality quality)
    : state_(std::make_unique<State>()), converter_(converter_of(quality)) {
    // The negated form also refuses NaN, for which every comparison is false.
    if (!(from_rate >= 1.0 && from_rate <= 768000.0) || !(to_rate >= 1.0 && to_rate <= 768000.0)) {
        throw std::invalid_argument("resampler: rates " + std::to_string(from_rate) + " and " +
                                    std::to_string(to_rate) + " Hz; each must be within 1 ... 768000 Hz");
    }
    ratio_ = to_rate / from_rate;
    // Two rates in range can still lie too far apart: 1000 to 768000 Hz is a ratio of 768.
    if (!src_is_valid_ratio(ratio_)) {
        throw std::invalid_argument("resampler: ratio " + std::to_string(ratio_) + " is outside 1/256 ... 256");
    }
    state_->src = make_state(converter_);
    // How far the output falls behind the input, fed one sample at a time.
    float in = 0.0f, out[512];
    std::size_t produced = 0, worst = 0;
    const std::size_t probe = 4096;
    for (std::size_t i = 1; i <= probe; ++i) {
        produced += process(std::span<const float>(&in, 1), out).produced;
        // At ratio 0.5, 101 samples in make 50 due; with 40 produced the lag is 10.
        const auto due = static_cast<std::size_t>(std::floor(double(i) * ratio_));
        if (due > produced) worst = std::max(worst, due - produced);
    }
    held_back_ = worst + 1;
    // Drops the probe's silence from the filter, so the first real sample meets a fresh state.
    reset();
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

Resampler::Result Resampler::process(std::span<const float> in, std::span<float> out) {
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio_;
    data.end_of_input = 0;
    const int error = src_process(state_->src, &data);
    if (error) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
    return Result{static_cast<std::size_t>(data.input_frames_used), static_cast<std::size_t>(data.output_frames_gen)};
}

std::size_t Resampler::flush(std::span<float> out) {
    std::size_t produced = 0;
    for (;;) {
        SRC_DATA data{};
        data.data_in = nullptr;
        data.input_frames = 0;
        data.data_out = out.data() + produced;
        data.output_frames = static_cast<long>(out.size() - produced);
        data.src_ratio = ratio_;
        data.end_of_input = 1;
        const int error = src_process(state_->src, &data);
        if (error) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
        produced += static_cast<std::size_t>(data.output_frames_gen);
        // A full buffer ends the drain too, so a short one can leave part of the tail in the
        // converter.
        if (data.output_frames_gen == 0 || produced == out.size()) return produced;
    }
}

void Resampler::reset() { src_reset(state_->src); }

std::vector<float> resample(std::span<const float> in, double ratio, ResamplerQuality quality) {
    // Only the ratio of the two rates matters, 1000 is just a base; an unusable ratio throws here,
    // before it sizes the buffer below.
    Resampler r(1000.0, 1000.0 * ratio, quality);
    std::vector<float> out(static_cast<std::size_t>(std::ceil(double(in.size()) * ratio)) + r.held_back() + 16);
    std::size_t at = 0, made = 0;
    while (at < in.size()) {
        const auto step = r.process(in.subspan(at), std::span<float>(out).subspan(made));
        at += step.consumed;
        made += step.produced;
        // Without progress on either side the loop would never end.
        if (step.consumed == 0 && step.produced == 0) break;
    }
    made += r.flush(std::span<float>(out).subspan(made));
    // The flushed tail can run past the nominal length: 1000 samples at ratio 0.5 are cut to at
    // most 500.
    out.resize(std::min(made, static_cast<std::size_t>(std::lround(double(in.size()) * ratio))));
    return out;
}

}  // namespace qzaec
