// A synthetic call for the C++ API tests: loudspeaker noise in bursts, its
// echo through a short decaying path, and near-end talk in some stretches.
// Integer arithmetic only, so every build makes the same samples.
#pragma once

#include <stdint.h>

#include <vector>

namespace qz_api_test {

class CallScene {
public:
    explicit CallScene(uint32_t seed) : seed_(seed) {}

    // Fills one frame of each: the far end played now and the microphone.
    void next(std::vector<int16_t>& speaker, std::vector<int16_t>& mic) {
        for (size_t i = 0; i < speaker.size(); ++i, ++t_) {
            const bool far_on = (t_ / 3000) % 4 != 3;
            const bool near_on = (t_ / 7000) % 3 == 1;
            const int32_t far = far_on ? uniform(8000) : 0;
            history_[t_ % 4] = far;
            const int32_t echo = (history_[t_ % 4] * 12 + history_[(t_ + 3) % 4] * 7 + history_[(t_ + 2) % 4] * 3) / 32;
            const int32_t near = near_on ? ((t_ % 40) < 20 ? 3000 : -3000) + uniform(500) : 0;
            speaker[i] = static_cast<int16_t>(far);
            mic[i] = static_cast<int16_t>(echo + near + uniform(60));
        }
    }

private:
    int32_t uniform(int32_t amplitude) {
        seed_ = seed_ * 1103515245u + 12345u;
        return static_cast<int32_t>((seed_ >> 8) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
    }

    uint32_t seed_;
    uint64_t t_ = 0;
    int32_t history_[4] = {0, 0, 0, 0};
};

}  // namespace qz_api_test
