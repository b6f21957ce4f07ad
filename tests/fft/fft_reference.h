// Test-side models of the transforms.
//
// literal::  the transforms step by step as the procedure is written: a
//            recursive reordering, one butterfly call per block, every
//            Complex16 sum wrapped on its own. The library fuses and reorders
//            work for speed; it must give these bits for every input.
// exact::    double-precision DFTs, for the accuracy properties.
// noise::    the rounding-error budget of a plan, stage by stage, from which
//            the accuracy bounds are derived.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <string>

#include "diag_recorder.h"
#include "test_support.h"
#include "fixed/elementary.h"
#include "fixed/primitives.h"

namespace qz {

inline bool operator==(Complex16 a, Complex16 b) { return a.re == b.re && a.im == b.im; }

inline void PrintTo(const Complex16& v, std::ostream* os) { *os << "(" << v.re << ", " << v.im << ")"; }

}  // namespace qz

namespace fft_test {

using qz::Complex16;
using CVec = std::vector<Complex16>;
using Block = std::vector<int16_t>;
using Spectrum = std::vector<std::complex<double>>;

// Every complex n up to max_n whose prime factors are at most 17.
inline std::vector<int32_t> supported_sizes(int32_t max_n) {
    std::vector<int32_t> sizes;
    for (int32_t n = 1; n <= max_n; ++n)
        if (qz_test::transform_size_supported(n)) sizes.push_back(n);
    return sizes;
}

inline CVec random_complex(std::mt19937& rng, int32_t n, int32_t lo, int32_t hi) {
    std::uniform_int_distribution<int32_t> d(lo, hi);
    CVec x(static_cast<size_t>(n));
    for (auto& v : x) v = Complex16{static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
    return x;
}

inline Block random_block(std::mt19937& rng, int32_t n, int32_t lo, int32_t hi) {
    std::uniform_int_distribution<int32_t> d(lo, hi);
    Block x(static_cast<size_t>(n));
    for (auto& v : x) v = static_cast<int16_t>(d(rng));
    return x;
}

// Exactly `count` reports since the last clear, each a diag_fatal with this
// text and module and a source line.
inline void expect_fatal(const std::string& text, const std::string& module, size_t count = 1) {
    ASSERT_EQ(qz_test::diag_log().size(), count);
    for (const qz_test::DiagRecord& r : qz_test::diag_log()) {
        EXPECT_EQ(r.kind, qz_test::DiagKind::fatal);
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.module, module);
        EXPECT_GT(r.value, 0);
    }
}

namespace literal {

using qz::narrow16;

inline Complex16 add(Complex16 a, Complex16 b) { return {narrow16(a.re + b.re), narrow16(a.im + b.im)}; }
inline Complex16 sub(Complex16 a, Complex16 b) { return {narrow16(a.re - b.re), narrow16(a.im - b.im)}; }
inline Complex16 minus_j(Complex16 v, Complex16 s) { return {narrow16(v.re + s.im), narrow16(v.im - s.re)}; }
inline Complex16 plus_j(Complex16 v, Complex16 s) { return {narrow16(v.re - s.im), narrow16(v.im + s.re)}; }
inline int16_t m15(int16_t a, int16_t b) { return narrow16(qz::mul16_r15(a, b)); }
inline Complex16 scaled(Complex16 v, int16_t k) { return {m15(v.re, k), m15(v.im, k)}; }
inline Complex16 conj(Complex16 v) { return {v.re, narrow16(-v.im)}; }

struct Plan {
    int32_t n = 0;
    bool inverse = false;
    std::vector<int32_t> stages;  // p1, m1, p2, m2, ...
    CVec twiddles;
};

inline std::vector<int32_t> factorise(int32_t n) {
    std::vector<int32_t> list;
    int32_t p = 4, r = n;
    do {
        while (r % p != 0) {
            p = p == 4 ? 2 : (p == 2 ? 3 : p + 2);
            if (p > 32000 || p * p > r) p = r;
        }
        r /= p;
        list.push_back(p);
        list.push_back(r);
    } while (r > 1);
    return list;
}

inline Plan make_plan(int32_t n, bool inverse) {
    Plan plan;
    plan.n = n;
    plan.inverse = inverse;
    plan.stages = factorise(n);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = qz::div32((inverse ? 1 : -1) * i * 131072, n);
        plan.twiddles.push_back({qz::fx_cos_norm(a), qz::fx_cos_norm(a - 32768)});
    }
    return plan;
}

inline void reorder(const Plan& plan, const Complex16* in, Complex16* out, int32_t stride, size_t level) {
    const int32_t p = plan.stages[2 * level];
    const int32_t m = plan.stages[2 * level + 1];
    const int32_t step = stride;  // stride already includes p1 ... p(k-1)
    for (int32_t j = 0; j < p; ++j) {
        if (m == 1)
            out[j] = in[j * step];
        else
            reorder(plan, in + j * step, out + j * m, stride * p, level + 1);
    }
}

inline void butterfly(const Plan& plan, Complex16* x, int32_t p, int32_t m, int32_t f) {
    const CVec& tw = plan.twiddles;
    const bool fwd = !plan.inverse;
    for (int32_t u = 0; u < m; ++u) {
        auto w = [&](int32_t q) { return tw[static_cast<size_t>(q * u * f)]; };
        auto at = [&](int32_t q) -> Complex16& { return x[u + q * m]; };
        if (p == 2) {
            const Complex16 a = at(0), b = at(1), t = w(1);
            if (fwd) {
                const int32_t tr = (b.re * t.re - b.im * t.im) >> 1;
                const int32_t ti = (b.im * t.re + b.re * t.im) >> 1;
                at(1) = {narrow16((a.re * 16384 - tr + 16384) >> 15), narrow16((a.im * 16384 - ti + 16384) >> 15)};
                at(0) = {narrow16((a.re * 16384 + tr + 16384) >> 15), narrow16((a.im * 16384 + ti + 16384) >> 15)};
            } else {
                const Complex16 s = qz::cmul16_r15(b, t);
                at(1) = sub(a, s);
                at(0) = add(a, s);
            }
        } else if (p == 4) {
            Complex16 b1, b2, b3, a;
            if (fwd) {
                b1 = qz::cmul16_r17(at(1), w(1));
                b2 = qz::cmul16_r17(at(2), w(2));
                b3 = qz::cmul16_r17(at(3), w(3));
                a = {narrow16((at(0).re + 2) >> 2), narrow16((at(0).im + 2) >> 2)};
            } else {
                b1 = qz::cmul16_r15(at(1), w(1));
                b2 = qz::cmul16_r15(at(2), w(2));
                b3 = qz::cmul16_r15(at(3), w(3));
                a = at(0);
            }
            const Complex16 d = sub(a, b2), e = add(a, b2), s = add(b1, b3), t = sub(b1, b3);
            at(2) = sub(e, s);
            at(0) = add(e, s);
            at(1) = fwd ? minus_j(d, t) : plus_j(d, t);
            at(3) = fwd ? plus_j(d, t) : minus_j(d, t);
        } else if (p == 3) {
            const int16_t c = tw[static_cast<size_t>(f * m)].im;
            if (fwd)
                for (int32_t q = 0; q < 3; ++q) at(q) = scaled(at(q), 10922);
            const Complex16 b1 = qz::cmul16_r15(at(1), w(1)), b2 = qz::cmul16_r15(at(2), w(2));
            const Complex16 s = add(b1, b2);
            Complex16 d = sub(b1, b2);
            const Complex16 h = sub(at(0), Complex16{narrow16(s.re >> 1), narrow16(s.im >> 1)});
            d = {m15(d.re, c), m15(d.im, c)};
            at(0) = add(at(0), s);
            at(2) = minus_j(h, d);
            at(1) = plus_j(h, d);
        } else if (p == 5) {
            const Complex16 ya = tw[static_cast<size_t>(f * m)], yb = tw[static_cast<size_t>(2 * f * m)];
            if (fwd)
                for (int32_t q = 0; q < 5; ++q) at(q) = scaled(at(q), 6553);
            const Complex16 a = at(0);
            Complex16 b[5];
            for (int32_t q = 1; q < 5; ++q) b[q] = qz::cmul16_r15(at(q), w(q));
            const Complex16 s14 = add(b[1], b[4]), d14 = sub(b[1], b[4]);
            const Complex16 s23 = add(b[2], b[3]), d23 = sub(b[2], b[3]);
            at(0) = add(at(0), add(s14, s23));
            const Complex16 e = {narrow16(a.re + m15(s14.re, ya.re) + m15(s23.re, yb.re)),
                                 narrow16(a.im + m15(s14.im, ya.re) + m15(s23.im, yb.re))};
            const Complex16 g = {narrow16(m15(d14.im, ya.im) + m15(d23.im, yb.im)),
                                 narrow16(-m15(d14.re, ya.im) - m15(d23.re, yb.im))};
            at(1) = sub(e, g);
            at(4) = add(e, g);
            const Complex16 e2 = {narrow16(a.re + m15(s14.re, yb.re) + m15(s23.re, ya.re)),
                                  narrow16(a.im + m15(s14.im, yb.re) + m15(s23.im, ya.re))};
            const Complex16 g2 = {narrow16(m15(d23.im, ya.im) - m15(d14.im, yb.im)),
                                  narrow16(m15(d14.re, yb.im) - m15(d23.re, ya.im))};
            at(2) = add(e2, g2);
            at(3) = sub(e2, g2);
        } else {
            Complex16 scratch[17];
            for (int32_t q = 0; q < p; ++q) scratch[q] = fwd ? scaled(at(q), static_cast<int16_t>(32767 / p)) : at(q);
            for (int32_t q1 = 0; q1 < p; ++q1) {
                const int32_t k = u + q1 * m;
                Complex16 sum = scratch[0];
                int32_t i = 0;
                for (int32_t q = 1; q < p; ++q) {
                    i += f * k;
                    if (i >= plan.n) i -= plan.n;
                    sum = add(sum, qz::cmul16_r15(scratch[q], tw[static_cast<size_t>(i)]));
                }
                x[k] = sum;
            }
        }
    }
}

inline CVec transform(const Plan& plan, const CVec& in, int32_t stride = 1) {
    CVec out(static_cast<size_t>(plan.n));
    reorder(plan, in.data(), out.data(), stride, 0);
    const size_t count = plan.stages.size() / 2;
    for (size_t k = count; k-- > 0;) {
        int32_t f = 1;
        for (size_t j = 0; j < k; ++j) f *= plan.stages[2 * j];
        const int32_t p = plan.stages[2 * k], m = plan.stages[2 * k + 1];
        for (int32_t b = 0; b < f; ++b) butterfly(plan, out.data() + b * p * m, p, m, f);
    }
    return out;
}

struct RealPlan {
    Plan half;
    CVec split;
};

inline RealPlan make_real_plan(int32_t n_samples, bool inverse) {
    RealPlan plan;
    const int32_t n = n_samples / 2;
    plan.half = make_plan(n, inverse);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t h = n / 2 + k;
        const int32_t b = qz::div32((inverse ? h : -h) * 65536, n);
        plan.split.push_back({qz::fx_cos_norm(b), qz::fx_cos_norm(b - 32768)});
    }
    return plan;
}

inline CVec pairs(const Block& x) {
    CVec z(x.size() / 2);
    for (size_t i = 0; i < z.size(); ++i) z[i] = {x[2 * i], x[2 * i + 1]};
    return z;
}

inline Block unpair(const CVec& z) {
    Block x(2 * z.size());
    for (size_t i = 0; i < z.size(); ++i) {
        x[2 * i] = z[i].re;
        x[2 * i + 1] = z[i].im;
    }
    return x;
}

inline Block forward_packed(const RealPlan& plan, const Block& time) {
    const int32_t n = plan.half.n, N = 2 * n;
    const CVec z = transform(plan.half, pairs(time));
    Block p(static_cast<size_t>(N));
    const Complex16 d = scaled(z[0], 16383);
    p[0] = narrow16(d.re + d.im);
    p[static_cast<size_t>(N - 1)] = narrow16(d.re - d.im);
    for (int32_t k = 1; k <= n / 2; ++k) {
        const Complex16 a = z[static_cast<size_t>(k)], b = z[static_cast<size_t>(n - k)];
        const Complex16 t = plan.split[static_cast<size_t>(k)];
        const Complex16 e = {narrow16((a.re - b.re) >> 1), narrow16((a.im + b.im + 1) >> 1)};
        const int32_t s_re = (a.re + b.re) * 8192, s_im = (a.im - b.im) * 8192;
        const int32_t r_re = (e.re * t.re - e.im * t.im) >> 1, r_im = (e.im * t.re + e.re * t.im) >> 1;
        p[static_cast<size_t>(2 * k - 1)] = narrow16((s_re + r_re + 16384) >> 15);
        p[static_cast<size_t>(2 * k)] = narrow16((s_im + r_im + 16384) >> 15);
        p[static_cast<size_t>(2 * (n - k) - 1)] = narrow16((s_re - r_re + 16384) >> 15);
        p[static_cast<size_t>(2 * (n - k))] = narrow16((r_im - s_im + 16384) >> 15);
    }
    return p;
}

inline CVec inverse_split(const RealPlan& plan, Complex16 w0, const CVec& bins) {
    const int32_t n = plan.half.n;
    CVec w(static_cast<size_t>(n));
    w[0] = w0;
    for (int32_t k = 1; k <= n / 2; ++k) {
        const Complex16 f = bins[static_cast<size_t>(k)], g = conj(bins[static_cast<size_t>(n - k)]);
        const Complex16 e = add(f, g), d = sub(f, g);
        const Complex16 r = qz::cmul16_r15(d, plan.split[static_cast<size_t>(k)]);
        w[static_cast<size_t>(k)] = add(e, r);
        w[static_cast<size_t>(n - k)] = conj(sub(e, r));
    }
    return w;
}

inline Block inverse_packed(const RealPlan& plan, const Block& p) {
    const int32_t n = plan.half.n, N = 2 * n;
    CVec bins(static_cast<size_t>(n));
    for (int32_t k = 1; k < n; ++k) bins[static_cast<size_t>(k)] = {p[static_cast<size_t>(2 * k - 1)], p[static_cast<size_t>(2 * k)]};
    const int16_t dc = p[0], ny = p[static_cast<size_t>(N - 1)];
    return unpair(transform(plan.half, inverse_split(plan, {narrow16(dc + ny), narrow16(dc - ny)}, bins)));
}

inline CVec forward_bins(const RealPlan& plan, const Block& time) {
    const int32_t n = plan.half.n;
    const CVec z = transform(plan.half, pairs(time));
    CVec x(static_cast<size_t>(n + 1));
    const Complex16 d = scaled(z[0], 16383);
    x[0] = {narrow16(d.re + d.im), 0};
    x[static_cast<size_t>(n)] = {narrow16(d.re - d.im), 0};
    for (int32_t k = 1; k <= n / 2; ++k) {
        const Complex16 a = scaled(z[static_cast<size_t>(k)], 16383);
        const Complex16 b = scaled(conj(z[static_cast<size_t>(n - k)]), 16383);
        const Complex16 s = add(a, b), d2 = sub(a, b);
        const Complex16 r = qz::cmul16_r15(d2, plan.split[static_cast<size_t>(k)]);
        x[static_cast<size_t>(k)] = {narrow16((s.re + r.re) >> 1), narrow16((s.im + r.im) >> 1)};
        x[static_cast<size_t>(n - k)] = {narrow16((s.re - r.re) >> 1), narrow16((r.im - s.im) >> 1)};
    }
    return x;
}

inline Block inverse_bins(const RealPlan& plan, const CVec& x) {
    const int32_t n = plan.half.n;
    const Complex16 w0 = {narrow16(x[0].re + x[static_cast<size_t>(n)].re), narrow16(x[0].re - x[static_cast<size_t>(n)].re)};
    return unpair(transform(plan.half, inverse_split(plan, w0, x)));
}

// Normalise in place, transform, round both arrays back.
inline Block scaled_forward(const RealPlan& plan, const Block& time, int32_t* shift_out = nullptr) {
    int32_t peak = 0;
    for (int16_t v : time) peak = std::max(peak, std::abs(static_cast<int32_t>(v)));
    int32_t shift = 0;
    while (peak <= (32000 >> 1) && peak != 0) {
        peak *= 2;
        ++shift;
    }
    Block up(time.size());
    for (size_t i = 0; i < time.size(); ++i) up[i] = narrow16(time[i] * (1 << shift));
    Block p = forward_packed(plan, up);
    for (auto& v : p) v = narrow16(qz::shr_round(v, shift));
    if (shift_out) *shift_out = shift;
    return p;
}

}  // namespace literal

namespace exact {

// e^(sign j 2 pi i / n) for i = 0 ... n-1.
inline Spectrum roots(size_t n, int sign) {
    Spectrum r(n);
    for (size_t i = 0; i < n; ++i) {
        const double angle = sign * 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        r[i] = {std::cos(angle), std::sin(angle)};
    }
    return r;
}

// sum_t x_t e^(sign j 2 pi k t / n)
inline Spectrum dft(const Spectrum& x, int sign) {
    const size_t n = x.size();
    const Spectrum w = roots(n, sign);
    Spectrum y(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0;
        for (size_t t = 0, i = 0; t < n; ++t, i = (i + k) % n) acc += x[t] * w[i];
        y[k] = acc;
    }
    return y;
}

inline Spectrum of(const CVec& x) {
    Spectrum s(x.size());
    for (size_t i = 0; i < x.size(); ++i) s[i] = {static_cast<double>(x[i].re), static_cast<double>(x[i].im)};
    return s;
}

inline Spectrum of(const Block& x) {
    Spectrum s(x.size());
    for (size_t i = 0; i < x.size(); ++i) s[i] = static_cast<double>(x[i]);
    return s;
}

// The largest part-wise difference.
inline double max_error(const CVec& got, const Spectrum& want) {
    double e = 0;
    for (size_t i = 0; i < got.size(); ++i)
        e = std::max({e, std::abs(got[i].re - want[i].real()), std::abs(got[i].im - want[i].imag())});
    return e;
}

inline double max_error(const Block& got, const std::vector<double>& want) {
    double e = 0;
    for (size_t i = 0; i < got.size(); ++i) e = std::max(e, std::abs(got[i] - want[i]));
    return e;
}

}  // namespace exact

namespace noise {

// Rounding budget of a transform at one output value:
//   var   the mean square of the rounding noise, per part;
//   bias  a bound on the magnitude of the mean error, which roundings that
//         are not to nearest leave and which later sums may add coherently;
//   gain  the relative error that the Q15 constants leave (the radix factors
//         32767 / p, twiddles within 2 units of Q15 in each part).
// A rounding to nearest of a value with many fraction bits adds 1/12 of a
// unit squared. The rounded quarter (x + 2) >> 2 errs by {0, -1/4, 1/2, 1/4}
// (mean 1/8 per part) and the floor of a half by {0, -1/2} (mean -1/4).
// A forward stage averages its p inputs, so the noise that reaches it shrinks
// by p in mean square and a bias stays at most what it was; an inverse stage
// sums them, so the noise grows by p and a bias by up to p.
struct Budget {
    double var = 0;
    double bias = 0;
    double gain = 0;
};

constexpr double U = 1.0 / 12;
constexpr double QUARTER = (0.0 + 1.0 / 16 + 1.0 / 4 + 1.0 / 16) / 4;
constexpr double HALF_FLOOR = (0.0 + 1.0 / 4) / 2;
constexpr double SQRT2 = 1.4142135623730951;
constexpr double TWIDDLE_GAIN = 3.0 / 32768;

inline double forward_stage_var(int32_t p) {
    switch (p) {
        case 2: return U;                                   // one rounding from 32 bits
        case 4: return 3 * U + QUARTER;                     // three products, the quarter of x0
        case 3: return 3 * U + 2 * U + HALF_FLOOR + 2 * U;  // scale, products, half of s, times c
        case 5: return 5 * U + 4 * U + 4 * U;               // scale, products, constant products
        default: return (2 * p - 1) * U;                    // scale, p - 1 products
    }
}

inline double inverse_stage_var(int32_t p) {
    switch (p) {
        case 2: return U;
        case 4: return 3 * U;
        case 3: return 2 * U + HALF_FLOOR + 2 * U;
        case 5: return 4 * U + 4 * U;
        default: return (p - 1) * U;
    }
}

// (1/8, 1/8) from the quarter of x0; (1/4, 1/4) from h = x0 - floor(s / 2).
inline double forward_stage_bias(int32_t p) { return p == 4 ? SQRT2 / 8 : (p == 3 ? SQRT2 / 4 : 0.0); }
inline double inverse_stage_bias(int32_t p) { return p == 3 ? SQRT2 / 4 : 0.0; }

inline double forward_stage_gain(int32_t p) {
    const double radix = (p == 2 || p == 4) ? 0.0 : 1.0 - p * (32767 / p) / 32768.0;
    return radix + TWIDDLE_GAIN;
}

// The stages run from the last pair of the list to the first.
inline Budget forward(const std::vector<int32_t>& stages, Budget in = {}) {
    Budget b = in;
    for (size_t k = stages.size() / 2; k-- > 0;) {
        const int32_t p = stages[2 * k];
        b.var = b.var / p + forward_stage_var(p);
        b.bias += forward_stage_bias(p);
        b.gain += forward_stage_gain(p);
    }
    return b;
}

inline Budget inverse(const std::vector<int32_t>& stages, Budget in = {}) {
    Budget b = in;
    for (size_t k = stages.size() / 2; k-- > 0;) {
        const int32_t p = stages[2 * k];
        b.var = b.var * p + inverse_stage_var(p);
        b.bias = b.bias * p + inverse_stage_bias(p);
        b.gain += TWIDDLE_GAIN;
    }
    return b;
}

// Packed forward: a bin is ((1 + t) Z[k] + (1 - t) conj Z[n-k]) / 4, which
// weighs the noise of Z by a quarter in mean square and its bias by at most
// sqrt 2 / 2; one rounding follows. The floors of e, (-1/4, 1/4), enter
// through r = e t / 2.
inline Budget real_forward(const std::vector<int32_t>& stages) {
    const Budget z = forward(stages);
    return {z.var / 4 + U + 2 * HALF_FLOOR / 4, z.bias * SQRT2 / 2 + SQRT2 / 8, z.gain + TWIDDLE_GAIN};
}

// Packed inverse of a spectrum whose values carry the error `in`: the split
// step forms (1 + t) F + (1 - t) conj G with one rounded product (four times
// the mean square of its inputs, up to 2 sqrt 2 times their bias), and the
// complex inverse sums from there.
inline Budget real_inverse(const std::vector<int32_t>& stages, Budget in = {}) {
    return inverse(stages, {4 * in.var + U, 2 * SQRT2 * in.bias, in.gain + TWIDDLE_GAIN});
}

// The block-scaled forward transform at shift s before its spectrum is
// rounded back: the transform's error shrinks by 2^s.
inline Budget scaled_forward_unrounded(const std::vector<int32_t>& stages, int32_t shift) {
    const Budget p = real_forward(stages);
    const double scale = std::ldexp(1.0, -shift);
    return {p.var * scale * scale, p.bias * scale, p.gain};
}

// Rounding an integer back by 2^s (halves upward) adds one rounding with a
// mean of 2^-(s+1) per part. As noise this holds for blocks of random
// samples; for a chosen block the roundings may all go one way (see
// synthesis_worst_case).
inline Budget scaled_forward(const std::vector<int32_t>& stages, int32_t shift) {
    Budget b = scaled_forward_unrounded(stages, shift);
    if (shift == 0) return b;
    const double scale = std::ldexp(1.0, -shift);
    return {b.var + U, b.bias + SQRT2 * scale / 2, b.gain};
}

// The largest error that the packed synthesis of N samples,
//   y_t = P[0] + (-1)^t P[N-1] + 2 sum_k (P[2k-1] cos(2 pi k t / N) - P[2k] sin(2 pi k t / N)),
// makes of a spectrum whose every value is off by at most `e`: e times the
// largest sum of the magnitudes of the coefficients over t (2 N / 2 at t = 0,
// up to about 4 N / pi elsewhere).
inline double synthesis_worst_case(int32_t N, double e) {
    const int32_t n = N / 2;
    double largest = 0;
    for (int32_t t = 0; t < N; ++t) {
        double sum = 2;
        for (int32_t k = 1; k < n; ++k) {
            const double angle = 2.0 * M_PI * static_cast<double>((int64_t{k} * t) % N) / N;
            sum += 2 * (std::abs(std::cos(angle)) + std::abs(std::sin(angle)));
        }
        largest = std::max(largest, sum);
    }
    return e * largest;
}

// An error budget as a bound on the largest part-wise error over many
// outputs: six standard deviations of the noise, the bias, the relative gain
// error at the largest exact value, and one unit for the final rounding.
inline double bound(const Budget& b, double largest_value) {
    return 6.0 * std::sqrt(b.var) + b.bias + b.gain * largest_value + 1.0;
}

}  // namespace noise

}  // namespace fft_test
