// Use it from C++: the checked interface on the same synthetic call as
// clean_call.c (loudspeaker noise, its echo 2.5 ms later at half level, a
// near-end tone in the last second), 10 ms frames at 8000 Hz, 64 ms tail.
// Prints how much echo is removed; exits 1 unless it is at least 10 dB.
#include <qzaec/qzaec.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

uint32_t seed = 1;
int16_t noise() {  // uniform in about -8192 ... 8191
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int16_t>(static_cast<int32_t>(seed >> 18) - 8192);
}

}  // namespace

int main() {
    // A configuration that does not fit is refused, with the nearest one that does.
    try {
        qzaec::Canceller too_long({.sample_rate = 16000, .frame_ms = 10});
    } catch (const std::invalid_argument& e) {
        std::printf("%s\n", e.what());
    }

    constexpr int32_t rate = 8000;
    qzaec::Chain chain({.sample_rate = rate, .frame_ms = 10, .tail_ms = 64}, {.echo_attenuation_db = -45});
    const auto frame = static_cast<size_t>(chain.frame_length());  // 80 samples
    std::vector<int16_t> speaker(frame), mic(frame), out(frame), history(20);
    double echo_in = 0, echo_out = 0;
    int speech_frames = 0;
    const int frames = 5 * rate / static_cast<int>(frame);
    const int second = rate / static_cast<int>(frame);
    for (int f = 0; f < frames; ++f) {
        const bool near_end = f >= frames - second;
        for (size_t i = 0; i < frame; ++i) {
            const size_t t = static_cast<size_t>(f) * frame + i;
            speaker[i] = noise();
            const auto echo = static_cast<int16_t>(history[t % history.size()] / 2);
            history[t % history.size()] = speaker[i];
            const double talk = near_end ? 3000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(t) / rate) : 0;
            mic[i] = static_cast<int16_t>(echo + static_cast<int16_t>(talk));
        }
        speech_frames += chain.process(mic, speaker, out);  // cancelled, then suppressed
        if (f >= frames - 2 * second && !near_end) {
            for (size_t i = 0; i < frame; ++i) {
                echo_in += static_cast<double>(mic[i]) * mic[i];
                echo_out += static_cast<double>(out[i]) * out[i];
            }
        }
    }
    const double removed_db = 10 * std::log10(echo_in / (echo_out + 1));
    std::printf("echo removed: %.1f dB over %d frames (speech flag set in %d); echo path %zu taps\n", removed_db,
                frames, speech_frames, chain.canceller().impulse_response().size());
    return removed_db >= 10 ? 0 : 1;
}
