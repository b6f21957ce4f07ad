// The stages of the complex FFT, written once over two representations of a
// Complex16 in registers:
//   PartsOps   the two parts as 32-bit integers that equal the true 16-bit
//              values modulo 2^16: sums and differences are left unnarrowed
//              and every operation that multiplies or shifts narrows its
//              operands first, so the result is the wrapped value exactly;
//   PackedOps  both parts in one 32-bit word (real part in the low half), on
//              the 16-bit lane instructions of ARMv6 and later (SADD16, SASX,
//              SMLSD, SMLADX, ...), which wrap each lane and form the
//              complex products in one instruction per part. Without them
//              (the host) the lanes are emulated, for the tests.
// The library uses PackedOps on ARM and PartsOps elsewhere; the tests run
// both against the literal steps on both targets.
#pragma once

#include <stdint.h>

#include "diag_hooks.h"
#include "fft/kiss_fft.h"
#include "fixed/primitives.h"

#if defined(__ARM_FEATURE_SIMD32) && __ARM_FEATURE_SIMD32
#define QZ_FFT_ARM_LANES 1
#else
#define QZ_FFT_ARM_LANES 0
#endif

namespace qz {
namespace fft_kernels {

// --- PartsOps --------------------------------------------------------------

struct PartsOps {
    struct V {
        int32_t re;
        int32_t im;
    };
    static V load(const Complex16* p) { return V{p->re, p->im}; }
    static void store(Complex16* p, V v) { *p = Complex16{narrow16(v.re), narrow16(v.im)}; }
    static V make(int32_t re, int32_t im) { return V{re, im}; }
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

// --- PackedOps -------------------------------------------------------------

typedef uint32_t __attribute__((may_alias, aligned(2))) PackedWord;

#if QZ_FFT_ARM_LANES
inline uint32_t lanes_add(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_sadd16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_sub(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_ssub16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_ssax(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_ssax(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_sasx(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_sasx(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_halving_add(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_shadd16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline int32_t lanes_smlsd(uint32_t a, uint32_t b, int32_t c) { return __builtin_arm_smlsd(static_cast<int32_t>(a), static_cast<int32_t>(b), c); }
inline int32_t lanes_smladx(uint32_t a, uint32_t b, int32_t c) { return __builtin_arm_smladx(static_cast<int32_t>(a), static_cast<int32_t>(b), c); }
// lo(a) k + c and hi(a) k + c
inline int32_t lanes_smlabb(uint32_t a, int16_t k, int32_t c) { return __builtin_arm_smlabb(static_cast<int32_t>(a), k, c); }
inline int32_t lanes_smlatb(uint32_t a, int16_t k, int32_t c) { return __builtin_arm_smlatb(static_cast<int32_t>(a), k, c); }
#else
inline int32_t lane_lo(uint32_t a) { return narrow16(to_signed(a)); }
inline int32_t lane_hi(uint32_t a) { return to_signed(a) >> 16; }
inline uint32_t lanes(int32_t lo, int32_t hi) { return (static_cast<uint32_t>(lo) & 0xffffu) | (static_cast<uint32_t>(hi) << 16); }
inline uint32_t lanes_add(uint32_t a, uint32_t b) { return lanes(lane_lo(a) + lane_lo(b), lane_hi(a) + lane_hi(b)); }
inline uint32_t lanes_sub(uint32_t a, uint32_t b) { return lanes(lane_lo(a) - lane_lo(b), lane_hi(a) - lane_hi(b)); }
// lo: a.lo + b.hi, hi: a.hi - b.lo
inline uint32_t lanes_ssax(uint32_t a, uint32_t b) { return lanes(lane_lo(a) + lane_hi(b), lane_hi(a) - lane_lo(b)); }
// lo: a.lo - b.hi, hi: a.hi + b.lo
inline uint32_t lanes_sasx(uint32_t a, uint32_t b) { return lanes(lane_lo(a) - lane_hi(b), lane_hi(a) + lane_lo(b)); }
inline uint32_t lanes_halving_add(uint32_t a, uint32_t b) {
    return lanes((lane_lo(a) + lane_lo(b)) >> 1, (lane_hi(a) + lane_hi(b)) >> 1);
}
inline int32_t lanes_smlsd(uint32_t a, uint32_t b, int32_t c) {
    return wrap_add(wrap_sub(lane_lo(a) * lane_lo(b), lane_hi(a) * lane_hi(b)), c);
}
inline int32_t lanes_smladx(uint32_t a, uint32_t b, int32_t c) {
    return wrap_add(wrap_add(lane_lo(a) * lane_hi(b), lane_hi(a) * lane_lo(b)), c);
}
inline int32_t lanes_smlabb(uint32_t a, int16_t k, int32_t c) { return wrap_add(lane_lo(a) * k, c); }
inline int32_t lanes_smlatb(uint32_t a, int16_t k, int32_t c) { return wrap_add(lane_hi(a) * k, c); }
#endif

struct PackedOps {
    using V = uint32_t;
    static V load(const Complex16* p) { return *reinterpret_cast<const PackedWord*>(p); }
    static void store(Complex16* p, V v) { *reinterpret_cast<PackedWord*>(p) = v; }
    static V make(int32_t re, int32_t im) { return (static_cast<uint32_t>(re) & 0xffffu) | (static_cast<uint32_t>(im) << 16); }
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
    static V shift_up(V v, int s) { return ((v << s) & 0xffffu) | ((v & 0xffff0000u) << s); }
};

#if QZ_FFT_ARM_LANES
using PlatformOps = PackedOps;
#else
using PlatformOps = PartsOps;
#endif

// Forward stages of radix 3 and 5 divide each part first by these Q15
// factors (32767 / 3 and 32767 / 5 truncated).
inline constexpr int16_t THIRD_Q15 = 10922;
inline constexpr int16_t FIFTH_Q15 = 6553;

// 32767 / p truncated: the Q15 factor by which a forward generic stage of
// radix p divides (index 0 unused).
struct GenericScaleTable {
    int16_t q15[FFT_MAX_GENERIC_RADIX + 1];
};

constexpr GenericScaleTable make_generic_scale() {
    GenericScaleTable table{};
    for (int32_t p = 1; p <= FFT_MAX_GENERIC_RADIX; ++p) table.q15[p] = static_cast<int16_t>(32767 / p);
    return table;
}

inline constexpr GenericScaleTable GENERIC_SCALE = make_generic_scale();

// cmul16_r15 / cmul16_r17 in the representation of O.
template <class O, int SHIFT>
inline typename O::V cmul(typename O::V x, typename O::V t) {
    constexpr int32_t ROUND = 1 << (SHIFT - 1);
    return O::make(O::dot_re(x, t, ROUND) >> SHIFT, O::dot_im(x, t, ROUND) >> SHIFT);
}

// --- column kernels: the p values of one column, in place ----------------

template <class O, bool INVERSE>
inline void column2(typename O::V& x0, typename O::V& x1, typename O::V w1) {
    using V = typename O::V;
    const V a = x0, b = x1;
    if (INVERSE) {
        const V t = cmul<O, 15>(b, w1);
        x1 = O::sub(a, t);
        x0 = O::add(a, t);
    } else {
        // (a +- w b) / 2 rounded once from 32 bits.
        const int32_t tr = O::dot_re(b, w1, 0) >> 1;
        const int32_t ti = O::dot_im(b, w1, 0) >> 1;
        const int32_t ar = wrap_add(O::re(a) * 16384, 16384);
        const int32_t ai = wrap_add(O::im(a) * 16384, 16384);
        x1 = O::make(wrap_sub(ar, tr) >> 15, wrap_sub(ai, ti) >> 15);
        x0 = O::make(wrap_add(ar, tr) >> 15, wrap_add(ai, ti) >> 15);
    }
}

template <class O, bool INVERSE>
inline void column4(typename O::V& x0, typename O::V& x1, typename O::V& x2, typename O::V& x3, typename O::V w1,
                    typename O::V w2, typename O::V w3) {
    using V = typename O::V;
    V b1, b2, b3, a;
    if (INVERSE) {
        b1 = cmul<O, 15>(x1, w1);
        b2 = cmul<O, 15>(x2, w2);
        b3 = cmul<O, 15>(x3, w3);
        a = x0;
    } else {
        b1 = cmul<O, 17>(x1, w1);
        b2 = cmul<O, 17>(x2, w2);
        b3 = cmul<O, 17>(x3, w3);
        a = O::quarter_rounded(x0);
    }
    const V d = O::sub(a, b2), e = O::add(a, b2);
    const V s = O::add(b1, b3), t = O::sub(b1, b3);
    x2 = O::sub(e, s);
    x0 = O::add(e, s);
    x1 = INVERSE ? O::add_j(d, t) : O::sub_j(d, t);
    x3 = INVERSE ? O::sub_j(d, t) : O::add_j(d, t);
}

// c_q15: the sine of -+2 pi / 3.
template <class O, bool INVERSE>
inline void column3(typename O::V& x0, typename O::V& x1, typename O::V& x2, typename O::V w1, typename O::V w2,
                    int16_t c_q15) {
    using V = typename O::V;
    V a = x0, v1 = x1, v2 = x2;
    if (!INVERSE) {
        a = O::scale(a, THIRD_Q15);
        v1 = O::scale(v1, THIRD_Q15);
        v2 = O::scale(v2, THIRD_Q15);
    }
    const V b1 = cmul<O, 15>(v1, w1), b2 = cmul<O, 15>(v2, w2);
    const V s = O::add(b1, b2);
    const V h = O::sub(a, O::halve(s));
    const V d = O::scale(O::sub(b1, b2), c_q15);
    x0 = O::add(a, s);
    x2 = O::sub_j(h, d);
    x1 = O::add_j(h, d);
}

// ya, yb: the rotations by -+2 pi / 5 and -+4 pi / 5.
template <class O, bool INVERSE>
inline void column5(typename O::V& x0, typename O::V& x1, typename O::V& x2, typename O::V& x3, typename O::V& x4,
                    typename O::V w1, typename O::V w2, typename O::V w3, typename O::V w4, Complex16 ya,
                    Complex16 yb) {
    using V = typename O::V;
    V a = x0, v1 = x1, v2 = x2, v3 = x3, v4 = x4;
    if (!INVERSE) {
        a = O::scale(a, FIFTH_Q15);
        v1 = O::scale(v1, FIFTH_Q15);
        v2 = O::scale(v2, FIFTH_Q15);
        v3 = O::scale(v3, FIFTH_Q15);
        v4 = O::scale(v4, FIFTH_Q15);
    }
    const V b1 = cmul<O, 15>(v1, w1), b2 = cmul<O, 15>(v2, w2);
    const V b3 = cmul<O, 15>(v3, w3), b4 = cmul<O, 15>(v4, w4);
    const V s14 = O::add(b1, b4), d14 = O::sub(b1, b4);
    const V s23 = O::add(b2, b3), d23 = O::sub(b2, b3);
    x0 = O::add(a, O::add(s14, s23));

    const V e = O::make(O::re(a) + O::m_re(s14, ya.re) + O::m_re(s23, yb.re),
                        O::im(a) + O::m_im(s14, ya.re) + O::m_im(s23, yb.re));
    const V g = O::make(O::m_im(d14, ya.im) + O::m_im(d23, yb.im), -O::m_re(d14, ya.im) - O::m_re(d23, yb.im));
    x1 = O::sub(e, g);
    x4 = O::add(e, g);
    const V e2 = O::make(O::re(a) + O::m_re(s14, yb.re) + O::m_re(s23, ya.re),
                         O::im(a) + O::m_im(s14, yb.re) + O::m_im(s23, ya.re));
    const V g2 = O::make(O::m_im(d23, ya.im) - O::m_im(d14, yb.im), O::m_re(d14, yb.im) - O::m_re(d23, ya.im));
    x2 = O::add(e2, g2);
    x3 = O::sub(e2, g2);
}

// --- butterflies: one stage over `blocks` consecutive blocks of p m values --

template <class O, bool INVERSE>
void fft_butterfly2(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    using V = typename O::V;
    Complex16* const end = data + 2 * m * blocks;
    for (; data != end; data += 2 * m) {
        Complex16* x = data;
        Complex16* const column_end = data + m;
        for (const Complex16* t1 = tw; x != column_end; ++x, t1 += f) {
            V x0 = O::load(x), x1 = O::load(x + m);
            column2<O, INVERSE>(x0, x1, O::load(t1));
            O::store(x, x0);
            O::store(x + m, x1);
        }
    }
}

template <class O, bool INVERSE>
void fft_butterfly4(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    using V = typename O::V;
    Complex16* const end = data + 4 * m * blocks;
    for (; data != end; data += 4 * m) {
        Complex16* x = data;
        Complex16* const column_end = data + m;
        for (int32_t k = 0; x != column_end; ++x, k += f) {
            V x0 = O::load(x), x1 = O::load(x + m), x2 = O::load(x + 2 * m), x3 = O::load(x + 3 * m);
            column4<O, INVERSE>(x0, x1, x2, x3, O::load(tw + k), O::load(tw + 2 * k), O::load(tw + 3 * k));
            O::store(x, x0);
            O::store(x + m, x1);
            O::store(x + 2 * m, x2);
            O::store(x + 3 * m, x3);
        }
    }
}

template <class O, bool INVERSE>
void fft_butterfly3(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    using V = typename O::V;
    const int16_t c_q15 = tw[f * m].im;
    Complex16* const end = data + 3 * m * blocks;
    for (; data != end; data += 3 * m) {
        Complex16* x = data;
        Complex16* const column_end = data + m;
        for (int32_t k = 0; x != column_end; ++x, k += f) {
            V x0 = O::load(x), x1 = O::load(x + m), x2 = O::load(x + 2 * m);
            column3<O, INVERSE>(x0, x1, x2, O::load(tw + k), O::load(tw + 2 * k), c_q15);
            O::store(x, x0);
            O::store(x + m, x1);
            O::store(x + 2 * m, x2);
        }
    }
}

template <class O, bool INVERSE>
void fft_butterfly5(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    using V = typename O::V;
    const Complex16 ya = tw[f * m];
    const Complex16 yb = tw[2 * f * m];
    Complex16* const end = data + 5 * m * blocks;
    for (; data != end; data += 5 * m) {
        Complex16* x = data;
        Complex16* const column_end = data + m;
        for (int32_t k = 0; x != column_end; ++x, k += f) {
            V x0 = O::load(x), x1 = O::load(x + m), x2 = O::load(x + 2 * m), x3 = O::load(x + 3 * m),
              x4 = O::load(x + 4 * m);
            column5<O, INVERSE>(x0, x1, x2, x3, x4, O::load(tw + k), O::load(tw + 2 * k), O::load(tw + 3 * k),
                                O::load(tw + 4 * k), ya, yb);
            O::store(x, x0);
            O::store(x + m, x1);
            O::store(x + 2 * m, x2);
            O::store(x + 3 * m, x3);
            O::store(x + 4 * m, x4);
        }
    }
}

// Any radix up to FFT_MAX_GENERIC_RADIX: each term carries the combined
// rotation by q (u + q1 m) f, merging the column twiddle and the p-point
// kernel into one table lookup.
template <class O, bool INVERSE>
void fft_butterfly_generic(Complex16* data, const Complex16* tw, int32_t n, int32_t p, int32_t m, int32_t f,
                           int32_t blocks) {
    using V = typename O::V;
    if (p > FFT_MAX_GENERIC_RADIX) {
        // Reported for each block, which is left as it is: the scratch holds
        // no more than 17 values.
        for (int32_t b = 0; b < blocks; ++b) diag_fatal("KissFFT: max radix supported is 17", "kiss_fft", __LINE__);
        return;
    }
    const int16_t scale_q15 = GENERIC_SCALE.q15[p];
    V scratch[FFT_MAX_GENERIC_RADIX];
    for (int32_t b = 0; b < blocks; ++b, data += p * m) {
        for (int32_t u = 0; u < m; ++u) {
            for (int32_t q = 0; q < p; ++q) {
                const V x = O::load(data + u + q * m);
                scratch[q] = INVERSE ? x : O::scale(x, scale_q15);
            }
            for (int32_t q1 = 0, k = u; q1 < p; ++q1, k += m) {
                const int32_t step = f * k;
                // The parts summed apart in 32 bits and narrowed once.
                int32_t sum_re = O::re(scratch[0]);
                int32_t sum_im = O::im(scratch[0]);
                for (int32_t q = 1, i = 0; q < p; ++q) {
                    i += step;
                    if (i >= n) i -= n;
                    const V t = O::load(tw + i);
                    sum_re = wrap_add(sum_re, O::dot_re(scratch[q], t, 16384) >> 15);
                    sum_im = wrap_add(sum_im, O::dot_im(scratch[q], t, 16384) >> 15);
                }
                O::store(data + k, O::make(sum_re, sum_im));
            }
        }
    }
}

// --- reordering ------------------------------------------------------------

// The stage list as separate arrays, with f_k = p_1 ... p_(k-1) per stage.
struct StageView {
    int32_t count;
    int32_t radix[FFT_STAGE_CAPACITY];
    int32_t span[FFT_STAGE_CAPACITY];
    int32_t stride[FFT_STAGE_CAPACITY];  // f_k
};

inline void view_stages(const FftPlan* plan, StageView* view) {
    int32_t f = 1;
    int32_t k = 0;
    for (;;) {
        const int32_t p = plan->stage_list[2 * k];
        const int32_t m = plan->stage_list[2 * k + 1];
        view->radix[k] = p;
        view->span[k] = m;
        view->stride[k] = f;
        f *= p;
        ++k;
        if (m <= 1 || k == FFT_STAGE_CAPACITY) break;
    }
    view->count = k;
}

// Input readers for the reordering: plain values, or values scaled up by
// 2^shift on the fly (each part narrowed), for a block that the real
// transform's caller normalises without writing it back.
template <class O>
struct PlainInput {
    const Complex16* in;
    typename O::V operator()(int32_t i) const { return O::load(in + i); }
};

template <class O>
struct ShiftedInput {
    const Complex16* in;
    int shift;
    typename O::V operator()(int32_t i) const { return O::shift_up(O::load(in + i), shift); }
};

// Walks the digit-reversed input order: the output is written in sequence,
// one innermost run of p_L values at a time, and `run` receives the output
// position, the input index of the run's first value and the step between
// the run's values. The digit above the runs is a plain loop; the digits
// above that are kept in an odometer, so no recursion.
template <typename Run>
inline void for_each_run(const StageView& v, int32_t n, int32_t in_stride, Run run) {
    const int32_t last = v.count - 1;
    const int32_t run_length = v.radix[last];
    const int32_t run_step = in_stride * v.stride[last];
    if (last == 0) {
        run(0, 0, run_step);
        return;
    }
    const int32_t inner_count = v.radix[last - 1];
    const int32_t inner_step = in_stride * v.stride[last - 1];
    const int32_t levels = last - 1;
    int32_t digit[FFT_STAGE_CAPACITY];
    int32_t step[FFT_STAGE_CAPACITY];
    for (int32_t k = 0; k < levels; ++k) {
        digit[k] = 0;
        step[k] = in_stride * v.stride[k];
    }
    int32_t base = 0;
    for (int32_t o = 0;;) {
        for (int32_t j = 0, i = base; j < inner_count; ++j, i += inner_step, o += run_length) run(o, i, run_step);
        if (o >= n) break;
        for (int32_t k = levels - 1; k >= 0; --k) {
            base += step[k];
            if (++digit[k] < v.radix[k]) break;
            digit[k] = 0;
            base -= v.radix[k] * step[k];
        }
    }
}

template <class O, typename Input>
inline void reorder_copy(const StageView& v, int32_t n, Input load, int32_t in_stride, Complex16* out) {
    const int32_t run_length = v.radix[v.count - 1];
    for_each_run(v, n, in_stride, [=](int32_t o, int32_t base, int32_t step) {
        Complex16* dst = out + o;
        for (int32_t j = 0, i = base; j < run_length; ++j, i += step) O::store(dst + j, load(i));
    });
}

// --- stages ----------------------------------------------------------------

// Runs the stages from last_stage down to the first, in place in out.
template <class O, bool INVERSE>
void run_stages_from(const FftPlan* plan, const StageView& v, int32_t last_stage, Complex16* out) {
    const Complex16* tw = plan->twiddle_table;
    const int32_t n = plan->point_count;
    for (int32_t k = last_stage; k >= 0; --k) {
        const int32_t p = v.radix[k];
        const int32_t m = v.span[k];
        const int32_t f = v.stride[k];
        switch (p) {
            case 2: fft_butterfly2<O, INVERSE>(out, tw, m, f, f); break;
            case 3: fft_butterfly3<O, INVERSE>(out, tw, m, f, f); break;
            case 4: fft_butterfly4<O, INVERSE>(out, tw, m, f, f); break;
            case 5: fft_butterfly5<O, INVERSE>(out, tw, m, f, f); break;
            default: fft_butterfly_generic<O, INVERSE>(out, tw, n, p, m, f, f); break;
        }
    }
}

// Reordering and the first stage (span 1, every twiddle entry 0) in one
// pass for the radices with a kernel of their own; the others reorder first.
template <class O, bool INVERSE, typename Input>
void transform(const FftPlan* plan, Input load, int32_t in_stride, Complex16* out) {
    using V = typename O::V;
    StageView v;
    view_stages(plan, &v);
    const int32_t n = plan->point_count;
    const int32_t last = v.count - 1;
    const Complex16* tw = plan->twiddle_table;
    const V w0 = O::load(tw);
    switch (v.radix[last]) {
        case 2:
            for_each_run(v, n, in_stride, [=](int32_t o, int32_t i, int32_t s) {
                V x0 = load(i), x1 = load(i + s);
                column2<O, INVERSE>(x0, x1, w0);
                O::store(out + o, x0);
                O::store(out + o + 1, x1);
            });
            break;
        case 4:
            for_each_run(v, n, in_stride, [=](int32_t o, int32_t i, int32_t s) {
                V x0 = load(i), x1 = load(i + s), x2 = load(i + 2 * s), x3 = load(i + 3 * s);
                column4<O, INVERSE>(x0, x1, x2, x3, w0, w0, w0);
                O::store(out + o, x0);
                O::store(out + o + 1, x1);
                O::store(out + o + 2, x2);
                O::store(out + o + 3, x3);
            });
            break;
        case 3: {
            const int16_t c_q15 = tw[v.stride[last]].im;
            for_each_run(v, n, in_stride, [=](int32_t o, int32_t i, int32_t s) {
                V x0 = load(i), x1 = load(i + s), x2 = load(i + 2 * s);
                column3<O, INVERSE>(x0, x1, x2, w0, w0, c_q15);
                O::store(out + o, x0);
                O::store(out + o + 1, x1);
                O::store(out + o + 2, x2);
            });
            break;
        }
        case 5: {
            const Complex16 ya = tw[v.stride[last]];
            const Complex16 yb = tw[2 * v.stride[last]];
            for_each_run(v, n, in_stride, [=](int32_t o, int32_t i, int32_t s) {
                V x0 = load(i), x1 = load(i + s), x2 = load(i + 2 * s), x3 = load(i + 3 * s), x4 = load(i + 4 * s);
                column5<O, INVERSE>(x0, x1, x2, x3, x4, w0, w0, w0, w0, ya, yb);
                O::store(out + o, x0);
                O::store(out + o + 1, x1);
                O::store(out + o + 2, x2);
                O::store(out + o + 3, x3);
                O::store(out + o + 4, x4);
            });
            break;
        }
        default:
            reorder_copy<O>(v, n, load, in_stride, out);
            run_stages_from<O, INVERSE>(plan, v, last, out);
            return;
    }
    run_stages_from<O, INVERSE>(plan, v, last - 1, out);
}

// The transform of in[0], in[stride], ... (scaled up by 2^shift) into out.
template <class O>
void transform_any(const FftPlan* plan, const Complex16* in, int32_t stride, int32_t shift, Complex16* out) {
    if (plan->point_count < 1) return;
    const bool inverse = plan->is_inverse != 0;
    if (shift == 0) {
        const PlainInput<O> load{in};
        if (inverse)
            transform<O, true>(plan, load, stride, out);
        else
            transform<O, false>(plan, load, stride, out);
    } else {
        const ShiftedInput<O> load{in, static_cast<int>(shift)};
        if (inverse)
            transform<O, true>(plan, load, stride, out);
        else
            transform<O, false>(plan, load, stride, out);
    }
}

}  // namespace fft_kernels
}  // namespace qz
