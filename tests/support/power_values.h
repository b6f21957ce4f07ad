// Test values for the power loops' register forms (fixed/power_lanes.h):
// the int32 and int16 edges of every branch of mul16x32_q15 / _r15 (the
// saturation bounds of the high part, the sign, full scale), powers spread
// over all magnitudes like a real spectrum's, and plain random words.
#pragma once

#include <stdint.h>

#include <iterator>
#include <random>

namespace qz_test {

inline constexpr int32_t POWER_EDGES[] = {INT32_MIN, INT32_MIN + 1, -1073709057, -1073709056, -1073709055,
                                          -65536, -32769, -32768, -1, 0, 1, 0x7fff, 0x8000, 0x3fffffff,
                                          0x40000000, 0x40000001, INT32_MAX - 1, INT32_MAX};
inline constexpr int16_t WEIGHT_EDGES[] = {-32768, -32767, -16384, -1, 0, 1, 16384, 32766, 32767};

// One of: an edge, a power 2^(0 ... 31) times a random mantissa (never
// negative), or any int32.
inline int32_t power_value(std::mt19937& rng) {
    switch (rng() % 3) {
        case 0: return POWER_EDGES[rng() % std::size(POWER_EDGES)];
        case 1: return static_cast<int32_t>((rng() & 0x7fffffffu) >> (rng() % 32));
        default: return static_cast<int32_t>(rng());
    }
}

inline int16_t weight_value(std::mt19937& rng) {
    return rng() % 3 == 0 ? WEIGHT_EDGES[rng() % std::size(WEIGHT_EDGES)] : static_cast<int16_t>(rng());
}

}  // namespace qz_test
