// The suppressor's analysis: the analysis/synthesis window, the frame
// counters, framing and the power spectrum, minimum tracking and the noise
// estimate. Called from the frame (suppress_frame.cpp) in its order; split
// out so each step can be tested on its own. Notation: N = bin_count (the
// frame length), M = band_count; bins-and-bands arrays hold N bin values,
// then M band values.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"
#include "fixed/rounding_shift.h"
#include "qzAECKernel.h"
#include "suppressor/tuning.h"

namespace qz {

// Fills length window values (length = 2N), Q15.
void analysis_window_build(int16_t* window, int32_t length);

// A noise_power value (2^NOISE_POWER_FRACTION_BITS times the power units)
// in power units, rounded; and the same in every lane of a register form L
// (fixed/power_lanes.h, suppressor/gain_lanes.h).
inline constexpr int32_t NOISE_POWER_HALF_UNIT = NOISE_POWER_START / 2;
constexpr int32_t noise_power_units(int32_t noise) {
    return wrap_add(noise, NOISE_POWER_HALF_UNIT) >> NOISE_POWER_FRACTION_BITS;
}
template <class L>
typename L::I32 noise_power_units_on(typename L::I32 noise) {
    return L::template shr<NOISE_POWER_FRACTION_BITS>(L::add(noise, L::splat(NOISE_POWER_HALF_UNIT)));
}

// Advances adapt_count (held at 20000) and minimum_age; returns the noise
// update weight beta (Q15): 1/adapt_count, at least 983 (0.03).
int16_t suppressor_frame_counters(SuppressorState* state);

// Joins frame[N] to the previous one, windows and normalises the 2N samples,
// transforms them and writes frame_power (bins and bands) at the scale of the
// unnormalised input. Keeps frame as the next frame's first half.
void suppressor_analyse(SuppressorState* state, const int16_t* frame);

// Smooths frame_power into smooth_power, tracks its minimum over a period
// that grows with adapt_count, and marks the bins holding more than noise.
void minimum_tracking_update(SuppressorState* state);

// Moves noise_power towards frame_power with weight beta (Q15) in the bins
// without speech or below the estimate, then recomputes the bands.
void noise_power_update(SuppressorState* state, int16_t beta_q15);

// The two above on the register form Vector of fixed/power_lanes.h
// (VectorLanes is what they run, ScalarLanes the reference; both built).
template <class Vector>
void minimum_tracking_update_on(SuppressorState* state);
template <class Vector>
void noise_power_update_on(SuppressorState* state, int16_t beta_q15);

// The analysis loops in the plain form (Pairs = false, the reference, which
// vectorises) and in sample pairs (fixed/sample_pairs.h), both built:
// out[i] = narrow16(mul16_q15(x[i], window[i])), returning the OR of the
// outputs' magnitudes;
template <bool Pairs>
uint32_t window_frame(const int16_t* x, const int16_t* window, int16_t* out, int32_t count);
// x[i] = narrow16(shift_left(x[i], shift));
template <bool Pairs>
void shift_frame(int16_t* x, int32_t count, int32_t shift);
// power[i] = shr_round(|s_i|^2, back) over the packed spectrum's bins
// 0 ... n - 1 (its Nyquist value left out).
template <bool Pairs>
void power_spectrum(const int16_t* s, int32_t* power, int32_t n, RoundingShift back);
// and the synthesis loops (suppress_frame.cpp): the packed spectrum s of n
// bins times the Q15 gains, rounded (narrow16(mul16_r15(gain, part)));
template <bool Pairs>
void apply_gains(const int16_t* gain, int16_t* s, int32_t n);
// x[i] = narrow16(mul16_q15(narrow16(shr_round(x[i], back)), window[i]));
template <bool Pairs>
void synthesis_window(int16_t* x, const int16_t* window, RoundingShift back, int32_t count);
// frame[i] = narrow16(overlap[i] + work[i]), overlap[i] = work[n + i].
template <bool Pairs>
void overlap_add(const int16_t* work, int16_t* overlap, int16_t* frame, int32_t n);

}  // namespace qz
