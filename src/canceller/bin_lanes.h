// Register forms of per-bin arithmetic, over which the bin loops of the
// canceller's kernels (canceller/kernels.cpp) are written once:
//   ScalarLanes  one bin, on the primitives of fixed/primitives.h: the
//                reference, on every target;
//   Armv6Lanes   one bin with its two parts in one 32-bit word (two bins a
//                step for the filters and the sample pairs), on the ARMv6
//                lane, saturation and halfword-multiply instructions of
//                fixed/lanes.h (emulated off ARM);
//   NeonLanes    four bins at once in NEON registers (16-bit values in
//                int16x4_t, 32-bit ones in int32x4_t), on ARM with NEON;
//   Sse2Lanes    four bins at once in SSE2 registers, on x86-64;
//   Avx2Lanes    eight bins at once in AVX2 registers (x86-64-v3) for the
//                cross spectrum and the filters, the rest as Sse2Lanes.
// fixed/forms.h names the build's (bin_lanes::VectorLanes, and NotchLanes
// for the DC notch's recursion). Every operation of NeonLanes gives, lane
// by lane, the bits of the scalar one, and each kernel the bits of its
// scalar form in every form (tests/canceller/test_kernel_lanes.cpp); each
// names the primitive it stands for.
#pragma once

#include <stdint.h>

#include "fixed/forms.h"
#include "fixed/lanes.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"
#include "qzAECKernel.h"

#if QZ_ISA_NEON
#include <arm_neon.h>
#endif
#if QZ_ISA_SSE2
#include <emmintrin.h>
#endif
#if QZ_ISA_AVX2
#include <immintrin.h>
#endif

namespace qz {
namespace bin_lanes {

// The Q11 part of a filter weight: a 16-bit weight is Q11 itself, a 32-bit
// weight (Q27) contributes its upper 16 bits.
inline int16_t weight_q11(int16_t w) { return w; }
inline int16_t weight_q11(int32_t w) { return narrow16(w >> 16); }

// The sums of FILTER_LANES bins of a filter (canceller/kernels.cpp):
// filter_start, filter_bins per block, filter_store rounds them from Q11 to
// int16, shr_round(acc, 11) narrowed (no saturation: the filters wrap).
template <int32_t Bins>
struct FilterSums {
    static constexpr int32_t FILTER_LANES = Bins;
    struct FilterAcc {
        uint32_t part[2 * Bins];
    };
    static FilterAcc filter_start() { return FilterAcc{}; }
    static int16_t round_q11(uint32_t acc) { return narrow16(to_signed(acc + 1024u) >> 11); }
    static void filter_store(int16_t* out, const FilterAcc& acc) {
        for (int32_t i = 0; i < 2 * Bins; ++i) out[i] = round_q11(acc.part[i]);
    }
};
using OneBinFilter = FilterSums<1>;

struct ScalarLanes : OneBinFilter {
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
    // p[0] += re, p[1] += im, wrapping.
    static void add_bins(int32_t* p, I32 re, I32 im) {
        p[0] = wrap_add(p[0], re);
        p[1] = wrap_add(p[1], im);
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
    // The steps of the cross spectrum (canceller/kernels.cpp), one bin:
    //   step          pf_mul_approx(k, p[0]), the bin's step;
    //   conj_product  e times the conjugate of f (bins at e and f), the
    //                 conjugate's imaginary part negated in 16 bits
    //                 (-(-32768) stays -32768), each part wrapping;
    //   scale         pf_mul_int32(step, .) of both parts.
    using Step = PseudoFloat;
    static Step step(const PseudoFloat* p, PseudoFloat k) { return pf_mul_approx(k, p[0]); }
    static void conj_product(const int16_t* e, const int16_t* f, I32& re, I32& im) {
        re = dot(e[0], f[0], e[1], f[1]);
        im = dot(e[0], neg16(f[1]), e[1], f[0]);
    }
    static void scale(Step s, I32& re, I32& im) {
        re = pf_mul_int32(s, re);
        im = pf_mul_int32(s, im);
    }
    // One bin of a filter: acc += w x, a complex product from the Q11 parts
    // of the weights (w[0], w[1]) and the bin (x[0], x[1]), wrapping.
    template <typename Weight>
    static void filter_bin(uint32_t* acc, const int16_t* x, const Weight* w) {
        const int16_t wr = weight_q11(w[0]), wi = weight_q11(w[1]);
        acc[0] += mul16_u32(wr, x[0]) - mul16_u32(wi, x[1]);
        acc[1] += mul16_u32(wr, x[1]) + mul16_u32(wi, x[0]);
    }
    template <typename Weight>
    static void filter_bins(FilterAcc& acc, const int16_t* x, const Weight* w) { filter_bin(acc.part, x, w); }
    // The sums of scaled_inner_product: pair_add adds, for PAIR_LANES
    // sample pairs, (x0 y0 + x1 y1) >> 6, each pair's sum wrapping and
    // truncated once. The power spectrum's bins: power_set / power_add
    // write / add re^2 + im^2 of POWER_LANES packed bins (wrapping).
    static constexpr int32_t PAIR_LANES = 1, POWER_LANES = 1;
    using PairAcc = uint32_t;
    static PairAcc pair_start() { return 0; }
    static void pair_add(PairAcc& acc, const int16_t* x, const int16_t* y) {
        acc += static_cast<uint32_t>(dot(x[0], y[0], x[1], y[1]) >> 6);
    }
    static uint32_t pair_sum(PairAcc acc) { return acc; }
    static void power_set(int32_t* p, const int16_t* s) { p[0] = dot(s[0], s[0], s[1], s[1]); }
    static void power_add(int32_t* p, const int16_t* s) { p[0] = wrap_add(p[0], dot(s[0], s[0], s[1], s[1])); }
    // The steps of a recursive filter's memories (dc_reject_notch):
    // sat32(a + b), sat32(a - b), sat32(m + 2u).
    static int32_t sat_add(int32_t a, int32_t b) { return sat32(int64_t{a} + b); }
    static int32_t sat_sub(int32_t a, int32_t b) { return sat32(int64_t{a} - b); }
    static int32_t sat_add_twice(int32_t m, int32_t u) { return sat32(int64_t{m} + 2 * int64_t{u}); }
    // The energy of 32-bit weights' upper 14 bits (compute_block_weights):
    // energy_add adds t^2, t = narrow16(w >> 18), of ENERGY_LANES weights
    // (wrapping); energy_sum is the total. |t| < 2^13, so narrow16 keeps
    // every value and t^2 fits 32 bits.
    static constexpr int32_t ENERGY_LANES = 1;
    using EnergyAcc = uint32_t;
    static EnergyAcc energy_start() { return 0; }
    static void energy_add(EnergyAcc& acc, const int32_t* w) {
        const int16_t t = narrow16(w[0] >> 18);
        acc += mul16_u32(t, t);
    }
    static uint32_t energy_sum(EnergyAcc acc) { return acc; }
};

struct Armv6Lanes : FilterSums<2> {
    static constexpr int32_t LANES = 1;
    using I32 = int32_t;
    static uint32_t word(const int16_t* p) { return lanes16::load16x2(p); }
    static uint32_t word(const PseudoFloat* p) { return lanes16::load16x2(p); }
#if QZ_ISA_ARMV6
    // QADD / QSUB: the 32-bit sum and difference saturated.
    static int32_t sat_add(int32_t a, int32_t b) { return __builtin_arm_qadd(a, b); }
    static int32_t sat_sub(int32_t a, int32_t b) { return __builtin_arm_qsub(a, b); }
    // SMUAD: lo(a) lo(b) + hi(a) hi(b), wrapping.
    static int32_t smuad(uint32_t a, uint32_t b) { return __builtin_arm_smuad(static_cast<int32_t>(a), static_cast<int32_t>(b)); }
    // SMULWB: x lo(k) / 2^16, floored.
    static int32_t smulwb(int32_t x, int32_t k) {
        int32_t r;
        __asm__("smulwb %0, %1, %2" : "=r"(r) : "r"(x), "r"(k));
        return r;
    }
    // LSL and ASR by a register take the count's low byte and give 0 or
    // the sign fill from 32 on: the rules of shift_left and shift_right.
    static int32_t shift_left(int32_t x, int32_t n) {
        int32_t r;
        __asm__("lsl %0, %1, %2" : "=r"(r) : "r"(x), "r"(n));
        return r;
    }
    static int32_t shift_right(int32_t x, int32_t n) {
        int32_t r;
        __asm__("asr %0, %1, %2" : "=r"(r) : "r"(x), "r"(n));
        return r;
    }
#else
    static int32_t sat_add(int32_t a, int32_t b) { return sat32(int64_t{a} + b); }
    static int32_t sat_sub(int32_t a, int32_t b) { return sat32(int64_t{a} - b); }
    static int32_t smuad(uint32_t a, uint32_t b) {
        return to_signed(mul16_u32(narrow16(to_signed(a)), narrow16(to_signed(b))) +
                         mul16_u32(narrow16(to_signed(a >> 16)), narrow16(to_signed(b >> 16))));
    }
    static int32_t smulwb(int32_t x, int32_t k) { return static_cast<int32_t>((int64_t{x} * narrow16(k)) >> 16); }
    static int32_t shift_left(int32_t x, int32_t n) { return qz::shift_left(x, n); }
    static int32_t shift_right(int32_t x, int32_t n) { return qz::shift_right(x, n); }
#endif
    // The cross spectrum's steps of ScalarLanes, one bin in words: the step's
    // mantissa from SMULBB (its low 16 bits are narrow16 of it, all SMULWB
    // reads), its exponent e from the upper half of the table word with
    // k.exponent + 15 added there, kept as the shift count e + 15.
    struct Step {
        int32_t mantissa;
        int32_t count;
    };
    static Step step(const PseudoFloat* p, PseudoFloat k) {
        const uint32_t table = word(p);
        const uint32_t exponent_bias = static_cast<uint32_t>(k.exponent + 15) << 16;
        return Step{mul16(narrow16(to_signed(table)), k.mantissa) >> 15,
                    (to_signed(table + exponent_bias) >> 16) + 15};
    }
    // SMUAD of the two words, and of e with (-f.im, f.re) from SASX.
    static void conj_product(const int16_t* e, const int16_t* f, I32& re, I32& im) {
        const uint32_t ew = word(e), fw = word(f);
        re = smuad(ew, fw);
        im = smuad(ew, lanes16::lanes_sasx(0, fw));
    }
    // Where sat16_q15(x) is x >> 15 itself (-32767 * 2^15 <= x < 2^30),
    // mul16x32_q15(a, x) is a x / 2^15 floored, which SMULWB gives from 2x;
    // elsewhere, the primitive. Then the shift by the step's count.
    static bool q15_exact(int32_t x) { return static_cast<uint32_t>(x) + 1073709056u <= 2147450879u; }
    // Out of line, both products in one 64-bit value (returned in two
    // registers): the rare case takes no registers or memory from the loop.
    __attribute__((noinline, cold)) static uint64_t mul16x32_q15_pair(int32_t a, int32_t re, int32_t im) {
        return static_cast<uint32_t>(qz::mul16x32_q15(narrow16(a), re)) |
               uint64_t{static_cast<uint32_t>(qz::mul16x32_q15(narrow16(a), im))} << 32;
    }
    // One product, the same way.
    static int32_t mul16x32_q15(int16_t a, int32_t x) {
        return __builtin_expect(q15_exact(x), 1) ? smulwb(2 * x, a) : qz::mul16x32_q15(a, x);
    }
    // sat32(m + 2u): QADD of 2u where doubling u does not overflow.
    static int32_t sat_add_twice(int32_t m, int32_t u) {
        int32_t twice;
        if (__builtin_expect(!__builtin_add_overflow(u, u, &twice), 1)) return sat_add(m, twice);
        return sat32(int64_t{m} + 2 * int64_t{u});
    }
#if QZ_ISA_ARMV6
    // The notch's recursion (dc_notch_samples in canceller/kernels.cpp) on
    // contiguous samples as one loop of the instructions above while each
    // sample stays where they are exact: v within q15_exact and 2 (r v - x)
    // within int32. It stops before the first sample outside (which the
    // recursion's own steps take) and returns how many it did, the memories
    // moved on past them. The output's rounding and clamp: SSAT of (r v +
    // 2^14) >> 15 to 16 bits, then -32768 lifted to -32767.
    static int32_t notch_run(const int16_t* input, int16_t* output, int32_t length, int16_t radius_q15,
                             int16_t d_q15, int32_t& m0, int32_t& m1) {
        if (length <= 0) return 0;
        const int16_t* p = input;
        const int16_t* const end = input + length;
        const int32_t r = radius_q15, d = d_q15, bias = 1073709056, lowest = -32767;
        int32_t x, v, t, rv;
        __asm__ volatile(
            "1:\n\t"
            "ldrsh %[x], [%[p]], #2\n\t"
            "lsl %[x], %[x], #15\n\t"
            "qadd %[v], %[m0], %[x]\n\t"  // v = sat(m0 + x)
            "add %[t], %[v], %[bias]\n\t"
            "cmn %[t], #0x80008000\n\t"     // q15_exact(v)
            "bcs 2f\n\t"
            "lsl %[v], %[v], #1\n\t"
            "smulwb %[rv], %[v], %[r]\n\t"  // r v
            "sub %[t], %[rv], %[x]\n\t"
            "adds %[t], %[t], %[t]\n\t"     // 2 (r v - x)
            "bvs 2f\n\t"
            "qadd %[m0], %[m1], %[t]\n\t"
            "smulwb %[t], %[v], %[d]\n\t"   // d v
            "qsub %[m1], %[x], %[t]\n\t"
            "add %[rv], %[rv], #16384\n\t"
            "ssat %[rv], #16, %[rv], asr #15\n\t"
            "cmp %[rv], %[lowest]\n\t"
            "it lt\n\t"
            "movlt %[rv], %[lowest]\n\t"
            "strh %[rv], [%[out]], #2\n\t"
            "cmp %[p], %[end]\n\t"
            "bne 1b\n\t"
            "b 3f\n"
            "2:\n\t"
            "sub %[p], %[p], #2\n"
            "3:"
            : [p] "+r"(p), [out] "+r"(output), [m0] "+r"(m0), [m1] "+r"(m1), [x] "=&r"(x), [v] "=&r"(v),
              [t] "=&r"(t), [rv] "=&r"(rv)
            : [end] "r"(end), [r] "r"(r), [d] "r"(d), [bias] "r"(bias), [lowest] "r"(lowest)
            : "cc", "memory");
        return static_cast<int32_t>(p - input);
    }
#endif
    static void scale(Step s, I32& re, I32& im) {
        if (__builtin_expect(q15_exact(re) && q15_exact(im), 1)) {
            re = smulwb(2 * re, s.mantissa);
            im = smulwb(2 * im, s.mantissa);
        } else {
            const uint64_t both = mul16x32_q15_pair(s.mantissa, re, im);
            re = to_signed(static_cast<uint32_t>(both));
            im = to_signed(static_cast<uint32_t>(both >> 32));
        }
        if (s.count >= 0) {
            re = shift_left(re, s.count);
            im = shift_left(im, s.count);
        } else {
            re = shift_right(re, -s.count);
            im = shift_right(im, -s.count);
        }
    }
    static void store_bins(int32_t* p, I32 re, I32 im) {
        p[0] = re;
        p[1] = im;
    }
    // p[0] += re, p[1] += im, wrapping.
    static void add_bins(int32_t* p, I32 re, I32 im) {
        p[0] = wrap_add(p[0], re);
        p[1] = wrap_add(p[1], im);
    }
#if QZ_ISA_ARMV6
    // The steps above, bin after bin, as one loop of lane instructions
    // while the bins stay where they are exact without the primitives:
    // both parts within q15_exact and a shift count that is not negative.
    // It stops before the first bin outside (which the steps above take,
    // primitives and all) and returns how many bins it did, the pointers
    // moved past them. The block's step is one word, its mantissa in the
    // low lane for SMULBB and its exponent + 15 in the high one for SADD16
    // (which narrows the bin's exponent sum in its lane). With Add each
    // bin's pair is added into out's (LDRD, two ADDs) in place of stored.
#define QZ_CROSS_BINS_LOOP(ADD_INTO_OUT)                                                                            \
    "1:\n\t"                                                                                                      \
    "ldr %[tw], [%[table]], #4\n\t"                                                                               \
    "ldr %[ew], [%[e]], #4\n\t"                                                                                   \
    "ldr %[fw], [%[f]], #4\n\t"                                                                                   \
    "smuad %[re], %[ew], %[fw]\n\t"                                                                               \
    "sasx %[fw], %[zero], %[fw]\n\t"                                                                              \
    "smuad %[im], %[ew], %[fw]\n\t" /* q15_exact: x + 1073709056 <= 2147450879 (no carry out of + 0x80008000) */  \
    "add %[ew], %[re], %[bias]\n\t"                                                                               \
    "cmn %[ew], #0x80008000\n\t"                                                                                  \
    "bcs 2f\n\t"                                                                                                  \
    "add %[ew], %[im], %[bias]\n\t"                                                                               \
    "cmn %[ew], #0x80008000\n\t"                                                                                  \
    "bcs 2f\n\t"                                                                                                  \
    "smulbb %[fw], %[tw], %[block]\n\t"                                                                           \
    "sadd16 %[tw], %[tw], %[block]\n\t"                                                                           \
    "asr %[fw], %[fw], #15\n\t"                                                                                   \
    "asr %[tw], %[tw], #16\n\t"                                                                                   \
    "adds %[tw], %[tw], #15\n\t"                                                                                  \
    "bmi 2f\n\t"                                                                                                  \
    "add %[re], %[re], %[re]\n\t"                                                                                 \
    "add %[im], %[im], %[im]\n\t"                                                                                 \
    "smulwb %[re], %[re], %[fw]\n\t"                                                                              \
    "smulwb %[im], %[im], %[fw]\n\t"                                                                              \
    "lsl %[re], %[re], %[tw]\n\t"                                                                                 \
    "lsl %[im], %[im], %[tw]\n\t" ADD_INTO_OUT                                                                    \
    "strd %[re], %[im], [%[out]], #8\n\t"                                                                         \
    "subs %[left], %[left], #1\n\t"                                                                               \
    "bne 1b\n\t"                                                                                                  \
    "b 3f\n"                                                                                                       \
    "2:\n\t"                                                                                                      \
    "sub %[table], %[table], #4\n\t"                                                                              \
    "sub %[e], %[e], #4\n\t"                                                                                      \
    "sub %[f], %[f], #4\n"                                                                                         \
    "3:"                                                                                                          \
    : [table] "+r"(table), [e] "+r"(e), [f] "+r"(f), [out] "+r"(out), [left] "+r"(left), [tw] "=&r"(tw),         \
      [ew] "=&r"(ew), [fw] "=&r"(fw), [re] "=&r"(re), [im] "=&r"(im)                                              \
    : [block] "r"(block), [zero] "r"(zero), [bias] "r"(exact_bias)                                                \
    : "cc", "memory"
    template <bool Add>
    static int32_t run_bins(const PseudoFloat*& table, const int16_t*& e, const int16_t*& f, int32_t*& out,
                            int32_t bins, PseudoFloat k) {
        if (bins <= 0) return 0;
        const uint32_t block = (static_cast<uint32_t>(static_cast<uint16_t>(k.mantissa))) |
                               static_cast<uint32_t>(static_cast<uint16_t>(k.exponent + 15)) << 16;
        const uint32_t zero = 0, exact_bias = 1073709056u;
        int32_t left = bins;
        uint32_t tw, ew, fw, re, im;
        if constexpr (Add)
            __asm__ volatile(QZ_CROSS_BINS_LOOP("\n\tldrd %[ew], %[fw], [%[out]]\n\t"
                                                "add %[re], %[re], %[ew]\n\t"
                                                "add %[im], %[im], %[fw]\n\t"));
        else
            __asm__ volatile(QZ_CROSS_BINS_LOOP("\n\t"));
        return bins - left;
    }
#undef QZ_CROSS_BINS_LOOP
#endif
    // The Q11 parts of two weights in one word, real part low (PKHTB for
    // 32-bit weights).
    static uint32_t weight_word(const int16_t* w) { return word(w); }
    static uint32_t weight_word(const int32_t* w) {
        return lanes16::lanes_pack_high(static_cast<uint32_t>(w[0]), static_cast<uint32_t>(w[1]));
    }
    // SMLSD and SMLADX: wr xr - wi xi and wr xi + wi xr added to each sum.
    template <typename Weight>
    static void filter_bin(uint32_t* acc, const int16_t* x, const Weight* w) {
        const uint32_t xw = word(x), ww = weight_word(w);
        acc[0] = static_cast<uint32_t>(lanes16::lanes_smlsd(ww, xw, to_signed(acc[0])));
        acc[1] = static_cast<uint32_t>(lanes16::lanes_smladx(ww, xw, to_signed(acc[1])));
    }
    // Two bins a block: the loop's overhead shared.
    template <typename Weight>
    static void filter_bins(FilterAcc& acc, const int16_t* x, const Weight* w) {
        filter_bin(acc.part, x, w);
        filter_bin(acc.part + 2, x + 2, w + 2);
    }
#if QZ_ISA_ARMV6
    // filter_bins over count blocks (n values apart) as one loop of lane
    // instructions: the two bins' sums stay in registers throughout; the
    // two bins' 32-bit weights by LDRD, their upper halves by PKHTB. With
    // 16-bit weights two blocks a step (the second's by register offsets),
    // an odd count's first block alone.
    template <typename Weight>
    static void filter_run(FilterAcc& acc, const int16_t* x, const Weight* w, int32_t n, int32_t count) {
        if (count <= 0) return;
        uint32_t a0 = acc.part[0], a1 = acc.part[1], a2 = acc.part[2], a3 = acc.part[3];
        const int32_t stride = 2 * n;  // bytes of the spectra (and of 16-bit weights)
        uint32_t t0, t1, t2;
        int32_t steps;
#define QZ_FILTER_RUN_OPERANDS(...)                                                                          \
    : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [x] "+r"(x), [w] "+r"(w), [steps] "+r"(steps), \
      [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2)                                                           \
    : [stride] "r"(stride) __VA_ARGS__                                                                       \
    : "cc", "memory"
// One block's two bins, the spectra at [x] and [x, #4] (X0, X4), the weights
// at W; 32-bit weights: two words of each bin (LDRD) and their upper halves.
#define QZ_FILTER_BLOCK_W16(X0, X4, W0, W4)                          \
    "ldr %[t0], " W0 "\n\t"                                         \
    "ldr %[t1], " X0 "\n\t"                                         \
    "ldr %[t2], " W4 "\n\t"                                         \
    "smlsd %[a0], %[t0], %[t1], %[a0]\n\t"                          \
    "smladx %[a1], %[t0], %[t1], %[a1]\n\t"                         \
    "ldr %[t1], " X4 "\n\t"                                         \
    "smlsd %[a2], %[t2], %[t1], %[a2]\n\t"                          \
    "smladx %[a3], %[t2], %[t1], %[a3]\n\t"
#define QZ_FILTER_BLOCK_W32(X0, X4, W0, W8)                          \
    "ldrd %[t0], %[t1], " W0 "\n\t"                                 \
    "pkhtb %[t0], %[t1], %[t0], asr #16\n\t"                        \
    "ldr %[t2], " X0 "\n\t"                                         \
    "smlsd %[a0], %[t0], %[t2], %[a0]\n\t"                          \
    "smladx %[a1], %[t0], %[t2], %[a1]\n\t"                         \
    "ldrd %[t0], %[t1], " W8 "\n\t"                                 \
    "pkhtb %[t0], %[t1], %[t0], asr #16\n\t"                        \
    "ldr %[t2], " X4 "\n\t"                                         \
    "smlsd %[a2], %[t0], %[t2], %[a2]\n\t"                          \
    "smladx %[a3], %[t0], %[t2], %[a3]\n\t"
        if constexpr (sizeof(Weight) == 2) {
            // LSRS leaves the odd block in the carry and no pairs in Z.
            steps = count;
            __asm__("lsrs %[steps], %[steps], #1\n\t"
                    "bcc 2f\n\t"
                    QZ_FILTER_BLOCK_W16("[%[x]]", "[%[x], #4]", "[%[w]]", "[%[w], #4]")
                    "add %[x], %[x], %[stride]\n\t"
                    "add %[w], %[w], %[stride]\n"
                    "2:\n\t"
                    "beq 3f\n"
                    "1:\n\t"
                    QZ_FILTER_BLOCK_W16("[%[x]]", "[%[x], #4]", "[%[w]]", "[%[w], #4]")
                    QZ_FILTER_BLOCK_W16("[%[x], %[stride]]", "[%[x], %[stride4]]", "[%[w], %[stride]]",
                                        "[%[w], %[stride4]]")
                    "add %[x], %[x], %[stride], lsl #1\n\t"
                    "add %[w], %[w], %[stride], lsl #1\n\t"
                    "subs %[steps], %[steps], #1\n\t"
                    "bne 1b\n"
                    "3:" QZ_FILTER_RUN_OPERANDS(, [stride4] "r"(stride + 4)));
        } else {
            // (Two blocks a step would take a thirteenth register.)
            steps = count;
            __asm__("1:\n\t"
                    QZ_FILTER_BLOCK_W32("[%[x]]", "[%[x], #4]", "[%[w]]", "[%[w], #8]")
                    "add %[x], %[x], %[stride]\n\t"
                    "add %[w], %[w], %[stride], lsl #1\n\t"
                    "subs %[steps], %[steps], #1\n\t"
                    "bne 1b" QZ_FILTER_RUN_OPERANDS());
        }
#undef QZ_FILTER_BLOCK_W32
#undef QZ_FILTER_BLOCK_W16
#undef QZ_FILTER_RUN_OPERANDS
        acc = FilterAcc{{a0, a1, a2, a3}};
    }
#endif
    // SMUAD of two samples' words; SMUAD / SMLAD of a bin's word and itself.
    static constexpr int32_t PAIR_LANES = 2, POWER_LANES = 1;
    using PairAcc = uint32_t;
    static PairAcc pair_start() { return 0; }
    static void pair_add(PairAcc& acc, const int16_t* x, const int16_t* y) {
        acc += static_cast<uint32_t>(smuad(word(x), word(y)) >> 6);
        acc += static_cast<uint32_t>(smuad(word(x + 2), word(y + 2)) >> 6);
    }
    static uint32_t pair_sum(PairAcc acc) { return acc; }
    static void power_set(int32_t* p, const int16_t* s) { p[0] = smuad(word(s), word(s)); }
    static void power_add(int32_t* p, const int16_t* s) { p[0] = lanes16::lanes_smlad(word(s), word(s), p[0]); }
    // Two weights' t in one word (ASR + PKHTB), their squares by SMLAD;
    // eight weights a step.
    static constexpr int32_t ENERGY_LANES = 8;
    using EnergyAcc = uint32_t;
    static EnergyAcc energy_start() { return 0; }
    static void energy_add(EnergyAcc& acc, const int32_t* w) {
        for (int32_t i = 0; i < ENERGY_LANES; i += 4) {
            int32_t q[4];
            load_four(w + i, q);
            for (int32_t k = 0; k < 4; k += 2) {
                const uint32_t t = lanes16::lanes_pack_shifted<18>(q[k], q[k + 1]);
                acc = static_cast<uint32_t>(lanes16::lanes_smlad(t, t, to_signed(acc)));
            }
        }
    }
    // Four words by one LDMIA on ARM (its registers in ascending order).
    static void load_four(const int32_t* p, int32_t* q) {
#if QZ_ISA_ARMV6
        register int32_t q0 __asm__("r0"), q1 __asm__("r1"), q2 __asm__("r2"), q3 __asm__("r3");
        __asm__("ldmia %[p], {%[q0], %[q1], %[q2], %[q3]}"
                : [q0] "=r"(q0), [q1] "=r"(q1), [q2] "=r"(q2), [q3] "=r"(q3)
                : [p] "r"(p)
                : "memory");
        q[0] = q0, q[1] = q1, q[2] = q2, q[3] = q3;
#else
        for (int32_t k = 0; k < 4; ++k) q[k] = p[k];
#endif
    }
    static uint32_t energy_sum(EnergyAcc acc) { return acc; }
};

#if QZ_ISA_NEON
struct NeonLanes {
    static constexpr int32_t LANES = 4, FILTER_LANES = 4;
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
    static void add_bins(int32_t* p, I32 re, I32 im) {
        int32x4x2_t t = vld2q_s32(p);
        t.val[0] = vaddq_s32(t.val[0], re);
        t.val[1] = vaddq_s32(t.val[1], im);
        vst2q_s32(p, t);
    }
    // add_bins of the lanes from first on (0 ... 3), the others adding 0.
    static void add_bins_from(int32_t* p, I32 re, I32 im, int32_t first) {
        const int32x4_t lane = {0, 1, 2, 3};
        const uint32x4_t keep = vcgeq_s32(lane, vdupq_n_s32(first));
        add_bins(p, vandq_s32(re, vreinterpretq_s32_u32(keep)), vandq_s32(im, vreinterpretq_s32_u32(keep)));
    }
    // VSHRN keeps the low 16 bits of the shifted product.
    static I16 mul_q15(I16 a, int16_t k) { return vshrn_n_s32(vmull_s16(a, vdup_n_s16(k)), 15); }
    static I16 add16(I16 a, int16_t k) { return vadd_s16(a, vdup_n_s16(k)); }
    static I16 neg16(I16 a) { return vneg_s16(a); }
    static I32 dot(I16 a, I16 b, I16 c, I16 d) { return vmlal_s16(vmull_s16(a, b), c, d); }
    // The products of the power form (fixed/power_lanes.h).
    static I32 mul16x32_q15(I16 a, I32 x) { return power_lanes::NeonLanes::mul_q15(a, x); }
    static I32 mul16x32_r15(I16 a, I32 x) { return power_lanes::NeonLanes::mul_r15(a, x); }
    // VSHL by a signed count: left for positive, arithmetic right for
    // negative, 0 or the sign fill from 32 on. The library's counts are taken
    // modulo 256 first, then held at 32.
    static I32 shift_by_exponent(I32 x, I16 e) { return vshlq_s32(x, shift_count(e)); }
    static int32x4_t shift_count(I16 e) {
        const int32x4_t t = vaddq_s32(vmovl_s16(e), vdupq_n_s32(15));
        const int32x4_t byte = vdupq_n_s32(0xff), most = vdupq_n_s32(32);
        const int32x4_t left = vminq_s32(vandq_s32(t, byte), most);
        const int32x4_t right = vnegq_s32(vminq_s32(vandq_s32(vnegq_s32(t), byte), most));
        return vbslq_s32(vcltq_s32(t, vdupq_n_s32(0)), right, left);
    }
    // The filter's sums of four bins: VMLAL / VMLSL wrap like the scalar
    // sums; a 32-bit weight's Q11 part is its upper half (VSHRN keeps the
    // low 16 bits of w >> 16); VRSHRN rounds and narrows as round_q11 does.
    struct FilterAcc {
        int32x4_t re, im;
    };
    static FilterAcc filter_start() { return FilterAcc{vdupq_n_s32(0), vdupq_n_s32(0)}; }
    static int16x4x2_t weights_q11(const int16_t* w) { return vld2_s16(w); }
    static int16x4x2_t weights_q11(const int32_t* w) {
        const int32x4x2_t t = vld2q_s32(w);
        return int16x4x2_t{{vshrn_n_s32(t.val[0], 16), vshrn_n_s32(t.val[1], 16)}};
    }
    template <typename Weight>
    static void filter_bins(FilterAcc& acc, const int16_t* x, const Weight* w) {
        const int16x4x2_t xv = vld2_s16(x);
        const int16x4x2_t wv = weights_q11(w);
        acc.re = vmlsl_s16(vmlal_s16(acc.re, wv.val[0], xv.val[0]), wv.val[1], xv.val[1]);
        acc.im = vmlal_s16(vmlal_s16(acc.im, wv.val[0], xv.val[1]), wv.val[1], xv.val[0]);
    }
    static void filter_store(int16_t* out, const FilterAcc& acc) {
        vst2_s16(out, int16x4x2_t{{vrshrn_n_s32(acc.re, 11), vrshrn_n_s32(acc.im, 11)}});
    }
    // Four sample pairs, the samples taken apart by VLD2: VMULL + VMLAL
    // form each pair's wrapping sum, VSRA adds it shifted. Four bins'
    // powers the same way.
    static constexpr int32_t PAIR_LANES = 4, POWER_LANES = 4;
    using PairAcc = int32x4_t;
    static PairAcc pair_start() { return vdupq_n_s32(0); }
    static void pair_add(PairAcc& acc, const int16_t* x, const int16_t* y) {
        const int16x4x2_t xv = vld2_s16(x), yv = vld2_s16(y);
        acc = vsraq_n_s32(acc, vmlal_s16(vmull_s16(xv.val[0], yv.val[0]), xv.val[1], yv.val[1]), 6);
    }
    static uint32_t pair_sum(PairAcc acc) { return energy_sum(acc); }
    static void power_set(int32_t* p, const int16_t* s) {
        const int16x4x2_t v = vld2_s16(s);
        vst1q_s32(p, vmlal_s16(vmull_s16(v.val[0], v.val[0]), v.val[1], v.val[1]));
    }
    static void power_add(int32_t* p, const int16_t* s) {
        const int16x4x2_t v = vld2_s16(s);
        vst1q_s32(p, vmlal_s16(vmlal_s16(vld1q_s32(p), v.val[0], v.val[0]), v.val[1], v.val[1]));
    }
    // Eight weights' t = w >> 18 (VSHR; it fits 16 bits), squared and added
    // in 32-bit lanes (VMLA wraps).
    static constexpr int32_t ENERGY_LANES = 8;
    using EnergyAcc = int32x4_t;
    static EnergyAcc energy_start() { return vdupq_n_s32(0); }
    static void energy_add(EnergyAcc& acc, const int32_t* w) {
        const int32x4_t t = vshrq_n_s32(vld1q_s32(w), 18), u = vshrq_n_s32(vld1q_s32(w + 4), 18);
        acc = vmlaq_s32(vmlaq_s32(acc, t, t), u, u);
    }
    static uint32_t energy_sum(EnergyAcc acc) {
        const int32x2_t pair = vadd_s32(vget_low_s32(acc), vget_high_s32(acc));
        return static_cast<uint32_t>(vget_lane_s32(vpadd_s32(pair, pair), 0));
    }
    // The cross spectrum's steps of ScalarLanes, four bins; the step keeps
    // its VSHL count, which both parts share.
    struct Step {
        I16 mantissa;
        int32x4_t count;
    };
    static Step step(const PseudoFloat* p, PseudoFloat k) {
        I16 mantissa, exponent;
        load_pf(p, mantissa, exponent);
        return Step{mul_q15(mantissa, k.mantissa), shift_count(add16(exponent, narrow16(k.exponent + 15)))};
    }
    static void conj_product(const int16_t* e, const int16_t* f, I32& re, I32& im) {
        I16 er, ei, fr, fi;
        load_bins(e, er, ei);
        load_bins(f, fr, fi);
        re = dot(er, fr, ei, fi);
        im = dot(er, neg16(fi), ei, fr);
    }
    static void scale(const Step& s, I32& re, I32& im) {
        re = vshlq_s32(mul16x32_q15(s.mantissa, re), s.count);
        im = vshlq_s32(mul16x32_q15(s.mantissa, im), s.count);
    }
};
#endif

#if QZ_ISA_SSE2
// The cross spectrum's steps of ScalarLanes, four bins in SSE2 registers
// (32-bit values in __m128i, a bin's two 16-bit parts side by side as they
// are stored).
struct Sse2Lanes {
    static constexpr int32_t LANES = 4, FILTER_LANES = 4;
    using I32 = __m128i;
    // The step of each bin: its mantissa m as (m, 0) and (0, m) pairs for
    // PMADDWD, and its shift count t = exponent + 15. Where every t of the
    // four bins is 0 ... 255 (the left shifts by the low byte), the shift is
    // a multiplication by 2^t, modulo 2^32 as the shift wraps (0 from 32 on);
    // elsewhere the bins are scaled one by one by the primitives.
    struct Step {
        __m128i mantissa_low, mantissa_high, count, power;
        bool left_shifts;
    };
    static Step step(const PseudoFloat* p, PseudoFloat k) {
        const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // m k in 32 bits; bits 15 ... 30 are narrow16(m k >> 15).
        const __m128i product = _mm_madd_epi16(table, _mm_set1_epi32(static_cast<uint16_t>(k.mantissa)));
        const __m128i high = _mm_and_si128(_mm_slli_epi32(product, 1), _mm_set1_epi32(static_cast<int32_t>(0xffff0000u)));
        // narrow16(e + k.exponent + 15) from the upper half, then + 15.
        const __m128i exponent_bias = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(k.exponent + 15) << 16));
        const __m128i count = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(table, exponent_bias), 16), _mm_set1_epi32(15));
        const bool left_shifts = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srai_epi32(count, 8), _mm_setzero_si128())) == 0xffff;
        // 2^t as the float whose exponent field is t + 127, truncated (2^31
        // and above give 0x80000000, right for 2^31); 0 for t >= 32.
        const __m128i power = _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(count, _mm_set1_epi32(127)), 23)));
        return Step{_mm_srli_epi32(high, 16), high, count,
                    _mm_andnot_si128(_mm_cmpgt_epi32(count, _mm_set1_epi32(31)), power), left_shifts};
    }
    // PMADDWD of the bins and the far bins, and of the bins' swapped parts
    // and the far bins with the imaginary parts negated (PMULLW by -1 keeps
    // the low 16 bits: -(-32768) stays -32768).
    static void conj_product(const int16_t* e, const int16_t* f, I32& re, I32& im) {
        const __m128i ev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e));
        const __m128i fv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
        const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ev, 0xb1), 0xb1);
        re = _mm_madd_epi16(ev, fv);
        im = _mm_madd_epi16(swapped, _mm_mullo_epi16(fv, _mm_set1_epi32(static_cast<int32_t>(0xffff0001u))));
    }
    // mul16x32_q15 as m h + (m l >> 15) with h = sat16_q15(x) (PACKSSDW of
    // x >> 15, held at -32767) and l = x & 0x7fff side by side, each product
    // by PMADDWD; then the shift.
    static void scale(const Step& s, I32& re, I32& im) {
        const __m128i low_mask = _mm_set1_epi32(0x7fff);
        const __m128i high = _mm_max_epi16(_mm_packs_epi32(_mm_srai_epi32(re, 15), _mm_srai_epi32(im, 15)), _mm_set1_epi16(-32767));
        const __m128i low = _mm_packs_epi32(_mm_and_si128(re, low_mask), _mm_and_si128(im, low_mask));
        re = mul_q15(s, _mm_unpacklo_epi16(low, high));
        im = mul_q15(s, _mm_unpackhi_epi16(low, high));
        if (s.left_shifts) {
            re = mul_low32(re, s.power);
            im = mul_low32(im, s.power);
        } else {
            alignas(16) int32_t r[4], i[4], t[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(r), re);
            _mm_store_si128(reinterpret_cast<__m128i*>(i), im);
            _mm_store_si128(reinterpret_cast<__m128i*>(t), s.count);
            for (int lane = 0; lane < 4; ++lane) {
                r[lane] = pf_scale_product(r[lane], t[lane] - 15);
                i[lane] = pf_scale_product(i[lane], t[lane] - 15);
            }
            re = _mm_load_si128(reinterpret_cast<const __m128i*>(r));
            im = _mm_load_si128(reinterpret_cast<const __m128i*>(i));
        }
    }
    static __m128i mul_q15(const Step& s, __m128i parts) {
        return _mm_add_epi32(_mm_madd_epi16(parts, s.mantissa_high), _mm_srai_epi32(_mm_madd_epi16(parts, s.mantissa_low), 15));
    }
    // The low 32 bits of each lane's product, by PMULUDQ on the even and odd lanes.
    static __m128i mul_low32(__m128i a, __m128i b) {
        const __m128i even = _mm_mul_epu32(a, b);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
    static void store_bins(int32_t* p, I32 re, I32 im) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi32(re, im));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi32(re, im));
    }

    // The filter's sums of four bins, the bins' parts and the weights' side
    // by side as stored. The imaginary sum wr xi + wi xr is PMADDWD of the
    // bins and the swapped weights; the real one, wr xr - wi xi, is PMADDWD
    // of (xr, ~xi) and the weights, which is wr xr - wi xi - wi, with the
    // wi summed beside it (~xi = -xi - 1 fits 16 bits where -xi may not).
    struct FilterAcc {
        __m128i re, im, wi;
    };
    static FilterAcc filter_start() { return FilterAcc{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()}; }
    static __m128i weights_q11(const int16_t* w) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w)); }
    // The upper halves of 32-bit weights (PACKSSDW: they fit).
    static __m128i weights_q11(const int32_t* w) {
        return _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), 16),
                               _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4)), 16));
    }
    template <typename Weight>
    static void filter_bins(FilterAcc& acc, const int16_t* x, const Weight* w) {
        const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
        const __m128i wv = weights_q11(w);
        const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(wv, 0xb1), 0xb1);
        const __m128i x_not_im = _mm_xor_si128(xv, _mm_set1_epi32(static_cast<int32_t>(0xffff0000u)));
        acc.re = _mm_add_epi32(acc.re, _mm_madd_epi16(x_not_im, wv));
        acc.im = _mm_add_epi32(acc.im, _mm_madd_epi16(xv, swapped));
        acc.wi = _mm_add_epi32(acc.wi, _mm_srai_epi32(wv, 16));
    }
    // PMADDWD forms four pairs' (or bins') wrapping sums of products.
    static constexpr int32_t PAIR_LANES = 4, POWER_LANES = 4;
    using PairAcc = __m128i;
    static PairAcc pair_start() { return _mm_setzero_si128(); }
    static void pair_add(PairAcc& acc, const int16_t* x, const int16_t* y) {
        const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
        const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
        acc = _mm_add_epi32(acc, _mm_srai_epi32(_mm_madd_epi16(xv, yv), 6));
    }
    static uint32_t pair_sum(PairAcc acc) { return energy_sum(acc); }
    static __m128i powers(const int16_t* s) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        return _mm_madd_epi16(v, v);
    }
    static void power_set(int32_t* p, const int16_t* s) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), powers(s)); }
    static void power_add(int32_t* p, const int16_t* s) {
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi32(old, powers(s)));
    }
    // Eight weights' t = w >> 18 (PSRAD; PACKSSDW keeps them, they fit 16
    // bits), their squares summed in pairs by PMADDWD.
    static constexpr int32_t ENERGY_LANES = 8;
    using EnergyAcc = __m128i;
    static EnergyAcc energy_start() { return _mm_setzero_si128(); }
    static void energy_add(EnergyAcc& acc, const int32_t* w) {
        const __m128i t = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), 18),
                                          _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4)), 18));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(t, t));
    }
    static uint32_t energy_sum(EnergyAcc acc) {
        const __m128i pairs = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xb1))));
    }
    // round_q11 of each sum: the low 16 bits of (acc + 1024) >> 11, sign
    // extended so that PACKSSDW keeps them.
    static __m128i round_q11(__m128i acc) {
        const __m128i shifted = _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1024)), 11);
        return _mm_srai_epi32(_mm_slli_epi32(shifted, 16), 16);
    }
    static void filter_store(int16_t* out, const FilterAcc& acc) {
        const __m128i re = round_q11(_mm_add_epi32(acc.re, acc.wi)), im = round_q11(acc.im);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packs_epi32(_mm_unpacklo_epi32(re, im), _mm_unpackhi_epi32(re, im)));
    }
};
#endif

#if QZ_ISA_AVX2
// The cross spectrum's steps of ScalarLanes, eight bins in AVX2 registers
// (32-bit values in __m256i, bin j of the group in lane j; a bin's two 16-bit
// parts side by side as they are stored). The products as in Sse2Lanes; the
// shift by VPSLLVD / VPSRAVD, which give 0 and the sign fill from 32 on, the
// rules of shift_left and shift_right once the count is taken modulo 256.
// The filters' sums eight bins at once too; the sample pairs, powers and
// weight energies are Sse2Lanes' own.
struct Avx2Lanes : Sse2Lanes {
    static constexpr int32_t LANES = 8, FILTER_LANES = 8;
    using I32 = __m256i;
    static __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    // The step of each bin: its mantissa m as (m, 0) and (0, m) pairs for
    // VPMADDWD, and its shift count t = exponent + 15.
    struct Step {
        __m256i mantissa_low, mantissa_high, count;
    };
    static Step step(const PseudoFloat* p, PseudoFloat k) {
        const __m256i table = load(p);
        // m k in 32 bits; bits 15 ... 30 are narrow16(m k >> 15).
        const __m256i product = _mm256_madd_epi16(table, _mm256_set1_epi32(static_cast<uint16_t>(k.mantissa)));
        const __m256i high = _mm256_and_si256(_mm256_slli_epi32(product, 1), _mm256_set1_epi32(static_cast<int32_t>(0xffff0000u)));
        // narrow16(e + k.exponent + 15) from the upper half, then + 15.
        const __m256i exponent_bias = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(k.exponent + 15) << 16));
        const __m256i count = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(table, exponent_bias), 16), _mm256_set1_epi32(15));
        return Step{_mm256_srli_epi32(high, 16), high, count};
    }
    static void conj_product(const int16_t* e, const int16_t* f, I32& re, I32& im) {
        const __m256i ev = load(e), fv = load(f);
        const __m256i swapped = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(ev, 0xb1), 0xb1);
        re = _mm256_madd_epi16(ev, fv);
        im = _mm256_madd_epi16(swapped, _mm256_mullo_epi16(fv, _mm256_set1_epi32(static_cast<int32_t>(0xffff0001u))));
    }
    // mul16x32_q15 as in Sse2Lanes (the packs and unpacks work within each
    // 128-bit half, so the lanes come back in order), then the shift: left
    // by t for t >= 0, right by -t below, each count modulo 256.
    static void scale(const Step& s, I32& re, I32& im) {
        const __m256i low_mask = _mm256_set1_epi32(0x7fff);
        const __m256i high = _mm256_max_epi16(_mm256_packs_epi32(_mm256_srai_epi32(re, 15), _mm256_srai_epi32(im, 15)),
                                              _mm256_set1_epi16(-32767));
        const __m256i low = _mm256_packs_epi32(_mm256_and_si256(re, low_mask), _mm256_and_si256(im, low_mask));
        re = shift(s, mul_q15(s, _mm256_unpacklo_epi16(low, high)));
        im = shift(s, mul_q15(s, _mm256_unpackhi_epi16(low, high)));
    }
    static __m256i mul_q15(const Step& s, __m256i parts) {
        return _mm256_add_epi32(_mm256_madd_epi16(parts, s.mantissa_high),
                                _mm256_srai_epi32(_mm256_madd_epi16(parts, s.mantissa_low), 15));
    }
    static __m256i shift(const Step& s, __m256i x) {
        const __m256i byte = _mm256_set1_epi32(0xff);
        const __m256i left = _mm256_sllv_epi32(x, _mm256_and_si256(s.count, byte));
        const __m256i right = _mm256_srav_epi32(x, _mm256_and_si256(_mm256_sub_epi32(_mm256_setzero_si256(), s.count), byte));
        return _mm256_blendv_epi8(left, right, _mm256_srai_epi32(s.count, 31));
    }
    // The bins' two parts interleaved again: the unpacks give bins 0, 1, 4, 5
    // and 2, 3, 6, 7, stored (or added) a 128-bit half at a time in order. On
    // cores that split 256-bit operations (first-generation Zen) a VPERM2I128
    // is eight micro-operations, a VEXTRACTI128 one.
    static void store_bins(int32_t* p, I32 re, I32 im) {
        const __m256i a = _mm256_unpacklo_epi32(re, im), b = _mm256_unpackhi_epi32(re, im);
        __m128i* out = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(out, _mm256_castsi256_si128(a));
        _mm_storeu_si128(out + 1, _mm256_castsi256_si128(b));
        _mm_storeu_si128(out + 2, _mm256_extracti128_si256(a, 1));
        _mm_storeu_si128(out + 3, _mm256_extracti128_si256(b, 1));
    }
    static void add_bins(int32_t* p, I32 re, I32 im) {
        const __m256i a = _mm256_unpacklo_epi32(re, im), b = _mm256_unpackhi_epi32(re, im);
        __m128i* out = reinterpret_cast<__m128i*>(p);
        const auto add = [](__m128i* q, __m128i v) { _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), v)); };
        add(out, _mm256_castsi256_si128(a));
        add(out + 1, _mm256_castsi256_si128(b));
        add(out + 2, _mm256_extracti128_si256(a, 1));
        add(out + 3, _mm256_extracti128_si256(b, 1));
    }
    // add_bins of the lanes from first on (0 ... 7), the others adding 0.
    static void add_bins_from(int32_t* p, I32 re, I32 im, int32_t first) {
        const __m256i keep = _mm256_cmpgt_epi32(_mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8), _mm256_set1_epi32(first));
        add_bins(p, _mm256_and_si256(re, keep), _mm256_and_si256(im, keep));
    }

    // The filter's sums of eight bins, as Sse2Lanes forms them.
    struct FilterAcc {
        __m256i re, im, wi;
    };
    static FilterAcc filter_start() {
        return FilterAcc{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    }
    static __m256i weights_q11(const int16_t* w) { return load(w); }
    // The upper halves of 32-bit weights (VPACKSSDW: they fit; it packs
    // within each 128-bit half, VPERMQ puts the four quarters in order).
    static __m256i weights_q11(const int32_t* w) {
        const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(load(w), 16), _mm256_srai_epi32(load(w + 8), 16));
        return _mm256_permute4x64_epi64(packed, 0xd8);
    }
    template <typename Weight>
    static void filter_bins(FilterAcc& acc, const int16_t* x, const Weight* w) {
        const __m256i xv = load(x);
        const __m256i wv = weights_q11(w);
        const __m256i swapped = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(wv, 0xb1), 0xb1);
        const __m256i x_not_im = _mm256_xor_si256(xv, _mm256_set1_epi32(static_cast<int32_t>(0xffff0000u)));
        acc.re = _mm256_add_epi32(acc.re, _mm256_madd_epi16(x_not_im, wv));
        acc.im = _mm256_add_epi32(acc.im, _mm256_madd_epi16(xv, swapped));
        acc.wi = _mm256_add_epi32(acc.wi, _mm256_srai_epi32(wv, 16));
    }
    static __m256i round_q11(__m256i acc) {
        const __m256i shifted = _mm256_srai_epi32(_mm256_add_epi32(acc, _mm256_set1_epi32(1024)), 11);
        return _mm256_srai_epi32(_mm256_slli_epi32(shifted, 16), 16);
    }
    // The unpacks and the pack work within each 128-bit half, which leaves
    // the bins in order.
    static void filter_store(int16_t* out, const FilterAcc& acc) {
        const __m256i re = round_q11(_mm256_add_epi32(acc.re, acc.wi)), im = round_q11(acc.im);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_packs_epi32(_mm256_unpacklo_epi32(re, im), _mm256_unpackhi_epi32(re, im)));
    }
};
#endif

}  // namespace bin_lanes
}  // namespace qz
