// Integer approximations of elementary functions. Each result is defined to
// the bit by its range reduction and polynomial; callers (window, twiddles,
// band edges, gains) depend on the exact integers.
//
// They are constexpr and inline because the transforms and the suppressor
// call them per bin and per frame; each has this one definition.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"

namespace qz {

// floor(log2 x); 0 for x <= 1. A negative int32 reads as a large unsigned
// value (31).
constexpr int32_t fx_ilog2(uint32_t x) {
    // The index of the highest set bit: one count-leading-zeros instruction
    // on both targets, the same result as halving the range five times
    // (x | 1 has the same highest bit for x >= 2, and gives 0 for 0 and 1).
    return 31 - __builtin_clz(x | 1u);
}

// floor(log4 x); 0 for x < 4.
constexpr int16_t fx_ilog4(uint32_t x) { return static_cast<int16_t>(fx_ilog2(x) >> 1); }

// sqrt: Q(2n) in, Qn out. The argument is brought to 0.25 ... 1 in Q14 by an
// even shift, the root taken by a cubic in Q14 and shifted back. Wraps for
// x >= 2^30.
constexpr int16_t fx_sqrt(int32_t x) {
    const int32_t k = fx_ilog4(static_cast<uint32_t>(x)) - 6;
    x = 2 * k > 0 ? shift_right(x, 2 * k) : shift_left(x, -2 * k);
    const int16_t y_q14 = narrow16(x);
    int16_t t = narrow16(mul16_q14(4204, y_q14) - 12627);
    t = narrow16(mul16_q14(t, y_q14) + 21173);
    const int16_t r_q14 = narrow16(mul16_q14(t, y_q14) + 3634);
    const int32_t r = 7 - k > 0 ? shift_right(r_q14, 7 - k) : shift_left(r_q14, k - 7);
    return narrow16(r);
}

// atan(x) for x in [0, 1]: Q15 in, Q15 radians out (25738 at one).
constexpr int16_t fx_atan01(int16_t x_q15) {
    int16_t t = narrow16(mul16_r15(4936, x_q15) - 11943);
    t = narrow16(mul16_r15(t, x_q15) - 21);
    t = narrow16(mul16_r15(t, x_q15) + 32767);
    return narrow16(mul16_r15(t, x_q15));
}

// atan(x) for x >= 0: Q15 in, Q14 radians out, 0 ... 25736 (pi/2). Above one
// it is pi/2 - atan(1/x), with 1/x in Q15 from one division.
constexpr int16_t fx_atan(int32_t x_q15) {
    if (x_q15 <= 32767) return narrow16(fx_atan01(narrow16(x_q15)) >> 1);
    const int32_t e = fx_ilog2(static_cast<uint32_t>(x_q15));
    if (e > 28) return 25736;
    // 15 <= e <= 28: the divisor is 16384 ... 32767 and the shifts are in range.
    const int16_t inv_q15 = narrow16(div32(32767 << (29 - e), narrow16(x_q15 >> (e - 14))));
    return narrow16(25736 - narrow16(fx_atan01(inv_q15) >> 1));
}

// cos(x pi / 65536) for -32767 <= x <= 32767, Q15; never above 32767.
constexpr int16_t fx_cos_quarter(int16_t x) {
    const int16_t x2 = narrow16(mul16_r15(x, x));
    int16_t t = narrow16(mul16_r15(-626, x2) + 8277);
    t = narrow16(mul16_r15(t, x2) - 7651);
    const int32_t s = (32767 - x2) + mul16_r15(t, x2);
    return s > 32766 ? int16_t{32767} : narrow16(s + 1);
}

// cos(2 pi phase / 131072), Q15, -32767 ... 32767; the phase is taken modulo
// one turn and the quarter-turn points are exact.
constexpr int16_t fx_cos_norm(int32_t phase) {
    int32_t x = phase & 0x1ffff;
    if (x > 65536) x = 131072 - x;
    if ((x & 0x7fff) != 0) {
        if (x <= 32767) return fx_cos_quarter(narrow16(x));
        // -cos of the reflection about a quarter turn.
        return narrow16(-fx_cos_quarter(narrow16(-narrow16(x))));
    }
    if ((x & 0xffff) != 0) return 0;
    return x == 65536 ? int16_t{-32767} : int16_t{32767};
}

// cos(x) for x in Q13 radians, 0 ... 25736 (pi); Q13 result, -8192 ... 8192.
// Above pi/2 it is -cos(pi - x).
constexpr int16_t fx_cos_q13(int16_t x_q13) {
    const bool upper = x_q13 > 12867;
    const int16_t x = upper ? narrow16(25736 - x_q13) : x_q13;
    const int16_t x2 = narrow16(mul16_r13(x, x));
    int16_t t = narrow16(mul16_r13(-10, x2) + 340);
    t = narrow16(mul16_r13(t, x2) - 4096);
    if (!upper) return narrow16(mul16_r13(t, x2) + 8192);
    return narrow16(-8192 - narrow16(mul16_r13(t, x2)));
}

// 2^x: Q11 in, Q16 out; 0x7fffffff from an integer part of 15 up, 0 below -15.
constexpr int32_t fx_exp2(int16_t x_q11) {
    const int16_t i = narrow16(x_q11 >> 11);
    if (i > 14) return 0x7fffffff;
    if (i < -15) return 0;
    int16_t f_q14 = narrow16((x_q11 - i * 2048) * 8);
    int16_t t = narrow16(mul16_q14(1301, f_q14) + 3726);
    t = narrow16(mul16_q14(t, f_q14) + 11356);
    f_q14 = narrow16(mul16_q14(t, f_q14) + 16384);
    if (-2 - i > 0) return f_q14 >> (-2 - i);
    return wrap_shl(f_q14, i + 2);
}

// e^x: Q11 in, Q16 out; 0x7fffffff above 21290, 0 below -21290.
constexpr int32_t fx_exp(int16_t x_q11) {
    if (x_q11 > 21290) return 0x7fffffff;
    if (x_q11 < -21290) return 0;
    return fx_exp2(narrow16(mul16_r14(x_q11, 23637)));  // 23637: 1/ln 2 in Q14
}

// Brings a positive divisor to 1 ... 32767 by shifting both operands, for the
// two divisions below.
constexpr void fx_div_reduce(int32_t& a, int32_t& b) {
    if (b > 8388607) { a >>= 8; b >>= 8; }
    if (b > 524287) { a >>= 4; b >>= 4; }
    if (b > 32767) { a >>= 4; b >>= 4; }
}

// a / b in Q8, rounded, at most 32767 (a >= 0, b > 0). The shift test
// catches quotients of 128 and more; a quotient just below (or pushed over by
// the reduction) that rounds to 32768 or more is clamped too rather than
// wrapping negative. A divisor that would come to zero (b = 0 with a < 0)
// also gives 32767.
constexpr int16_t fx_div_q8(int32_t a, int32_t b) {
    if ((a >> 7) >= b) return 32767;
    fx_div_reduce(a, b);
    const int16_t d = narrow16(b);
    if (d == 0) return 32767;
    const int32_t q_q8 = div32(wrap_add(wrap_shl(a, 8), d >> 1), d);
    return q_q8 > 32767 ? int16_t{32767} : narrow16(q_q8);
}

// a / b in Q15, truncated, at most 32767 (a >= 0, b > 0); the numerator is
// scaled by 32767 so that a = b gives one in Q15. Every a > b (after the
// reduction) gives 32767: the shift test alone lets quotients from one to
// 32768 through, which would wrap. A divisor that would come to zero gives
// 32767.
constexpr int16_t fx_div_q15(int32_t a, int32_t b) {
    if ((a >> 15) >= b) return 32767;
    fx_div_reduce(a, b);
    const int16_t d = narrow16(b);
    if (d == 0 || a > b) return 32767;
    return narrow16(div32(wrap_sub(wrap_shl(a, 15), a), d));
}

}  // namespace qz
