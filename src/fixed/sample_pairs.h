// Two int16 samples in one 32-bit word, the first in the low half
// (little-endian, as both targets are): the Armv6 form of the sample loops,
// which the ARM build without NEON runs (sample_pairs::ARMV6_PAIRS of
// fixed/forms.h), where the compiler would go sample by sample and the
// halfword products (SMULBB, SMULTT) and PKHBT join two samples' work. The
// plain (scalar) forms vectorise elsewhere. Each pair operation names the
// primitive it stands for; tests/fixed/test_sample_pairs.cpp checks them
// against it on every build.
#pragma once

#include <stdint.h>

#include "fixed/forms.h"
#include "fixed/lanes.h"
#include "fixed/primitives.h"
#include "fixed/rounding_shift.h"

namespace qz {
namespace sample_pairs {

using lanes16::load16x2;
using lanes16::store16x2;

inline int32_t low16(uint32_t x) { return static_cast<int16_t>(x); }
inline int32_t high16(uint32_t x) { return to_signed(x) >> 16; }

// The word of two products' bits 15 ... 30 (their >> 15, narrowed): the
// first shifted down, the second's by a shift up of one into the high half.
inline uint32_t join_q15(int32_t p0, int32_t p1) {
    return (static_cast<uint32_t>(p0 >> 15) & 0xffffu) | ((static_cast<uint32_t>(p1) << 1) & 0xffff0000u);
}

// narrow16(mul16_q15(x, w)) in both lanes.
inline uint32_t mul_q15(uint32_t x, uint32_t w) {
    return join_q15(low16(x) * low16(w), high16(x) * high16(w));
}

// narrow16(mul16_r15(g, x)) in both lanes of x. g x + 2^14 never wraps
// (at most 2^30 + 2^14).
inline uint32_t mul_r15(int16_t g, uint32_t x) {
    return join_q15(low16(x) * g + 16384, high16(x) * g + 16384);
}

// narrow16(wrap_shl(x, s)) in both lanes, 0 <= s <= 31: the bits the low
// lane moves into the high one are cleared.
inline uint32_t shl(uint32_t x, int s) { return s >= 16 ? 0u : (x << s) & ~(((1u << s) - 1u) << 16); }

// narrow16(shr_round(x, r)) in both lanes.
inline uint32_t shr_round(uint32_t x, RoundingShift r) {
    return (static_cast<uint32_t>(qz::shr_round(low16(x), r)) & 0xffffu) |
           (static_cast<uint32_t>(qz::shr_round(high16(x), r)) << 16);
}

// The wrapping sum of both lanes' squares (SMUAD of the word with itself).
inline int32_t dot_self(uint32_t x) {
    return to_signed(mul16_u32(static_cast<int16_t>(low16(x)), static_cast<int16_t>(low16(x))) +
                     mul16_u32(static_cast<int16_t>(high16(x)), static_cast<int16_t>(high16(x))));
}

// narrow16(a + b) in both lanes (SADD16).
inline uint32_t add(uint32_t a, uint32_t b) { return lanes16::lanes_add(a, b); }

// abs32 of both lanes as unsigned 16-bit lanes (32768 for -32768): the
// larger of x and its wrapped negation (SSUB16, then SSUB16 and SEL).
inline uint32_t abs16(uint32_t x) { return lanes16::lanes_max(x, lanes16::lanes_sub(0u, x)); }

// An OR of abs16 words, its two lanes ORed into one value.
inline uint32_t fold_lanes(uint32_t x) { return (x & 0xffffu) | (x >> 16); }

// out[i] = narrow16(mul16_q15(x[i], w[i])) in the plain form (the
// reference, Armv6 = false) or in pairs.
template <bool Armv6>
inline void window_q15(const int16_t* x, const int16_t* w, int16_t* out, int32_t count) {
    int32_t i = 0;
    if constexpr (Armv6) {
        for (; i + 2 <= count; i += 2) store16x2(out + i, mul_q15(load16x2(x + i), load16x2(w + i)));
    }
    for (; i < count; ++i) out[i] = narrow16(mul16_q15(x[i], w[i]));
}

}  // namespace sample_pairs
}  // namespace qz
