// Synthetic test signals for the demo: a speech-like far end, a room echo
// path and near-end noise and talk. Deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz_signals {

struct Scene {
    int sample_rate = 16000;
    std::vector<int16_t> speaker;     // far end, as played
    std::vector<int16_t> microphone;  // echo + near-end noise (+ near talk)
    std::vector<int16_t> echo;        // the echo alone, for measurement
    std::vector<int16_t> near_talk;   // near-end speech alone
    std::vector<int16_t> noise;       // near-end noise alone
    int double_talk_start = 0;        // sample where near-end speech begins
};

// seconds of far-end speech through a decaying echo path, with stationary
// near-end noise and near-end talk in the last quarter. The playback may
// reach the room delay_ms late, on a clock drift_ppm faster than the
// capture's (the echo's delay then grows by drift_ppm microseconds a second).
Scene make_scene(int sample_rate, double seconds, uint32_t seed, double delay_ms = 0.0, double drift_ppm = 0.0);

// count samples of a voiced, syllable-gated speech-like signal with the
// given pitch, peaks near -6 dBFS (in int16 units).
std::vector<double> speech_like(int sample_rate, std::size_t count, uint32_t seed, double pitch);

// An echo path: delay samples of silence, then a direct arrival of gain 1,
// early reflections (the strongest reflection_gain, a few ms later) and an
// exponentially decaying diffuse tail; scaled by coupling.
struct Room {
    std::size_t delay = 0;
    std::vector<double> taps;  // after the delay
};
Room make_room(int sample_rate, double delay_ms, uint32_t seed, double reflection_gain = 0.6, double coupling = 0.4);

// x through the room (same length as x, silence before the start).
std::vector<double> through(const Room& room, std::span<const double> x);

// Energy in dB (re 1) of x[begin, end).
double energy_db(const std::vector<int16_t>& x, int begin, int end);

}  // namespace qz_signals
