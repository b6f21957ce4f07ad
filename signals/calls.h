// Synthetic calls for measuring the chain: a spoken-like far end played
// through a room into the microphone, on a playback clock that may drift,
// through a loudspeaker that may saturate, with an echo path that may change,
// near-end talk in stretches and noise. Every component is kept apart, and
// every sample is labelled, so that quality can be measured over the
// stretches where only the far end plays, only the near end talks, or both.
//
//   qz_signals::CallSetup setup;
//   setup.sample_rate = 16000;
//   setup.late_ms = 137;
//   setup.drift_ppm = 100;
//   const qz_signals::Call call = qz_signals::make_call(setup);
//   ... call.mic and call.speaker through the processor, then measure.h ...
//
// Deterministic: the same setup gives the same call, bit for bit (own random
// numbers and transforms; only the C library's elementary functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz_signals {

// Who is talking.
enum class Talk : uint8_t { silence, far_only, near_only, double_talk };
const char* talk_name(Talk t);

struct Stretch {
    double begin_s = 0.0;
    double end_s = 0.0;
};

struct CallSetup {
    int sample_rate = 16000;  // 8000 ... 48000 (44100 included)
    double seconds = 20.0;
    uint32_t seed = 1;        // the talkers' speech and the noise
    // Speech with content up to the Nyquist frequency (fricatives and the
    // voiced harmonics); otherwise below 7.6 kHz, like wideband telephony.
    bool full_band = false;

    // The room: its response lasts room_ms (to -60 dB), drawn from room_seed.
    double room_ms = 60.0;    // 30 ... 150
    uint32_t room_seed = 1;
    double echo_db = -8.0;    // echo level against the loudspeaker signal's

    // How late the echo is: its first arrival in the microphone, late_ms after
    // the loudspeaker sample that causes it (0 ... 480, fractional allowed).
    double late_ms = 120.0;
    // The playback clock drift_ppm faster than the capture's: the echo's
    // lateness grows by drift_ppm microseconds every second.
    double drift_ppm = 0.0;
    // Loudspeaker saturation: the played signal is tanh(d x) / d (x at full
    // scale 1); 0 is linear.
    double saturation = 0.0;
    // The echo path changes at change_s (negative: never): to a new room
    // (room_seed + 1) or, with change_flips, to the same room's negative.
    double change_s = -1.0;
    bool change_flips = false;

    // Talk stretches. Empty far_talk: the far end talks throughout; empty
    // near_talk: the near end never talks. The
    // standard layout (standard_layout()) gives far alone, near alone,
    // double talk and far alone again.
    std::vector<Stretch> far_talk;
    std::vector<Stretch> near_talk;
    double far_dbfs = -20.0;   // far-end speech level while talking (RMS)
    double near_dbfs = -26.0;  // near-end speech level in the microphone (RMS)
    double noise_dbfs = -70.0; // microphone noise (RMS), white
};

// far_talk and near_talk set to: far alone for the first 55 % of the call,
// near alone to 65 %, double talk to 80 % and far alone to the end.
void standard_layout(CallSetup& setup);

struct Call {
    CallSetup setup;
    std::vector<int16_t> mic;       // echo + near + noise
    std::vector<int16_t> speaker;   // the loudspeaker signal, as the capture side sees it
    std::vector<int16_t> echo;      // the echo alone
    std::vector<int16_t> near;      // the near-end speech alone
    std::vector<int16_t> noise;     // the noise alone
    std::vector<Talk> labels;       // per sample, from the stretches
    // The echo's lateness (ms) at sample i: late_ms + i * drift (the first arrival).
    double late_ms_at(std::size_t i) const;
    std::size_t size() const { return mic.size(); }
    // The first sample where only the far end talks (size() when never).
    std::size_t first_far_only() const;
};

Call make_call(const CallSetup& setup);

// Spoken-like speech: talk spurts of syllables (voiced with a wandering
// pitch through three moving formants, and fricatives), pauses between
// spurts, RMS level 1 while active; speech only inside the stretches (all
// of the signal when none are given).
std::vector<double> spoken(int sample_rate, std::size_t count, uint32_t seed, double pitch_hz, bool full_band,
                           std::span<const Stretch> stretches);

// A room response of room_ms (direct arrival of 1 first, early
// reflections, a diffuse tail decaying by 60 dB over room_ms).
std::vector<double> room_response(int sample_rate, double room_ms, uint32_t seed);

// x convolved with h (the first x.size() samples), by blocks of transforms.
std::vector<double> convolve(std::span<const double> x, std::span<const double> h);

// x restricted to low_hz ... high_hz (a brick wall over the whole signal).
std::vector<double> band_limited(std::span<const double> x, int sample_rate, double low_hz, double high_hz);

}  // namespace qz_signals
