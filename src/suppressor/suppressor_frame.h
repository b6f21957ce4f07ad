// Per-frame building blocks shared by suppressor_run and
// suppressor_update_estimates. Notation: N = bin_count (the frame length),
// M = band_count; bins-and-bands arrays hold N bin values, then M band values.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"
#include "qzAECKernel.h"

namespace qz {

// Gain function at Q11 ratios 0, 0.5, ..., 10.0, Q13.
inline constexpr int16_t SUPPRESSOR_GAIN_TABLE[21] = {
    6730,  8357,  9868,  11267, 12563, 13770, 14898, 15959, 16961, 17911, 18816,
    19682, 20512, 21311, 22082, 22827, 23549, 24250, 24931, 25594, 26241};

// A noise_power value (128 times the power units) in power units, rounded.
constexpr int32_t noise_power_units(int32_t noise) { return wrap_add(noise, 64) >> 7; }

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

// Spectral gain of the combined ratio v (Q11), Q15; may exceed 32767.
int32_t gain_from_table(int32_t v_q11);

// Speech likelihood 1 / (1 + 0.15 / x) of a Q8 ratio, Q15.
int16_t presence_curve(int16_t x_q8);

// floor[i] = sqrt((noise * 10^(Ln/10) + echo * 10^(Le/10)) / (noise + echo + 1)),
// Q15, for i < count; noise is in noise_power units (128 times the power),
// echo in power units, both limits in dB (<= 0).
void floor_gain_compute(int32_t noise_limit_db, int32_t echo_limit_db, const int32_t* noise,
                        const int32_t* echo, int16_t* floor, int32_t count);

}  // namespace qz
