#include "fft/kiss_fftr.h"

#include "diag_hooks.h"
#include "diag_texts.h"
#include "fft/register_forms.h"
#include "fixed/elementary.h"

namespace qz {
namespace {

using Value = fft_kernels::ValueLanes;
using Vector = fft_kernels::VectorLanes;
using Wide = fft_kernels::WideLanes;

// 32767 / 2 truncated: the split step's halving in Q15.
constexpr int16_t HALF_Q15 = 16383;

inline const Complex16* as_pairs(const int16_t* x) { return reinterpret_cast<const Complex16*>(x); }
inline Complex16* as_pairs(int16_t* x) { return reinterpret_cast<Complex16*>(x); }

inline void check_direction(const RealFftPlan* plan, bool want_inverse, int32_t line) {
    if ((plan->half_plan->is_inverse != 0) != want_inverse)
        diag_fatal(DIAG_REAL_FFT_DIRECTION, DIAG_MODULE_REAL_FFT, line);
}

// Spectrum values of the packed forward transform, a register of bins at a
// time, from the 32-bit sums x of each part: narrow16(x >> 15) as it
// stands, or rounded back down by 2^shift (shr_round of each 16-bit value).
struct PlainStore {
    template <class O, typename W>
    static typename O::V pack(W re, W im, int32_t, int32_t) {
        return fft_kernels::make_shifted<O, 15>(re, im);
    }
};

struct ShiftedStore {
    template <class O, typename W>
    static typename O::V pack(W re, W im, int32_t shift, int32_t round) {
        if constexpr (O::LANES == 1) {
            return O::make(wrap_add(narrow16(re >> 15), round) >> shift, wrap_add(narrow16(im >> 15), round) >> shift);
#if QZ_ISA_NEON
        } else if constexpr (requires { O::make_narrowed(vshrn_n_s32(re, 15), vshrn_n_s32(im, 15)); }) {
            // VRSHL by -shift adds 2^(shift - 1) and shifts without overflow.
            const int16x4_t down = vdup_n_s16(static_cast<int16_t>(-shift));
            return O::make_narrowed(vrshl_s16(vshrn_n_s32(re, 15), down), vrshl_s16(vshrn_n_s32(im, 15), down));
#endif
        } else {
            const typename O::V v = fft_kernels::make_shifted<O, 15>(re, im);
            return O::make(wrap_add(O::re(v), round) >> shift, wrap_add(O::im(v), round) >> shift);
        }
    }
};

// Bins k ... k + L - 1 (L = O::LANES) of the packed forward split step and
// their mirrors n - k ... n - k - L + 1, for the L values of a register in
// lane order: za = Z + k, zb = Z + n - k - L + 1, t the split twiddles of
// bin k, low and high the spectrum pairs of bins k and n - k - L + 1. Each
// bin is a quarter of (Z[k] + conj Z[n-k]) + t (Z[k] - conj Z[n-k]), rounded
// once from 32 bits.
template <class O, typename Store>
inline void split_forward_bins(const Complex16* za, const Complex16* zb, const Complex16* t, Complex16* low,
                               Complex16* high, int32_t shift, int32_t round) {
    using V = typename O::V;
    using fft_kernels::combine_parts;
    const V a = O::load(za);
    const V b = O::reverse(O::load(zb));
    V e;
#if QZ_ISA_NEON
    // VHSUB and VRHADD halve without overflow: the same e in two instructions.
    if constexpr (requires { O::make_narrowed(vhsub_s16(a.re, b.re), vrhadd_s16(a.im, b.im)); })
        e = O::make_narrowed(vhsub_s16(a.re, b.re), vrhadd_s16(a.im, b.im));
    else
#endif
        e = fft_kernels::make_shifted<O, 1>(combine_parts<O, false, true>(a, b, 0), combine_parts<O, true, false>(a, b, 1));
    // The parts of Z[k] + conj Z[n-k] times 2^13, 2^14 added for the rounding
    // (2^14 taken off for the mirror's imaginary part, which it subtracts:
    // 2^15 less than s_im, the shift wrapping as the sums do).
    const auto s_re = wrap_shl(combine_parts<O, false, false>(a, b, 2), 13);
    const auto s_im = wrap_shl(combine_parts<O, true, true>(a, b, 2), 13);
    const auto s_im_mirror = wrap_add(s_im, -32768);
    const auto r_re = O::dot_re(e, O::load(t), 0) >> 1;
    const auto r_im = O::dot_im(e, O::load(t), 0) >> 1;
    O::store(low, Store::template pack<O>(wrap_add(s_re, r_re), wrap_add(s_im, r_im), shift, round));
    O::store(high, O::reverse(Store::template pack<O>(wrap_sub(s_re, r_re), wrap_sub(r_im, s_im_mirror), shift, round)));
}

// The split step of the packed forward transform on Z = work_buffer, the
// complex FFT of the sample pairs: the vector form while a register of bins
// and the register of their mirrors do not meet, the scalar form for the
// rest, where at k = n - k the second store is the one that stays (on
// the wide form's bins a register first, then the vector form's).
template <typename Store>
void split_forward_packed(const RealFftPlan* plan, int32_t shift, int16_t* spectrum) {
    const Complex16* z = plan->work_buffer;
    const int32_t n = plan->half_plan->point_count;
    const int32_t round = (1 << shift) >> 1;
    const Value::V dc = Value::scale(Value::load(z), HALF_Q15);
    const int32_t dc_re = Value::re(dc), dc_im = Value::im(dc);
    spectrum[0] = narrow16(wrap_add(narrow16(dc_re + dc_im), round) >> shift);
    spectrum[2 * n - 1] = narrow16(wrap_add(narrow16(dc_re - dc_im), round) >> shift);
    if (n < 2) return;  // no bin between DC and Nyquist
    // Bin k is the pair at spectrum + 2 k - 1.
    const Complex16* za = z + 1;
    const Complex16* zb = z + n - 1;
    const Complex16* t = plan->split_twiddles + 1;
    Complex16* low = as_pairs(spectrum + 1);
    Complex16* high = as_pairs(spectrum + 2 * n - 3);
    if constexpr (Wide::LANES > Vector::LANES) {
        constexpr int32_t W = Wide::LANES;
        for (; za + (W - 1) < zb - (W - 1); za += W, zb -= W, t += W, low += W, high -= W)
            split_forward_bins<Wide, Store>(za, zb - (W - 1), t, low, high - (W - 1), shift, round);
    }
    if constexpr (Vector::LANES > 1) {
        constexpr int32_t L = Vector::LANES;
        for (; za + (L - 1) < zb - (L - 1); za += L, zb -= L, t += L, low += L, high -= L)
            split_forward_bins<Vector, Store>(za, zb - (L - 1), t, low, high - (L - 1), shift, round);
    }
    for (; za <= zb; ++za, --zb, ++t, ++low, --high) split_forward_bins<Value, Store>(za, zb, t, low, high, shift, round);
}

// Bins k ... k + L - 1 of the inverse split step and their mirrors n - k ...
// n - k - L + 1 into W: f and g point at the bins (Complex16 each), t at the
// split twiddles of bin k, wa and wb at W[k] and W[n - k - L + 1]. With F =
// bin k and G = bin n-k, W[k] = E + R and W[n-k] = conj(E - R), E = F +
// conj G, R = t (F - conj G).
template <class O>
inline void split_inverse_bins(const Complex16* f, const Complex16* g, const Complex16* t, Complex16* wa,
                               Complex16* wb) {
    using V = typename O::V;
    const V a = O::load(f);
    const V b = O::reverse(O::load(g));
    const V e = O::add_conj(a, b);
    const V r = fft_kernels::cmul<O, 15>(O::sub_conj(a, b), O::load(t));
    O::store(wa, O::add(e, r));
    O::store(wb, O::reverse(O::conj(O::sub(e, r))));
}

// The inverse split step into work_buffer from bins 1 ... n-1 (bin k at
// bins + k - 1) and the DC and Nyquist values; W[0] from those two.
void split_inverse(const RealFftPlan* plan, int16_t dc, int16_t nyquist, const Complex16* bins) {
    Complex16* wa = plan->work_buffer;
    const int32_t n = plan->half_plan->point_count;
    wa[0] = Complex16{narrow16(dc + nyquist), narrow16(dc - nyquist)};
    if (n < 2) return;  // no bin between DC and Nyquist
    Complex16* wb = wa + n - 1;
    ++wa;
    const Complex16* t = plan->split_twiddles + 1;
    const Complex16* f = bins;
    const Complex16* g = bins + n - 2;
    if constexpr (Wide::LANES > Vector::LANES) {
        constexpr int32_t W = Wide::LANES;
        for (; wa + (W - 1) < wb - (W - 1); wa += W, wb -= W, t += W, f += W, g -= W)
            split_inverse_bins<Wide>(f, g - (W - 1), t, wa, wb - (W - 1));
    }
    if constexpr (Vector::LANES > 1) {
        constexpr int32_t L = Vector::LANES;
        for (; wa + (L - 1) < wb - (L - 1); wa += L, wb -= L, t += L, f += L, g -= L)
            split_inverse_bins<Vector>(f, g - (L - 1), t, wa, wb - (L - 1));
    }
    for (; wa <= wb; ++wa, --wb, ++t, ++f, --g) split_inverse_bins<Value>(f, g, t, wa, wb);
}

}  // namespace

RealFftPlan* real_fft_plan_create(int32_t n_samples, int32_t is_inverse, void* memory, int32_t* byte_count) {
    if ((n_samples & 1) != 0) {
        diag_warning(DIAG_REAL_FFT_ODD);
        return nullptr;
    }
    const int32_t n = n_samples / 2;
    const int32_t half_bytes = fft_plan_bytes(n);
    void* place = plan_memory(memory, byte_count, real_fft_plan_bytes(n_samples));
    if (place == nullptr) return nullptr;

    RealFftPlan* plan = static_cast<RealFftPlan*>(place);
    char* half_place = static_cast<char*>(place) + sizeof(RealFftPlan);
    plan->work_buffer = reinterpret_cast<Complex16*>(half_place + half_bytes);
    plan->split_twiddles = plan->work_buffer + n;
    int32_t exact = half_bytes;
    plan->half_plan = fft_plan_create(n, is_inverse, half_place, &exact);

    // Entry k: angle -+(floor(n / 2) + k) / N of a turn, 2^17 units per turn.
    for (int32_t k = 0; k < n; ++k) {
        const int32_t h = n / 2 + k;
        const int32_t phase = div32((is_inverse != 0 ? h : -h) * 65536, n);
        plan->split_twiddles[k] = Complex16{fx_cos_norm(phase), fx_cos_norm(phase - 32768)};
    }
    return plan;
}

void real_fft_forward_packed(RealFftPlan* plan, const int16_t* time, int16_t* spectrum) {
    check_direction(plan, false, __LINE__);
    fft_transform(plan->half_plan, as_pairs(time), plan->work_buffer);
    split_forward_packed<PlainStore>(plan, 0, spectrum);
}

void real_fft_forward_packed_scaled(RealFftPlan* plan, const int16_t* time, int32_t shift, int16_t* spectrum) {
    if (shift == 0) {
        real_fft_forward_packed(plan, time, spectrum);
        return;
    }
    check_direction(plan, false, __LINE__);
    fft_transform_shifted(plan->half_plan, as_pairs(time), shift, plan->work_buffer);
    split_forward_packed<ShiftedStore>(plan, shift, spectrum);
}

void real_fft_forward_packed_scaled_lower_zero(RealFftPlan* plan, const int16_t* time, int32_t shift,
                                               int16_t* spectrum) {
    check_direction(plan, false, __LINE__);
    // The N / 2 zero samples hold the first floor(n / 2) pairs whole.
    fft_transform_shifted_lower_zero(plan->half_plan, as_pairs(time), shift, plan->work_buffer);
    if (shift == 0)
        split_forward_packed<PlainStore>(plan, 0, spectrum);
    else
        split_forward_packed<ShiftedStore>(plan, shift, spectrum);
}

void real_fft_inverse_packed(RealFftPlan* plan, const int16_t* spectrum, int16_t* time) {
    check_direction(plan, true, __LINE__);
    const int32_t n = plan->half_plan->point_count;
    // Bin k is the pair at index 2k - 1.
    split_inverse(plan, spectrum[0], spectrum[2 * n - 1], as_pairs(spectrum + 1));
    fft_transform(plan->half_plan, plan->work_buffer, as_pairs(time));
}

void real_fft_forward(RealFftPlan* plan, const int16_t* time, Complex16* bins) {
    check_direction(plan, false, __LINE__);
    const Complex16* z = plan->work_buffer;
    const Complex16* tw = plan->split_twiddles;
    const int32_t n = plan->half_plan->point_count;
    fft_transform(plan->half_plan, as_pairs(time), plan->work_buffer);

    const int16_t dc_re = narrow16(mul16_r15(z[0].re, HALF_Q15));
    const int16_t dc_im = narrow16(mul16_r15(z[0].im, HALF_Q15));
    bins[0] = Complex16{narrow16(dc_re + dc_im), 0};
    bins[n] = Complex16{narrow16(dc_re - dc_im), 0};
    for (int32_t k = 1, j = n - 1; k <= n / 2; ++k, --j) {
        const Complex16 a = Complex16{narrow16(mul16_r15(z[k].re, HALF_Q15)), narrow16(mul16_r15(z[k].im, HALF_Q15))};
        const Complex16 b = Complex16{narrow16(mul16_r15(z[j].re, HALF_Q15)),
                                      narrow16(mul16_r15(narrow16(-z[j].im), HALF_Q15))};
        const Complex16 s = Complex16{narrow16(a.re + b.re), narrow16(a.im + b.im)};
        const Complex16 d = Complex16{narrow16(a.re - b.re), narrow16(a.im - b.im)};
        const Complex16 r = cmul16_r15(d, tw[k]);
        bins[k] = Complex16{narrow16((s.re + r.re) >> 1), narrow16((s.im + r.im) >> 1)};
        bins[j] = Complex16{narrow16((s.re - r.re) >> 1), narrow16((r.im - s.im) >> 1)};
    }
}

void real_fft_inverse(RealFftPlan* plan, const Complex16* bins, int16_t* time) {
    check_direction(plan, true, __LINE__);
    const int32_t n = plan->half_plan->point_count;
    split_inverse(plan, bins[0].re, bins[n].re, bins + 1);
    fft_transform(plan->half_plan, plan->work_buffer, as_pairs(time));
}

}  // namespace qz
