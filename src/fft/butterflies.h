// The p-point kernels of the complex FFT and the stages built on them.
// A column is the p values x[q] = data[u + q m] of one block: Column<O,
// INVERSE, p> transforms it in registers, and run_column is the one place
// that loads a column, with its twiddles, and stores it back, for the stages
// here and for the first stage fused with the reordering (fft/stages.h).
#pragma once

#include <stdint.h>

#include "diag_hooks.h"
#include "diag_texts.h"
#include "fft/kiss_fft.h"
#include "fft/register_forms.h"
#include "fixed/primitives.h"

namespace qz {
namespace fft_kernels {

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

// --- column kernels: the p values of one column, in place ----------------
// Each kernel is built once per stage from the twiddle table and f m (the
// stage's rotations by 1/p of a turn are tw[f m], tw[2 f m]); x[q] is the
// column, w[q - 1] the twiddle of x[q]. Kernels and run_column are always
// inlined: a call would keep the column in memory, not in registers.

template <class O, bool INVERSE, int P>
struct Column;

template <class O, bool INVERSE>
struct Column<O, INVERSE, 2> {
    using V = typename O::V;
    Column(const Complex16*, int32_t) {}
    [[gnu::always_inline]] void operator()(V (&x)[2], const V (&w)[1]) const {
        const V a = x[0], b = x[1];
        if (INVERSE) {
            const V t = cmul<O, 15>(b, w[0]);
            x[1] = O::sub(a, t);
            x[0] = O::add(a, t);
        } else {
            // (a +- w b) / 2 rounded once from 32 bits.
            const auto tr = O::dot_re(b, w[0], 0) >> 1;
            const auto ti = O::dot_im(b, w[0], 0) >> 1;
            const auto ar = part_shifted<O, 14, false>(a, 16384);
            const auto ai = part_shifted<O, 14, true>(a, 16384);
            x[1] = make_shifted<O, 15>(wrap_sub(ar, tr), wrap_sub(ai, ti));
            x[0] = make_shifted<O, 15>(wrap_add(ar, tr), wrap_add(ai, ti));
        }
    }
};

template <class O, bool INVERSE>
struct Column<O, INVERSE, 4> {
    using V = typename O::V;
    Column(const Complex16*, int32_t) {}
    [[gnu::always_inline]] void operator()(V (&x)[4], const V (&w)[3]) const {
        V b1, b3, d, e;
        if (INVERSE) {
            b1 = cmul<O, 15>(x[1], w[0]);
            const V b2 = cmul<O, 15>(x[2], w[1]);
            b3 = cmul<O, 15>(x[3], w[2]);
            d = O::sub(x[0], b2);
            e = O::add(x[0], b2);
        } else {
            b1 = cmul<O, 17>(x[1], w[0]);
            quarter_minus_plus<O>(x[0], x[2], w[1], &d, &e);
            b3 = cmul<O, 17>(x[3], w[2]);
        }
        const V s = O::add(b1, b3), t = O::sub(b1, b3);
        x[2] = O::sub(e, s);
        x[0] = O::add(e, s);
        x[1] = INVERSE ? O::add_j(d, t) : O::sub_j(d, t);
        x[3] = INVERSE ? O::sub_j(d, t) : O::add_j(d, t);
    }
};

template <class O, bool INVERSE>
struct Column<O, INVERSE, 3> {
    using V = typename O::V;
    int16_t c_q15;  // the sine of -+2 pi / 3
    Column(const Complex16* tw, int32_t fm) : c_q15(tw[fm].im) {}
    [[gnu::always_inline]] void operator()(V (&x)[3], const V (&w)[2]) const {
        V a = x[0], v1 = x[1], v2 = x[2];
        if (!INVERSE) {
            a = O::scale(a, THIRD_Q15);
            v1 = O::scale(v1, THIRD_Q15);
            v2 = O::scale(v2, THIRD_Q15);
        }
        const V b1 = cmul<O, 15>(v1, w[0]), b2 = cmul<O, 15>(v2, w[1]);
        const V s = O::add(b1, b2);
        const V h = O::sub(a, O::halve(s));
        const V d = O::scale(O::sub(b1, b2), c_q15);
        x[0] = O::add(a, s);
        x[2] = O::sub_j(h, d);
        x[1] = O::add_j(h, d);
    }
};

template <class O, bool INVERSE>
struct Column<O, INVERSE, 5> {
    using V = typename O::V;
    Complex16 ya, yb;  // the rotations by -+2 pi / 5 and -+4 pi / 5
    Column(const Complex16* tw, int32_t fm) : ya(tw[fm]), yb(tw[2 * fm]) {}
    [[gnu::always_inline]] void operator()(V (&x)[5], const V (&w)[4]) const {
        V a = x[0], v1 = x[1], v2 = x[2], v3 = x[3], v4 = x[4];
        if (!INVERSE) {
            a = O::scale(a, FIFTH_Q15);
            v1 = O::scale(v1, FIFTH_Q15);
            v2 = O::scale(v2, FIFTH_Q15);
            v3 = O::scale(v3, FIFTH_Q15);
            v4 = O::scale(v4, FIFTH_Q15);
        }
        const V b1 = cmul<O, 15>(v1, w[0]), b2 = cmul<O, 15>(v2, w[1]);
        const V b3 = cmul<O, 15>(v3, w[2]), b4 = cmul<O, 15>(v4, w[3]);
        const V s14 = O::add(b1, b4), d14 = O::sub(b1, b4);
        const V s23 = O::add(b2, b3), d23 = O::sub(b2, b3);
        x[0] = O::add(a, O::add(s14, s23));
        // The products by the rotations' parts taken in 16 bits by scale
        // (each fits: the parts lie in -32767 ... 32767) and summed wrapping,
        // which leaves the low 16 bits of the 32-bit sums: e = a + ya.re s14 +
        // yb.re s23 and x[1], x[4] = e -+ g with g = -j h, h = ya.im d14 +
        // yb.im d23; e2, h2 likewise for x[2], x[3].
        const V e = O::add(a, O::add(O::scale(s14, ya.re), O::scale(s23, yb.re)));
        const V h = O::add(O::scale(d14, ya.im), O::scale(d23, yb.im));
        x[1] = O::add_j(e, h);
        x[4] = O::sub_j(e, h);
        const V e2 = O::add(a, O::add(O::scale(s14, yb.re), O::scale(s23, ya.re)));
        const V h2 = O::sub(O::scale(d23, ya.im), O::scale(d14, yb.im));
        x[2] = O::sub_j(e2, h2);
        x[3] = O::add_j(e2, h2);
    }
};

// The twiddles tw[0], tw[s], ... of a stage's columns into the lanes of VO,
// by the form's own load for them where it has one.
template <class VO>
[[gnu::always_inline]] inline typename VO::V load_twiddles(const Complex16* tw, int32_t s) {
    if constexpr (requires { VO::load_twiddles(tw, s); })
        return VO::load_twiddles(tw, s);
    else
        return VO::load_strided(tw, s);
}

// One column through its kernel: x[q] = in(q), w[q - 1] = twiddle(q), then
// out(q, x[q]), every load before the first store.
template <class O, bool INVERSE, int P, typename In, typename Twiddle, typename Out>
[[gnu::always_inline]] inline void run_column(const Column<O, INVERSE, P>& kernel, In in, Twiddle twiddle, Out out) {
    typename O::V x[P], w[P - 1];
    for (int32_t q = 0; q < P; ++q) x[q] = in(q);
    for (int32_t q = 1; q < P; ++q) w[q - 1] = twiddle(q);
    kernel(x, w);
    for (int32_t q = 0; q < P; ++q) out(q, x[q]);
}

// --- butterflies: one stage over `blocks` consecutive blocks of p m values --

// Radix 2 to 5: column u of a block takes the twiddles tw[q u f]. In the
// register form VO, the columns VO::LANES at a time, their twiddles
// gathered with the column step f once for all blocks; with four lanes, two columns left over by m % 4 (m = 2,
// say) in pairs from L / 2 blocks at a time; each last column left across
// LANES blocks at a time, whose twiddles are the same in every lane; the
// blocks left after that one at a time in the scalar form O. With a scalar
// VO (one lane) every column is taken block by block, in memory order.
template <class VO, class O, bool INVERSE, int P>
void fft_butterfly(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    using V = typename VO::V;
    constexpr int32_t L = VO::LANES;
    const Column<VO, INVERSE, P> kernel(tw, f * m);
    const int32_t across = m - m % L;
    const int32_t block_size = P * m;
    Complex16* const end = data + block_size * blocks;
    const auto column = [=](Complex16* x, auto twiddle) {
        run_column(
            kernel, [=](int32_t q) { return VO::load(x + q * m); }, twiddle,
            [=](int32_t q, V v) { VO::store(x + q * m, v); });
    };
    if constexpr (L == 1) {
        // Few registers live: rows 2 h and 2 h + 1 of a column through one
        // pointer (m further on for the odd row). One block (the first
        // stage run, f = 1): column by column, its twiddles tw[q u] by
        // pointers stepping by q. Several: each column across the blocks,
        // its twiddles loaded once.
        constexpr int32_t PAIRS = (P + 1) / 2;
        const auto run = [=](Complex16* x, auto twiddle) {
            Complex16* row_pair[PAIRS];
            for (int32_t h = 0; h < PAIRS; ++h) row_pair[h] = x + 2 * h * m;
            run_column(
                kernel, [&](int32_t q) { return VO::load(row_pair[q / 2] + (q % 2) * m); }, twiddle,
                [&](int32_t q, V v) { VO::store(row_pair[q / 2] + (q % 2) * m, v); });
        };
        if (blocks == 1) {
            if constexpr (P == 4 && requires { VO::template radix4_block<INVERSE>(data, tw, m); }) {
                VO::template radix4_block<INVERSE>(data, tw, m);  // the form's own loop
                return;
            }
            const Complex16* t[P - 1];
            for (int32_t q = 1; q < P; ++q) t[q - 1] = tw;
            for (Complex16* x = data; x != data + m; ++x) {
                run(x, [&](int32_t q) { return VO::load(t[q - 1]); });
                for (int32_t q = 1; q < P; ++q) t[q - 1] += q;
            }
        } else {
            for (int32_t u = 0; u < m; ++u) {
                V w[P - 1];
                for (int32_t q = 1; q < P; ++q) w[q - 1] = VO::load(tw + q * u * f);
                for (Complex16* x = data + u; x != end + u; x += block_size) run(x, [&](int32_t q) { return w[q - 1]; });
            }
        }
        return;
    } else {
        for (int32_t u = 0; u < across; u += L) {
            V w[P - 1];
            for (int32_t q = 1; q < P; ++q) w[q - 1] = load_twiddles<VO>(tw + q * u * f, q * f);
            if constexpr (P == 4 && requires { VO::template radix4_columns<INVERSE>(data, w, m, blocks); }) {
                VO::template radix4_columns<INVERSE>(data + u, w, m, blocks);  // the form's own loop
                continue;
            }
            for (Complex16* x = data + u; x != end + u; x += block_size) column(x, [&](int32_t q) { return w[q - 1]; });
        }
    }
    if (across == m) return;
    const Column<O, INVERSE, P> scalar_kernel(tw, f * m);
    // Columns u ... u + count - 1 of blocks b ... blocks - 1, one at a time.
    const auto scalar_columns = [=](int32_t u, int32_t count, int32_t b) {
        for (; b < blocks; ++b) {
            for (int32_t c = u; c < u + count; ++c) {
                Complex16* const x = data + b * block_size + c;
                run_column(
                    scalar_kernel, [=](int32_t q) { return O::load(x + q * m); },
                    [=](int32_t q) { return O::load(tw + q * c * f); },
                    [=](int32_t q, typename O::V v) { O::store(x + q * m, v); });
            }
        }
    };
    int32_t u = across;
    if constexpr (requires { VO::load_pairs(data, block_size); }) {
        if (m - u >= 2) {
            // Lanes: columns u and u + 1 of block b, then of block b + 1, ...
            // (L / 2 blocks).
            constexpr int32_t ROWS = L / 2;
            V w[P - 1];
            for (int32_t q = 1; q < P; ++q) {
                Complex16 t[L];
                for (int32_t i = 0; i < L; i += 2) t[i] = tw[q * u * f], t[i + 1] = tw[q * (u + 1) * f];
                w[q - 1] = VO::load(t);
            }
            int32_t b = 0;
            if constexpr (P == 4 && ROWS == 2 && requires { VO::template radix4_span2<INVERSE>(data, w, blocks); }) {
                if (m == 2) {
                    // Span 2 (u = 0): the form's own loop over pairs of whole blocks.
                    VO::template radix4_span2<INVERSE>(data, w, blocks / ROWS);
                    b = blocks / ROWS * ROWS;
                }
            }
            for (; b + ROWS <= blocks; b += ROWS) {
                Complex16* const x = data + b * block_size + u;
                run_column(
                    kernel, [=](int32_t q) { return VO::load_pairs(x + q * m, block_size); },
                    [&](int32_t q) { return w[q - 1]; },
                    [=](int32_t q, V v) { VO::store_pairs(x + q * m, block_size, v); });
            }
            scalar_columns(u, 2, b);
            u += 2;
        }
    }
    for (; u < m; ++u) {
        V w[P - 1];
        for (int32_t q = 1; q < P; ++q) w[q - 1] = VO::splat(tw[q * u * f]);
        int32_t b = 0;
        for (; b + L <= blocks; b += L) {
            Complex16* const x = data + b * block_size + u;
            run_column(
                kernel, [=](int32_t q) { return VO::load_strided(x + q * m, block_size); },
                [&](int32_t q) { return w[q - 1]; },
                [=](int32_t q, V v) { VO::store_strided(x + q * m, block_size, v); });
        }
        scalar_columns(u, 1, b);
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
        for (int32_t b = 0; b < blocks; ++b) diag_fatal(DIAG_FFT_RADIX_TOO_LARGE, DIAG_MODULE_FFT, __LINE__);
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

}  // namespace fft_kernels
}  // namespace qz
