// Synthetic test signals for the demo: a speech-like far end, a room echo
// path and near-end noise and talk. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <vector>

namespace qz_tool {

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
// near-end noise and near-end talk in the last quarter.
Scene make_scene(int sample_rate, double seconds, uint32_t seed);

// Energy in dB (re 1) of x[begin, end).
double energy_db(const std::vector<int16_t>& x, int begin, int end);

}  // namespace qz_tool
