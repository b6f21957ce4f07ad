#include "fft/kiss_fft.h"

#include "diag_hooks.h"
#include "fixed/elementary.h"

namespace {

constexpr const char* MODULE = "kiss_fft";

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

constexpr GenericScaleTable GENERIC_SCALE = make_generic_scale();

}  // namespace

namespace qz {
namespace {

// Forward stages of radix 3 and 5 divide each part first by these Q15 factors
// (32767 / 3 and 32767 / 5 truncated).
constexpr int16_t THIRD_Q15 = 10922;
constexpr int16_t FIFTH_Q15 = 6553;

inline Complex16 make_c16(int32_t re, int32_t im) { return Complex16{narrow16(re), narrow16(im)}; }

inline Complex16 scale_c16(Complex16 x, int16_t factor_q15) {
    return Complex16{narrow16(mul16_r15(x.re, factor_q15)), narrow16(mul16_r15(x.im, factor_q15))};
}

// --- column kernels --------------------------------------------------------
// Each combines the p values of one column in place. Chains of sums and
// differences are formed in 32 bits and narrowed once, which equals wrapping
// at every step; a value that is shifted or multiplied is narrowed first.

template <bool INVERSE>
inline void column2(Complex16& x0, Complex16& x1, Complex16 w1) {
    const Complex16 a = x0;
    const Complex16 b = x1;
    if (INVERSE) {
        const Complex16 t = cmul16_r15(b, w1);
        x1 = make_c16(a.re - t.re, a.im - t.im);
        x0 = make_c16(a.re + t.re, a.im + t.im);
    } else {
        // (a +- w b) / 2 rounded once from 32 bits.
        const int32_t tr = wrap_sub(mul16(b.re, w1.re), mul16(b.im, w1.im)) >> 1;
        const int32_t ti = wrap_add(mul16(b.im, w1.re), mul16(b.re, w1.im)) >> 1;
        const int32_t ar = a.re * 16384;
        const int32_t ai = a.im * 16384;
        x1 = make_c16(wrap_add(wrap_sub(ar, tr), 16384) >> 15, wrap_add(wrap_sub(ai, ti), 16384) >> 15);
        x0 = make_c16(wrap_add(wrap_add(ar, tr), 16384) >> 15, wrap_add(wrap_add(ai, ti), 16384) >> 15);
    }
}

template <bool INVERSE>
inline void column4(Complex16& x0, Complex16& x1, Complex16& x2, Complex16& x3, Complex16 w1, Complex16 w2,
                    Complex16 w3) {
    Complex16 b1, b2, b3;
    int32_t ar, ai;
    if (INVERSE) {
        b1 = cmul16_r15(x1, w1);
        b2 = cmul16_r15(x2, w2);
        b3 = cmul16_r15(x3, w3);
        ar = x0.re;
        ai = x0.im;
    } else {
        b1 = cmul16_r17(x1, w1);
        b2 = cmul16_r17(x2, w2);
        b3 = cmul16_r17(x3, w3);
        ar = (x0.re + 2) >> 2;
        ai = (x0.im + 2) >> 2;
    }
    const int32_t dr = ar - b2.re, di = ai - b2.im;
    const int32_t er = ar + b2.re, ei = ai + b2.im;
    const int32_t sr = b1.re + b3.re, si = b1.im + b3.im;
    const int32_t tr = b1.re - b3.re, ti = b1.im - b3.im;
    x2 = make_c16(er - sr, ei - si);
    x0 = make_c16(er + sr, ei + si);
    if (INVERSE) {
        x1 = make_c16(dr - ti, di + tr);  // d + j t
        x3 = make_c16(dr + ti, di - tr);  // d - j t
    } else {
        x1 = make_c16(dr + ti, di - tr);  // d - j t
        x3 = make_c16(dr - ti, di + tr);  // d + j t
    }
}

// c_q15: the sine of -+2 pi / 3.
template <bool INVERSE>
inline void column3(Complex16& x0, Complex16& x1, Complex16& x2, Complex16 w1, Complex16 w2, int16_t c_q15) {
    Complex16 a = x0, v1 = x1, v2 = x2;
    if (!INVERSE) {
        a = scale_c16(a, THIRD_Q15);
        v1 = scale_c16(v1, THIRD_Q15);
        v2 = scale_c16(v2, THIRD_Q15);
    }
    const Complex16 b1 = cmul16_r15(v1, w1);
    const Complex16 b2 = cmul16_r15(v2, w2);
    const Complex16 s = make_c16(b1.re + b2.re, b1.im + b2.im);
    const Complex16 d = make_c16(b1.re - b2.re, b1.im - b2.im);
    const int32_t hr = a.re - (s.re >> 1);
    const int32_t hi = a.im - (s.im >> 1);
    const Complex16 dc = scale_c16(d, c_q15);
    x0 = make_c16(a.re + s.re, a.im + s.im);
    x2 = make_c16(hr + dc.im, hi - dc.re);  // h - j d
    x1 = make_c16(hr - dc.im, hi + dc.re);  // h + j d
}

// ya, yb: the rotations by -+2 pi / 5 and -+4 pi / 5.
template <bool INVERSE>
inline void column5(Complex16& x0, Complex16& x1, Complex16& x2, Complex16& x3, Complex16& x4, Complex16 w1,
                    Complex16 w2, Complex16 w3, Complex16 w4, Complex16 ya, Complex16 yb) {
    Complex16 a = x0, v1 = x1, v2 = x2, v3 = x3, v4 = x4;
    if (!INVERSE) {
        a = scale_c16(a, FIFTH_Q15);
        v1 = scale_c16(v1, FIFTH_Q15);
        v2 = scale_c16(v2, FIFTH_Q15);
        v3 = scale_c16(v3, FIFTH_Q15);
        v4 = scale_c16(v4, FIFTH_Q15);
    }
    const Complex16 b1 = cmul16_r15(v1, w1);
    const Complex16 b2 = cmul16_r15(v2, w2);
    const Complex16 b3 = cmul16_r15(v3, w3);
    const Complex16 b4 = cmul16_r15(v4, w4);
    const Complex16 s14 = make_c16(b1.re + b4.re, b1.im + b4.im);
    const Complex16 d14 = make_c16(b1.re - b4.re, b1.im - b4.im);
    const Complex16 s23 = make_c16(b2.re + b3.re, b2.im + b3.im);
    const Complex16 d23 = make_c16(b2.re - b3.re, b2.im - b3.im);
    x0 = make_c16(a.re + s14.re + s23.re, a.im + s14.im + s23.im);

    const int32_t er = a.re + mul16_r15(s14.re, ya.re) + mul16_r15(s23.re, yb.re);
    const int32_t ei = a.im + mul16_r15(s14.im, ya.re) + mul16_r15(s23.im, yb.re);
    const int32_t gr = mul16_r15(d14.im, ya.im) + mul16_r15(d23.im, yb.im);
    const int32_t gi = -mul16_r15(d14.re, ya.im) - mul16_r15(d23.re, yb.im);
    x1 = make_c16(er - gr, ei - gi);
    x4 = make_c16(er + gr, ei + gi);

    const int32_t fr = a.re + mul16_r15(s14.re, yb.re) + mul16_r15(s23.re, ya.re);
    const int32_t fi = a.im + mul16_r15(s14.im, yb.re) + mul16_r15(s23.im, ya.re);
    const int32_t hr = mul16_r15(d23.im, ya.im) - mul16_r15(d14.im, yb.im);
    const int32_t hi = mul16_r15(d14.re, yb.im) - mul16_r15(d23.re, ya.im);
    x2 = make_c16(fr + hr, fi + hi);
    x3 = make_c16(fr - hr, fi - hi);
}

// --- butterflies: one stage over `blocks` consecutive blocks of p m values --

template <bool INVERSE>
void fft_butterfly2(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b, data += 2 * m) {
        const Complex16* t1 = tw;
        for (int32_t u = 0; u < m; ++u, t1 += f) column2<INVERSE>(data[u], data[u + m], *t1);
    }
}

template <bool INVERSE>
void fft_butterfly4(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b, data += 4 * m) {
        const Complex16* t1 = tw;
        const Complex16* t2 = tw;
        const Complex16* t3 = tw;
        Complex16* x = data;
        for (int32_t u = 0; u < m; ++u, ++x, t1 += f, t2 += 2 * f, t3 += 3 * f)
            column4<INVERSE>(x[0], x[m], x[2 * m], x[3 * m], *t1, *t2, *t3);
    }
}

template <bool INVERSE>
void fft_butterfly3(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    const int16_t c_q15 = tw[f * m].im;
    for (int32_t b = 0; b < blocks; ++b, data += 3 * m) {
        const Complex16* t1 = tw;
        const Complex16* t2 = tw;
        Complex16* x = data;
        for (int32_t u = 0; u < m; ++u, ++x, t1 += f, t2 += 2 * f)
            column3<INVERSE>(x[0], x[m], x[2 * m], *t1, *t2, c_q15);
    }
}

template <bool INVERSE>
void fft_butterfly5(Complex16* data, const Complex16* tw, int32_t m, int32_t f, int32_t blocks) {
    const Complex16 ya = tw[f * m];
    const Complex16 yb = tw[2 * f * m];
    for (int32_t b = 0; b < blocks; ++b, data += 5 * m) {
        const Complex16* t1 = tw;
        const Complex16* t2 = tw;
        const Complex16* t3 = tw;
        const Complex16* t4 = tw;
        Complex16* x = data;
        for (int32_t u = 0; u < m; ++u, ++x, t1 += f, t2 += 2 * f, t3 += 3 * f, t4 += 4 * f)
            column5<INVERSE>(x[0], x[m], x[2 * m], x[3 * m], x[4 * m], *t1, *t2, *t3, *t4, ya, yb);
    }
}

// Any radix up to FFT_MAX_GENERIC_RADIX: each term carries the combined
// rotation by q (u + q1 m) f, merging the column twiddle and the p-point
// kernel into one table lookup.
template <bool INVERSE>
void fft_butterfly_generic(Complex16* data, const Complex16* tw, int32_t n, int32_t p, int32_t m, int32_t f,
                           int32_t blocks) {
    if (p > FFT_MAX_GENERIC_RADIX) {
        diag_fatal("KissFFT: max radix supported is 17", MODULE, __LINE__);
        return;
    }
    const int16_t scale_q15 = GENERIC_SCALE.q15[p];
    Complex16 scratch[FFT_MAX_GENERIC_RADIX];
    for (int32_t b = 0; b < blocks; ++b, data += p * m) {
        for (int32_t u = 0; u < m; ++u) {
            for (int32_t q = 0; q < p; ++q) {
                const Complex16 x = data[u + q * m];
                scratch[q] = INVERSE ? x : scale_c16(x, scale_q15);
            }
            for (int32_t q1 = 0, k = u; q1 < p; ++q1, k += m) {
                const int32_t step = f * k;
                int32_t sum_re = scratch[0].re;
                int32_t sum_im = scratch[0].im;
                for (int32_t q = 1, i = 0; q < p; ++q) {
                    i += step;
                    if (i >= n) i -= n;
                    const Complex16 t = cmul16_r15(scratch[q], tw[i]);
                    sum_re += t.re;
                    sum_im += t.im;
                }
                data[k] = make_c16(sum_re, sum_im);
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
// 2^shift on the fly (each part narrowed), for a block normalised by the
// real transform's caller without writing it back.
struct PlainInput {
    const Complex16* in;
    Complex16 operator()(int32_t i) const { return in[i]; }
};

struct ShiftedInput {
    const Complex16* in;
    int shift;
    Complex16 operator()(int32_t i) const {
        return Complex16{narrow16(wrap_shl(in[i].re, shift)), narrow16(wrap_shl(in[i].im, shift))};
    }
};

// Walks the digit-reversed input order: the output is written in sequence,
// one innermost run of p_L values at a time, and `run` receives the output
// position, the input index of the run's first value and the step between
// the run's values. Outer digits are kept in an odometer, so no recursion.
template <typename Run>
inline void for_each_run(const StageView& v, int32_t n, int32_t in_stride, Run run) {
    const int32_t last = v.count - 1;
    const int32_t run_length = v.radix[last];
    const int32_t run_step = in_stride * v.stride[last];
    int32_t digit[FFT_STAGE_CAPACITY];
    int32_t step[FFT_STAGE_CAPACITY];
    for (int32_t k = 0; k < last; ++k) {
        digit[k] = 0;
        step[k] = in_stride * v.stride[k];
    }
    int32_t base = 0;
    for (int32_t o = 0;;) {
        run(o, base, run_step);
        o += run_length;
        if (o >= n) break;
        for (int32_t k = last - 1; k >= 0; --k) {
            base += step[k];
            if (++digit[k] < v.radix[k]) break;
            digit[k] = 0;
            base -= v.radix[k] * step[k];
        }
    }
}

template <typename Input>
inline void reorder_copy(const StageView& v, int32_t n, Input load, int32_t in_stride, Complex16* out) {
    const int32_t run_length = v.radix[v.count - 1];
    for_each_run(v, n, in_stride, [&](int32_t o, int32_t base, int32_t step) {
        Complex16* dst = out + o;
        for (int32_t j = 0, i = base; j < run_length; ++j, i += step) dst[j] = load(i);
    });
}

// --- stages ----------------------------------------------------------------

// Runs the stages from last_stage down to the first, in place in out.
template <bool INVERSE>
void run_stages_from(const FftPlan* plan, const StageView& v, int32_t last_stage, Complex16* out) {
    const Complex16* tw = plan->twiddle_table;
    const int32_t n = plan->point_count;
    for (int32_t k = last_stage; k >= 0; --k) {
        const int32_t p = v.radix[k];
        const int32_t m = v.span[k];
        const int32_t f = v.stride[k];
        switch (p) {
            case 2: fft_butterfly2<INVERSE>(out, tw, m, f, f); break;
            case 3: fft_butterfly3<INVERSE>(out, tw, m, f, f); break;
            case 4: fft_butterfly4<INVERSE>(out, tw, m, f, f); break;
            case 5: fft_butterfly5<INVERSE>(out, tw, m, f, f); break;
            default: fft_butterfly_generic<INVERSE>(out, tw, n, p, m, f, f); break;
        }
    }
}

// Reordering and the first stage (span 1, every twiddle entry 0) in one
// pass for the radices with a kernel of their own; the others reorder first.
template <bool INVERSE, typename Input>
void transform(const FftPlan* plan, Input load, int32_t in_stride, Complex16* out) {
    StageView v;
    view_stages(plan, &v);
    const int32_t n = plan->point_count;
    const int32_t last = v.count - 1;
    const Complex16* tw = plan->twiddle_table;
    const Complex16 w0 = tw[0];
    switch (v.radix[last]) {
        case 2:
            for_each_run(v, n, in_stride, [&](int32_t o, int32_t i, int32_t s) {
                Complex16 x0 = load(i);
                Complex16 x1 = load(i + s);
                column2<INVERSE>(x0, x1, w0);
                out[o] = x0;
                out[o + 1] = x1;
            });
            break;
        case 4:
            for_each_run(v, n, in_stride, [&](int32_t o, int32_t i, int32_t s) {
                Complex16 x0 = load(i);
                Complex16 x1 = load(i + s);
                Complex16 x2 = load(i + 2 * s);
                Complex16 x3 = load(i + 3 * s);
                column4<INVERSE>(x0, x1, x2, x3, w0, w0, w0);
                out[o] = x0;
                out[o + 1] = x1;
                out[o + 2] = x2;
                out[o + 3] = x3;
            });
            break;
        case 3: {
            const int16_t c_q15 = tw[v.stride[last]].im;
            for_each_run(v, n, in_stride, [&](int32_t o, int32_t i, int32_t s) {
                Complex16 x0 = load(i);
                Complex16 x1 = load(i + s);
                Complex16 x2 = load(i + 2 * s);
                column3<INVERSE>(x0, x1, x2, w0, w0, c_q15);
                out[o] = x0;
                out[o + 1] = x1;
                out[o + 2] = x2;
            });
            break;
        }
        case 5: {
            const Complex16 ya = tw[v.stride[last]];
            const Complex16 yb = tw[2 * v.stride[last]];
            for_each_run(v, n, in_stride, [&](int32_t o, int32_t i, int32_t s) {
                Complex16 x0 = load(i);
                Complex16 x1 = load(i + s);
                Complex16 x2 = load(i + 2 * s);
                Complex16 x3 = load(i + 3 * s);
                Complex16 x4 = load(i + 4 * s);
                column5<INVERSE>(x0, x1, x2, x3, x4, w0, w0, w0, w0, ya, yb);
                out[o] = x0;
                out[o + 1] = x1;
                out[o + 2] = x2;
                out[o + 3] = x3;
                out[o + 4] = x4;
            });
            break;
        }
        default:
            reorder_copy(v, n, load, in_stride, out);
            run_stages_from<INVERSE>(plan, v, last, out);
            return;
    }
    run_stages_from<INVERSE>(plan, v, last - 1, out);
}

template <typename Input>
inline void transform_any(const FftPlan* plan, Input load, int32_t in_stride, Complex16* out) {
    if (plan->point_count < 1) return;
    if (plan->is_inverse != 0)
        transform<true>(plan, load, in_stride, out);
    else
        transform<false>(plan, load, in_stride, out);
}

}  // namespace

void fft_factorise(int32_t n, int32_t* stage_list) {
    int32_t p = 4;
    int32_t r = n;
    int32_t k = 0;
    do {
        while (r % p != 0) {
            p = p == 4 ? 2 : (p == 2 ? 3 : p + 2);
            if (p > 32000 || p * p > r) p = r;
        }
        r /= p;
        stage_list[k++] = p;
        stage_list[k++] = r;
    } while (r > 1 && k < 2 * FFT_STAGE_CAPACITY);
}

FftPlan* fft_plan_create(int32_t n, int32_t is_inverse, void* memory, int32_t* byte_count) {
    const int32_t needed = fft_plan_bytes(n);
    FftPlan* plan = nullptr;
    if (byte_count == nullptr) {
        plan = static_cast<FftPlan*>(alloc_hook(needed));
    } else {
        if (memory != nullptr && *byte_count >= needed) plan = static_cast<FftPlan*>(memory);
        *byte_count = needed;
    }
    if (plan == nullptr) return nullptr;

    plan->point_count = n;
    plan->is_inverse = is_inverse;
    // Entry i: angle -+ i / n of a turn, in units of 2^17 per turn.
    const int32_t sign = is_inverse != 0 ? 1 : -1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t phase = div32(sign * i * 131072, n);
        plan->twiddle_table[i] = Complex16{fx_cos_norm(phase), fx_cos_norm(phase - 32768)};
    }
    fft_factorise(n, plan->stage_list);
    return plan;
}

void fft_reorder_input(const FftPlan* plan, const Complex16* in, Complex16* out, int32_t stride) {
    StageView v;
    view_stages(plan, &v);
    reorder_copy(v, plan->point_count, PlainInput{in}, stride, out);
}

void fft_transform_strided(const FftPlan* plan, const Complex16* in, Complex16* out, int32_t stride) {
    if (in == out) {
        diag_fatal("In-place FFT not supported", MODULE, __LINE__);
        return;
    }
    transform_any(plan, PlainInput{in}, stride, out);
}

void fft_transform_shifted(const FftPlan* plan, const Complex16* in, int32_t shift, Complex16* out) {
    if (shift == 0)
        transform_any(plan, PlainInput{in}, 1, out);
    else
        transform_any(plan, ShiftedInput{in, static_cast<int>(shift)}, 1, out);
}

}  // namespace qz
