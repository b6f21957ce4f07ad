// A third register form of Complex16 values for the stages of the complex
// FFT: four values at once in 128-bit vector registers, for the stages that
// run across four columns of a block or across four butterflies.
//   NeonLanes  the parts apart, four real parts in one int16x4_t and four
//              imaginary parts in another; products widen with VMULL/VMLAL
//              into int32x4_t and narrow back with VMOVN (ARM with NEON);
//   Sse2Lanes  four packed words (real part in the low half, as Armv6Lanes),
//              the complex products one PMADDWD per part (x86-64 baseline);
//   Avx2Lanes  the same in eight words of a 256-bit register (x86-64-v3),
//              for the radix-4 stages whose columns come eight or more in a
//              row or two in a row (then from four blocks at once, its
//              load_pairs) and the real transform's split steps (it has no
//              run stores).
// fixed/forms.h names the build's (fft_kernels::VectorLanes, and WideLanes
// for those radix-4 stages and split steps).
// Lane i of every value holds what a scalar form holds for the i-th of the
// four Complex16 values, and every operation gives, lane by lane, the bits
// of the scalar form (tests/fft/test_vector_forms.cpp): additions wrap each
// 16-bit part, products are exact in 32 bits and their sums wrap, shifts are
// arithmetic, narrows keep the low 16 bits.
//
// Beyond the scalar forms' operations a vector form has
//   LANES                  the number of Complex16 values in a V (1 for the
//                          scalar forms, see register_forms.h);
//   load_strided(p, s)     p[0], p[s], p[2 s], p[3 s];
//   store_strided(p, s, v) the inverse of load_strided;
//   load_twiddles(p, s)    (where a form has it) load_strided of a stage's
//                          twiddles, free to read p[0] ... p[LANES s - 1];
//   load_gathered(p, i)    p[i[0]], p[i[1]], p[i[2]], p[i[3]];
//   load_pairs(p, s)       p[0], p[1], p[s], p[s + 1], ... (LANES / 2 rows of two);
//   store_pairs(p, s, v)   the inverse of load_pairs;
//   splat(c)               c in every lane;
//   reverse(v)             the lanes in reverse order;
//   store_runs(p, x)       the lanes of an array of r = 2 to 5 values as runs
//                          of consecutive outputs: p[r i + q] = lane i of
//                          x[q];
//   scale(v, k)            each part by mul16_r15(part, k), narrowed, for
//                          k in -32767 ... 32767 (which the stages' factors
//                          and a plan's twiddle parts are): the rounded Q15
//                          product then fits 16 bits;
//   W                      a part widened to 32 bits in every lane, the type
//                          of dot_re, dot_im, re and im; `>>` shifts it.
// The twiddle operands of dot_re and dot_im are entries of a plan table,
// whose parts lie in -32767 ... 32767 (fx_cos_norm); Sse2Lanes negates them.
#pragma once

#include <stdint.h>

#include "fixed/forms.h"
#include "fixed/primitives.h"

#if QZ_ISA_NEON
#include <arm_neon.h>
#endif
#if QZ_ISA_SSE2
#include <emmintrin.h>
#endif
#if QZ_ISA_SSSE3
#include <tmmintrin.h>
#endif
#if QZ_ISA_AVX2
#include <immintrin.h>
#endif

namespace qz {

// The wrapping 32-bit arithmetic of fixed/primitives.h on widened parts,
// lane by lane, so that code written on the parts of a register form reads
// the same in every form.
#if QZ_ISA_NEON
inline int32x4_t wrap_add(int32x4_t a, int32x4_t b) { return vaddq_s32(a, b); }
inline int32x4_t wrap_add(int32x4_t a, int32_t b) { return vaddq_s32(a, vdupq_n_s32(b)); }
inline int32x4_t wrap_sub(int32x4_t a, int32x4_t b) { return vsubq_s32(a, b); }
inline int32x4_t wrap_shl(int32x4_t a, int s) { return vshlq_s32(a, vdupq_n_s32(s)); }
#elif QZ_ISA_SSE2
struct Sse2Wide {
    __m128i v;
};
inline Sse2Wide operator>>(Sse2Wide a, int s) { return Sse2Wide{_mm_srai_epi32(a.v, s)}; }
inline Sse2Wide wrap_add(Sse2Wide a, Sse2Wide b) { return Sse2Wide{_mm_add_epi32(a.v, b.v)}; }
inline Sse2Wide wrap_add(Sse2Wide a, int32_t b) { return Sse2Wide{_mm_add_epi32(a.v, _mm_set1_epi32(b))}; }
inline Sse2Wide wrap_sub(Sse2Wide a, Sse2Wide b) { return Sse2Wide{_mm_sub_epi32(a.v, b.v)}; }
inline Sse2Wide wrap_shl(Sse2Wide a, int s) { return Sse2Wide{_mm_slli_epi32(a.v, s)}; }
#endif
#if QZ_ISA_AVX2
struct Avx2Wide {
    __m256i v;
};
inline Avx2Wide operator>>(Avx2Wide a, int s) { return Avx2Wide{_mm256_srai_epi32(a.v, s)}; }
inline Avx2Wide wrap_add(Avx2Wide a, Avx2Wide b) { return Avx2Wide{_mm256_add_epi32(a.v, b.v)}; }
inline Avx2Wide wrap_add(Avx2Wide a, int32_t b) { return Avx2Wide{_mm256_add_epi32(a.v, _mm256_set1_epi32(b))}; }
inline Avx2Wide wrap_sub(Avx2Wide a, Avx2Wide b) { return Avx2Wide{_mm256_sub_epi32(a.v, b.v)}; }
inline Avx2Wide wrap_shl(Avx2Wide a, int s) { return Avx2Wide{_mm256_slli_epi32(a.v, s)}; }
#endif

namespace fft_kernels {

#if QZ_ISA_NEON

struct NeonLanes {
    static constexpr int32_t LANES = 4;
    struct V {
        int16x4_t re;
        int16x4_t im;
    };
    using W = int32x4_t;
    static V load(const Complex16* p) {
        const int16x4x2_t t = vld2_s16(reinterpret_cast<const int16_t*>(p));
        return V{t.val[0], t.val[1]};
    }
    static V load_strided(const Complex16* p, int32_t s) {
        const uint32_t* w = reinterpret_cast<const uint32_t*>(p);
        const uint32x2_t lo = vld1_lane_u32(w + s, vld1_dup_u32(w), 1);
        const uint32x2_t hi = vld1_lane_u32(w + 3 * s, vld1_dup_u32(w + 2 * s), 1);
        const int16x4x2_t t = vuzp_s16(vreinterpret_s16_u32(lo), vreinterpret_s16_u32(hi));
        return V{t.val[0], t.val[1]};
    }
    // load_strided for a stage's twiddles, reading p[0] ... p[4 s - 1]: for
    // row q of the columns u ... u + 3 of a radix-p stage (u <= m - 4, s =
    // q f, p m f = n) that ends at q m f - 1, inside the table. Strides 1 to
    // 4 by the interleaving loads, VLD2.16 (s = 1),
    // VLD4.16 (the parts of every other value, s = 2) and two VLD3.32 or
    // VLD4.32 (every third or fourth word, s = 3, 4) and one VUZP; the
    // others as load_strided.
    static V load_twiddles(const Complex16* p, int32_t s) {
        const uint32_t* w = reinterpret_cast<const uint32_t*>(p);
        uint32x2_t lo, hi;
        switch (s) {
            case 1: return load(p);
            case 2: {
                const int16x4x4_t t = vld4_s16(reinterpret_cast<const int16_t*>(p));
                return V{t.val[0], t.val[1]};
            }
            case 3:
                lo = vld3_u32(w).val[0];
                hi = vld3_u32(w + 6).val[0];
                break;
            case 4:
                lo = vld4_u32(w).val[0];
                hi = vld4_u32(w + 8).val[0];
                break;
            default: return load_strided(p, s);
        }
        const int16x4x2_t t = vuzp_s16(vreinterpret_s16_u32(lo), vreinterpret_s16_u32(hi));
        return V{t.val[0], t.val[1]};
    }
    static V load_gathered(const Complex16* p, const int32_t (&i)[4]) {
        const uint32_t* w = reinterpret_cast<const uint32_t*>(p);
        const uint32x2_t lo = vld1_lane_u32(w + i[1], vld1_dup_u32(w + i[0]), 1);
        const uint32x2_t hi = vld1_lane_u32(w + i[3], vld1_dup_u32(w + i[2]), 1);
        const int16x4x2_t t = vuzp_s16(vreinterpret_s16_u32(lo), vreinterpret_s16_u32(hi));
        return V{t.val[0], t.val[1]};
    }
    static void store(Complex16* p, V v) {
        int16x4x2_t t;
        t.val[0] = v.re;
        t.val[1] = v.im;
        vst2_s16(reinterpret_cast<int16_t*>(p), t);
    }
    static void store_strided(Complex16* p, int32_t s, V v) {
        const uint32x4_t g = vreinterpretq_u32_s32(words(v));
        uint32_t* w = reinterpret_cast<uint32_t*>(p);
        vst1q_lane_u32(w, g, 0);
        vst1q_lane_u32(w + s, g, 1);
        vst1q_lane_u32(w + 2 * s, g, 2);
        vst1q_lane_u32(w + 3 * s, g, 3);
    }
    static V load_pairs(const Complex16* p, int32_t s) {
        const int16_t* h = reinterpret_cast<const int16_t*>(p);
        const int16x4x2_t t = vuzp_s16(vld1_s16(h), vld1_s16(h + 2 * s));
        return V{t.val[0], t.val[1]};
    }
    static void store_pairs(Complex16* p, int32_t s, V v) {
        const int16x4x2_t t = vzip_s16(v.re, v.im);
        int16_t* h = reinterpret_cast<int16_t*>(p);
        vst1_s16(h, t.val[0]);
        vst1_s16(h + 2 * s, t.val[1]);
    }
    // Radix-4 stages (Column<NeonLanes, INVERSE, 4>) written out as loops
    // with their registers laid out so that each value's two parts sit in
    // one quadword register (x0 in q8, x1 in q10, x2 in q9, x3 in q11, the
    // twiddles w1, w2, w3 in q0, q1, q2): the sums, differences and shifts
    // of whole values one instruction each; the products as cmul16_r17
    // (VADDHN of 2^16, one VSHR of both parts) forward and cmul16_r15
    // (VRSHRN) inverse. Only the register layout is the loops' own: every
    // lane's operations are those of the form.
    //   radix4_columns  four columns u ... u + 3 (at x) of each of `blocks`
    //                   blocks, their twiddles w: each row by VLD2 / VST2
    //                   stepping by the span, which steps the pointer on to
    //                   the next block;
    //   radix4_span2    span 2, pairs of blocks, the columns of two blocks
    //                   in the lanes as load_pairs has them, the twiddles w
    //                   as the stage makes them: both blocks by two
    //                   four-register loads, the rows paired (VSWP) and split
    //                   into parts (VUZP), the stores the loads' inverse.
#define QZ_NEON_RADIX4_PRODUCT(X_RE, X_IM, W_RE, W_IM)     \
    "vmull.s16 q12, " X_RE ", " W_RE "\n\t"                \
    "vmlsl.s16 q12, " X_IM ", " W_IM "\n\t"                \
    "vmull.s16 q13, " X_RE ", " W_IM "\n\t"                \
    "vmlal.s16 q13, " X_IM ", " W_RE "\n\t"
// b1 in q10, b3 in q11, d in q14, e in q8.
#define QZ_NEON_RADIX4_FORWARD_PRODUCTS                                   \
    QZ_NEON_RADIX4_PRODUCT("d20", "d21", "d0", "d1")                      \
    "vaddhn.i32 d20, q12, q3\n\t"                                        \
    "vaddhn.i32 d21, q13, q3\n\t"                                        \
    "vshr.s16 q10, q10, #1\n\t"                                          \
    QZ_NEON_RADIX4_PRODUCT("d22", "d23", "d4", "d5")                      \
    "vaddhn.i32 d22, q12, q3\n\t"                                        \
    "vaddhn.i32 d23, q13, q3\n\t"                                        \
    "vshr.s16 q11, q11, #1\n\t"                                          \
    QZ_NEON_RADIX4_PRODUCT("d18", "d19", "d2", "d3")                      \
    "vaddhn.i32 d18, q12, q3\n\t"                                        \
    "vaddhn.i32 d19, q13, q3\n\t"                                        \
    "vshr.s16 q9, q9, #1\n\t"   /* b2 */                                 \
    "vrshr.s16 q8, q8, #2\n\t"  /* (x0 + 2) >> 2 */                      \
    "vsub.i16 q14, q8, q9\n\t"                                           \
    "vadd.i16 q8, q8, q9\n\t"
#define QZ_NEON_RADIX4_INVERSE_PRODUCTS                                   \
    QZ_NEON_RADIX4_PRODUCT("d20", "d21", "d0", "d1")                      \
    "vrshrn.i32 d20, q12, #15\n\t"                                       \
    "vrshrn.i32 d21, q13, #15\n\t"                                       \
    QZ_NEON_RADIX4_PRODUCT("d22", "d23", "d4", "d5")                      \
    "vrshrn.i32 d22, q12, #15\n\t"                                       \
    "vrshrn.i32 d23, q13, #15\n\t"                                       \
    QZ_NEON_RADIX4_PRODUCT("d18", "d19", "d2", "d3")                      \
    "vrshrn.i32 d18, q12, #15\n\t"                                       \
    "vrshrn.i32 d19, q13, #15\n\t"                                       \
    "vsub.i16 q14, q8, q9\n\t"                                           \
    "vadd.i16 q8, q8, q9\n\t"
// x1 in q12, x3 in q13: d -+ j t forward, d +- j t inverse.
#define QZ_NEON_RADIX4_FORWARD_ODD_ROWS   \
    "vadd.i16 d24, d28, d21\n\t"         \
    "vsub.i16 d25, d29, d20\n\t"         \
    "vsub.i16 d26, d28, d21\n\t"         \
    "vadd.i16 d27, d29, d20\n\t"
#define QZ_NEON_RADIX4_INVERSE_ODD_ROWS   \
    "vsub.i16 d24, d28, d21\n\t"         \
    "vadd.i16 d25, d29, d20\n\t"         \
    "vadd.i16 d26, d28, d21\n\t"         \
    "vsub.i16 d27, d29, d20\n\t"
#define QZ_NEON_RADIX4_LOOP(LOAD, PRODUCTS, ODD_ROWS, STORE, ...)                                    \
    "vld1.16 {d0-d3}, [%[twiddles]]!\n\t"                                                           \
    "vld1.16 {d4-d5}, [%[twiddles]]\n\t"                                                            \
    "vmov.i32 q3, #65536\n"                                                                          \
    "1:\n\t" LOAD PRODUCTS                                                                           \
    "vadd.i16 q12, q10, q11\n\t" /* s = b1 + b3 */                                                  \
    "vsub.i16 q10, q10, q11\n\t" /* t = b1 - b3 */                                                  \
    "vsub.i16 q9, q8, q12\n\t"   /* x2 = e - s */                                                   \
    "vadd.i16 q8, q8, q12\n\t"   /* x0 = e + s */                                                   \
    ODD_ROWS STORE "bne 1b"                                                                          \
    : [twiddles] "+r"(twiddles), __VA_ARGS__                                                         \
    : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19",   \
      "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29"
#define QZ_NEON_RADIX4_COLUMNS_LOAD                                                                   \
    "mov %[row], %[x]\n\t"                                                                          \
    "vld2.16 {d16-d17}, [%[row]], %[span]\n\t"                                                      \
    "vld2.16 {d20-d21}, [%[row]], %[span]\n\t"                                                      \
    "vld2.16 {d18-d19}, [%[row]], %[span]\n\t"                                                      \
    "vld2.16 {d22-d23}, [%[row]]\n\t"
#define QZ_NEON_RADIX4_COLUMNS_STORE                                                                  \
    "vst2.16 {d16-d17}, [%[x]], %[span]\n\t"                                                        \
    "vst2.16 {d24-d25}, [%[x]], %[span]\n\t"                                                        \
    "vst2.16 {d18-d19}, [%[x]], %[span]\n\t"                                                        \
    "vst2.16 {d26-d27}, [%[x]], %[span]\n\t"                                                        \
    "subs %[blocks], %[blocks], #1\n\t"
#define QZ_NEON_RADIX4_SPAN2_LOAD                                                                     \
    "vld1.16 {d16-d19}, [%[load]]!\n\t" /* block a: rows 0 ... 3 */                                 \
    "vld1.16 {d20-d23}, [%[load]]!\n\t" /* block b */                                               \
    "vswp d17, d20\n\t"                                                                             \
    "vswp d19, d22\n\t"                                                                             \
    "vuzp.16 d16, d17\n\t"                                                                          \
    "vuzp.16 d20, d21\n\t"                                                                          \
    "vuzp.16 d18, d19\n\t"                                                                          \
    "vuzp.16 d22, d23\n\t"
#define QZ_NEON_RADIX4_SPAN2_STORE                                                                    \
    "vzip.16 d16, d17\n\t"                                                                          \
    "vzip.16 d24, d25\n\t"                                                                          \
    "vzip.16 d18, d19\n\t"                                                                          \
    "vzip.16 d26, d27\n\t"                                                                          \
    "vswp d17, d24\n\t"                                                                             \
    "vswp d19, d26\n\t"                                                                             \
    "vst1.16 {d16-d19}, [%[store]]!\n\t"                                                            \
    "vst1.16 {d24-d27}, [%[store]]!\n\t"                                                            \
    "cmp %[load], %[end]\n\t"
    template <bool INVERSE>
    static void radix4_columns(Complex16* x, const V (&w)[3], int32_t m, int32_t blocks) {
        if (blocks <= 0) return;
        const V* twiddles = w;
        const int32_t span = 4 * m;  // bytes
        const Complex16* row;
        if constexpr (INVERSE)
            __asm__ volatile(QZ_NEON_RADIX4_LOOP(QZ_NEON_RADIX4_COLUMNS_LOAD, QZ_NEON_RADIX4_INVERSE_PRODUCTS,
                                                 QZ_NEON_RADIX4_INVERSE_ODD_ROWS, QZ_NEON_RADIX4_COLUMNS_STORE,
                                                 [x] "+r"(x), [blocks] "+r"(blocks), [row] "=&r"(row)
                                                 : [span] "r"(span)));
        else
            __asm__ volatile(QZ_NEON_RADIX4_LOOP(QZ_NEON_RADIX4_COLUMNS_LOAD, QZ_NEON_RADIX4_FORWARD_PRODUCTS,
                                                 QZ_NEON_RADIX4_FORWARD_ODD_ROWS, QZ_NEON_RADIX4_COLUMNS_STORE,
                                                 [x] "+r"(x), [blocks] "+r"(blocks), [row] "=&r"(row)
                                                 : [span] "r"(span)));
    }
    template <bool INVERSE>
    static void radix4_span2(Complex16* data, const V (&w)[3], int32_t pairs) {
        if (pairs <= 0) return;
        const Complex16* load = data;
        Complex16* store = data;
        const Complex16* const end = data + 16 * pairs;
        const V* twiddles = w;
        if constexpr (INVERSE)
            __asm__ volatile(QZ_NEON_RADIX4_LOOP(QZ_NEON_RADIX4_SPAN2_LOAD, QZ_NEON_RADIX4_INVERSE_PRODUCTS,
                                                 QZ_NEON_RADIX4_INVERSE_ODD_ROWS, QZ_NEON_RADIX4_SPAN2_STORE,
                                                 [load] "+r"(load), [store] "+r"(store)
                                                 : [end] "r"(end)));
        else
            __asm__ volatile(QZ_NEON_RADIX4_LOOP(QZ_NEON_RADIX4_SPAN2_LOAD, QZ_NEON_RADIX4_FORWARD_PRODUCTS,
                                                 QZ_NEON_RADIX4_FORWARD_ODD_ROWS, QZ_NEON_RADIX4_SPAN2_STORE,
                                                 [load] "+r"(load), [store] "+r"(store)
                                                 : [end] "r"(end)));
    }
#undef QZ_NEON_RADIX4_SPAN2_STORE
#undef QZ_NEON_RADIX4_SPAN2_LOAD
#undef QZ_NEON_RADIX4_COLUMNS_STORE
#undef QZ_NEON_RADIX4_COLUMNS_LOAD
#undef QZ_NEON_RADIX4_LOOP
#undef QZ_NEON_RADIX4_INVERSE_ODD_ROWS
#undef QZ_NEON_RADIX4_FORWARD_ODD_ROWS
#undef QZ_NEON_RADIX4_INVERSE_PRODUCTS
#undef QZ_NEON_RADIX4_FORWARD_PRODUCTS
#undef QZ_NEON_RADIX4_PRODUCT
    static V splat(Complex16 c) { return V{vdup_n_s16(c.re), vdup_n_s16(c.im)}; }
    static void store_runs(Complex16* p, const V (&x)[2]) {
        int16x4x4_t t;
        t.val[0] = x[0].re;
        t.val[1] = x[0].im;
        t.val[2] = x[1].re;
        t.val[3] = x[1].im;
        vst4_s16(reinterpret_cast<int16_t*>(p), t);
    }
    static int32x4_t words(V v) {
        const int16x4x2_t z = vzip_s16(v.re, v.im);
        return vreinterpretq_s32_s16(vcombine_s16(z.val[0], z.val[1]));
    }
    static void store_runs(Complex16* p, const V (&x)[4]) {
        int32x4x4_t t;
        t.val[0] = words(x[0]);
        t.val[1] = words(x[1]);
        t.val[2] = words(x[2]);
        t.val[3] = words(x[3]);
        vst4q_s32(reinterpret_cast<int32_t*>(p), t);
    }
    static void store_runs(Complex16* p, const V (&x)[3]) {
        int32x4x3_t t;
        t.val[0] = words(x[0]);
        t.val[1] = words(x[1]);
        t.val[2] = words(x[2]);
        vst3q_s32(reinterpret_cast<int32_t*>(p), t);
    }
    static void store_runs(Complex16* p, const V (&x)[5]) {
        for (int32_t q = 0; q < 5; ++q) store_strided(p + q, 5, x[q]);
    }
    // VQRDMULH: (2 x k + 2^15) >> 16 = (x k + 2^14) >> 15, saturating only
    // for x = k = -32768.
    static V scale(V v, int16_t k_q15) { return V{vqrdmulh_n_s16(v.re, k_q15), vqrdmulh_n_s16(v.im, k_q15)}; }
    static V make(W re, W im) { return V{vmovn_s32(re), vmovn_s32(im)}; }
    static W re(V v) { return vmovl_s16(v.re); }
    static W im(V v) { return vmovl_s16(v.im); }
    static V add(V a, V b) { return V{vadd_s16(a.re, b.re), vadd_s16(a.im, b.im)}; }
    static V sub(V a, V b) { return V{vsub_s16(a.re, b.re), vsub_s16(a.im, b.im)}; }
    static V sub_j(V v, V s) { return V{vadd_s16(v.re, s.im), vsub_s16(v.im, s.re)}; }
    static V add_j(V v, V s) { return V{vsub_s16(v.re, s.im), vadd_s16(v.im, s.re)}; }
    static V add_conj(V a, V b) { return V{vadd_s16(a.re, b.re), vsub_s16(a.im, b.im)}; }
    static V sub_conj(V a, V b) { return V{vsub_s16(a.re, b.re), vadd_s16(a.im, b.im)}; }
    static V conj(V v) { return V{v.re, vneg_s16(v.im)}; }
    static W dot_re(V x, V t, int32_t c) { return wrap_add(vmlsl_s16(vmull_s16(x.re, t.re), x.im, t.im), c); }
    static W dot_im(V x, V t, int32_t c) { return wrap_add(vmlal_s16(vmull_s16(x.re, t.im), x.im, t.re), c); }
    // narrow16((x + 2^(S-1)) >> S) with the sum wrapping: VRSHRN rounds
    // without overflow, which leaves the low 16 bits as they are for S <= 16;
    // for S = 17, VADDHN wraps the sum and keeps its upper half, one shift
    // more finishes it.
    template <int S>
    static int16x4_t round_narrow(W x) {
        static_assert(S == 15 || S == 17, "the shifts of the complex products");
        if constexpr (S == 15)
            return vrshrn_n_s32(x, 15);
        else
            return vshr_n_s16(vaddhn_s32(x, vdupq_n_s32(65536)), 1);
    }
    static V make_narrowed(int16x4_t re, int16x4_t im) { return V{re, im}; }
    static V reverse(V v) { return V{vrev64_s16(v.re), vrev64_s16(v.im)}; }
    static V halve(V v) { return V{vshr_n_s16(v.re, 1), vshr_n_s16(v.im, 1)}; }
    // VRSHR adds the rounding constant without overflow: (x + 2) >> 2.
    static V quarter_rounded(V v) { return V{vrshr_n_s16(v.re, 2), vrshr_n_s16(v.im, 2)}; }
    static V shift_up(V v, int s) {
        const int16x4_t k = vdup_n_s16(static_cast<int16_t>(s));
        return V{vshl_s16(v.re, k), vshl_s16(v.im, k)};
    }
    // The radix-2 butterflies (Column<O, INVERSE, 2>) for a real twiddle (c,
    // 0), c != -32768, as the first stage has it. Forward, as
    // Armv6Lanes::RealTwiddleHalves has it: x[0] = floor((a 2^15 + 2^15 + D)
    // / 2^16) and x[1] = floor((a 2^15 + 2^15 - D + 1) / 2^16) for each part,
    // D = c b, by VRADDHN (the high half of the sum with 2^15 added, which
    // stays in 32 bits) of a 2^15 (VSHLL) and D (VMULL) or 1 - D (VMLSL from
    // 1).
    struct RealTwiddleHalves {
        int16x4_t c;
        explicit RealTwiddleHalves(int16_t c_) : c(vdup_n_s16(c_)) {}
        void halves(int16x4_t a, int16x4_t b, int16x4_t* sum, int16x4_t* difference) const {
            const int32x4_t a15 = vshll_n_s16(a, 15);
            *sum = vraddhn_s32(a15, vmull_s16(b, c));
            *difference = vraddhn_s32(a15, vmlsl_s16(vdupq_n_s32(1), b, c));
        }
        void operator()(V (&x)[2]) const {
            V sum, difference;
            halves(x[0].re, x[1].re, &sum.re, &difference.re);
            halves(x[0].im, x[1].im, &sum.im, &difference.im);
            x[0] = sum;
            x[1] = difference;
        }
    };
    // Inverse: a -+ cmul16_r15(b, (c, 0)), each part of the product by
    // VQRDMULH ((2 b c + 2^15) >> 16 = (b c + 2^14) >> 15, which saturates
    // only for b = c = -32768).
    struct RealTwiddleSums {
        int16x4_t c;
        explicit RealTwiddleSums(int16_t c_) : c(vdup_n_s16(c_)) {}
        void operator()(V (&x)[2]) const {
            const V t{vqrdmulh_s16(x[1].re, c), vqrdmulh_s16(x[1].im, c)};
            x[1] = sub(x[0], t);
            x[0] = add(x[0], t);
        }
    };
};

#endif

#if QZ_ISA_SSE2

struct Sse2Lanes {
    static constexpr int32_t LANES = 4;
    using V = __m128i;
    using W = Sse2Wide;
    static V load(const Complex16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static V load_strided(const Complex16* p, int32_t s) {
        const __m128i a = _mm_cvtsi32_si128(word(p));
        const __m128i b = _mm_cvtsi32_si128(word(p + s));
        const __m128i c = _mm_cvtsi32_si128(word(p + 2 * s));
        const __m128i d = _mm_cvtsi32_si128(word(p + 3 * s));
        return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
    }
    static V load_gathered(const Complex16* p, const int32_t (&i)[4]) {
        const __m128i a = _mm_cvtsi32_si128(word(p + i[0]));
        const __m128i b = _mm_cvtsi32_si128(word(p + i[1]));
        const __m128i c = _mm_cvtsi32_si128(word(p + i[2]));
        const __m128i d = _mm_cvtsi32_si128(word(p + i[3]));
        return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
    }
    static void store(Complex16* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static void store_strided(Complex16* p, int32_t s, V v) {
        put_word(p, _mm_cvtsi128_si32(v));
        put_word(p + s, _mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
        put_word(p + 2 * s, _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
        put_word(p + 3 * s, _mm_cvtsi128_si32(_mm_srli_si128(v, 12)));
    }
    static V load_pairs(const Complex16* p, int32_t s) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s)));
    }
    static void store_pairs(Complex16* p, int32_t s, V v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + s), _mm_unpackhi_epi64(v, v));
    }
    static V splat(Complex16 c) { return _mm_set1_epi32(word(&c)); }
    static void store_runs(Complex16* p, const V (&x)[2]) {
        store(p, _mm_unpacklo_epi32(x[0], x[1]));
        store(p + 4, _mm_unpackhi_epi32(x[0], x[1]));
    }
    static void store_runs(Complex16* p, const V (&x)[4]) {
        const __m128i a = _mm_unpacklo_epi32(x[0], x[1]), b = _mm_unpackhi_epi32(x[0], x[1]);
        const __m128i c = _mm_unpacklo_epi32(x[2], x[3]), d = _mm_unpackhi_epi32(x[2], x[3]);
        store(p, _mm_unpacklo_epi64(a, c));
        store(p + 4, _mm_unpackhi_epi64(a, c));
        store(p + 8, _mm_unpacklo_epi64(b, d));
        store(p + 12, _mm_unpackhi_epi64(b, d));
    }
    static void store_runs(Complex16* p, const V (&x)[3]) {
        for (int32_t q = 0; q < 3; ++q) store_strided(p + q, 3, x[q]);
    }
    static void store_runs(Complex16* p, const V (&x)[5]) {
        for (int32_t q = 0; q < 5; ++q) store_strided(p + q, 5, x[q]);
    }
#if QZ_ISA_SSSE3
    // PMULHRSW: bits 16 ... 1 of x k + 2^14, which are narrow16((x k + 2^14)
    // >> 15) for every pair (-32768 times -32768 too).
    static V scale(V v, int16_t k_q15) { return _mm_mulhrs_epi16(v, _mm_set1_epi16(k_q15)); }
    // The inverse radix-2 butterfly (Column<O, true, 2>) for a real twiddle
    // (c, 0): each part of the product, narrow16((b c + 2^14) >> 15), is
    // scale's.
    struct RealTwiddleSums {
        __m128i c;
        explicit RealTwiddleSums(int16_t c_q15) : c(_mm_set1_epi16(c_q15)) {}
        void operator()(V (&x)[2]) const {
            const V t = _mm_mulhrs_epi16(x[1], c);
            x[1] = _mm_sub_epi16(x[0], t);
            x[0] = _mm_add_epi16(x[0], t);
        }
    };
#else
    // PMADDWD by (k, 0) and (0, k) gives each part times k in 32 bits.
    static V scale(V v, int16_t k_q15) {
        const uint32_t k = static_cast<uint16_t>(k_q15);
        const __m128i re = _mm_madd_epi16(v, _mm_set1_epi32(static_cast<int32_t>(k)));
        const __m128i im = _mm_madd_epi16(v, _mm_set1_epi32(static_cast<int32_t>(k << 16)));
        const __m128i round = _mm_set1_epi32(16384);
        return make(W{_mm_srai_epi32(_mm_add_epi32(re, round), 15)}, W{_mm_srai_epi32(_mm_add_epi32(im, round), 15)});
    }
#endif
    static V make(W re, W im) {
        return _mm_or_si128(_mm_and_si128(re.v, _mm_set1_epi32(0xffff)), _mm_slli_epi32(im.v, 16));
    }
    static W re(V v) { return W{_mm_srai_epi32(_mm_slli_epi32(v, 16), 16)}; }
    static W im(V v) { return W{_mm_srai_epi32(v, 16)}; }
    static V add(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
    // (s.im, -s.re): s - j s turned by a quarter.
    static V sub_j(V v, V s) { return _mm_add_epi16(v, negate_upper(swap_halves(s))); }
    static V add_j(V v, V s) { return _mm_sub_epi16(v, negate_upper(swap_halves(s))); }
    static V add_conj(V a, V b) { return _mm_add_epi16(a, negate_upper(b)); }
    static V sub_conj(V a, V b) { return _mm_sub_epi16(a, negate_upper(b)); }
    static V conj(V v) { return negate_upper(v); }
    // PMADDWD: lo(x) lo(t') + hi(x) hi(t') in 32 bits per word; the one sum
    // that leaves the range (all four -32768) wraps as the library's does.
    static W dot_re(V x, V t, int32_t c) {
        return W{_mm_add_epi32(_mm_madd_epi16(x, negate_upper(t)), _mm_set1_epi32(c))};
    }
    static W dot_im(V x, V t, int32_t c) {
        return W{_mm_add_epi32(_mm_madd_epi16(x, swap_halves(t)), _mm_set1_epi32(c))};
    }
    static V reverse(V v) { return _mm_shuffle_epi32(v, 0x1b); }
    static V halve(V v) { return _mm_srai_epi16(v, 1); }
    // (x + 2) >> 2 without overflow: x >> 2 plus bit 1 of x.
    static V quarter_rounded(V v) {
        return _mm_add_epi16(_mm_srai_epi16(v, 2), _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi16(1)));
    }
    static V shift_up(V v, int s) { return _mm_sll_epi16(v, _mm_cvtsi32_si128(s)); }

    static int32_t word(const Complex16* p) {
        int32_t w;
        __builtin_memcpy(&w, p, sizeof w);
        return w;
    }
    static void put_word(Complex16* p, int32_t w) { __builtin_memcpy(p, &w, sizeof w); }
    // The upper 16-bit half of each word negated (wrapping), the lower kept.
    static V negate_upper(V v) { return _mm_mullo_epi16(v, _mm_set1_epi32(static_cast<int32_t>(0xffff0001u))); }
    static V swap_halves(V v) {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
    }
};
#endif

#if QZ_ISA_AVX2
struct Avx2Lanes {
    static constexpr int32_t LANES = 8;
    using V = __m256i;
    using W = Avx2Wide;
    static V load(const Complex16* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // The words p[0], p[s], ..., p[7 s], four to each 128-bit half as
    // Sse2Lanes loads them: eight loads and their unpacks take about half
    // the time of one VPGATHERDD on cores that split 256-bit operations
    // (first-generation Zen), for more instructions.
    static V load_strided(const Complex16* p, int32_t s) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(Sse2Lanes::load_strided(p, s)), Sse2Lanes::load_strided(p + 4 * s, s), 1);
    }
    static void store(Complex16* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static void store_strided(Complex16* p, int32_t s, V v) {
        Sse2Lanes::store_strided(p, s, _mm256_castsi256_si128(v));
        Sse2Lanes::store_strided(p + 4 * s, s, _mm256_extracti128_si256(v, 1));
    }
    static V splat(Complex16 c) { return _mm256_set1_epi32(Sse2Lanes::word(&c)); }
    // p[0], p[1], p[s], p[s + 1], p[2 s], p[2 s + 1], p[3 s], p[3 s + 1].
    static V load_pairs(const Complex16* p, int32_t s) {
        return _mm256_set_m128i(Sse2Lanes::load_pairs(p + 2 * s, s), Sse2Lanes::load_pairs(p, s));
    }
    static void store_pairs(Complex16* p, int32_t s, V v) {
        Sse2Lanes::store_pairs(p, s, _mm256_castsi256_si128(v));
        Sse2Lanes::store_pairs(p + 2 * s, s, _mm256_extracti128_si256(v, 1));
    }
    static V scale(V v, int16_t k_q15) {
        const uint32_t k = static_cast<uint16_t>(k_q15);
        const __m256i re = _mm256_madd_epi16(v, _mm256_set1_epi32(static_cast<int32_t>(k)));
        const __m256i im = _mm256_madd_epi16(v, _mm256_set1_epi32(static_cast<int32_t>(k << 16)));
        const __m256i round = _mm256_set1_epi32(16384);
        return make(W{_mm256_srai_epi32(_mm256_add_epi32(re, round), 15)},
                    W{_mm256_srai_epi32(_mm256_add_epi32(im, round), 15)});
    }
    // The low halves of re beside the low halves of im (VPBLENDW).
    static V make(W re, W im) { return _mm256_blend_epi16(re.v, _mm256_slli_epi32(im.v, 16), 0xaa); }
    static W re(V v) { return W{_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16)}; }
    static W im(V v) { return W{_mm256_srai_epi32(v, 16)}; }
    static V add(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V sub_j(V v, V s) { return _mm256_add_epi16(v, negate_upper(swap_halves(s))); }
    static V add_j(V v, V s) { return _mm256_sub_epi16(v, negate_upper(swap_halves(s))); }
    static V add_conj(V a, V b) { return _mm256_add_epi16(a, negate_upper(b)); }
    static V sub_conj(V a, V b) { return _mm256_sub_epi16(a, negate_upper(b)); }
    static V conj(V v) { return negate_upper(v); }
    static W dot_re(V x, V t, int32_t c) {
        return W{_mm256_add_epi32(_mm256_madd_epi16(x, negate_upper(t)), _mm256_set1_epi32(c))};
    }
    static W dot_im(V x, V t, int32_t c) {
        return W{_mm256_add_epi32(_mm256_madd_epi16(x, swap_halves(t)), _mm256_set1_epi32(c))};
    }
    // VPERMD: the eight words in reverse order.
    static V reverse(V v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
    static V halve(V v) { return _mm256_srai_epi16(v, 1); }
    static V quarter_rounded(V v) {
        return _mm256_add_epi16(_mm256_srai_epi16(v, 2), _mm256_and_si256(_mm256_srli_epi16(v, 1), _mm256_set1_epi16(1)));
    }
    static V shift_up(V v, int s) { return _mm256_sll_epi16(v, _mm_cvtsi32_si128(s)); }
    static V negate_upper(V v) { return _mm256_mullo_epi16(v, _mm256_set1_epi32(static_cast<int32_t>(0xffff0001u))); }
    static V swap_halves(V v) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xb1), 0xb1); }
};
#endif

}  // namespace fft_kernels
}  // namespace qz
