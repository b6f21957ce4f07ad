// Values for the tests of register forms and of the loops built on them:
// the int16 grid of edges (full scale, -32768, the halves and quarters of
// full scale and their neighbours, the smallest magnitudes), the int32
// edges of every branch of mul16x32_q15 / _r15 (the saturation bounds of
// the high part, the sign, full scale), powers spread over all magnitudes
// like a real spectrum's, and plain random words.
#pragma once

#include <stdint.h>

#include <iterator>
#include <random>
#include <span>

namespace qz_test {

// Every int16 edge the lane operations branch, saturate, round or wrap at:
// -32768 and full scale, +-0.5 and +-0.125 in Q15 with their neighbours
// (where a doubling or a Q12 product leaves 16 bits), the smallest values.
inline constexpr int16_t INT16_EDGES[] = {-32768, -32767, -16385, -16384, -4097, -4096, -2, -1, 0,
                                          1,      2,      3,      4095,   4096,  16383, 16384, 32766, 32767};

inline constexpr int32_t POWER_EDGES[] = {INT32_MIN, INT32_MIN + 1, -1073709057, -1073709056, -1073709055,
                                          -65536, -32769, -32768, -1, 0, 1, 0x7fff, 0x8000, 0x3fffffff,
                                          0x40000000, 0x40000001, INT32_MAX - 1, INT32_MAX};

// One of the edges one time in three, any int16 otherwise.
inline int16_t int16_value(std::mt19937& rng, std::span<const int16_t> edges = INT16_EDGES) {
    return rng() % 3 == 0 ? edges[rng() % edges.size()] : static_cast<int16_t>(rng());
}

// One of: an edge, a power 2^(0 ... 31) times a random mantissa (never
// negative), or any int32.
inline int32_t power_value(std::mt19937& rng) {
    switch (rng() % 3) {
        case 0: return POWER_EDGES[rng() % std::size(POWER_EDGES)];
        case 1: return static_cast<int32_t>((rng() & 0x7fffffffu) >> (rng() % 32));
        default: return static_cast<int32_t>(rng());
    }
}

}  // namespace qz_test
