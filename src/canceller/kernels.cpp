// The canceller's per-frame spectral kernels.
//
// These are the inner loops of every frame, so each is a plain counted loop
// over arrays with its accumulators in locals. Sums that may leave the int32
// range are accumulated in uint32_t (two's-complement wrap, as the arithmetic
// defines them); since wrapping addition is associative the order of the
// terms does not change a single bit.
#include "canceller/kernels.h"

#include "canceller/bin_lanes.h"
#include "canceller/tuning.h"
#include "fixed/elementary.h"
#include "fixed/forms.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

namespace qz {

namespace {

using bin_lanes::ScalarLanes;
using bin_lanes::VectorLanes;
using bin_lanes::weight_q11;

// Partitioned filter: output = sum over blocks of spectra block b times
// weights block b, a complex product per bin, rounded from Q11 and wrapped
// to 16 bits. Bin groups outer (L::FILTER_LANES bins of form L from bin k
// on, while they end before the last value), blocks inner, the group's sums
// in registers throughout. Returns where the groups stop.
template <class L, typename Weight>
int32_t block_filter_bins(const int16_t* spectra, const Weight* weights, int16_t* output, int32_t n, int32_t count,
                          int32_t k) {
    for (; k + 2 * L::FILTER_LANES <= n - 1; k += 2 * L::FILTER_LANES) {
        typename L::FilterAcc acc = L::filter_start();
        const int16_t* x = spectra + k;
        const Weight* w = weights + k;
        if constexpr (requires { L::filter_run(acc, x, w, n, count); })
            L::filter_run(acc, x, w, n, count);
        else
            for (int32_t b = 0; b < count; ++b, x += n, w += n) L::filter_bins(acc, x, w);
        L::filter_store(output + k, acc);
    }
    return k;
}

template <typename Weight>
void block_filter(const int16_t* spectra, const Weight* weights, int16_t* output, int32_t n, int32_t count) {
    // The two real values, 0 and n - 1.
    uint32_t first = 0, last = 0;
    for (int32_t b = 0; b < count; ++b) {
        first += mul16_u32(weight_q11(weights[b * n]), spectra[b * n]);
        last += mul16_u32(weight_q11(weights[b * n + n - 1]), spectra[b * n + n - 1]);
    }
    output[0] = bin_lanes::OneBinFilter::round_q11(first);
    output[n - 1] = bin_lanes::OneBinFilter::round_q11(last);
    int32_t k = block_filter_bins<VectorLanes>(spectra, weights, output, n, count, 1);
    if constexpr (VectorLanes::LANES > 1) {
        // The bins left over as one more group ending at the last, over bins
        // already done: each bin's sum is its own, so they are written again
        // with the same values.
        constexpr int32_t group = 2 * VectorLanes::FILTER_LANES;
        if (k < n - 1 && n - 1 - group >= 1) k = block_filter_bins<VectorLanes>(spectra, weights, output, n, count, n - 1 - group);
    }
    block_filter_bins<ScalarLanes>(spectra, weights, output, n, count, k);
}

// Bins j ... end - 1 of the weight gradient, L::LANES bins at a time in
// form L while they fit: error times the conjugate far-end spectrum, each
// bin by pf_mul_int32(pf_mul_approx(block_step, step_table[bin]), .).
// Returns where the groups stop.
// One group of L::LANES bins of the weight gradient (bins at e and f,
// steps from table).
template <class L>
inline void cross_group(const PseudoFloat* table, PseudoFloat block_step, const int16_t* e, const int16_t* f,
                        typename L::I32& re, typename L::I32& im) {
    const typename L::Step step = L::step(table, block_step);
    L::conj_product(e, f, re, im);
    L::scale(step, re, im);
}

// With Add the gradient is added into output (wrapping) in place of stored.
template <class L, bool Add = false>
inline int32_t cross_spectrum_bins(const PseudoFloat* step_table, PseudoFloat block_step, const int16_t* far,
                                   const int16_t* error, int32_t* output, int32_t j, int32_t end) {
    const PseudoFloat* table = step_table + j;
    const int16_t* e = error + 2 * j - 1;
    const int16_t* f = far + 2 * j - 1;
    int32_t* out = output + 2 * j - 1;
    for (; j + L::LANES <= end; j += L::LANES) {
        if constexpr (requires { L::template run_bins<Add>(table, e, f, out, end - j, block_step); }) {
            // The form's own loop as far as it goes, this loop's steps for the bin it stops at.
            j += L::template run_bins<Add>(table, e, f, out, end - j, block_step);
            if (j + L::LANES > end) break;
        }
        typename L::I32 re, im;
        cross_group<L>(table, block_step, e, f, re, im);
        if constexpr (Add)
            L::add_bins(out, re, im);
        else
            L::store_bins(out, re, im);
        table += L::LANES;
        e += 2 * L::LANES;
        f += 2 * L::LANES;
        out += 2 * L::LANES;
    }
    return j;
}

// Bins 1 ... half - 1 of the gradient added into the weights in form L,
// where the build adds it in place (bin_lanes::GRADIENT_IN_PLACE, whose
// form has add_bins_from); returns where the groups stop (1 elsewhere).
template <class L>
int32_t cross_spectrum_add_groups(const PseudoFloat* step_table, PseudoFloat block_step, const int16_t* far,
                                  const int16_t* error, int32_t* weights, int32_t half) {
    int32_t j = 1;
    if constexpr (bin_lanes::GRADIENT_IN_PLACE) {
        j = cross_spectrum_bins<L, true>(step_table, block_step, far, error, weights, j, half);
        // The bins left over as one more group ending at the last, its lanes
        // over bins already done adding nothing (a form of one lane leaves
        // none).
        if constexpr (L::LANES > 1) {
            if (j < half && half - L::LANES >= 1) {
                const int32_t start = half - L::LANES;
                typename L::I32 re, im;
                cross_group<L>(step_table + start, block_step, error + 2 * start - 1, far + 2 * start - 1, re, im);
                L::add_bins_from(weights + 2 * start - 1, re, im, j - start);
                j = half;
            }
        }
    }
    return j;
}

// Adds the energies of w[k ... n - 1] in groups of L::ENERGY_LANES while
// they fit; returns where the groups stop.
template <class L>
int32_t weights_energy(const int32_t* w, int32_t n, int32_t k, uint32_t& energy) {
    typename L::EnergyAcc acc = L::energy_start();
    const int32_t groups = (n - k) / L::ENERGY_LANES;
    for (const int32_t *p = w + k, *end = p + groups * L::ENERGY_LANES; p != end; p += L::ENERGY_LANES)
        L::energy_add(acc, p);
    energy += L::energy_sum(acc);
    return k + groups * L::ENERGY_LANES;
}

// The notch's recursion in form L (its saturating sums and products).
template <class L>
void dc_notch_samples(const int16_t* input, int16_t radius_q15, int16_t d_q15, int16_t* output, int32_t length,
                      int32_t* memory, int32_t input_stride) {
    int32_t m0 = memory[0];
    int32_t m1 = memory[1];
    for (int32_t i = 0; i < length; ++i) {
        if constexpr (requires { L::notch_run(input, output, length, radius_q15, d_q15, m0, m1); }) {
            // The form's own loop as far as it goes, this loop's steps for the sample it stops at.
            if (input_stride == 1) {
                i += L::notch_run(input + i, output + i, length - i, radius_q15, d_q15, m0, m1);
                if (i == length) break;
            }
        }
        const int32_t x_q15 = static_cast<int32_t>(input[i * input_stride]) * 32768;
        // The memories hold at the int32 limits where their sums would
        // wrap: wrapped, a full-scale burst can leave the filter in a
        // self-sustaining full-scale oscillation that silence never ends.
        // Below the limits this is the plain 32-bit recursion.
        const int32_t v_q15 = L::sat_add(m0, x_q15);
        const int32_t rv_q15 = L::mul16x32_q15(radius_q15, v_q15);
        // |rv| < 2^30 and -2^30 <= x < 2^30, so their difference fits.
        m0 = L::sat_add_twice(m1, rv_q15 - x_q15);
        m1 = L::sat_sub(x_q15, L::mul16x32_q15(d_q15, v_q15));
        output[i] = sat16_sym(shr_round(rv_q15, 15));
    }
    memory[0] = m0;
    memory[1] = m1;
}

// Adds the scaled products of the sample pairs k ... pairs - 1 in groups of
// L::PAIR_LANES while they fit; returns where the groups stop.
template <class L>
int32_t inner_pairs(const int16_t* x, const int16_t* y, int32_t pairs, int32_t k, uint32_t& sum) {
    typename L::PairAcc acc = L::pair_start();
    for (; k + L::PAIR_LANES <= pairs; k += L::PAIR_LANES) L::pair_add(acc, x + 2 * k, y + 2 * k);
    sum += L::pair_sum(acc);
    return k;
}

// Powers of the packed bins k ... half - 1 (set, or added) in groups of
// L::POWER_LANES while they fit; returns where the groups stop.
template <class L, bool Add>
int32_t power_bins(const int16_t* spectrum, int32_t* power, int32_t half, int32_t k) {
    for (; k + L::POWER_LANES <= half; k += L::POWER_LANES) {
        if constexpr (Add)
            L::power_add(power + k, spectrum + 2 * k - 1);
        else
            L::power_set(power + k, spectrum + 2 * k - 1);
    }
    return k;
}

// Bins 1 ... half - 1 of a power spectrum on every form the build has.
template <bool Add>
void power_spectrum_bins(const int16_t* spectrum, int32_t* power, int32_t half) {
    const int32_t k = power_bins<VectorLanes, Add>(spectrum, power, half, 1);
    power_bins<ScalarLanes, Add>(spectrum, power, half, k);
}

}  // namespace

// Second-order DC notch: r (1 - z^-1)^2 / (1 - 2r z^-1 + d z^-2), with
// d = r^2 + 0.7 (1 - r)^2, all Q15. memory[0..1] carry the two state words
// (Q15 scale of the input) across calls; the input may be interleaved with
// input_stride, the output is contiguous and clamped to -32767 ... 32767.
void dc_reject_notch(const int16_t* input, int16_t radius_q15, int16_t* output, int32_t length,
                     int32_t* memory, int32_t input_stride) {
    const int16_t q_q15 = narrow16(ONE_Q15 - radius_q15);
    const int16_t a_q15 = narrow16(mul16_q15(radius_q15, radius_q15));
    const int16_t b_q15 = narrow16(mul16_q15(q_q15, q_q15));
    const int16_t d_q15 = narrow16(a_q15 + narrow16(mul16_q15(DC_NOTCH_POLE_SHARE_Q15, b_q15)));

    dc_notch_samples<bin_lanes::NotchLanes>(input, radius_q15, d_q15, output, length, memory, input_stride);
}

// Sum over sample pairs of (x[2k] y[2k] + x[2k+1] y[2k+1]) >> 6, each pair
// truncated once; the sum wraps. An odd last sample is ignored.
int32_t scaled_inner_product(const int16_t* x, const int16_t* y, int32_t length) {
    const int32_t pairs = length >> 1;
    uint32_t sum = 0;
    const int32_t k = inner_pairs<VectorLanes>(x, y, pairs, 0, sum);
    inner_pairs<ScalarLanes>(x, y, pairs, k, sum);
    return to_signed(sum);
}

// |X_k|^2 of a packed spectrum of n values into power[0 ... n/2] (wrapping).
void packed_power_spectrum(const int16_t* spectrum, int32_t* power, int32_t n) {
    const int32_t half = n >> 1;
    power[0] = mul16(spectrum[0], spectrum[0]);
    power_spectrum_bins<false>(spectrum, power, half);
    power[half] = mul16(spectrum[n - 1], spectrum[n - 1]);
}

// As packed_power_spectrum, added into power[0 ... n/2] (wrapping).
void packed_power_spectrum_add(const int16_t* spectrum, int32_t* power, int32_t n) {
    const int32_t half = n >> 1;
    power[0] = wrap_add(power[0], mul16(spectrum[0], spectrum[0]));
    power_spectrum_bins<true>(spectrum, power, half);
    power[half] = wrap_add(power[half], mul16(spectrum[n - 1], spectrum[n - 1]));
}

// Background filter: 32-bit Q27 weights.
void block_filter_w32(const int16_t* spectra, const int32_t* weights, int16_t* output, int32_t n,
                      int32_t count) {
    block_filter(spectra, weights, output, n, count);
}

// Foreground filter: 16-bit Q11 weights.
void block_filter_w16(const int16_t* spectra, const int16_t* weights, int16_t* output, int32_t n,
                      int32_t count) {
    block_filter(spectra, weights, output, n, count);
}

// Weight gradient of one block: error times the conjugate far-end spectrum,
// each bin scaled by block_step * step_table[bin]. Output int32, packed order.
void scaled_cross_spectrum(const PseudoFloat* step_table, PseudoFloat block_step, const int16_t* far,
                           const int16_t* error, int32_t* output, int32_t n) {
    const int32_t half = n >> 1;
    output[0] = pf_mul_int32(pf_mul_approx(block_step, step_table[0]), mul16(error[0], far[0]));
    int32_t j = cross_spectrum_bins<VectorLanes>(step_table, block_step, far, error, output, 1, half);
    if constexpr (VectorLanes::LANES > 1) {
        // The bins left over as one more group ending at the last, over bins
        // already done: each bin's value is its own, so they are stored
        // again with the same values.
        if (j < half && half - VectorLanes::LANES >= 1)
            j = cross_spectrum_bins<VectorLanes>(step_table, block_step, far, error, output, half - VectorLanes::LANES, half);
    }
    cross_spectrum_bins<ScalarLanes>(step_table, block_step, far, error, output, j, half);
    output[n - 1] = pf_mul_int32(pf_mul_approx(block_step, step_table[half]),
                                 mul16(error[n - 1], far[n - 1]));
}

// weights[k] += the gradient's value k (wrapping): scaled_cross_spectrum
// added into a block's weights as it goes, without the gradient's own pass.
void scaled_cross_spectrum_add(const PseudoFloat* step_table, PseudoFloat block_step, const int16_t* far,
                               const int16_t* error, int32_t* weights, int32_t n) {
    const int32_t half = n >> 1;
    const auto edge_bin = [&](int32_t k, int32_t bin) {
        weights[k] = wrap_add(weights[k], pf_mul_int32(pf_mul_approx(block_step, step_table[bin]), mul16(error[k], far[k])));
    };
    edge_bin(0, 0);
    const int32_t j = cross_spectrum_add_groups<VectorLanes>(step_table, block_step, far, error, weights, half);
    cross_spectrum_bins<ScalarLanes, true>(step_table, block_step, far, error, weights, j, half);
    edge_bin(n - 1, half);
}

// Step share of each filter block (Q15), proportional to the root energy of
// its weights (upper 14 bits) plus a tenth of the largest, shares adding up
// to at most 0.99.
void compute_block_weights(const int32_t* weights, int32_t n, int32_t block_count, int32_t groups,
                           int16_t* output) {
    int16_t largest = 1;
    for (int32_t j = 0; j < block_count; ++j) {
        uint32_t energy = 1;
        for (int32_t g = 0; g < groups; ++g) {
            const int32_t* w = weights + (g * block_count + j) * n;
            const int32_t k = weights_energy<VectorLanes>(w, n, 0, energy);
            weights_energy<ScalarLanes>(w, n, k, energy);
        }
        int32_t acc = to_signed(energy);
        // Held at 2^29, whose root 23170 plus a tenth of it still fits a Q15 share.
        acc = (acc > 536870911 || acc < -536870911) ? 536870912 : abs32(acc);
        output[j] = fx_sqrt(acc);
        if (output[j] > largest) largest = output[j];
    }

    const int32_t floor_share = mul16_q15(BLOCK_SHARE_FLOOR_Q15, largest);
    int32_t total = 1;
    for (int32_t j = 0; j < block_count; ++j) {
        output[j] = narrow16(output[j] + floor_share);
        total = wrap_add(total, output[j]);
    }
    for (int32_t j = 0; j < block_count; ++j) {
        output[j] = narrow16(div32(mul16(BLOCK_SHARE_ADAPTED_TOTAL_Q15, output[j]), total));
    }
}

}  // namespace qz
