// The suppressor's gains: signal-to-noise ratios, the spectral gain, speech
// presence probabilities and gain floors, for bins and bands. Called from
// the frame (suppress_frame.cpp); the notation is that of analysis.h.
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

// A gain in Q13 (8192 for one).
using GainQ13 = int16_t;

// Gain function at Q11 ratios 0, 0.5, ..., 10.0.
inline constexpr GainQ13 SUPPRESSOR_GAIN_TABLE[21] = {
    6730,  8357,  9868,  11267, 12563, 13770, 14898, 15959, 16961, 17911, 18816,
    19682, 20512, 21311, 22082, 22827, 23549, 24250, 24931, 25594, 26241};

// The gains of a frame from its analysis and echo estimate: the ratios and
// their smoothing, the frame's speech probability, the floors, the band
// gains spread to the bins and the bin gains, into applied_gain (bins and
// bands; speech_gain, floor_gain and prev_clean_power on the way). Returns
// the frame's speech probability, Q15.
int16_t compute_gains(SuppressorState* state);

// Spectral gain of the combined ratio v (Q11), Q15; may exceed 32767.
int32_t gain_from_table(int32_t v_q11);

// Speech likelihood 1 / (1 + 0.15 / x) of a Q8 ratio, Q15.
int16_t presence_curve(int16_t x_q8);

// floor[i] = sqrt((noise * 10^(Ln/10) + echo * 10^(Le/10)) / (noise + echo + 1)),
// Q15, for i < count; noise is in noise_power units (128 times the power),
// echo in power units, both limits in dB (<= 0).
void floor_gain_compute(int32_t noise_limit_db, int32_t echo_limit_db, const int32_t* noise,
                        const int32_t* echo, int16_t* floor, int32_t count);

// The same on a register form of suppressor/gain_lanes.h (ScalarLanes, the
// reference, and VectorLanes where the build has one; the two functions
// above run VectorLanes); gain_from_table_on takes count ratios v, each
// 0 <= v < 2^18.
template <class Vector>
int16_t compute_gains_on(SuppressorState* state);
template <class Vector>
void floor_gain_compute_on(int32_t noise_limit_db, int32_t echo_limit_db, const int32_t* noise, const int32_t* echo,
                           int16_t* floor, int32_t count);
template <class Vector>
void gain_from_table_on(const int32_t* v_q11, int32_t* gain, int32_t count);

}  // namespace qz
