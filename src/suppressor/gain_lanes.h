// Register forms of the suppressor's gain arithmetic (suppressor/gain.cpp):
// 32-bit lanes, 16-bit quantities held sign-extended in them, and the
// bounded divisions and square roots of the gain path:
//   ScalarLanes  one bin, on the primitives of fixed/primitives.h and
//                fixed/elementary.h: the reference, on every target and for
//                every loop's tail;
//   Armv6Lanes   one bin, its products on the ARMv6 DSP instructions (ARM);
//   NeonLanes    four bins in NEON registers (ARM with NEON);
//   Sse2Lanes    four bins in SSE2 registers (the x86-64 baseline);
//   Avx2Lanes    eight bins in AVX2 registers (x86-64-v3): the reductions,
//                roots and powers of two by per-lane shifts (VPSRAVD,
//                VPSLLVD), the divisions by VDIVPS and a correction.
// fixed/forms.h names the build's (gain_lanes::VectorLanes).
//
// The vector divisions and roots hold for a bounded domain only, named at
// each (div_q8, div_q15, div_small, sqrt, exp); the gain loops test their
// operands for it and take a group of bins outside it through the scalar
// form. Every operation gives, lane by lane, the bits of the scalar one
// over its domain (tests/suppressor/test_gain_lanes.cpp).
#pragma once

#include <stdint.h>

#include "fixed/elementary.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"

namespace qz {
namespace gain_lanes {

// The vector forms read the roots of Q15 values and the gain function below
// its tail from tables (one load, or four lane loads, in place of the count
// of leading zeros, the shifts, the cubics and a division); the reference
// form computes them.
// The roots of every Q15 value 0 ... 32767, from fx_sqrt itself at compile
// time (64 KiB).
struct Q15Roots {
    int16_t root[32768];
};
constexpr Q15Roots q15_roots() {
    Q15Roots t{};
    for (int32_t g = 0; g < 32768; ++g) t.root[g] = fx_sqrt(g << 15);
    return t;
}
inline constexpr Q15Roots Q15_ROOTS = q15_roots();

// The cubics of fx_sqrt (the root r, Q14, of y, Q14) and fx_exp2 (2^f, Q14,
// of the fraction f, Q14) on a vector form's products and sums, for the
// forms that take them on exact 32-bit products without narrowing between
// the steps (the values stay within the int16 range over their domains);
// each form shifts the operand in and the result out its own way.
template <class L>
[[gnu::always_inline]] inline typename L::I32 sqrt_cubic(typename L::I32 y) {
    typename L::I32 t = L::sub(L::mul_q14(L::splat(4204), y), L::splat(12627));
    t = L::add(L::mul_q14(t, y), L::splat(21173));
    return L::add(L::mul_q14(t, y), L::splat(3634));
}
template <class L>
[[gnu::always_inline]] inline typename L::I32 exp2_cubic(typename L::I32 f) {
    typename L::I32 t = L::add(L::mul_q14(L::splat(1301), f), L::splat(3726));
    t = L::add(L::mul_q14(t, f), L::splat(11356));
    return L::add(L::mul_q14(t, f), L::splat(16384));
}

// Each form takes the 32-bit loads, stores, sums, shifts, comparisons and
// selections of its power form (fixed/power_lanes.h) and adds the rest.
struct ScalarLanes : power_lanes::ScalarLanes {
    // Whether the one-bin gain function reads its values from a table.
    static constexpr bool TABLED = false;
    static I32 load16(const int16_t* p) { return *p; }
    // x must hold an int16 (a result of narrow or of a 16-bit operation).
    static void store16(int16_t* p, I32 x) { *p = narrow16(x); }
    // shr_round(x, S)
    template <int S>
    static I32 shr_round(I32 x) { return qz::shr_round(x, S); }
    static I32 narrow(I32 x) { return narrow16(x); }
    static bool any(Mask m) { return m; }
    static I32 bit_or(I32 a, I32 b) { return a | b; }
    // x < lo or x > hi (lo <= hi)
    static Mask outside(I32 x, int32_t lo, int32_t hi) { return x < lo || x > hi; }
    // Products of int16 operands (mul16, mul16_q15, mul16_q14, mul16_r15)
    // and of an int16 by an int32 (mul16x32_q15, mul16x32_r15).
    static I32 mul16(I32 a, I32 b) { return qz::mul16(narrow16(a), narrow16(b)); }
    static I32 mul_q15(I32 a, I32 b) { return mul16_q15(narrow16(a), narrow16(b)); }
    static I32 mul_q14(I32 a, I32 b) { return mul16_q14(narrow16(a), narrow16(b)); }
    static I32 mul_r15(I32 a, I32 b) { return mul16_r15(narrow16(a), narrow16(b)); }
    static I32 mul16x32_q15(I32 a, I32 x) { return qz::mul16x32_q15(narrow16(a), x); }
    static I32 mul16x32_r15(I32 a, I32 x) { return qz::mul16x32_r15(narrow16(a), x); }
    // fx_div_q8 and fx_div_q15; the vector forms for a >= 0, b >= 1.
    static I32 div_q8(I32 a, I32 b) { return fx_div_q8(a, b); }
    static I32 div_q15(I32 a, I32 b) { return fx_div_q15(a, b); }
    // div32(n, d); the vector forms for 0 <= n < 2^30 + 2^15,
    // 1 <= d <= 32767 and a quotient below 2^18.
    static I32 div_small(I32 n, I32 d) { return div32(n, d); }
    // fx_sqrt; the vector forms for 0 <= x < 2^30.
    static I32 sqrt(I32 x) { return fx_sqrt(x); }
    // fx_sqrt(wrap_shl(g, 15)), the root of a Q15 value, Q15; the vector
    // forms for 0 <= g <= 32767.
    static I32 sqrt_q15(I32 g) { return fx_sqrt(wrap_shl(g, 15)); }
    // fx_exp; the vector forms for -32767 <= x <= 0.
    static I32 exp(I32 x) { return fx_exp(narrow16(x)); }
};

#if QZ_ISA_NEON
struct NeonLanes : power_lanes::NeonLanes {
    static I32 load16(const int16_t* p) { return vmovl_s16(vld1_s16(p)); }
    static void store16(int16_t* p, I32 x) { vst1_s16(p, vmovn_s32(x)); }
    // The sum wraps as the scalar one does: (x + 2^(S-1)) >> S in 32 bits.
    template <int S>
    static I32 shr_round(I32 x) { return vshrq_n_s32(vaddq_s32(x, vdupq_n_s32(1 << (S - 1))), S); }
    // The low 16 bits, sign-extended.
    static I32 narrow(I32 x) { return vmovl_s16(vmovn_s32(x)); }
    static bool any(Mask m) {
        const uint32x2_t t = vorr_u32(vget_low_u32(m), vget_high_u32(m));
        return (vget_lane_u32(t, 0) | vget_lane_u32(t, 1)) != 0;
    }
    static I32 bit_or(I32 a, I32 b) { return vorrq_s32(a, b); }
    // One unsigned comparison: x - lo wraps above hi - lo exactly where x
    // lies outside [lo, hi].
    static Mask outside(I32 x, int32_t lo, int32_t hi) {
        return vcgtq_u32(vreinterpretq_u32_s32(vsubq_s32(x, vdupq_n_s32(lo))), vdupq_n_u32(static_cast<uint32_t>(hi - lo)));
    }
    // The operands hold int16s, so the 32-bit product is exact.
    static I32 mul16(I32 a, I32 b) { return vmulq_s32(a, b); }
    static I32 mul_q15(I32 a, I32 b) { return vshrq_n_s32(vmulq_s32(a, b), 15); }
    static I32 mul_q14(I32 a, I32 b) { return vshrq_n_s32(vmulq_s32(a, b), 14); }
    static I32 mul_r15(I32 a, I32 b) { return vrshrq_n_s32(vmulq_s32(a, b), 15); }
    static I32 mul16x32_q15(I32 a, I32 x) { return power_lanes::NeonLanes::mul_q15(vmovn_s32(a), x); }
    static I32 mul16x32_r15(I32 a, I32 x) { return power_lanes::NeonLanes::mul_r15(vmovn_s32(a), x); }

    // The shift fx_div_reduce applies to both operands for a divisor b >= 1:
    // 0 up to 15 bits, then 4 for each further 4 bits of b (16 ... 19 bits
    // give 4, 20 ... 23 give 8, 24 ... 27 give 12, 28 ... 31 give 16), that
    // is max(0, (bits - 12) & ~3) with bits = 32 - clz(b). Returned negated,
    // for VSHL.
    static I32 reduce_shift(I32 b) {
        const int32x4_t bits_less_12 = vsubq_s32(vdupq_n_s32(20), vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(b))));
        return vnegq_s32(vmaxq_s32(vandq_s32(bits_less_12, vdupq_n_s32(~3)), vdupq_n_s32(0)));
    }

    // Truncated n / d for 0 <= n < 2^30 + 2^15, 1 <= d <= 32767, n / d < 2^18.
    // The reciprocal estimate of d and two Newton-Raphson steps (VRECPE,
    // VRECPS) give 1/d within a relative 2^-21, checked for every such d
    // (tests/suppressor/test_gain_lanes.cpp); n converts within 2^-24 and
    // the product rounds within 2^-24, so the estimate is within a relative
    // 2^-20 of n / d, less than 2^-2 in all. Its truncation q0 is then the
    // quotient q or one off either way; the remainder n - q0 d (exact in
    // 32 bits, as q0 d <= n + d) lies in [-d, 2d) and one step each way
    // brings q0 to q.
    static float32x4_t reciprocal(float32x4_t d) {
        float32x4_t r = vrecpeq_f32(d);
        r = vmulq_f32(vrecpsq_f32(d, r), r);
        return vmulq_f32(vrecpsq_f32(d, r), r);
    }
    static I32 div_small(I32 n, I32 d) {
        int32x4_t q = vcvtq_s32_f32(vmulq_f32(vcvtq_f32_s32(n), reciprocal(vcvtq_f32_s32(d))));
        const int32x4_t rem = vmlsq_s32(n, q, d);
        q = vaddq_s32(q, vreinterpretq_s32_u32(vcltq_s32(rem, vdupq_n_s32(0))));
        return vsubq_s32(q, vreinterpretq_s32_u32(vcgeq_s32(rem, d)));
    }

    // fx_div_q8 for a >= 0, b >= 1. The reduced divisor d is 1 ... 32767 (a
    // shifted b keeps at least 12 bits). Where (a >> 7) < b, a < 128 b, so
    // the reduced a' < 128 (d + 1): the numerator a' 2^8 + d / 2 is below
    // 2^30 + 2^15 and the quotient below 2^17 (div_small's domain).
    static I32 div_q8(I32 a, I32 b) {
        const int32x4_t s = reduce_shift(b);
        const int32x4_t ar = vshlq_s32(a, s), d = vshlq_s32(b, s);
        const int32x4_t q = div_small(vaddq_s32(vshlq_n_s32(ar, 8), vshrq_n_s32(d, 1)), d);
        const int32x4_t one = vdupq_n_s32(32767);
        return vbslq_s32(vcgeq_s32(vshrq_n_s32(a, 7), b), one, vminq_s32(q, one));
    }

    // fx_div_q15 for a >= 0, b >= 1: where a' <= d the numerator 32767 a'
    // is below 2^30 and the quotient at most 32767.
    static I32 div_q15(I32 a, I32 b) {
        const int32x4_t s = reduce_shift(b);
        const int32x4_t ar = vshlq_s32(a, s), d = vshlq_s32(b, s);
        const int32x4_t q = div_small(vsubq_s32(vshlq_n_s32(ar, 15), ar), d);
        const uint32x4_t full = vorrq_u32(vcgeq_s32(vshrq_n_s32(a, 15), b), vcgtq_s32(ar, d));
        return vbslq_s32(full, vdupq_n_s32(32767), q);
    }

    // fx_sqrt for 0 <= x < 2^30: k = floor(log4 x) - 6 from the leading
    // zeros (floor(log2 x) = 31 - clz, 0 for x <= 1), the shifts by signed
    // counts (VSHL: 2k is -12 ... 16, 7 - k is -1 ... 13) and the cubic on
    // exact 32-bit products of int16s.
    static I32 sqrt(I32 x) {
        const int32x4_t log2 = vmaxq_s32(vsubq_s32(vdupq_n_s32(31), vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(x)))),
                                         vdupq_n_s32(0));
        const int32x4_t k = vsubq_s32(vshrq_n_s32(log2, 1), vdupq_n_s32(6));
        const int32x4_t y = vshlq_s32(x, vmulq_n_s32(k, -2));
        int32x4_t t = vsubq_s32(mul_q14(vdupq_n_s32(4204), y), vdupq_n_s32(12627));
        t = vaddq_s32(mul_q14(t, y), vdupq_n_s32(21173));
        const int32x4_t r = vaddq_s32(mul_q14(t, y), vdupq_n_s32(3634));
        return narrow(vshlq_s32(r, vsubq_s32(k, vdupq_n_s32(7))));
    }

    static constexpr bool TABLED = true;
    // For 0 <= g <= 32767, from the table.
    static I32 sqrt_q15(I32 g) { return lookup16(Q15_ROOTS.root, g); }

    // fx_exp for -32767 <= x <= 0: 0 below -21290; above, y = x / ln 2
    // (Q11, rounded) has the integer part i = -15 ... 0 and the fraction
    // f (Q14), whose cubic 2^f is shifted by i + 2 (VSHL: -13 ... 2).
    static I32 exp(I32 x) {
        const int32x4_t y = vrshrq_n_s32(vmulq_n_s32(x, 23637), 14);
        const int32x4_t i = vshrq_n_s32(y, 11);
        const int32x4_t f = vshlq_n_s32(vsubq_s32(y, vshlq_n_s32(i, 11)), 3);
        int32x4_t t = vaddq_s32(mul_q14(vdupq_n_s32(1301), f), vdupq_n_s32(3726));
        t = vaddq_s32(mul_q14(t, f), vdupq_n_s32(11356));
        const int32x4_t p = narrow(vaddq_s32(mul_q14(t, f), vdupq_n_s32(16384)));
        const int32x4_t e = vshlq_s32(p, vaddq_s32(i, vdupq_n_s32(2)));
        return vbslq_s32(vcltq_s32(x, vdupq_n_s32(-21290)), vdupq_n_s32(0), e);
    }

    static I32 lookup16(const int16_t* table, I32 k) {
        int32x4_t t = vdupq_n_s32(table[vgetq_lane_s32(k, 0)]);
        t = vsetq_lane_s32(table[vgetq_lane_s32(k, 1)], t, 1);
        t = vsetq_lane_s32(table[vgetq_lane_s32(k, 2)], t, 2);
        return vsetq_lane_s32(table[vgetq_lane_s32(k, 3)], t, 3);
    }
};
#endif

#if QZ_ISA_SSE2
struct Sse2Lanes : power_lanes::Sse2Lanes {
    static I32 load16(const int16_t* p) {
        const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16);
    }
    // PACKSSDW is exact on lanes that hold int16s.
    static void store16(int16_t* p, I32 x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(x, x)); }
    template <int S>
    static I32 shr_round(I32 x) { return _mm_srai_epi32(_mm_add_epi32(x, _mm_set1_epi32(1 << (S - 1))), S); }
    static I32 narrow(I32 x) { return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16); }
    static bool any(Mask m) { return _mm_movemask_epi8(m) != 0; }
    static I32 bit_or(I32 a, I32 b) { return _mm_or_si128(a, b); }
    // The unsigned comparison of NeonLanes::outside as a signed one of both
    // sides offset by 2^31.
    static Mask outside(I32 x, int32_t lo, int32_t hi) {
        const __m128i offset = _mm_set1_epi32(INT32_MIN);
        return _mm_cmpgt_epi32(_mm_xor_si128(_mm_sub_epi32(x, _mm_set1_epi32(lo)), offset),
                               _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(hi - lo) ^ 0x80000000u)));
    }
    // PMADDWD with a's high half cleared: a's low half (its int16) times
    // b's low half (b's int16), plus zero times b's high half.
    static I32 mul16(I32 a, I32 b) { return _mm_madd_epi16(_mm_and_si128(a, _mm_set1_epi32(0xffff)), b); }
    static I32 mul_q15(I32 a, I32 b) { return _mm_srai_epi32(mul16(a, b), 15); }
    static I32 mul_q14(I32 a, I32 b) { return _mm_srai_epi32(mul16(a, b), 14); }
    static I32 mul_r15(I32 a, I32 b) { return _mm_srai_epi32(_mm_add_epi32(mul16(a, b), _mm_set1_epi32(16384)), 15); }
    // The power form's products take the weight in the low half with a zero
    // high half.
    static I32 mul16x32_q15(I32 a, I32 x) {
        return power_lanes::Sse2Lanes::mul_q15(_mm_and_si128(a, _mm_set1_epi32(0xffff)), x);
    }
    static I32 mul16x32_r15(I32 a, I32 x) {
        return power_lanes::Sse2Lanes::mul_r15(_mm_and_si128(a, _mm_set1_epi32(0xffff)), x);
    }

    // Truncated n / d by DIVPD and CVTTPD2DQ: exactly div32(n, d) for every
    // int32 n and d other than 0 and -1 (the argument of div32_by_double in
    // fixed/primitives.h), so on any domain the callers give.
    static I32 div_small(I32 n, I32 d) {
        const __m128i n_hi = _mm_shuffle_epi32(n, 0xee), d_hi = _mm_shuffle_epi32(d, 0xee);
        const __m128i q_lo = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(n), _mm_cvtepi32_pd(d)));
        const __m128i q_hi = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(n_hi), _mm_cvtepi32_pd(d_hi)));
        return _mm_unpacklo_epi64(q_lo, q_hi);
    }

    // fx_div_reduce on both operands: its three steps, each an arithmetic
    // shift where the divisor is above the step's bound.
    static void reduce(I32& a, I32& b) {
        __m128i m = _mm_cmpgt_epi32(b, _mm_set1_epi32(8388607));
        a = select(m, _mm_srai_epi32(a, 8), a);
        b = select(m, _mm_srai_epi32(b, 8), b);
        m = _mm_cmpgt_epi32(b, _mm_set1_epi32(524287));
        a = select(m, _mm_srai_epi32(a, 4), a);
        b = select(m, _mm_srai_epi32(b, 4), b);
        m = _mm_cmpgt_epi32(b, _mm_set1_epi32(32767));
        a = select(m, _mm_srai_epi32(a, 4), a);
        b = select(m, _mm_srai_epi32(b, 4), b);
    }

    // fx_div_q8 and fx_div_q15 for a >= 0, b >= 1 (the reduced divisor is
    // then at least 1, so no zero test is needed).
    static I32 div_q8(I32 a, I32 b) {
        const __m128i full = _mm_cmplt_epi32(_mm_srai_epi32(a, 7), b);
        __m128i ar = a, d = b;
        reduce(ar, d);
        const __m128i one = _mm_set1_epi32(32767);
        const __m128i q = min(div_small(_mm_add_epi32(_mm_slli_epi32(ar, 8), _mm_srai_epi32(d, 1)), d), one);
        return select(full, q, one);
    }
    static I32 div_q15(I32 a, I32 b) {
        // (a >> 15) >= b, as b < (a >> 15) + 1 (no wrap: a >> 15 < 2^16).
        const __m128i full = _mm_cmplt_epi32(b, _mm_add_epi32(_mm_srai_epi32(a, 15), _mm_set1_epi32(1)));
        __m128i ar = a, d = b;
        reduce(ar, d);
        const __m128i q = div_small(_mm_sub_epi32(_mm_slli_epi32(ar, 15), ar), d);
        return select(_mm_or_si128(full, _mm_cmpgt_epi32(ar, d)), _mm_set1_epi32(32767), q);
    }

    // floor(log2 x) for 0 <= x < 2^31 (0 for x <= 1) from the exponent of
    // the float of x, exact below 2^24; above, x with its low 8 bits cleared
    // has at most 23 significant bits, converts exactly and keeps the
    // leading bit.
    static __m128i exact_float_bits(I32 x) {
        const __m128i low = _mm_and_si128(_mm_cmpgt_epi32(x, _mm_set1_epi32(0xffffff)), _mm_set1_epi32(0xff));
        return _mm_castps_si128(_mm_cvtepi32_ps(_mm_andnot_si128(low, x)));
    }
    // 2^e as a float, for -126 <= e <= 127.
    static __m128 power_of_two(I32 e) { return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(e, _mm_set1_epi32(127)), 23)); }
    // fx_sqrt for 0 <= x < 2^30. The shifts by 2k (-12 ... 16) and by 7 - k
    // (-1 ... 13) scale exact floats by powers of two, which is exact, and
    // truncate (CVTTPS2DQ), which is the floor for these non-negative
    // values; x's float is exact below 2^24 and, above, lacks only bits
    // below 2^8 that the shift by 2k >= 12 drops anyway. The root before its
    // shift is below 2^15 and converts exactly.
    static I32 sqrt(I32 x) {
        const __m128i bits = exact_float_bits(x);
        const __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
        const __m128i log2 = _mm_andnot_si128(_mm_srai_epi32(e, 31), e);
        const __m128i k = _mm_sub_epi32(_mm_srai_epi32(log2, 1), _mm_set1_epi32(6));
        const __m128i minus_2k = _mm_sub_epi32(_mm_setzero_si128(), _mm_add_epi32(k, k));
        const __m128i y = _mm_cvttps_epi32(_mm_mul_ps(_mm_castsi128_ps(bits), power_of_two(minus_2k)));
        const __m128i r = sqrt_cubic<Sse2Lanes>(y);
        const __m128 scaled = _mm_mul_ps(_mm_cvtepi32_ps(r), power_of_two(_mm_sub_epi32(k, _mm_set1_epi32(7))));
        return narrow(_mm_cvttps_epi32(scaled));
    }

    static constexpr bool TABLED = true;
    // For 0 <= g <= 32767, from the table.
    static I32 sqrt_q15(I32 g) { return lookup16(Q15_ROOTS.root, g); }

    // fx_exp for -32767 <= x <= 0, as NeonLanes::exp; the shift of the
    // non-negative cubic by i + 2 (-13 ... 2) scales its exact float by a
    // power of two and truncates, which is the floor.
    static I32 exp(I32 x) {
        const __m128i y = _mm_srai_epi32(_mm_add_epi32(mul16(x, _mm_set1_epi32(23637)), _mm_set1_epi32(8192)), 14);
        const __m128i i = _mm_srai_epi32(y, 11);
        const __m128i f = _mm_slli_epi32(_mm_sub_epi32(y, _mm_slli_epi32(i, 11)), 3);
        const __m128i p = narrow(exp2_cubic<Sse2Lanes>(f));
        const __m128i e = _mm_cvttps_epi32(
            _mm_mul_ps(_mm_cvtepi32_ps(p), power_of_two(_mm_add_epi32(i, _mm_set1_epi32(2)))));
        return _mm_andnot_si128(_mm_cmplt_epi32(x, _mm_set1_epi32(-21290)), e);
    }

    // For 0 <= k < 2^16 (PEXTRW gives k's low 16 bits): each entry into a
    // lane's high half (PINSRW), then shifted down with its sign.
    static I32 lookup16(const int16_t* table, I32 k) {
        __m128i t = _mm_setzero_si128();
        t = _mm_insert_epi16(t, table[_mm_extract_epi16(k, 0)], 1);
        t = _mm_insert_epi16(t, table[_mm_extract_epi16(k, 2)], 3);
        t = _mm_insert_epi16(t, table[_mm_extract_epi16(k, 4)], 5);
        t = _mm_insert_epi16(t, table[_mm_extract_epi16(k, 6)], 7);
        return _mm_srai_epi32(t, 16);
    }
};
#endif

#if QZ_ISA_AVX2
struct Avx2Lanes : power_lanes::Avx2Lanes {
    using Base = power_lanes::Avx2Lanes;
    static I32 load16(const int16_t* p) { return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static void store16(int16_t* p, I32 x) { store16_of(p, x); }
    template <int S>
    static I32 shr_round(I32 x) { return _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(1 << (S - 1))), S); }
    static I32 narrow(I32 x) { return low16(x); }
    static bool any(Mask m) { return !_mm256_testz_si256(m, m); }
    static I32 bit_or(I32 a, I32 b) { return _mm256_or_si256(a, b); }
    // As Sse2Lanes::outside.
    static Mask outside(I32 x, int32_t lo, int32_t hi) {
        const __m256i offset = _mm256_set1_epi32(INT32_MIN);
        return _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_sub_epi32(x, _mm256_set1_epi32(lo)), offset),
                                  _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(hi - lo) ^ 0x80000000u)));
    }
    // As Sse2Lanes: VPMADDWD with a's high half cleared.
    static I32 mul16(I32 a, I32 b) { return _mm256_madd_epi16(_mm256_and_si256(a, _mm256_set1_epi32(0xffff)), b); }
    static I32 mul_q15(I32 a, I32 b) { return _mm256_srai_epi32(mul16(a, b), 15); }
    static I32 mul_q14(I32 a, I32 b) { return _mm256_srai_epi32(mul16(a, b), 14); }
    static I32 mul_r15(I32 a, I32 b) { return _mm256_srai_epi32(_mm256_add_epi32(mul16(a, b), _mm256_set1_epi32(16384)), 15); }
    static I32 mul16x32_q15(I32 a, I32 x) { return Base::mul_q15(_mm256_and_si256(a, _mm256_set1_epi32(0xffff)), x); }
    static I32 mul16x32_r15(I32 a, I32 x) { return Base::mul_r15(_mm256_and_si256(a, _mm256_set1_epi32(0xffff)), x); }

    // For 0 <= n < 2^30 + 2^15, 1 <= d <= 32767 and n / d < 2^18, one
    // division in single precision and a correction (Base::div_small_positive).
    static I32 div_small(I32 n, I32 d) { return div_small_positive(n, d); }

    // x >> s for s > 0 and x << -s otherwise, per lane, for -31 <= s <= 31.
    static __m256i shift_by(__m256i x, __m256i s) {
        const __m256i zero = _mm256_setzero_si256();
        return _mm256_sllv_epi32(_mm256_srav_epi32(x, _mm256_max_epi32(s, zero)), _mm256_max_epi32(_mm256_sub_epi32(zero, s), zero));
    }
    // floor(log2 x) for 1 <= x < 2^31, -127 for x = 0.
    static __m256i log2_floor(__m256i x) { return log2_of(exact_float_bits(x)); }

    // The shift fx_div_reduce applies to both operands for a divisor b >= 1,
    // max(0, (floor(log2 b) - 11) & ~3) (NeonLanes::reduce_shift), one
    // arithmetic shift for its three.
    static __m256i reduce_shift(I32 b) {
        return _mm256_max_epi32(_mm256_and_si256(_mm256_sub_epi32(log2_floor(b), _mm256_set1_epi32(11)), _mm256_set1_epi32(~3)),
                                _mm256_setzero_si256());
    }
    // fx_div_q8 and fx_div_q15 for a >= 0, b >= 1, as Sse2Lanes.
    static I32 div_q8(I32 a, I32 b) {
        const __m256i below_128 = _mm256_cmpgt_epi32(b, _mm256_srai_epi32(a, 7));  // a / b < 128
        const __m256i s = reduce_shift(b);
        const __m256i ar = _mm256_srav_epi32(a, s), d = _mm256_srav_epi32(b, s);
        const __m256i one = _mm256_set1_epi32(32767);
        const __m256i q = min(div_small(_mm256_add_epi32(_mm256_slli_epi32(ar, 8), _mm256_srai_epi32(d, 1)), d), one);
        return select(below_128, q, one);
    }
    static I32 div_q15(I32 a, I32 b) {
        const __m256i below_32768 = _mm256_cmpgt_epi32(b, _mm256_srai_epi32(a, 15));
        const __m256i s = reduce_shift(b);
        const __m256i ar = _mm256_srav_epi32(a, s), d = _mm256_srav_epi32(b, s);
        const __m256i q = div_small(_mm256_sub_epi32(_mm256_slli_epi32(ar, 15), ar), d);
        return select(_mm256_andnot_si256(_mm256_cmpgt_epi32(ar, d), below_32768), q, _mm256_set1_epi32(32767));
    }

    // fx_sqrt for 0 <= x < 2^30, as NeonLanes::sqrt: k = floor(log4 x) - 6
    // (floor(log2 x) taken as 0 for x <= 1), the shifts by 2k (-12 ... 16)
    // and by 7 - k (-1 ... 13) per lane, the cubic on exact products.
    static I32 sqrt(I32 x) {
        const __m256i log2 = _mm256_max_epi32(log2_floor(x), _mm256_setzero_si256());
        const __m256i k = _mm256_sub_epi32(_mm256_srai_epi32(log2, 1), _mm256_set1_epi32(6));
        const __m256i y = shift_by(x, _mm256_add_epi32(k, k));
        return narrow(shift_by(sqrt_cubic<Avx2Lanes>(y), _mm256_sub_epi32(_mm256_set1_epi32(7), k)));
    }

    static constexpr bool TABLED = true;
    // For 0 <= g <= 32767, from the table.
    static I32 sqrt_q15(I32 g) { return lookup16(Q15_ROOTS.root, g); }

    // fx_exp for -32767 <= x <= 0, as NeonLanes::exp: the cubic shifted by
    // i + 2 (-13 ... 2) per lane.
    static I32 exp(I32 x) {
        const __m256i y = _mm256_srai_epi32(_mm256_add_epi32(mul16(x, _mm256_set1_epi32(23637)), _mm256_set1_epi32(8192)), 14);
        const __m256i i = _mm256_srai_epi32(y, 11);
        const __m256i f = _mm256_slli_epi32(_mm256_sub_epi32(y, _mm256_slli_epi32(i, 11)), 3);
        const __m256i e = shift_by(narrow(exp2_cubic<Avx2Lanes>(f)), _mm256_sub_epi32(_mm256_set1_epi32(-2), i));
        return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-21290), x), e);
    }

    // For 0 <= k < 2^31: eight loads of the table.
    static I32 lookup16(const int16_t* table, I32 k) {
        int32_t index[LANES];
        store(index, k);
        return _mm256_setr_epi32(table[index[0]], table[index[1]], table[index[2]], table[index[3]], table[index[4]],
                                 table[index[5]], table[index[6]], table[index[7]]);
    }
};
#endif

#if QZ_ISA_ARMV6
// One bin, as ScalarLanes, with the products of an int16 by an int32 on the
// ARMv6 instructions of the power form's Armv6Lanes (SSAT, QSUB16, PKHBT,
// SMULWB, SMLABB), the roots of Q15 values and the gain function below its
// tail from tables, exact for every operand.
struct Armv6Lanes : ScalarLanes {
    static constexpr bool TABLED = true;
    static I32 mul16x32_q15(I32 a, I32 x) { return power_lanes::Armv6Lanes::mul_q15(narrow16(a), x); }
    static I32 mul16x32_r15(I32 a, I32 x) { return power_lanes::Armv6Lanes::mul_r15(narrow16(a), x); }
    // Any g outside the table takes fx_sqrt.
    static I32 sqrt_q15(I32 g) {
        return static_cast<uint32_t>(g) < 32768u ? Q15_ROOTS.root[g] : fx_sqrt(wrap_shl(g, 15));
    }
};
#endif

}  // namespace gain_lanes
}  // namespace qz
