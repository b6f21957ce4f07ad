// PseudoFloat: a 16-bit mantissa with a 16-bit power-of-two exponent, for
// the canceller's energy products and ratios. Results are defined to the bit,
// truncations included.
//
// Value: mantissa * 2^exponent. Normalised means 16384 <= |mantissa| <= 32767;
// conversions from integers normalise fully, additions, subtractions and
// products by at most one bit. A zero mantissa is zero whatever the exponent.
// Mantissas and exponents that overflow wrap to 16 bits.
//
// Everything but pf_divu (which can report) is constexpr and inline: the
// canceller runs these per bin and per frame.
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"
#include "fixed/elementary.h"
#include "fixed/primitives.h"

namespace qz {

inline constexpr PseudoFloat PF_ZERO{0, 0};
inline constexpr PseudoFloat PF_ONE{16384, -14};
inline constexpr PseudoFloat PF_HALF{16384, -15};
inline constexpr PseudoFloat PF_QUARTER{16384, -16};
inline constexpr PseudoFloat PF_FOUR{16384, -12};
inline constexpr PseudoFloat PF_0_36{23593, -16};
inline constexpr PseudoFloat PF_0_7225{23675, -15};
inline constexpr PseudoFloat PF_0_005{20972, -22};

// One-bit normalisation of a sum or product: a mantissa of at most 16383 in
// magnitude (zero included) doubles once. m is an int16 value.
constexpr PseudoFloat pf_normalise_once(int32_t m, int32_t e) {
    // -16383 <= m <= 16383, as one unsigned comparison.
    if (static_cast<uint32_t>(m + 16383) <= 32766u) {
        return PseudoFloat{static_cast<int16_t>(m * 2), narrow16(e - 1)};
    }
    return PseudoFloat{static_cast<int16_t>(m), narrow16(e)};
}

// Alignment shift of the operand with the smaller exponent: the exponent
// difference plus one, at most 15. The caller passes hi >= lo.
constexpr int32_t pf_align_shift(int32_t exponent_hi, int32_t exponent_lo) {
    const int32_t shift = exponent_hi - exponent_lo + 1;
#if defined(__ARM_FEATURE_SAT)
    // USAT to 4 bits: min(shift, 15) in one instruction, as shift >= 1.
    if (!__builtin_is_constant_evaluated()) return __builtin_arm_usat(shift, 4);
#endif
    return min32(shift, 15);
}

constexpr PseudoFloat pf_from_int32(int32_t x) {
    if (x == 0) return PF_ZERO;
    // |x| as unsigned, so that -2^31 is 2^31.
    const uint32_t v = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
    // e = floor(log2 v) - 14 = 17 - (leading zeros of v, which is not 0);
    // v shifted up to its top bit at 31 and back by 17 is v >> e for e > 0
    // and v << -e otherwise: 16384 <= m <= 32767.
    const int32_t zeros = __builtin_clz(v);
    const int32_t m = static_cast<int32_t>((v << zeros) >> 17);
    return PseudoFloat{static_cast<int16_t>(x < 0 ? -m : m), static_cast<int16_t>(17 - zeros)};
}

// b added into the pseudo-float (m, e) of int16 values held in int32: the
// halved mantissa of the operand with the larger exponent (b's on a tie)
// plus the other's shifted by pf_align_shift (at least 1). Both lie in
// -16384 ... 16383, so the sum is an int16 value; the exponent is left
// unnarrowed (the larger one plus 1, or plus 0 after the normalisation).
constexpr void pf_add_into(int32_t& m, int32_t& e, int32_t bm, int32_t be) {
    if (m == 0 || bm == 0) {
        if (m == 0) {
            m = bm;
            e = be;
        }
        return;
    }
    if (e > be) {
        m = (m >> 1) + (bm >> pf_align_shift(e, be));
    } else {
        m = (bm >> 1) + (m >> pf_align_shift(be, e));
        e = be;
    }
    // Normalised once where -16383 <= m <= 16383. Which way it goes depends
    // on the data: no branch (conditional instructions on ARM, a shift by
    // the comparison's 0 or 1 elsewhere).
    const bool low = static_cast<uint32_t>(m + 16383) <= 32766u;
#if defined(__arm__)
    m = low ? m * 2 : m;
    e = low ? e : e + 1;
#else
    m = wrap_shl(m, low ? 1 : 0);
    e += low ? 0 : 1;
#endif
}

constexpr PseudoFloat pf_add(PseudoFloat a, PseudoFloat b) {
    int32_t m = a.mantissa;
    int32_t e = a.exponent;
    pf_add_into(m, e, b.mantissa, b.exponent);
    return PseudoFloat{static_cast<int16_t>(m), narrow16(e)};
}

// Two sums of pf_add over interleaved terms, from the last pair down:
// a = pf_add(... pf_add(pf_add(a, pairs[2 count - 2]), pairs[2 count - 4])
// ..., pairs[0]) and b alike over the odd entries. For exponents (of the sums
// and terms) within -16384 ... 16384 and count <= 16384 no running exponent
// can leave the int16 range, so the sums are carried in int32 without
// narrowing between the steps.
constexpr void pf_add_down_pairs(PseudoFloat& a, PseudoFloat& b, const PseudoFloat* pairs, int32_t count) {
    int32_t am = a.mantissa, ae = a.exponent;
    int32_t bm = b.mantissa, be = b.exponent;
    for (const PseudoFloat* t = pairs + 2 * count; t != pairs;) {
        t -= 2;
        pf_add_into(am, ae, t[0].mantissa, t[0].exponent);
        pf_add_into(bm, be, t[1].mantissa, t[1].exponent);
    }
    a = PseudoFloat{static_cast<int16_t>(am), narrow16(ae)};
    b = PseudoFloat{static_cast<int16_t>(bm), narrow16(be)};
}

// As pf_add; the difference of two values in -16384 ... 16383 can reach
// 32767 or -32767, still an int16 value.
constexpr PseudoFloat pf_sub(PseudoFloat a, PseudoFloat b) {
    if (a.mantissa == 0) return PseudoFloat{narrow16(-b.mantissa), b.exponent};
    if (b.mantissa == 0) return a;
    if (a.exponent > b.exponent) {
        const int32_t m = (a.mantissa >> 1) - (b.mantissa >> pf_align_shift(a.exponent, b.exponent));
        return pf_normalise_once(m, a.exponent + 1);
    }
    const int32_t m = (a.mantissa >> pf_align_shift(b.exponent, a.exponent)) - (b.mantissa >> 1);
    return pf_normalise_once(m, b.exponent + 1);
}

// a < b after the same alignment as a subtraction (so values that differ
// only below it compare equal); 0 or 1.
constexpr int32_t pf_lt(PseudoFloat a, PseudoFloat b) {
    if (a.mantissa == 0) return b.mantissa > 0 ? 1 : 0;
    if (b.mantissa == 0) return a.mantissa < 0 ? 1 : 0;
    if (a.exponent > b.exponent) {
        return narrow16(a.mantissa >> 1) < (b.mantissa >> pf_align_shift(a.exponent, b.exponent))
                   ? 1 : 0;
    }
    return narrow16(b.mantissa >> 1) > (a.mantissa >> pf_align_shift(b.exponent, a.exponent))
               ? 1 : 0;
}

constexpr int32_t pf_gt(PseudoFloat a, PseudoFloat b) { return pf_lt(b, a); }

constexpr PseudoFloat pf_mul(PseudoFloat a, PseudoFloat b) {
    return pf_normalise_once(narrow16(mul16_q15(a.mantissa, b.mantissa)),
                             narrow16(a.exponent + b.exponent + 15));
}

constexpr PseudoFloat pf_mul_approx(PseudoFloat a, PseudoFloat b) {
    return PseudoFloat{narrow16(mul16_q15(a.mantissa, b.mantissa)),
                       narrow16(a.exponent + b.exponent + 15)};
}

// a * 2^n.
constexpr PseudoFloat pf_shl(PseudoFloat a, int32_t n) {
    return PseudoFloat{a.mantissa, narrow16(wrap_add(a.exponent, n))};
}

// a rounded to an integer (halves upward); large values wrap. Below an
// exponent of -31 the value is under 2^-17 in magnitude and rounds to 0 (the
// shifted rounding term would otherwise turn into -2^31 at -32, or the count
// wrap modulo 256 further down).
constexpr int32_t pf_to_int32(PseudoFloat a) {
    if (a.exponent < -31) return 0;
    if (a.exponent < 0) {
        return shift_right(wrap_add(a.mantissa, shift_left(1, -a.exponent - 1)), -a.exponent);
    }
    return shift_left(a.mantissa, a.exponent);
}

constexpr int16_t pf_to_int16(PseudoFloat a) { return narrow16(pf_to_int32(a)); }

// p * 2^(exponent + 15): the step from mul16x32_q15(mantissa, x) to a * x.
constexpr int32_t pf_scale_product(int32_t p, int32_t exponent) {
    return exponent < -15 ? shift_right(p, -exponent - 15) : shift_left(p, exponent + 15);
}

// a * x as an int32.
constexpr int32_t pf_mul_int32(PseudoFloat a, int32_t x) {
    return pf_scale_product(mul16x32_q15(a.mantissa, x), a.exponent);
}

// Brings a nonzero int32 to 16384 <= |x| <= 32767 keeping its sign; returns
// the shift as floor(log2 |x|) = 31 - z for z leading zeros of |x|. The
// result is x >> (17 - z) or x << (z - 17), i.e. floor(x 2^(z - 17)): for
// z >= 1, x 2^(z - 1) fits an int32 (|x| < 2^(32 - z)) and its arithmetic
// shift by 16 is that floor; z = 0 only for x = -2^31.
constexpr int32_t pf_reduce_operand(int32_t& x) {
    const int32_t z = __builtin_clz(static_cast<uint32_t>(abs32(x)));
    x = z == 0 ? x >> 17 : wrap_shl(x, z - 1) >> 16;
    return 31 - z;
}

// x >> e for e > 0 and x << -e otherwise, by the variable-count rules
// (shift_right, shift_left) for -46 <= e <= 31: the alignment of the
// divisions below, whose e is a difference of two floor(log2) in 0 ... 31,
// less 15.
constexpr int32_t pf_align_numerator(int32_t x, int32_t e) {
    return e > 0 ? x >> e : (e > -32 ? wrap_shl(x, -e) : 0);
}

// a * b of two signed int32, without a final normalisation.
constexpr PseudoFloat pf_from_product(int32_t a, int32_t b) {
    if (a == 0 || b == 0) return PF_ZERO;
    const int32_t ea = pf_reduce_operand(a);
    const int32_t eb = pf_reduce_operand(b);
    return PseudoFloat{narrow16(mul16_q15(narrow16(a), narrow16(b))), narrow16(ea + eb - 13)};
}

// a / b for a divisor with a positive mantissa. A zero mantissa (outside the
// domain) gives zero rather than reaching the division.
constexpr PseudoFloat pf_div_to_pf(int32_t a, PseudoFloat b) {
    if (a == 0 || b.mantissa == 0) return PF_ZERO;
    const int32_t mb = b.mantissa;
    int32_t e = fx_ilog2(static_cast<uint32_t>(abs32(a))) -
                fx_ilog2(static_cast<uint32_t>(mb - 1)) - 15;
    a = pf_align_numerator(a, e);
    if (abs32(a) >= wrap_shl(mb - 1, 15)) {
        a >>= 1;
        e += 1;
    }
    return PseudoFloat{narrow16(div32(a, mb)), narrow16(e - b.exponent)};
}

// a / b for b > 0. A divisor that narrows to zero (outside the domain) gives
// zero rather than reaching the division.
constexpr PseudoFloat pf_div_int32(int32_t a, int32_t b) {
    if (a == 0) return PF_ZERO;
    int32_t s = 0;
    if (b > 32767) {
        s = fx_ilog2(static_cast<uint32_t>(b)) - 14;
        b >>= s;
    }
    const int16_t d = narrow16(b);
    if (d == 0) return PF_ZERO;
    int32_t e = fx_ilog2(static_cast<uint32_t>(abs32(a))) -
                fx_ilog2(static_cast<uint32_t>(wrap_sub(b, 1))) - 15;
    a = pf_align_numerator(a, e);
    if (abs32(a) >= wrap_shl(wrap_sub(b, 1), 15)) {
        a >>= 1;
        e += 1;
    }
    return PseudoFloat{narrow16(div32(a, d)), narrow16(e - s)};
}

// a / b for a divisor with a positive mantissa; any other divisor is reported
// ("Attempted to divide by", with the mantissa) and gives one.
PseudoFloat pf_divu(PseudoFloat a, PseudoFloat b);

// Square root of a >= 0: the exponent is made even and the mantissa, in Q14
// above it, goes through fx_sqrt.
constexpr PseudoFloat pf_sqrt(PseudoFloat a) {
    int32_t x = wrap_shl(a.mantissa, 14);
    int32_t e = narrow16(a.exponent - 14);
    if ((e & 1) != 0) {
        e -= 1;
        x = wrap_shl(x, 1);
    }
    return PseudoFloat{fx_sqrt(x), narrow16(e >> 1)};
}

}  // namespace qz
