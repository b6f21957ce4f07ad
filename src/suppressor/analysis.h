// The suppressor's analysis: the analysis/synthesis window, the frame
// counters, framing and the power spectrum, minimum tracking and the noise
// estimate. Called from the frame (suppress_frame.cpp) in its order; split
// out so each step can be tested on its own. Notation: N = bin_count (the
// frame length), M = band_count; bins-and-bands arrays hold N bin values,
// then M band values.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"
#include "qzAECKernel.h"

namespace qz {

// Fills length window values (length = 2N), Q15.
void analysis_window_build(int16_t* window, int32_t length);

// A noise_power value (128 times the power units) in power units, rounded.
constexpr int32_t noise_power_units(int32_t noise) { return wrap_add(noise, 64) >> 7; }

// shr_round(x, s) for a count s fixed over a loop: the rounding term and the
// count are taken once. shift_right gives the sign fill for counts of 32 and
// more (modulo 256), which >> 31 gives too.
struct RoundingShift {
    int32_t half;
    int count;
};
constexpr RoundingShift rounding_shift(int32_t s) {
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(s) & 0xffu);
    return RoundingShift{shift_right(shift_left(1, s), 1), static_cast<int>(min32(count, 31))};
}
constexpr int32_t shr_round(int32_t x, RoundingShift r) { return wrap_add(x, r.half) >> r.count; }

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

}  // namespace qz
