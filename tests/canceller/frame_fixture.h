// Shared by the frame, adaptation and end-to-end tests of the canceller: a
// canceller in a zero-filled block, and integer noise that is the same on
// every build.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "canceller/canceller.h"

namespace qz_test {

inline std::unique_ptr<CancellerState> make_canceller(int32_t frame_length, int32_t filter_length) {
    auto state = std::make_unique<CancellerState>();
    qz::canceller_init(state.get(), frame_length, filter_length);
    return state;
}

// A 32-bit linear congruential generator.
struct Noise {
    uint32_t seed;
    uint32_t step() { return seed = seed * 1664525u + 1013904223u; }
    // Uniform in [0, n).
    int32_t below(int32_t n) {
        return static_cast<int32_t>((static_cast<uint64_t>(step()) * static_cast<uint64_t>(n)) >> 32);
    }
    // Uniform in [-amplitude, amplitude].
    int32_t next(int32_t amplitude) { return below(2 * amplitude + 1) - amplitude; }
    std::vector<int16_t> frame(int32_t length, int32_t amplitude, int16_t offset = 0) {
        std::vector<int16_t> v(static_cast<size_t>(length));
        for (auto& x : v) x = static_cast<int16_t>(next(amplitude) + offset);
        return v;
    }
};

}  // namespace qz_test
