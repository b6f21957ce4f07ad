// Register forms of per-bin arithmetic, over which the bin loops of the
// canceller's kernels (canceller/kernels.cpp) are written once; the power
// loops' forms (fixed/power_lanes.h) take their NEON products from here:
//   ScalarLanes  one bin, on the primitives of fixed/primitives.h: the
//                reference, on every target;
//   NeonLanes    four bins at once in NEON registers (16-bit values in
//                int16x4_t, 32-bit ones in int32x4_t), on ARM with NEON;
//   PackedLanes  one bin with its two parts in one 32-bit word, on the
//                ARMv6 lane instructions of fft/lanes.h (emulated off ARM),
//                for the filters of the ARM build without NEON.
// Every operation of NeonLanes gives, lane by lane, the bits of the scalar
// one (tests/canceller/test_kernel_lanes.cpp); each names the primitive it
// stands for.
#pragma once

#include <stdint.h>

#include "fft/lanes.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"
#include "qzAECKernel.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#define QZ_BIN_LANES_NEON 1
#else
#define QZ_BIN_LANES_NEON 0
#endif

namespace qz {
namespace bin_lanes {

// The Q11 part of a filter weight: a 16-bit weight is Q11 itself, a 32-bit
// weight (Q27) contributes its upper 16 bits.
inline int16_t weight_q11(int16_t w) { return w; }
inline int16_t weight_q11(int32_t w) { return narrow16(w >> 16); }

struct ScalarLanes {
    static constexpr int32_t LANES = 1;
    using I16 = int16_t;
    using I32 = int32_t;
    // Mantissas and exponents of p[0 ... LANES-1].
    static void load_pf(const PseudoFloat* p, I16& mantissa, I16& exponent) {
        mantissa = p->mantissa;
        exponent = p->exponent;
    }
    // Real and imaginary parts of the packed bins at p (p[0], p[1], ...).
    static void load_bins(const int16_t* p, I16& re, I16& im) {
        re = p[0];
        im = p[1];
    }
    static void store_bins(int32_t* p, I32 re, I32 im) {
        p[0] = re;
        p[1] = im;
    }
    // narrow16(mul16_q15(a, k))
    static I16 mul_q15(I16 a, int16_t k) { return narrow16(mul16_q15(a, k)); }
    // narrow16(a + k)
    static I16 add16(I16 a, int16_t k) { return narrow16(a + k); }
    // narrow16(-a)
    static I16 neg16(I16 a) { return narrow16(-a); }
    // a b + c d, wrapping
    static I32 dot(I16 a, I16 b, I16 c, I16 d) { return to_signed(mul16_u32(a, b) + mul16_u32(c, d)); }
    static I32 mul16x32_q15(I16 a, I32 x) { return qz::mul16x32_q15(a, x); }
    static I32 mul16x32_r15(I16 a, I32 x) { return qz::mul16x32_r15(a, x); }
    // pf_scale_product: x 2^(e + 15) by the variable-count shift rules.
    static I32 shift_by_exponent(I32 x, I16 e) { return pf_scale_product(x, e); }
    // One bin of a filter: acc += w x, a complex product from the Q11 parts
    // of the weights (w[0], w[1]) and the bin (x[0], x[1]), wrapping.
    template <typename Weight>
    static void filter_bin(uint32_t* acc, const int16_t* x, const Weight* w) {
        const int16_t wr = weight_q11(w[0]), wi = weight_q11(w[1]);
        acc[0] += mul16_u32(wr, x[0]) - mul16_u32(wi, x[1]);
        acc[1] += mul16_u32(wr, x[1]) + mul16_u32(wi, x[0]);
    }
};

struct PackedLanes {
    typedef uint32_t __attribute__((may_alias, aligned(2))) Word;
    static uint32_t word(const int16_t* p) { return *reinterpret_cast<const Word*>(p); }
    // The Q11 parts of two weights in one word, real part low (PKHTB for
    // 32-bit weights).
    static uint32_t weight_word(const int16_t* w) { return word(w); }
    static uint32_t weight_word(const int32_t* w) {
        return (static_cast<uint32_t>(w[0]) >> 16) | (static_cast<uint32_t>(w[1]) & 0xffff0000u);
    }
    // SMLSD and SMLADX: wr xr - wi xi and wr xi + wi xr added to each sum.
    template <typename Weight>
    static void filter_bin(uint32_t* acc, const int16_t* x, const Weight* w) {
        const uint32_t xw = word(x), ww = weight_word(w);
        acc[0] = static_cast<uint32_t>(fft_kernels::lanes_smlsd(ww, xw, to_signed(acc[0])));
        acc[1] = static_cast<uint32_t>(fft_kernels::lanes_smladx(ww, xw, to_signed(acc[1])));
    }
};

// The form of the filters' bins: the lane instructions on the ARM build
// without NEON, the plain form (which the compiler vectorises) elsewhere.
#if QZ_FFT_ARM_LANES && !QZ_BIN_LANES_NEON
using FilterLanes = PackedLanes;
#else
using FilterLanes = ScalarLanes;
#endif

#if QZ_BIN_LANES_NEON
struct NeonLanes {
    static constexpr int32_t LANES = 4;
    using I16 = int16x4_t;
    using I32 = int32x4_t;
    static void load_pf(const PseudoFloat* p, I16& mantissa, I16& exponent) {
        const int16x4x2_t t = vld2_s16(reinterpret_cast<const int16_t*>(p));
        mantissa = t.val[0];
        exponent = t.val[1];
    }
    static void load_bins(const int16_t* p, I16& re, I16& im) {
        const int16x4x2_t t = vld2_s16(p);
        re = t.val[0];
        im = t.val[1];
    }
    static void store_bins(int32_t* p, I32 re, I32 im) {
        int32x4x2_t t;
        t.val[0] = re;
        t.val[1] = im;
        vst2q_s32(p, t);
    }
    // VSHRN keeps the low 16 bits of the shifted product.
    static I16 mul_q15(I16 a, int16_t k) { return vshrn_n_s32(vmull_n_s16(a, k), 15); }
    static I16 add16(I16 a, int16_t k) { return vadd_s16(a, vdup_n_s16(k)); }
    static I16 neg16(I16 a) { return vneg_s16(a); }
    static I32 dot(I16 a, I16 b, I16 c, I16 d) { return vmlal_s16(vmull_s16(a, b), c, d); }
    // sat16_q15(x) is the saturating narrow of x >> 15 held at -32767; the
    // low part x & 0x7fff fits 16 bits; the sum of the two products cannot
    // leave the int32 range.
    static I32 mul16x32_q15(I16 a, I32 x) { return vsraq_n_s32(vmull_s16(a, high_part(x)), vmull_s16(a, low_part(x)), 15); }
    // The low part's product rounded: VRSRA adds 2^14 before the shift.
    static I32 mul16x32_r15(I16 a, I32 x) { return vrsraq_n_s32(vmull_s16(a, high_part(x)), vmull_s16(a, low_part(x)), 15); }
    static int16x4_t high_part(I32 x) { return vmax_s16(vqshrn_n_s32(x, 15), vdup_n_s16(-32767)); }
    static int16x4_t low_part(I32 x) { return vmovn_s32(vandq_s32(x, vdupq_n_s32(0x7fff))); }
    // VSHL by a signed count: left for positive, arithmetic right for
    // negative, 0 or the sign fill from 32 on. The library's counts are taken
    // modulo 256 first, then held at 32.
    static I32 shift_by_exponent(I32 x, I16 e) {
        const int32x4_t t = vaddq_s32(vmovl_s16(e), vdupq_n_s32(15));
        const int32x4_t byte = vdupq_n_s32(0xff), most = vdupq_n_s32(32);
        const int32x4_t left = vminq_s32(vandq_s32(t, byte), most);
        const int32x4_t right = vnegq_s32(vminq_s32(vandq_s32(vnegq_s32(t), byte), most));
        return vshlq_s32(x, vbslq_s32(vcltq_s32(t, vdupq_n_s32(0)), right, left));
    }
};
#endif

}  // namespace bin_lanes
}  // namespace qz
