// Register forms of the per-bin power arithmetic (32-bit powers, 16-bit Q15
// weights) over which the suppressor's and the canceller's power loops are
// written once:
//   ScalarLanes  one bin, on the primitives of fixed/primitives.h: the
//                reference, on every target and for every loop's tail;
//   Armv6Lanes   one bin on the ARMv6 saturating and 32 x 16-bit multiply
//                instructions (SSAT, QSUB16, SMULWB), on ARM;
//   NeonLanes    four bins in NEON registers (weights in int16x4_t), on ARM
//                with NEON;
//   Sse2Lanes    four bins in SSE2 registers (the x86-64 baseline); a weight
//                lane holds its int16 in the low half and zero in the high
//                half, so that PMADDWD forms the 16 x 16-bit product;
//   Avx2Lanes    eight bins in AVX2 registers (x86-64-v3), weights as in
//                Sse2Lanes, magnitudes read from the exponents of exact
//                single-precision conversions, shifts by per-lane counts.
// fixed/forms.h names the build's (power_lanes::VectorLanes). Every
// operation gives, lane by lane, the bits of the scalar one
// (tests/fixed/test_power_lanes.cpp); each names the primitive it stands for.
#pragma once

#include <stdint.h>

#include "fixed/forms.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

#if QZ_ISA_NEON
#include <arm_neon.h>
#endif
#if QZ_ISA_SSE2
#include <emmintrin.h>
#endif
#if QZ_ISA_SSE4_1
#include <smmintrin.h>
#endif
#if QZ_ISA_AVX2
#include <immintrin.h>
#endif
#if QZ_ISA_ARMV6
#include <arm_acle.h>
#endif

namespace qz {
namespace power_lanes {

struct ScalarLanes {
    static constexpr int32_t LANES = 1;
    using I32 = int32_t;
    using W16 = int16_t;
    using Mask = bool;
    static I32 load(const int32_t* p) { return *p; }
    static void store(int32_t* p, I32 x) { *p = x; }
    static W16 load_w(const int16_t* p) { return *p; }
    static W16 splat_w(int16_t k) { return k; }
    static I32 splat(int32_t k) { return k; }
    static I32 mul_q15(W16 a, I32 x) { return mul16x32_q15(a, x); }
    static I32 mul_r15(W16 a, I32 x) { return mul16x32_r15(a, x); }
    static I32 mul16(W16 a, W16 b) { return qz::mul16(a, b); }
    // narrow16(shr_round(x, 15)) into p[0 ... LANES-1]
    static void store_r15(int16_t* p, I32 x) { *p = narrow16(shr_round(x, 15)); }
    static I32 add(I32 a, I32 b) { return wrap_add(a, b); }
    static I32 min(I32 a, I32 b) { return min32(a, b); }
    static I32 max(I32 a, I32 b) { return max32(a, b); }
    // wrap_shl(x, S) and x >> S
    template <int S>
    static I32 shl(I32 x) { return wrap_shl(x, S); }
    template <int S>
    static I32 shr(I32 x) { return x >> S; }
    static Mask less(I32 a, I32 b) { return a < b; }
    static Mask is_zero(I32 a) { return a == 0; }
    static Mask either(Mask a, Mask b) { return a || b; }
    static I32 select(Mask m, I32 a, I32 b) { return m ? a : b; }
    // 1 where the mask holds, 0 elsewhere
    static I32 flag(Mask m) { return m ? 1 : 0; }
    static I32 sub(I32 a, I32 b) { return wrap_sub(a, b); }
    // Pseudo-floats of the lanes (fixed/pseudo_float.h).
    using PF = PseudoFloat;
    static PF pf_from_int32(I32 x) { return qz::pf_from_int32(x); }
    static PF pf_mul(PF a, PF b) { return qz::pf_mul(a, b); }
    static PF pf_from_product(I32 a, I32 b) { return qz::pf_from_product(a, b); }
    static PF pf_div_to_pf(I32 a, PF b) { return qz::pf_div_to_pf(a, b); }
    static PF pf_shl(PF a, int32_t n) { return qz::pf_shl(a, n); }
    static PF load_pf(const PseudoFloat* p) { return *p; }
    static void store_pf(PseudoFloat* p, PF a) { *p = a; }
    // p[2 j] = lane j of a, p[2 j + 1] = lane j of b.
    static void store_pf_pairs(PseudoFloat* p, PF a, PF b) {
        p[0] = a;
        p[1] = b;
    }
};

#if QZ_ISA_NEON
struct NeonLanes {
    static constexpr int32_t LANES = 4;
    using I32 = int32x4_t;
    using W16 = int16x4_t;
    using Mask = uint32x4_t;
    static I32 load(const int32_t* p) { return vld1q_s32(p); }
    static void store(int32_t* p, I32 x) { vst1q_s32(p, x); }
    static W16 load_w(const int16_t* p) { return vld1_s16(p); }
    static W16 splat_w(int16_t k) { return vdup_n_s16(k); }
    static I32 splat(int32_t k) { return vdupq_n_s32(k); }
    // With h = sat16_q15(x) and l = x & 0x7fff, mul16x32_q15(a, x) is
    // a h + floor(a l / 2^15) = floor(a x' / 2^15) for x' = h 2^15 + l: x
    // with its bits from 15 up clamped to -32767 ... 32767 (clamping x
    // itself to -32767 2^15 ... 32767 2^15 clamps those bits). VQDMULH by
    // a 2^16 gives floor(2 x' a 2^16 / 2^32) = floor(a x' / 2^15) and never
    // saturates (x' > -2^31); VQRDMULH adds 2^31 first, which is 2^14 at the
    // scale of a l: the rounded low part of mul16x32_r15.
    static I32 mul_q15(W16 a, I32 x) { return vqdmulhq_s32(clamped_high_part(x), vshll_n_s16(a, 16)); }
    static I32 mul_r15(W16 a, I32 x) { return vqrdmulhq_s32(clamped_high_part(x), vshll_n_s16(a, 16)); }
    static I32 clamped_high_part(I32 x) {
        const int32x4_t clamped = vminq_s32(vmaxq_s32(x, vdupq_n_s32(-32767 * 32768)), vdupq_n_s32(32767 * 32768));
        return vbslq_s32(vdupq_n_u32(0x7fff), x, clamped);
    }
    static I32 mul16(W16 a, W16 b) { return vmull_s16(a, b); }
    // VRSHRN keeps the low 16 bits of (x + 2^14) >> 15 formed without
    // wrapping; the wrapped sum differs by 2^32, a multiple of 2^31 after
    // the shift, so the low 16 bits agree.
    static void store_r15(int16_t* p, I32 x) { vst1_s16(p, vrshrn_n_s32(x, 15)); }
    static I32 add(I32 a, I32 b) { return vaddq_s32(a, b); }
    static I32 min(I32 a, I32 b) { return vminq_s32(a, b); }
    static I32 max(I32 a, I32 b) { return vmaxq_s32(a, b); }
    template <int S>
    static I32 shl(I32 x) { return vshlq_n_s32(x, S); }
    template <int S>
    static I32 shr(I32 x) { return vshrq_n_s32(x, S); }
    static Mask less(I32 a, I32 b) { return vcltq_s32(a, b); }
    static Mask is_zero(I32 a) { return vceqq_s32(a, vdupq_n_s32(0)); }
    static Mask either(Mask a, Mask b) { return vorrq_u32(a, b); }
    static I32 select(Mask m, I32 a, I32 b) { return vbslq_s32(m, a, b); }
    static I32 flag(Mask m) { return vreinterpretq_s32_u32(vshrq_n_u32(m, 31)); }
    static I32 sub(I32 a, I32 b) { return vsubq_s32(a, b); }
    // Mantissas and exponents in 16-bit lanes, which wrap as narrow16 does.
    struct PF {
        int16x4_t m, e;
    };
    // |x| (VABS leaves -2^31, read unsigned as 2^31) shifted up by its
    // leading zeros to bit 31 and back by 17, the sign put back; the
    // exponent 17 - zeros, 0 for x = 0 (whose mantissa is 0 already).
    static PF pf_from_int32(I32 x) {
        const uint32x4_t v = vreinterpretq_u32_s32(vabsq_s32(x));
        const uint32x4_t zeros = vclzq_u32(v);
        const int32x4_t sign = vshrq_n_s32(x, 31);
        const int32x4_t m = vreinterpretq_s32_u32(vshrq_n_u32(vshlq_u32(v, vreinterpretq_s32_u32(zeros)), 17));
        const int32x4_t e = vandq_s32(vsubq_s32(vdupq_n_s32(17), vreinterpretq_s32_u32(zeros)),
                                      vreinterpretq_s32_u32(vtstq_s32(x, x)));
        return PF{vmovn_s32(vsubq_s32(veorq_s32(m, sign), sign)), vmovn_s32(e)};
    }
    // VSHRN keeps the low 16 bits of the product >> 15 (narrow16); the
    // one-bit normalisation where |m| <= 16383 (VQABS holds -32768 at 32767,
    // outside), adding m to itself and the mask's -1 to the exponent.
    static PF pf_mul(PF a, PF b) {
        const int16x4_t m = vshrn_n_s32(vmull_s16(a.m, b.m), 15);
        const int16x4_t e = vadd_s16(vadd_s16(a.e, b.e), vdup_n_s16(15));
        const int16x4_t low = vreinterpret_s16_u16(vcle_s16(vqabs_s16(m), vdup_n_s16(16383)));
        return PF{vadd_s16(m, vand_s16(m, low)), vadd_s16(e, low)};
    }
    // Each operand brought to 16384 <= |x| <= 32767 (pf_reduce_operand):
    // shifted by its leading zeros less 17 (VSHL: left where positive,
    // arithmetic right where negative); the exponent (31 - zeros of a) +
    // (31 - zeros of b) - 13. A zero operand gives zero mantissa and exponent.
    static PF pf_from_product(I32 a, I32 b) {
        const int32x4_t za = vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(vabsq_s32(a))));
        const int32x4_t zb = vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(vabsq_s32(b))));
        const int32x4_t seventeen = vdupq_n_s32(17);
        const int16x4_t ra = vmovn_s32(vshlq_s32(a, vsubq_s32(za, seventeen)));
        const int16x4_t rb = vmovn_s32(vshlq_s32(b, vsubq_s32(zb, seventeen)));
        const int16x4_t nonzero = vreinterpret_s16_u16(vmovn_u32(vandq_u32(vtstq_s32(a, a), vtstq_s32(b, b))));
        const int16x4_t e = vmovn_s32(vsubq_s32(vsubq_s32(vdupq_n_s32(49), za), zb));
        return PF{vshrn_n_s32(vmull_s16(ra, rb), 15), vand_s16(e, nonzero)};
    }
    // pf_div_to_pf for divisors with a mantissa of 2 or more; a group with
    // any other divisor is taken lane by lane by the scalar function. The
    // numerator is shifted (VSHL by a signed count) to |a| < (mb - 1) 2^16,
    // and halved if |a| >= (mb - 1) 2^15, so the quotient magnitude
    // q = floor(|a| / mb) is below 2^15 and |a| below 2^30. In single
    // precision, |a| (rounded, relative error 2^-24) times the reciprocal
    // (VRECPE and two Newton steps, relative error below 2^-20) is within
    // 2^15 2^-19 = 1/16 of the exact quotient, so its truncation is q - 1, q
    // or q + 1; the remainder |a| - t mb (exact in int32) tells which. The
    // sign put back gives the truncated quotient div32 forms.
    static PF pf_div_to_pf(I32 a, PF b) {
        const int16x4_t least = vpmin_s16(b.m, b.m);
        if (vget_lane_s16(vpmin_s16(least, least), 0) < 2) {
            int32_t num[LANES];
            PseudoFloat d[LANES], q[LANES];
            store(num, a);
            store_pf(d, b);
            for (int32_t j = 0; j < LANES; ++j) q[j] = qz::pf_div_to_pf(num[j], d[j]);
            return load_pf(q);
        }
        const int32x4_t mb = vmovl_s16(b.m);
        const int32x4_t below = vsubq_s32(mb, vdupq_n_s32(1));
        const int32x4_t za = vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(vabsq_s32(a))));
        const int32x4_t zd = vreinterpretq_s32_u32(vclzq_u32(vreinterpretq_u32_s32(below)));
        int32x4_t e = vsubq_s32(vsubq_s32(zd, za), vdupq_n_s32(15));
        int32x4_t n = vshlq_s32(a, vnegq_s32(e));
        const int32x4_t halve = vreinterpretq_s32_u32(vcgeq_s32(vabsq_s32(n), vshlq_n_s32(below, 15)));
        n = vshlq_s32(n, halve);
        e = vsubq_s32(e, halve);
        const int32x4_t magnitude = vabsq_s32(n);
        const float32x4_t divisor = vcvtq_f32_s32(mb);
        float32x4_t r = vrecpeq_f32(divisor);
        r = vmulq_f32(vrecpsq_f32(divisor, r), r);
        r = vmulq_f32(vrecpsq_f32(divisor, r), r);
        int32x4_t q = vcvtq_s32_f32(vmulq_f32(vcvtq_f32_s32(magnitude), r));
        const int32x4_t rem = vmlsq_s32(magnitude, q, mb);
        q = vsubq_s32(q, vreinterpretq_s32_u32(vcgeq_s32(rem, mb)));
        q = vaddq_s32(q, vreinterpretq_s32_u32(vcltq_s32(rem, vdupq_n_s32(0))));
        const int32x4_t sign = vshrq_n_s32(n, 31);
        q = vsubq_s32(veorq_s32(q, sign), sign);
        const int16x4_t nonzero = vreinterpret_s16_u16(vmovn_u32(vtstq_s32(a, a)));
        return PF{vmovn_s32(q), vand_s16(vsub_s16(vmovn_s32(e), b.e), nonzero)};
    }
    static PF pf_shl(PF a, int32_t n) { return PF{a.m, vadd_s16(a.e, vdup_n_s16(narrow16(n)))}; }
    static PF load_pf(const PseudoFloat* p) {
        const int16x4x2_t t = vld2_s16(reinterpret_cast<const int16_t*>(p));
        return PF{t.val[0], t.val[1]};
    }
    static void store_pf(PseudoFloat* p, PF a) {
        int16x4x2_t t;
        t.val[0] = a.m;
        t.val[1] = a.e;
        vst2_s16(reinterpret_cast<int16_t*>(p), t);
    }
    static void store_pf_pairs(PseudoFloat* p, PF a, PF b) {
        int16x4x4_t t;
        t.val[0] = a.m;
        t.val[1] = a.e;
        t.val[2] = b.m;
        t.val[3] = b.e;
        vst4_s16(reinterpret_cast<int16_t*>(p), t);
    }
};
#endif

#if QZ_ISA_SSE2
struct Sse2Lanes {
    static constexpr int32_t LANES = 4;
    using I32 = __m128i;
    using W16 = __m128i;
    using Mask = __m128i;
    static I32 load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(int32_t* p, I32 x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
    static W16 load_w(const int16_t* p) {
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static W16 splat_w(int16_t k) { return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(k))); }
    static I32 splat(int32_t k) { return _mm_set1_epi32(k); }
    // sat16_q15(x): PACKSSDW saturates x >> 15 to the int16 range, PMAXSW
    // holds it at -32767; each 32-bit lane gets the value in both halves,
    // of which the weight's zero high half multiplies only the low one.
    static __m128i high_part(I32 x) {
        const __m128i t = _mm_srai_epi32(x, 15);
        const __m128i h = _mm_max_epi16(_mm_packs_epi32(t, t), _mm_set1_epi16(-32767));
        return _mm_unpacklo_epi16(h, h);
    }
    static __m128i low_product(W16 a, I32 x) { return _mm_madd_epi16(a, _mm_and_si128(x, _mm_set1_epi32(0x7fff))); }
    static I32 mul_q15(W16 a, I32 x) {
        return _mm_add_epi32(_mm_madd_epi16(a, high_part(x)), _mm_srai_epi32(low_product(a, x), 15));
    }
    static I32 mul_r15(W16 a, I32 x) {
        return _mm_add_epi32(_mm_madd_epi16(a, high_part(x)),
                             _mm_srai_epi32(_mm_add_epi32(low_product(a, x), _mm_set1_epi32(16384)), 15));
    }
    // PMADDWD: the weight's zero high half leaves the low product alone.
    static I32 mul16(W16 a, W16 b) { return _mm_madd_epi16(a, b); }
    // The low 16 bits sign-extended, then packed (exact, as they fit).
    static void store_r15(int16_t* p, I32 x) {
        const __m128i t = _mm_srai_epi32(_mm_add_epi32(x, _mm_set1_epi32(16384)), 15);
        const __m128i low = _mm_srai_epi32(_mm_slli_epi32(t, 16), 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(low, low));
    }
    static I32 add(I32 a, I32 b) { return _mm_add_epi32(a, b); }
#if QZ_ISA_SSE4_1
    // The x86-64-v3 build: PBLENDVB (every mask lane is all ones or all
    // zeros), PMINSD, PMAXSD.
    static I32 select(Mask m, I32 a, I32 b) { return _mm_blendv_epi8(b, a, m); }
    static I32 min(I32 a, I32 b) { return _mm_min_epi32(a, b); }
    static I32 max(I32 a, I32 b) { return _mm_max_epi32(a, b); }
#else
    static I32 select(Mask m, I32 a, I32 b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
    static I32 min(I32 a, I32 b) { return select(_mm_cmplt_epi32(a, b), a, b); }
    static I32 max(I32 a, I32 b) { return select(_mm_cmpgt_epi32(a, b), a, b); }
#endif
    template <int S>
    static I32 shl(I32 x) { return _mm_slli_epi32(x, S); }
    template <int S>
    static I32 shr(I32 x) { return _mm_srai_epi32(x, S); }
    static Mask less(I32 a, I32 b) { return _mm_cmplt_epi32(a, b); }
    static Mask is_zero(I32 a) { return _mm_cmpeq_epi32(a, _mm_setzero_si128()); }
    static Mask either(Mask a, Mask b) { return _mm_or_si128(a, b); }
    static I32 flag(Mask m) { return _mm_srli_epi32(m, 31); }
    static I32 sub(I32 a, I32 b) { return _mm_sub_epi32(a, b); }
    // Pseudo-floats with the int16 mantissas and exponents sign-extended in
    // 32-bit lanes.
    struct PF {
        __m128i m, e;
    };
    static __m128i low16(__m128i x) { return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16); }  // narrow16
    // Each lane converted to double precision (exact) and its bits shifted
    // down by 38: the 11-bit exponent field at bits 14 ... 24 above the top
    // 14 fraction bits, the lane's magnitude read off without a variable
    // shift. A nonzero x has floor(log2 |x|) = field - 1023 and 2^14 + the
    // fraction bits is |x| brought to 16384 ... 32767 with its lower bits
    // truncated, or shifted up exactly.
    static __m128i double_top_bits(__m128d lo, __m128d hi) {
        const __m128i a = _mm_srli_epi64(_mm_castpd_si128(lo), 38);
        const __m128i b = _mm_srli_epi64(_mm_castpd_si128(hi), 38);
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static __m128d lanes_23(I32 x) { return _mm_cvtepi32_pd(_mm_shuffle_epi32(x, _MM_SHUFFLE(3, 2, 3, 2))); }
    static __m128i double_top_bits(I32 x) { return double_top_bits(_mm_cvtepi32_pd(x), lanes_23(x)); }
    static __m128i top_mantissa(__m128i t) { return _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0x3fff)), _mm_set1_epi32(0x4000)); }
    static __m128i log2_of(__m128i t) {
        return _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(t, 14), _mm_set1_epi32(0x7ff)), _mm_set1_epi32(1023));
    }
    static PF pf_from_int32(I32 x) {
        const __m128i t = double_top_bits(x);
        const __m128i sign = _mm_srai_epi32(x, 31);
        const __m128i m = _mm_sub_epi32(_mm_xor_si128(top_mantissa(t), sign), sign);
        const __m128i zero = _mm_cmpeq_epi32(x, _mm_setzero_si128());
        return PF{_mm_andnot_si128(zero, m), _mm_andnot_si128(zero, _mm_sub_epi32(log2_of(t), _mm_set1_epi32(14)))};
    }
    // PMADDWD of the mantissas, one with its high half cleared: their
    // 16 x 16-bit product. Normalised where -16383 <= m <= 16383.
    static PF pf_mul(PF a, PF b) {
        const __m128i m = low16(_mm_srai_epi32(_mm_madd_epi16(_mm_and_si128(a.m, _mm_set1_epi32(0xffff)), b.m), 15));
        const __m128i low = _mm_and_si128(_mm_cmpgt_epi32(m, _mm_set1_epi32(-16384)), _mm_cmplt_epi32(m, _mm_set1_epi32(16384)));
        const __m128i e = _mm_add_epi32(_mm_add_epi32(a.e, b.e), _mm_add_epi32(_mm_set1_epi32(15), low));
        return PF{_mm_add_epi32(m, _mm_and_si128(m, low)), low16(e)};
    }
    // The scalar function lane by lane, where an operand is outside the fast
    // form's domain.
    template <class Op>
    static PF lane_by_lane(Op op) {
        PseudoFloat r[LANES];
        for (int32_t j = 0; j < LANES; ++j) r[j] = op(j);
        return load_pf(r);
    }
    static bool any_negative(__m128i x) { return _mm_movemask_ps(_mm_castsi128_ps(x)) != 0; }
    // Operands of at least 0 (others lane by lane): each reduced operand is
    // the magnitude's top bits (pf_reduce_operand truncates a positive
    // operand alike), the exponent log2 a + log2 b - 13.
    static PF pf_from_product(I32 a, I32 b) {
        if (any_negative(_mm_or_si128(a, b))) {
            int32_t ta[LANES], tb[LANES];
            store(ta, a);
            store(tb, b);
            return lane_by_lane([&](int32_t j) { return qz::pf_from_product(ta[j], tb[j]); });
        }
        const __m128i t = double_top_bits(a), u = double_top_bits(b);
        const __m128i m = _mm_srai_epi32(_mm_madd_epi16(top_mantissa(t), top_mantissa(u)), 15);
        const __m128i e = _mm_sub_epi32(_mm_add_epi32(log2_of(t), log2_of(u)), _mm_set1_epi32(13));
        const __m128i zero = _mm_or_si128(_mm_cmpeq_epi32(a, _mm_setzero_si128()), _mm_cmpeq_epi32(b, _mm_setzero_si128()));
        return PF{_mm_andnot_si128(zero, m), _mm_andnot_si128(zero, e)};
    }
    // pf_div_to_pf for numerators of at least 0 and divisor mantissas of 2 or
    // more (others lane by lane), in double precision. With e = log2 a -
    // log2(mb - 1) - 15, the scaled numerator x = a 2^-e is exact, the
    // halving test x >= (mb - 1) 2^15 is that of its floor (the bound is an
    // integer), and floor(floor(x) / mb) = floor(x / mb). x / mb = a / D for
    // the integer D = mb 2^e (e > 0) or an integer x over mb (e <= 0); the
    // rounded quotient of two integers below 2^53 truncates to the exact
    // one (primitives.h, div32_by_double), so CVTTPD gives the quotient.
    static __m128d pow2(__m128i e01) {
        return _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(_mm_add_epi32(e01, _mm_set1_epi32(1023)), _mm_setzero_si128()), 52));
    }
    static __m128d halve_where(__m128d x, __m128d limit, __m128d& mask) {
        mask = _mm_cmpge_pd(x, limit);
        return _mm_sub_pd(x, _mm_and_pd(mask, _mm_mul_pd(x, _mm_set1_pd(0.5))));
    }
    static PF pf_div_to_pf(I32 a, PF b) {
        if (any_negative(_mm_or_si128(a, _mm_cmplt_epi32(b.m, _mm_set1_epi32(2))))) {
            int32_t t[LANES];
            PseudoFloat d[LANES];
            store(t, a);
            store_pf(d, b);
            return lane_by_lane([&](int32_t j) { return qz::pf_div_to_pf(t[j], d[j]); });
        }
        const __m128i below = _mm_sub_epi32(b.m, _mm_set1_epi32(1));
        const __m128i e = _mm_sub_epi32(_mm_sub_epi32(log2_of(double_top_bits(a)), log2_of(double_top_bits(below))),
                                        _mm_set1_epi32(15));
        const __m128i minus_e = _mm_sub_epi32(_mm_setzero_si128(), e);
        const __m128i limit = _mm_slli_epi32(below, 15);
        __m128d halved_lo, halved_hi;
        const __m128d x_lo = halve_where(_mm_mul_pd(_mm_cvtepi32_pd(a), pow2(minus_e)), _mm_cvtepi32_pd(limit), halved_lo);
        const __m128d x_hi = halve_where(_mm_mul_pd(lanes_23(a), pow2(_mm_shuffle_epi32(minus_e, _MM_SHUFFLE(3, 2, 3, 2)))),
                                         lanes_23(limit), halved_hi);
        const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_div_pd(x_lo, _mm_cvtepi32_pd(b.m))),
                                             _mm_cvttpd_epi32(_mm_div_pd(x_hi, lanes_23(b.m))));
        const __m128i halved = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castpd_ps(halved_lo), _mm_castpd_ps(halved_hi), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i zero = _mm_cmpeq_epi32(a, _mm_setzero_si128());
        return PF{_mm_andnot_si128(zero, q), _mm_andnot_si128(zero, low16(_mm_sub_epi32(_mm_sub_epi32(e, halved), b.e)))};
    }
    static PF pf_shl(PF a, int32_t n) { return PF{a.m, low16(_mm_add_epi32(a.e, _mm_set1_epi32(n)))}; }
    static PF load_pf(const PseudoFloat* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return PF{low16(v), _mm_srai_epi32(v, 16)};
    }
    static __m128i pf_words(PF a) { return _mm_or_si128(_mm_and_si128(a.m, _mm_set1_epi32(0xffff)), _mm_slli_epi32(a.e, 16)); }
    static void store_pf(PseudoFloat* p, PF a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pf_words(a)); }
    static void store_pf_pairs(PseudoFloat* p, PF a, PF b) {
        const __m128i x = pf_words(a), y = pf_words(b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi32(x, y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi32(x, y));
    }
};
#endif

#if QZ_ISA_AVX2
struct Avx2Lanes {
    static constexpr int32_t LANES = 8;
    using I32 = __m256i;
    using W16 = __m256i;
    using Mask = __m256i;
    static I32 load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(int32_t* p, I32 x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
    static W16 load_w(const int16_t* p) { return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static W16 splat_w(int16_t k) { return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(k))); }
    static I32 splat(int32_t k) { return _mm256_set1_epi32(k); }
    // sat16_q15(x) in each lane (PMINSD, PMAXSD), of which the weight's zero
    // high half multiplies only the low half; the low part as in Sse2Lanes.
    static __m256i high_part(I32 x) {
        return _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(x, 15), _mm256_set1_epi32(-32767)), _mm256_set1_epi32(32767));
    }
    static __m256i low_product(W16 a, I32 x) { return _mm256_madd_epi16(a, _mm256_and_si256(x, _mm256_set1_epi32(0x7fff))); }
    static I32 mul_q15(W16 a, I32 x) {
        return _mm256_add_epi32(_mm256_madd_epi16(a, high_part(x)), _mm256_srai_epi32(low_product(a, x), 15));
    }
    static I32 mul_r15(W16 a, I32 x) {
        return _mm256_add_epi32(_mm256_madd_epi16(a, high_part(x)),
                                _mm256_srai_epi32(_mm256_add_epi32(low_product(a, x), _mm256_set1_epi32(16384)), 15));
    }
    static I32 mul16(W16 a, W16 b) { return _mm256_madd_epi16(a, b); }
    // Eight int16 values of the lanes to memory: VPACKSSDW of the two
    // 128-bit halves (exact, as the values fit), no lane-crossing permute.
    static void store16_of(int16_t* p, __m256i x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1)));
    }
    static __m256i low16(__m256i x) { return _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16); }  // narrow16
    static void store_r15(int16_t* p, I32 x) {
        store16_of(p, low16(_mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(16384)), 15)));
    }
    static I32 add(I32 a, I32 b) { return _mm256_add_epi32(a, b); }
    static I32 select(Mask m, I32 a, I32 b) { return _mm256_blendv_epi8(b, a, m); }
    static I32 min(I32 a, I32 b) { return _mm256_min_epi32(a, b); }
    static I32 max(I32 a, I32 b) { return _mm256_max_epi32(a, b); }
    template <int S>
    static I32 shl(I32 x) { return _mm256_slli_epi32(x, S); }
    template <int S>
    static I32 shr(I32 x) { return _mm256_srai_epi32(x, S); }
    static Mask less(I32 a, I32 b) { return _mm256_cmpgt_epi32(b, a); }
    static Mask is_zero(I32 a) { return _mm256_cmpeq_epi32(a, _mm256_setzero_si256()); }
    static Mask either(Mask a, Mask b) { return _mm256_or_si256(a, b); }
    static I32 flag(Mask m) { return _mm256_srli_epi32(m, 31); }
    static I32 sub(I32 a, I32 b) { return _mm256_sub_epi32(a, b); }
    static bool any_negative(__m256i x) { return _mm256_movemask_ps(_mm256_castsi256_ps(x)) != 0; }

    // The bits of the float of v, 0 <= v <= 2^31 read unsigned (VPABSD's
    // -2^31 converts to -2^31, whose exponent is that of 2^31 beside its
    // sign bit): exact below 2^24; above, v with its low 8 bits cleared has
    // at most 23 significant bits, converts exactly and keeps the top 15.
    // Its exponent field less 127 is floor(log2 v) (-127 for v = 0) and its
    // top 14 fraction bits under the leading one are v brought to
    // 16384 ... 32767, the bits below truncated or zeros shifted in.
    static __m256i exact_float_bits(__m256i v) {
        const __m256i low = _mm256_and_si256(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(0xffffff)), _mm256_set1_epi32(0xff));
        return _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_andnot_si256(low, v)));
    }
    static __m256i log2_of(__m256i bits) {
        return _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xff)), _mm256_set1_epi32(127));
    }
    static __m256i top_mantissa(__m256i bits) {
        return _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(bits, 9), _mm256_set1_epi32(0x3fff)), _mm256_set1_epi32(0x4000));
    }

    // Pseudo-floats with the int16 mantissas and exponents sign-extended in
    // 32-bit lanes.
    struct PF {
        __m256i m, e;
    };
    static PF pf_from_int32(I32 x) {
        const __m256i bits = exact_float_bits(_mm256_abs_epi32(x));
        const __m256i sign = _mm256_srai_epi32(x, 31);
        const __m256i m = _mm256_sub_epi32(_mm256_xor_si256(top_mantissa(bits), sign), sign);
        const __m256i zero = is_zero(x);
        return PF{_mm256_andnot_si256(zero, m), _mm256_andnot_si256(zero, _mm256_sub_epi32(log2_of(bits), _mm256_set1_epi32(14)))};
    }
    // As Sse2Lanes::pf_mul.
    static PF pf_mul(PF a, PF b) {
        const __m256i m = low16(_mm256_srai_epi32(_mm256_madd_epi16(_mm256_and_si256(a.m, _mm256_set1_epi32(0xffff)), b.m), 15));
        const __m256i low =
            _mm256_and_si256(_mm256_cmpgt_epi32(m, _mm256_set1_epi32(-16384)), _mm256_cmpgt_epi32(_mm256_set1_epi32(16384), m));
        const __m256i e = _mm256_add_epi32(_mm256_add_epi32(a.e, b.e), _mm256_add_epi32(_mm256_set1_epi32(15), low));
        return PF{_mm256_add_epi32(m, _mm256_and_si256(m, low)), low16(e)};
    }
    template <class Op>
    static PF lane_by_lane(Op op) {
        PseudoFloat r[LANES];
        for (int32_t j = 0; j < LANES; ++j) r[j] = op(j);
        return load_pf(r);
    }
    // Operands of at least 0 (others lane by lane), as Sse2Lanes.
    static PF pf_from_product(I32 a, I32 b) {
        if (any_negative(_mm256_or_si256(a, b))) {
            int32_t ta[LANES], tb[LANES];
            store(ta, a);
            store(tb, b);
            return lane_by_lane([&](int32_t j) { return qz::pf_from_product(ta[j], tb[j]); });
        }
        const __m256i t = exact_float_bits(a), u = exact_float_bits(b);
        const __m256i m = _mm256_srai_epi32(_mm256_madd_epi16(top_mantissa(t), top_mantissa(u)), 15);
        const __m256i e = _mm256_sub_epi32(_mm256_add_epi32(log2_of(t), log2_of(u)), _mm256_set1_epi32(13));
        const __m256i zero = _mm256_or_si256(is_zero(a), is_zero(b));
        return PF{_mm256_andnot_si256(zero, m), _mm256_andnot_si256(zero, e)};
    }
    // Truncated n / d for 0 <= n < 2^31 - 2^15, 1 <= d <= 32767 and
    // n / d < 2^18 (eight lanes to one VDIVPS, where double precision would
    // take two VDIVPD of half the throughput). n converts within a relative
    // 2^-24 (d exactly) and the quotient rounds within 2^-24, so z is within
    // a relative 2^-22.9 of n / d, less than 1/16 in all: its truncation q0
    // is the quotient q or one off either way. The remainder n - q0 d is
    // exact in 32 bits (q0 d <= n + d < 2^31) and lies in [-d, 2d); one step
    // each way brings q0 to q.
    static __m256i div_small_positive(__m256i n, __m256i d) {
        const __m256i q0 = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(d)));
        const __m256i rem = _mm256_sub_epi32(n, _mm256_mullo_epi32(q0, d));
        const __m256i low = _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem);                    // -1 where rem < 0
        const __m256i high = _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(d, _mm256_set1_epi32(1)));  // -1 where rem >= d
        return _mm256_sub_epi32(_mm256_add_epi32(q0, low), high);
    }
    // pf_div_to_pf for numerators of at least 0 and divisor mantissas of 2 or
    // more (others lane by lane). e = log2 a - log2(mb - 1) - 15 is
    // -29 ... 16 (a < 2^31, mb - 1 < 2^15), so pf_align_numerator is a
    // shift right by e or left by -e (VPSRAVD, VPSLLVD) to below 2^30, the
    // halving the same shift by one more; the quotient, below 2^15, is then
    // in div_small_positive's domain.
    static PF pf_div_to_pf(I32 a, PF b) {
        if (any_negative(_mm256_or_si256(a, _mm256_cmpgt_epi32(_mm256_set1_epi32(2), b.m)))) {
            int32_t t[LANES];
            PseudoFloat d[LANES];
            store(t, a);
            store_pf(d, b);
            return lane_by_lane([&](int32_t j) { return qz::pf_div_to_pf(t[j], d[j]); });
        }
        const __m256i zero_v = _mm256_setzero_si256();
        const __m256i below = _mm256_sub_epi32(b.m, _mm256_set1_epi32(1));
        const __m256i e = _mm256_sub_epi32(_mm256_sub_epi32(log2_of(exact_float_bits(a)), log2_of(exact_float_bits(below))),
                                           _mm256_set1_epi32(15));
        __m256i n = _mm256_sllv_epi32(_mm256_srav_epi32(a, _mm256_max_epi32(e, zero_v)),
                                      _mm256_max_epi32(_mm256_sub_epi32(zero_v, e), zero_v));
        // -1 where n >= (mb - 1) 2^15, as (mb - 1) 2^15 - 1 < n.
        const __m256i halved = _mm256_cmpgt_epi32(n, _mm256_sub_epi32(_mm256_slli_epi32(below, 15), _mm256_set1_epi32(1)));
        n = _mm256_srav_epi32(n, _mm256_srli_epi32(halved, 31));
        const __m256i q = div_small_positive(n, b.m);
        const __m256i zero = is_zero(a);
        return PF{_mm256_andnot_si256(zero, q), _mm256_andnot_si256(zero, low16(_mm256_sub_epi32(_mm256_sub_epi32(e, halved), b.e)))};
    }
    static PF pf_shl(PF a, int32_t n) { return PF{a.m, low16(_mm256_add_epi32(a.e, _mm256_set1_epi32(n)))}; }
    static PF load_pf(const PseudoFloat* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return PF{low16(v), _mm256_srai_epi32(v, 16)};
    }
    static __m256i pf_words(PF a) {
        return _mm256_or_si256(_mm256_and_si256(a.m, _mm256_set1_epi32(0xffff)), _mm256_slli_epi32(a.e, 16));
    }
    static void store_pf(PseudoFloat* p, PF a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), pf_words(a)); }
    // The unpacks interleave within each 128-bit half (lanes 0, 1 and 2, 3,
    // then 4, 5 and 6, 7), stored a half at a time: no lane-crossing permute.
    static void store_pf_pairs(PseudoFloat* p, PF a, PF b) {
        const __m256i x = pf_words(a), y = pf_words(b);
        const __m256i lo = _mm256_unpacklo_epi32(x, y), hi = _mm256_unpackhi_epi32(x, y);
        __m128i* out = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(out, _mm256_castsi256_si128(lo));
        _mm_storeu_si128(out + 1, _mm256_castsi256_si128(hi));
        _mm_storeu_si128(out + 2, _mm256_extracti128_si256(lo, 1));
        _mm_storeu_si128(out + 3, _mm256_extracti128_si256(hi, 1));
    }
};
#endif

#if QZ_ISA_ARMV6
struct Armv6Lanes : ScalarLanes {
    // With h = sat16_q15(x) and l = x & 0x7fff, the word t = 2^16 h + 2 l
    // (PKHBT of h over the low half of x << 1) gives SMULWB's
    // floor(t a / 2^16) = a h + floor(a l / 2^15) = mul16x32_q15(a, x).
    // SSAT holds x >> 15 to -32768 ... 32767; saturating 0 - (0 - h) in the
    // low halfword (QSUB16) lifts -32768 to -32767, as sat16_q15 does.
    static int32_t high_part(int32_t x) {
        const int32_t h = __ssat(x >> 15, 16);
        return __qsub16(0, __qsub16(0, h));
    }
    static I32 mul_q15(W16 a, I32 x) {
        const uint32_t doubled = static_cast<uint32_t>(x) << 1;
        int32_t t, r;
        __asm__("pkhbt %0, %1, %2, lsl #16" : "=r"(t) : "r"(doubled), "r"(high_part(x)));
        __asm__("smulwb %0, %1, %2" : "=r"(r) : "r"(t), "r"(a));
        return r;
    }
    // Each pseudo-float as one word (PKHBT: the mantissa's low half under
    // the exponent's), mantissa first as in memory.
    static uint32_t pf_word(PF a) {
        uint32_t w;
        __asm__("pkhbt %0, %1, %2, lsl #16" : "=r"(w) : "r"(static_cast<int32_t>(a.mantissa)), "r"(static_cast<int32_t>(a.exponent)));
        return w;
    }
    static void store_pf_pairs(PseudoFloat* p, PF a, PF b) {
        const uint32_t w[2] = {pf_word(a), pf_word(b)};
        __builtin_memcpy(p, w, sizeof w);
    }
    // The low part's product plus 2^14 (SMLABB), shifted, then a h added
    // (SMLABB on the low halfword of h).
    static I32 mul_r15(W16 a, I32 x) {
        const int32_t low = __smlabb(a, static_cast<int32_t>(static_cast<uint32_t>(x) & 0x7fffu), 16384) >> 15;
        return __smlabb(a, high_part(x), low);
    }
};
#endif

}  // namespace power_lanes
}  // namespace qz
