// The suppressor's tuning constants: smoothing weights, limits and default
// settings, each defined here once. Q15 values are int16 with 32767 for one,
// Q8 ratios have 256 for one.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"

namespace qz {

// --- settings and estimates at creation --------------------------------------

inline constexpr int16_t ONSET_PROBABILITY_Q15 = q15<11469>(0.35);
inline constexpr int16_t HOLD_PROBABILITY_Q15 = q15<6554>(0.2);
inline constexpr int32_t NOISE_ATTENUATION_DB = -15;
inline constexpr int32_t ECHO_ATTENUATION_DB = -40;
inline constexpr int32_t ECHO_ATTENUATION_TALK_DB = -15;
// noise_power holds 2^NOISE_POWER_FRACTION_BITS times the power units.
inline constexpr int32_t NOISE_POWER_FRACTION_BITS = 7;
inline constexpr int32_t NOISE_POWER_START = int32_t{1} << NOISE_POWER_FRACTION_BITS;  // one unit of frame power
inline constexpr int16_t SNR_START_Q8 = q8<256>(1.0);

// --- the analysis window and the frame's scale -------------------------------

// Stretches the window's quarter position so that the raised cosine squared
// crosses one half at the quarter point.
inline constexpr int16_t WINDOW_STRETCH_Q14 = q14<20839>(1.271903);
// The two windowed frames' peak is brought to 2^NORMALISED_PEAK_BIT ...
// 2^(NORMALISED_PEAK_BIT + 1) - 1 (16384 ... 32767), so that the 16-bit
// transform keeps the signal's most significant bits.
inline constexpr int32_t NORMALISED_PEAK_BIT = 14;

// --- frame counters, minimum tracking and the noise estimate -----------------

// adapt_count is held here; the noise update weight 1 / adapt_count is at
// least NOISE_WEIGHT_FLOOR_Q15.
inline constexpr int32_t ADAPT_COUNT_LIMIT = 20000;
inline constexpr int16_t NOISE_WEIGHT_FLOOR_Q15 = q15<983>(0.03);

// The minima's tracking period grows as the suppressor ages: `frames` frames
// while adapt_count is below `count`, MINIMUM_PERIOD_LAST_FRAMES after the last.
struct MinimumPeriod {
    int32_t count;
    int32_t frames;
};
inline constexpr MinimumPeriod MINIMUM_PERIODS[] = {{100, 15}, {1000, 50}, {10000, 150}};
inline constexpr int32_t MINIMUM_PERIOD_LAST_FRAMES = 300;

// Power smoothing of the minimum tracking: 0.8 of the old value plus the
// power spread over three bins (0.05, 0.1, 0.05); the edge bins take 0.2 of
// their own power.
inline constexpr int16_t SMOOTH_KEEP_Q15 = q15<26214>(0.8);
inline constexpr int16_t SMOOTH_NEIGHBOUR_Q15 = q15<1638>(0.05);
inline constexpr int16_t SMOOTH_CENTRE_Q15 = q15<3277>(0.1);
inline constexpr int16_t SMOOTH_EDGE_Q15 = q15<6554>(0.2);
// A bin holds speech where 0.2 of its smoothed power exceeds the minimum.
inline constexpr int16_t SPEECH_MINIMUM_SHARE_Q15 = q15<6554>(0.2);

// The estimate-only update's fixed noise weights.
inline constexpr int16_t ESTIMATE_NOISE_KEEP_Q15 = q15<31130>(0.95);
inline constexpr int16_t ESTIMATE_NOISE_TAKE_Q15 = q15<1638>(0.05);

// --- residual echo, ratios and gains ------------------------------------------

// The echo estimate decays by this factor per frame unless the new residual
// is larger.
inline constexpr int16_t ECHO_DECAY_Q15 = q15<19661>(0.6);

// Ratios are held at 100.0.
inline constexpr int16_t SNR_CEILING_Q8 = q8<25600>(100.0);
// Mixing weight of the a-priori ratio: 0.1 + 0.89 d^2.
inline constexpr int16_t PRIOR_MIX_BASE_Q15 = q15<3277>(0.1);
inline constexpr int16_t PRIOR_MIX_SLOPE_Q15 = q15<29164>(0.89);

// Smoothing of the a-priori ratio: 0.7 of the old value plus 0.3 of the new,
// which inner bins spread as 0.15 of their own and 0.075 of each neighbour's.
inline constexpr int16_t PRIOR_KEEP_Q15 = q15<22938>(0.7);
inline constexpr int16_t PRIOR_TAKE_Q15 = q15<9830>(0.3);
inline constexpr int16_t PRIOR_CENTRE_Q15 = q15<4915>(0.15);
inline constexpr int16_t PRIOR_NEIGHBOUR_Q15 = q15<2458>(0.075);

// Power carried to the next frame: 0.2 of the old plus 0.8 of the frame's
// power under the squared gain.
inline constexpr int16_t CLEAN_KEEP_Q15 = q15<6554>(0.2);
inline constexpr int16_t CLEAN_TAKE_Q15 = q15<26214>(0.8);

// Frame speech probability 0.1 + 0.899 curve, band likelihood 0.199 + 0.8 curve.
inline constexpr int16_t FRAME_PROBABILITY_BASE_Q15 = q15<3277>(0.1);
inline constexpr int16_t FRAME_PROBABILITY_SLOPE_Q15 = q15<29458>(0.899);
inline constexpr int16_t BAND_LIKELIHOOD_BASE_Q15 = q15<6521>(0.199);
inline constexpr int16_t BAND_LIKELIHOOD_SLOPE_Q15 = q15<26214>(0.8);

// The absence odds term min(3, (1 + prior) e^(-v)), Q8.
inline constexpr int16_t ABSENCE_TERM_CAP_Q8 = q8<768>(3.0);
// No bin's gain exceeds three times its bands' gain (a third written 0.333).
inline constexpr int16_t ONE_THIRD_Q15 = q15<10912>(0.333);

// --- the gain function and the speech likelihood (gain.cpp) --------------------

// The gain function's table covers the ratios v below 10.0 (Q11), the tail
// 1 + 0.1296 / v the rest; the tail's first v / 8 (Q8).
inline constexpr int32_t GAIN_TABLE_END_Q11 = q_constant<11, 20480>(10.0);
inline constexpr int32_t GAIN_TAIL_START_Q8 = q_constant<8, 2560>(10.0);
inline constexpr int32_t GAIN_TAIL_Q23 = q_constant<23, 1087164>(0.1296);
// The gain's divisor is sqrt(v + 0.0001), v in Q26 there.
inline constexpr int32_t GAIN_ROOT_BIAS_Q26 = q_constant<26, 6711>(0.0001);
// The speech likelihood 1 / (1 + 0.15 / x): 0.15 / x in Q9 as 0.6 / x in
// Q7 (0.6 a Q15 factor of 32767 / x), over one in Q9.
inline constexpr int16_t PRESENCE_SCALE_Q15 = q15<19661>(0.6);
inline constexpr int32_t ONE_Q9 = q_constant<9, 512>(1.0);
// One in Q15 over a Q9 and a Q8 divisor: the quotient in Q15.
inline constexpr int32_t ONE_Q15_OVER_Q9 = int32_t{ONE_Q15} << 9;
inline constexpr int32_t ONE_Q15_OVER_Q8 = int32_t{ONE_Q15} << 8;

}  // namespace qz
