// The two representations of a Complex16 in registers, over which the
// stages (fft/butterflies.h, fft/stages.h) are written once:
//   ScalarLanes  the two parts as 32-bit integers that equal the true 16-bit
//                values modulo 2^16: sums and differences are left
//                unnarrowed and every operation that multiplies or shifts
//                narrows its operands first, so the result is the wrapped
//                value exactly;
//   Armv6Lanes   both parts in one 32-bit word (real part in the low half),
//                on the lane operations of fixed/lanes.h.
// fixed/forms.h names the build's (fft_kernels::ValueLanes: Armv6Lanes on
// ARM, ScalarLanes elsewhere), and the form of the stages that take several
// values at once (fft_kernels::VectorLanes: a vector form of
// fft/vector_forms.h where the target has one); the tests
// run every form on the targets that have it against the reference
// transform of tests/fft/fft_reference.h. A scalar form holds one value
// (LANES = 1): its strided loads and stores, splat, reverse and runs are
// the plain ones, so the loops written for a vector form run it as well.
#pragma once

#include <stdint.h>

#include "fft/vector_forms.h"
#include "fixed/forms.h"
#include "fixed/lanes.h"
#include "fixed/primitives.h"

namespace qz {
namespace fft_kernels {

using namespace lanes16;

// What a scalar form (one value to a register) has of a vector form's
// operations: strided loads and stores, splat, reverse and runs, which for
// one value are the plain loads and stores.
template <class F>
struct ScalarForm {
    static constexpr int32_t LANES = 1;
    static auto load_strided(const Complex16* p, int32_t) { return F::load(p); }
    template <class V>
    static void store_strided(Complex16* p, int32_t, V v) {
        F::store(p, v);
    }
    static auto splat(Complex16 c) { return F::load(&c); }
    template <class V>
    static V reverse(V v) {
        return v;
    }
    template <class V, int P>
    static void store_runs(Complex16* p, const V (&x)[P]) {
        for (int32_t q = 0; q < P; ++q) F::store(p + q, x[q]);
    }
};

// --- ScalarLanes -----------------------------------------------------------

struct ScalarLanes : ScalarForm<ScalarLanes> {
    struct V {
        int32_t re;
        int32_t im;
    };
    static V load(const Complex16* p) { return V{p->re, p->im}; }
    static void store(Complex16* p, V v) { *p = Complex16{narrow16(v.re), narrow16(v.im)}; }
    static V make(int32_t re, int32_t im) { return V{re, im}; }
    template <int S>
    static V make_shifted(int32_t re, int32_t im) {
        return V{re >> S, im >> S};
    }
    static int16_t re(V v) { return narrow16(v.re); }
    static int16_t im(V v) { return narrow16(v.im); }
    static V add(V a, V b) { return V{wrap_add(a.re, b.re), wrap_add(a.im, b.im)}; }
    static V sub(V a, V b) { return V{wrap_sub(a.re, b.re), wrap_sub(a.im, b.im)}; }
    static V sub_j(V v, V s) { return V{wrap_add(v.re, s.im), wrap_sub(v.im, s.re)}; }  // v - j s
    static V add_j(V v, V s) { return V{wrap_sub(v.re, s.im), wrap_add(v.im, s.re)}; }  // v + j s
    static V add_conj(V a, V b) { return V{wrap_add(a.re, b.re), wrap_sub(a.im, b.im)}; }  // a + conj b
    static V sub_conj(V a, V b) { return V{wrap_sub(a.re, b.re), wrap_add(a.im, b.im)}; }  // a - conj b
    static V conj(V v) { return V{v.re, wrap_neg(v.im)}; }
    // x.re t.re - x.im t.im + c and x.re t.im + x.im t.re + c, wrapping.
    static int32_t dot_re(V x, V t, int32_t c) {
        return wrap_add(wrap_sub(mul16(re(x), re(t)), mul16(im(x), im(t))), c);
    }
    static int32_t dot_im(V x, V t, int32_t c) {
        return wrap_add(wrap_add(mul16(re(x), im(t)), mul16(im(x), re(t))), c);
    }
    static V halve(V v) { return V{re(v) >> 1, im(v) >> 1}; }
    static V quarter_rounded(V v) { return V{(re(v) + 2) >> 2, (im(v) + 2) >> 2}; }
    // mul16_r15 of one part by a constant.
    static int32_t m_re(V v, int16_t k_q15) { return mul16_r15(re(v), k_q15); }
    static int32_t m_im(V v, int16_t k_q15) { return mul16_r15(im(v), k_q15); }
    static V scale(V v, int16_t k_q15) { return V{m_re(v, k_q15), m_im(v, k_q15)}; }
    static V shift_up(V v, int s) { return V{wrap_shl(v.re, s), wrap_shl(v.im, s)}; }
};

// --- Armv6Lanes ------------------------------------------------------------


struct Armv6Lanes : ScalarForm<Armv6Lanes> {
    using V = uint32_t;
    static V load(const Complex16* p) { return load16x2(p); }
    static void store(Complex16* p, V v) { store16x2(p, v); }
    static V make(int32_t re, int32_t im) { return lanes_pack(re, im); }
    // make(re >> S, im >> S)
    template <int S>
    static V make_shifted(int32_t re, int32_t im) {
        return lanes_pack_shifted<S>(re, im);
    }
    static int16_t re(V v) { return narrow16(to_signed(v)); }
    static int16_t im(V v) { return static_cast<int16_t>(to_signed(v) >> 16); }
    static V add(V a, V b) { return lanes_add(a, b); }
    static V sub(V a, V b) { return lanes_sub(a, b); }
    static V sub_j(V v, V s) { return lanes_ssax(v, s); }
    static V add_j(V v, V s) { return lanes_sasx(v, s); }
    static V add_conj(V a, V b) { return lanes_ssax(a, swap_halves(b)); }
    static V sub_conj(V a, V b) { return lanes_sasx(a, swap_halves(b)); }
    // ~im + 1 in the upper lane, the carry out of it dropped.
    static V conj(V v) { return (v ^ 0xffff0000u) + 0x10000u; }
    static V swap_halves(V v) { return (v >> 16) | (v << 16); }
    static int32_t dot_re(V x, V t, int32_t c) { return lanes_smlsd(x, t, c); }
    static int32_t dot_im(V x, V t, int32_t c) { return lanes_smladx(x, t, c); }
    static V halve(V v) { return lanes_halving_add(v, 0); }
    // floor(floor((x + 2) / 2) / 2) = floor((x + 2) / 4)
    static V quarter_rounded(V v) { return lanes_halving_add(lanes_halving_add(v, 0x00020002u), 0); }
    static int32_t m_re(V v, int16_t k_q15) { return lanes_smlabb(v, k_q15, 16384) >> 15; }
    static int32_t m_im(V v, int16_t k_q15) { return lanes_smlatb(v, k_q15, 16384) >> 15; }
    static V scale(V v, int16_t k_q15) { return make(m_re(v, k_q15), m_im(v, k_q15)); }
    static V shift_up(V v, int s) { return lanes_merge(v << s, (v & 0xffff0000u) << s); }
    // part_shifted (below): SMLABB / SMLATB by 2^S.
    template <int S, bool IMAGINARY>
    static int32_t part_shifted(V v, int32_t c) {
        static_assert(S >= 0 && S <= 14, "a 16-bit factor 2^S");
        return IMAGINARY ? lanes_smlatb(v, int16_t{1 << S}, c) : lanes_smlabb(v, int16_t{1 << S}, c);
    }
    // combine_parts (below): the real parts (imaginary parts) of a and b
    // paired in one word, then SMLAD / SMLSD by 1.
    template <bool IMAGINARY, bool DIFFERENCE>
    static int32_t combine_parts(V a, V b, int32_t c) {
        const uint32_t pair = IMAGINARY ? lanes_pack_high(a, b) : lanes_pack(to_signed(a), to_signed(b));
        return DIFFERENCE ? lanes_smlsd(pair, ONES, c) : lanes_smlad(pair, ONES, c);
    }
    static constexpr uint32_t ONES = 0x00010001u;
    // The forward radix-2 butterfly (Column<O, false, 2>) for a real twiddle
    // (c, 0), c != -32768, as the first stage has it: with A = (a << 14) +
    // 2^14 and D = c b for each part, x[0] = floor((A + floor(D / 2)) / 2^15)
    // = floor((2 A + D) / 2^16) and x[1] = floor((A - floor(D / 2)) / 2^15) =
    // floor((2 A - D + 1) / 2^16), where neither sum leaves 32 bits (|D| <
    // 2^30): with each part of b and a paired in a word, 2 A + D is SMLSD by
    // (c, -32768) plus 2^15 and 2 A - D + 1 SMLSDX by (-32768, -c) plus 2^15
    // + 1, and PKHTB packs the upper halves.
    struct RealTwiddleHalves {
        uint32_t k, k_crossed;
        explicit RealTwiddleHalves(int16_t c)
            : k(lanes_pack(c, -32768)), k_crossed(lanes_pack(-32768, -c)) {}
        void operator()(V (&x)[2]) const {
            const V re = lanes_pack(to_signed(x[1]), to_signed(x[0])), im = lanes_pack_high(x[1], x[0]);
            const V sum = lanes_pack_shifted<16>(lanes_smlsd(re, k, 32768), lanes_smlsd(im, k, 32768));
            x[1] = lanes_pack_shifted<16>(lanes_smlsdx(re, k_crossed, 32769), lanes_smlsdx(im, k_crossed, 32769));
            x[0] = sum;
        }
    };
    // quarter_minus_plus (below) with one halving less: h = floor((a + 2) /
    // 2) by SHADD16, 2 b = cmul16_r17(x, t) doubled, which is (D >> 16) with
    // bit 0 cleared for each part's rounded sum D and fits 16 bits (|b| <=
    // 2^14); then q -+ b = floor(h / 2) -+ b = floor((h -+ 2 b) / 2) exactly
    // by SHSUB16 / SHADD16.
    static void quarter_minus_plus(V a, V x, V t, V* difference, V* sum) {
        const V h = lanes_halving_add(a, 0x00020002u);
        const V b2 = lanes_pack_shifted<16>(dot_re(x, t, 65536), dot_im(x, t, 65536)) & ~ONES;
        *difference = lanes_halving_sub(h, b2);
        *sum = lanes_halving_add(h, b2);
    }
#if QZ_ISA_ARMV6
    // The radix-4 stage of one block (f = 1: column u's twiddles tw[u],
    // tw[2 u], tw[3 u]; m >= 1), Column<Armv6Lanes, INVERSE, 4> column after
    // column as one loop of the same lane instructions, with its registers
    // laid out by hand (13 of them, so nothing is spilled): rows 0 and 1
    // through x, rows 2 and 3 through y = x + 2 m, tw[u] at x + (tw - data)
    // and tw[2 u] at 2 x + (tw - 2 data) (register-offset addressing that
    // moves with x), tw[3 u] by its own pointer. b1 and b3 first, then b2,
    // so that five registers hold what is live. The directions differ in
    // four places: the products' narrowing (cmul16_r17 forward: the upper
    // half halved, ASR 1, and packed, PKHTB ASR 17; cmul16_r15 inverse:
    // doubled, LSL 1, PKHTB ASR 15; both on SMLSD / SMLADX with the
    // direction's rounding), b2 (forward 2 b2 with bit 0 cleared, as
    // quarter_minus_plus above), d and e from row 0 (forward by SHADD16 /
    // SHSUB16 of h = (a + 2) / 2), and which of rows 1 and 3 is d - j t.
#define QZ_RADIX4_PRODUCT(X, W, LOW)                                  \
    "smlsd %[" #LOW "], %[" #X "], %[" #W "], %[round]\n\t"         \
    "smladx %[" #X "], %[" #X "], %[" #W "], %[round]\n\t"
#define QZ_RADIX4_NARROW_17(HIGH, LOW)                                \
    "asr %[" #HIGH "], %[" #HIGH "], #1\n\t"                        \
    "pkhtb %[" #HIGH "], %[" #HIGH "], %[" #LOW "], asr #17\n\t"
#define QZ_RADIX4_NARROW_15(HIGH, LOW)                                \
    "lsl %[" #HIGH "], %[" #HIGH "], #1\n\t"                        \
    "pkhtb %[" #HIGH "], %[" #HIGH "], %[" #LOW "], asr #15\n\t"
#define QZ_RADIX4_BLOCK(NARROW, B2, D_AND_E, ODD_ROWS)                                                     \
    "1:\n\t"                                                                                             \
    "ldr %[t1], [%[x], %[m4]]\n\t"                                                                       \
    "ldr %[t2], [%[x], %[rb]]\n\t" QZ_RADIX4_PRODUCT(t1, t2, t3v) NARROW(t1, t3v) /* b1 */              \
    "ldr %[t2], [%[y], %[m4]]\n\t"                                                                       \
    "ldr %[t3v], [%[t3]], #12\n\t" QZ_RADIX4_PRODUCT(t2, t3v, t4) NARROW(t2, t4) /* b3 */               \
    "sadd16 %[t3v], %[t1], %[t2]\n\t" /* s = b1 + b3 */                                                  \
    "ssub16 %[t1], %[t1], %[t2]\n\t"  /* t = b1 - b3 */                                                  \
    "ldr %[t2], [%[y]]\n\t"                                                                              \
    "ldr %[t4], [%[rb2], %[x], lsl #1]\n\t" QZ_RADIX4_PRODUCT(t2, t4, t5) B2                            \
    "ldr %[t4], [%[x]]\n\t" D_AND_E /* d in t5, e in t4 */                                               \
    "ssub16 %[t2], %[t4], %[t3v]\n\t" /* x2 = e - s */                                                   \
    "sadd16 %[t4], %[t4], %[t3v]\n\t" /* x0 = e + s */                                                   \
    ODD_ROWS                            /* x1 in t3v, x3 in t5 */                                          \
    "str %[t3v], [%[x], %[m4]]\n\t"                                                                      \
    "str %[t4], [%[x]], #4\n\t"                                                                          \
    "str %[t5], [%[y], %[m4]]\n\t"                                                                       \
    "str %[t2], [%[y]], #4\n\t"                                                                          \
    "cmp %[x], %[end]\n\t"                                                                               \
    "bne 1b"                                                                                             \
    : [x] "+r"(x), [y] "+r"(y), [t3] "+r"(t3), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3v] "=&r"(t3v),         \
      [t4] "=&r"(t4), [t5] "=&r"(t5)                                                                     \
    : [end] "r"(end), [m4] "r"(m4), [rb] "r"(rb), [rb2] "r"(rb2), [round] "r"(round)                     \
    : "cc", "memory"
    template <bool INVERSE>
    static void radix4_block(Complex16* data, const Complex16* tw, int32_t m) {
        if (m < 1) return;
        Complex16* x = data;
        Complex16* y = data + 2 * m;
        const Complex16* t3 = tw;
        const Complex16* const end = data + m;
        const uint32_t m4 = static_cast<uint32_t>(m) * 4u;
        const uintptr_t rb = reinterpret_cast<uintptr_t>(tw) - reinterpret_cast<uintptr_t>(data);
        const uintptr_t rb2 = reinterpret_cast<uintptr_t>(tw) - 2 * reinterpret_cast<uintptr_t>(data);
        const uint32_t round = INVERSE ? 16384u : 65536u;
        uint32_t t1, t2, t3v, t4, t5;
        if constexpr (INVERSE)
            __asm__ volatile(QZ_RADIX4_BLOCK(QZ_RADIX4_NARROW_15, QZ_RADIX4_NARROW_15(t2, t5),
                                             "ssub16 %[t5], %[t4], %[t2]\n\t"  // d = a - b2
                                             "sadd16 %[t4], %[t4], %[t2]\n\t",  // e = a + b2
                                             "sasx %[t3v], %[t5], %[t1]\n\t"   // x1 = d + j t
                                             "ssax %[t5], %[t5], %[t1]\n\t"));  // x3 = d - j t
        else
            __asm__ volatile(QZ_RADIX4_BLOCK(QZ_RADIX4_NARROW_17,
                                             "pkhtb %[t2], %[t2], %[t5], asr #16\n\t"
                                             "bic %[t2], %[t2], #0x10001\n\t",  // 2 b2
                                             "mov %[t5], #0x20002\n\t"
                                             "shadd16 %[t4], %[t4], %[t5]\n\t"  // h = (a + 2) / 2
                                             "shsub16 %[t5], %[t4], %[t2]\n\t"  // d = (h - 2 b2) / 2
                                             "shadd16 %[t4], %[t4], %[t2]\n\t",  // e = (h + 2 b2) / 2
                                             "ssax %[t3v], %[t5], %[t1]\n\t"   // x1 = d - j t
                                             "sasx %[t5], %[t5], %[t1]\n\t"));  // x3 = d + j t
    }
#undef QZ_RADIX4_BLOCK
#undef QZ_RADIX4_NARROW_15
#undef QZ_RADIX4_NARROW_17
#undef QZ_RADIX4_PRODUCT
#endif
};

#if QZ_ISA_NEON
// The low 16 bits of x >> S in each lane (VSHRN, 1 <= S <= 16).
template <int S>
inline int16x4_t narrowed_shift(int32x4_t x) {
    return vshrn_n_s32(x, S);
}
#endif

// O::make(re >> S, im >> S), by the form's own packing shift where it has
// one, or its narrowing shift.
template <class O, int S, typename W>
inline typename O::V make_shifted(W re, W im) {
    if constexpr (requires { O::template make_shifted<S>(re, im); })
        return O::template make_shifted<S>(re, im);
    else if constexpr (S <= 16 && requires { O::make_narrowed(narrowed_shift<S>(re), narrowed_shift<S>(im)); })
        return O::make_narrowed(narrowed_shift<S>(re), narrowed_shift<S>(im));
    else
        return O::make(re >> S, im >> S);
}

// x(a) + x(b) + c or x(a) - x(b) + c (DIFFERENCE), x the real or the
// imaginary part (IMAGINARY), for the values of O in its widened parts, by
// the form's own where it has one.
#if QZ_ISA_NEON
// combine_parts in NEON lanes: VADDL / VSUBL widen while they add.
template <bool IMAGINARY, bool DIFFERENCE>
inline int32x4_t neon_combine_parts(NeonLanes::V a, NeonLanes::V b, int32_t c) {
    const int16x4_t x = IMAGINARY ? a.im : a.re, y = IMAGINARY ? b.im : b.re;
    return vaddq_s32(DIFFERENCE ? vsubl_s16(x, y) : vaddl_s16(x, y), vdupq_n_s32(c));
}
#endif

template <class O, bool IMAGINARY, bool DIFFERENCE, typename V>
inline auto combine_parts(V a, V b, int32_t c) {
    if constexpr (requires { O::template combine_parts<IMAGINARY, DIFFERENCE>(a, b, c); }) {
        return O::template combine_parts<IMAGINARY, DIFFERENCE>(a, b, c);
#if QZ_ISA_NEON
    } else if constexpr (requires { neon_combine_parts<IMAGINARY, DIFFERENCE>(a, b, c); }) {
        return neon_combine_parts<IMAGINARY, DIFFERENCE>(a, b, c);
#endif
    } else {
        const auto x = IMAGINARY ? O::im(a) : O::re(a);
        const auto y = IMAGINARY ? O::im(b) : O::re(b);
        return wrap_add(DIFFERENCE ? wrap_sub(x, y) : wrap_add(x, y), c);
    }
}

// re(v) 2^S + c or (IMAGINARY) im(v) 2^S + c, wrapping, for a value of O in
// its widened parts, by the form's own where it has one.
template <class O, int S, bool IMAGINARY, typename V>
inline auto part_shifted(V v, int32_t c) {
    if constexpr (requires { O::template part_shifted<S, IMAGINARY>(v, c); })
        return O::template part_shifted<S, IMAGINARY>(v, c);
    else
        return wrap_add(wrap_shl(IMAGINARY ? O::im(v) : O::re(v), S), c);
}

// cmul16_r15 / cmul16_r17 in the representation of O: the sums of products
// rounded and narrowed, by a form's own rounding narrow where it has one.
template <class O, int SHIFT>
inline typename O::V cmul(typename O::V x, typename O::V t) {
    constexpr int32_t ROUND = 1 << (SHIFT - 1);
    if constexpr (requires { O::template round_narrow<SHIFT>(O::dot_re(x, t, 0)); })
        return O::make_narrowed(O::template round_narrow<SHIFT>(O::dot_re(x, t, 0)),
                                O::template round_narrow<SHIFT>(O::dot_im(x, t, 0)));
    else
        return make_shifted<O, SHIFT>(O::dot_re(x, t, ROUND), O::dot_im(x, t, ROUND));
}

// d = quarter_rounded(a) - cmul16_r17(x, t) and e = quarter_rounded(a) +
// cmul16_r17(x, t), by the form's own where it has one.
template <class O, typename V>
inline void quarter_minus_plus(V a, V x, V t, V* d, V* e) {
    if constexpr (requires { O::quarter_minus_plus(a, x, t, d, e); }) {
        O::quarter_minus_plus(a, x, t, d, e);
    } else {
        const V q = O::quarter_rounded(a), b = cmul<O, 17>(x, t);
        *d = O::sub(q, b);
        *e = O::add(q, b);
    }
}

}  // namespace fft_kernels
}  // namespace qz
