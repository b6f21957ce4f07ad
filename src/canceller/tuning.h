// The canceller's tuning constants, each defined here once. The library and
// the frame model of the tests (tests/canceller/test_frame_model.cpp) both
// read them from this header, so the two cannot drift apart.
//
// Q15 values are int16 with 32767 for one; energies are the frame sums of
// scaled_inner_product (sample^2 / 64 over L samples).
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

namespace qz {

// --- conditioning and creation ---------------------------------------------

inline constexpr int32_t DEFAULT_SAMPLE_RATE = 16000;
inline constexpr int16_t PREEMPH_COEF_Q15 = q15<29491>(0.9);

// DC notch radius by sample-rate band: below 12 kHz, below 24 kHz, above.
inline constexpr int32_t DC_RADIUS_LOW_RATE = 12000;
inline constexpr int32_t DC_RADIUS_HIGH_RATE = 24000;
inline constexpr int16_t DC_RADIUS_LOW_Q15 = q15<29491>(0.9);
inline constexpr int16_t DC_RADIUS_MID_Q15 = q15<32178>(0.982);
inline constexpr int16_t DC_RADIUS_HIGH_Q15 = q15<32506>(0.992);
// d = r^2 + 0.7 (1 - r)^2 in the notch's denominator.
inline constexpr int16_t DC_NOTCH_POLE_SHARE_Q15 = q15<22938>(0.7);

// A raw microphone sample beyond +-31999 holds the next weight update.
inline constexpr int32_t RAW_MIC_OVERLOAD = 31999;

// Step share of each block at creation: 0.7 e^(-2.4 j / M), normalised to 0.8.
inline constexpr int16_t BLOCK_SHARE_FIRST_Q15 = q15<22938>(0.7);
inline constexpr int16_t BLOCK_SHARE_DECAY_Q11 = q11<4915>(2.4);
inline constexpr int16_t BLOCK_SHARE_TOTAL_Q15 = q15<26214>(0.8);

// Step share once adapted (compute_block_weights): root energy of each block
// plus a tenth of the largest, the shares adding up to at most 0.99.
inline constexpr int16_t BLOCK_SHARE_FLOOR_Q15 = q15<3277>(0.1);
inline constexpr int16_t BLOCK_SHARE_ADAPTED_TOTAL_Q15 = q15<32440>(0.99);

// --- filter-difference statistics and filter selection ----------------------

inline constexpr int16_t FAST_KEEP_Q15 = q15<19661>(0.6);
inline constexpr int16_t FAST_TAKE_Q15 = q15<13107>(0.4);
inline constexpr int16_t SLOW_KEEP_Q15 = q15<27853>(0.85);
inline constexpr int16_t SLOW_TAKE_Q15 = q15<4915>(0.15);
// The spreads are smoothed with the squares of the keep weights.
inline constexpr PseudoFloat FAST_SPREAD_KEEP = PF_0_36;    // 0.6^2
inline constexpr PseudoFloat SLOW_SPREAD_KEEP = PF_0_7225;  // 0.85^2
// Copy to the foreground when a smoothed difference's square exceeds this
// share of its spread; restore the background beyond four times the spread.
inline constexpr PseudoFloat COPY_FAST_SHARE = PF_HALF;
inline constexpr PseudoFloat COPY_SLOW_SHARE = PF_QUARTER;
inline constexpr PseudoFloat RESTORE_FACTOR = PF_FOUR;
// Added per channel to the filter difference energy.
inline constexpr int32_t FILTER_DIFF_BIAS = 10;

// --- divergence and the energy thresholds -----------------------------------

// Suspicious frames in a row that reset the canceller; an overflowed energy
// adds the whole count at once.
inline constexpr int32_t DIVERGENCE_RESET_COUNT = 50;

// Thresholds that scale with the transform size n (narrowed to 16 bits):
// the divergence margin over the microphone energy, the quiet far end below
// which nothing adapts, and the floor of the background error energy.
constexpr int32_t divergence_margin(int32_t n) { return (10000 * n) >> 6; }
constexpr int32_t quiet_far_energy(int32_t n) { return (1000 * n) >> 6; }
constexpr int32_t error_energy_floor(int32_t n) { return (100 * n) >> 6; }

// --- step-size control -------------------------------------------------------

// Far-end power smoothing rate, shared among the blocks (divided by M).
inline constexpr int16_t FAR_POWER_RATE_Q15 = q15<11469>(0.35);
// Added to every far_power bin before it divides.
inline constexpr int32_t FAR_POWER_BIAS = 10;
// The leak correlation is at least this share of the echo energy.
inline constexpr PseudoFloat LEAK_CORRELATION_FLOOR = PF_0_005;
// Adapted once the leak ratio exceeds 0.03 while there is echo.
inline constexpr int16_t ADAPTED_LEAK_Q15 = q15<983>(0.03);
// Adapted step: 0.7 of the residual echo estimate plus 0.3 of the residual
// ratio's share of the error.
inline constexpr int16_t RESIDUAL_KEEP_Q15 = q15<22938>(0.7);
inline constexpr int16_t RESIDUAL_RATIO_SHARE_Q15 = q15<9830>(0.3);
// Initial step: a quarter of the far-end energy over the error energy.
inline constexpr int16_t INITIAL_STEP_SHARE_Q15 = q15<8192>(0.25);
// Exponents that put a step-table entry at the Q27 of the background
// weights: the adapted step r / (e P) is a plain ratio over a power
// (times 2^27); the initial step is Q15 over a power (times 2^12 more).
inline constexpr int32_t ADAPTED_STEP_EXPONENT = 27;
inline constexpr int32_t INITIAL_STEP_EXPONENT = 12;

}  // namespace qz
