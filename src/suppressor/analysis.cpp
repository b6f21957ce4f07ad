// The suppressor's analysis (analysis.h): the window, framing, windowing,
// normalisation, power spectrum, minimum tracking and the noise estimate.
#include "suppressor/analysis.h"

#include "fft/scaled_fft.h"
#include "fixed/elementary.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "suppressor/band_bank.h"
#include "suppressor/tuning.h"

namespace qz {

namespace {

// 1.271903 in Q14: stretches the quarter position so that the raised cosine
// squared crosses one half at the quarter point.
constexpr int16_t WINDOW_STRETCH_Q14 = 20839;

// Tracking period in frames: minima get longer memories as the suppressor ages.
int32_t minimum_period(int32_t adapt_count) {
    if (adapt_count < 100) return 15;
    if (adapt_count < 1000) return 50;
    if (adapt_count < 10000) return 150;
    return 300;
}

}  // namespace

// w[i] = sqrt of a squared raised cosine, folded so that w[i]^2 + w[i + L/2]^2
// is one within a few parts per thousand: the same window serves analysis and
// synthesis with overlap-add at a hop of L/2. Q15, w[0] = 0.
void analysis_window_build(int16_t* window, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        // Position in the window, 0 ... 32767, folded into the first quarter.
        int16_t x = div32_16(mul16(narrow16(i), ONE_Q15), length);
        // The middle two quarters mirror the outer ones and take the
        // complement of the power, which makes the pair power-complementary.
        bool complement = false;
        if (x > 24575) {
            x = narrow16(32768 - x);
        } else if (x > 16383) {
            x = narrow16(x - 16384);
            complement = true;
        } else if (x > 8191) {
            x = narrow16(16384 - x);
            complement = true;
        }
        x = narrow16(mul16_q14(x, WINDOW_STRETCH_Q14));

        // 0.5 - 0.5 cos, Q15; the phase runs 4 per unit of x (131072 a turn).
        const int32_t cos_q15 = fx_cos_norm(wrap_shl(x, 2));
        const int16_t raised_q15 = narrow16(16384 - (wrap_shl(cos_q15 + 1, 14) >> 15));

        int16_t power_q15 = narrow16(mul16_q15(raised_q15, raised_q15));
        if (complement) {
            power_q15 = narrow16(ONE_Q15 - power_q15);
        }
        window[i] = fx_sqrt(wrap_shl(power_q15, 15));
    }
}

int16_t suppressor_frame_counters(SuppressorState* state) {
    state->adapt_count = min32(state->adapt_count + 1, ADAPT_COUNT_LIMIT);
    state->minimum_age = wrap_add(state->minimum_age, 1);
    const int16_t beta_q15 = div32_16(ONE_Q15, state->adapt_count);
    return beta_q15 > NOISE_WEIGHT_FLOOR_Q15 ? beta_q15 : NOISE_WEIGHT_FLOOR_Q15;
}

void suppressor_analyse(SuppressorState* state, const int16_t* frame) {
    const int32_t n = state->bin_count;
    int16_t* work = state->work_frame;

    int16_t* history = state->analysis_history;
    for (int32_t i = 0; i < n; ++i) work[i] = history[i];
    for (int32_t i = 0; i < n; ++i) work[n + i] = frame[i];
    for (int32_t i = 0; i < n; ++i) history[i] = work[n + i];

    // Window, then bring the peak to 16384 ... 32767 so that the 16-bit
    // transform keeps the signal's most significant bits.
    const int16_t* window = state->analysis_window;
    int32_t peak = 0;
    for (int32_t i = 0; i < 2 * n; ++i) {
        const int16_t x = narrow16(mul16_q15(work[i], window[i]));
        work[i] = x;
        peak = max32(peak, abs32(x));
    }
    const int32_t shift = 14 - fx_ilog2(static_cast<uint32_t>(peak));
    state->normalise_shift = shift;
    // shift_left: counts of 32 and more (modulo 256) give 0.
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(shift) & 0xffu);
    if (count >= 32) {
        for (int32_t i = 0; i < 2 * n; ++i) work[i] = 0;
    } else if (count != 0) {
        for (int32_t i = 0; i < 2 * n; ++i) work[i] = narrow16(wrap_shl(work[i], static_cast<int>(count)));
    }

    scaled_fft_forward(&state->transform, work, state->work_spectrum);

    // |X|^2 per bin (the Nyquist value is left out), back at the input scale.
    const int16_t* s = state->work_spectrum;
    int32_t* power = state->frame_power;
    power[0] = mul16(s[0], s[0]);
    for (int32_t i = 1; i < n; ++i) {
        power[i] = wrap_add(mul16(s[2 * i - 1], s[2 * i - 1]), mul16(s[2 * i], s[2 * i]));
    }
    const RoundingShift back = rounding_shift(2 * shift);
    for (int32_t i = 0; i < n; ++i) {
        power[i] = shr_round(power[i], back);
    }
    band_bank_from_spectrum(&state->bands, power, power + n);
}

// The loops run a group of bins at a time on the register form Vector
// (fixed/power_lanes.h); every bin is independent of the others.
// Minimum tracking is one pass over the bins: each bin's smoothed power,
// then its minima and its speech flag from it.
template <class Vector>
void minimum_tracking_update_on(SuppressorState* state) {
    const int32_t n = state->bin_count;
    const int32_t* power = state->frame_power;
    int32_t* smooth = state->smooth_power;
    int32_t* minimum = state->power_minimum;
    int32_t* candidate = state->minimum_candidate;
    int32_t* presence = state->speech_presence;

    if (state->adapt_count == 1) {
        for (int32_t i = 0; i < n; ++i) {
            minimum[i] = 0;
            candidate[i] = 0;
        }
    }
    // The previous period's minimum survives one more period, so a tracked
    // minimum is at most two periods old.
    const bool new_period = state->minimum_age > minimum_period(state->adapt_count);
    if (new_period) {
        state->minimum_age = 0;
    }

    // Speech where the smoothed power exceeds five times the minimum.
    const auto track = [&]<class L>(int32_t i, typename L::I32 s) {
        typename L::I32 least;
        if (new_period) {
            least = L::min(L::load(candidate + i), s);
            L::store(candidate + i, s);
        } else {
            least = L::min(L::load(minimum + i), s);
            L::store(candidate + i, L::min(L::load(candidate + i), s));
        }
        L::store(minimum + i, least);
        const typename L::I32 share = L::mul_q15(L::splat_w(SPEECH_MINIMUM_SHARE_Q15), s);
        L::store(presence + i, L::flag(L::less(least, share)));
    };

    // 0.8 of the old value plus 0.2 of the power spread over three bins
    // (0.05, 0.1, 0.05); the edge bins take their own power only. The sums
    // wrap, so their order is free: a form of one lane other than the
    // reference takes each neighbour's product once for the two bins beside it.
    if constexpr (Vector::LANES == 1 && !__is_same(Vector, power_lanes::ScalarLanes)) {
        using L = Vector;
        if (n > 2) {
            const typename L::W16 neighbour = L::splat_w(SMOOTH_NEIGHBOUR_Q15);
            typename L::I32 left = L::mul_q15(neighbour, L::load(power));
            typename L::I32 here = L::mul_q15(neighbour, L::load(power + 1));
            for (int32_t i = 1; i < n - 1; ++i) {
                const typename L::I32 right = L::mul_q15(neighbour, L::load(power + i + 1));
                typename L::I32 sum = L::mul_q15(L::splat_w(SMOOTH_KEEP_Q15), L::load(smooth + i));
                sum = L::add(L::add(sum, left), L::add(L::mul_q15(L::splat_w(SMOOTH_CENTRE_Q15), L::load(power + i)), right));
                L::store(smooth + i, sum);
                track.template operator()<L>(i, sum);
                left = here;
                here = right;
            }
        }
    } else {
        power_lanes::for_bins<Vector>(1, n - 1, [&]<class L>(int32_t i) {
            typename L::I32 sum = L::mul_q15(L::splat_w(SMOOTH_KEEP_Q15), L::load(smooth + i));
            sum = L::add(sum, L::mul_q15(L::splat_w(SMOOTH_NEIGHBOUR_Q15), L::load(power + i - 1)));
            sum = L::add(sum, L::mul_q15(L::splat_w(SMOOTH_CENTRE_Q15), L::load(power + i)));
            sum = L::add(sum, L::mul_q15(L::splat_w(SMOOTH_NEIGHBOUR_Q15), L::load(power + i + 1)));
            L::store(smooth + i, sum);
            track.template operator()<L>(i, sum);
        });
    }
    // With one bin, both edge updates apply to it.
    smooth[0] = wrap_add(mul16x32_q15(SMOOTH_KEEP_Q15, smooth[0]), mul16x32_q15(SMOOTH_EDGE_Q15, power[0]));
    smooth[n - 1] =
        wrap_add(mul16x32_q15(SMOOTH_KEEP_Q15, smooth[n - 1]), mul16x32_q15(SMOOTH_EDGE_Q15, power[n - 1]));
    track.template operator()<power_lanes::ScalarLanes>(0, smooth[0]);
    if (n > 1) {
        track.template operator()<power_lanes::ScalarLanes>(n - 1, smooth[n - 1]);
    }
}

template <class Vector>
void noise_power_update_on(SuppressorState* state, int16_t beta_q15) {
    const int32_t n = state->bin_count;
    const int16_t keep_q15 = narrow16(ONE_Q15 - beta_q15);
    const int32_t* power = state->frame_power;
    int32_t* noise = state->noise_power;  // 128 times the power units

    // Updated where the bin holds no speech or its power is below the estimate.
    power_lanes::for_bins<Vector>(0, n, [&]<class L>(int32_t i) {
        const typename L::I32 old = L::load(noise + i);
        const typename L::I32 p = L::load(power + i);
        const typename L::I32 old_units = L::template shr<7>(L::add(old, L::splat(64)));  // noise_power_units
        const typename L::I32 updated =
            L::max(L::splat(0), L::add(L::mul_q15(L::splat_w(keep_q15), old),
                                       L::mul_q15(L::splat_w(beta_q15), L::template shl<7>(p))));
        const typename L::Mask take = L::either(L::is_zero(L::load(state->speech_presence + i)), L::less(p, old_units));
        L::store(noise + i, L::select(take, updated, old));
    });
    band_bank_from_spectrum(&state->bands, noise, noise + n);
}

template void minimum_tracking_update_on<power_lanes::ScalarLanes>(SuppressorState*);
template void noise_power_update_on<power_lanes::ScalarLanes>(SuppressorState*, int16_t);
#if QZ_POWER_LANES_VECTOR
template void minimum_tracking_update_on<power_lanes::VectorLanes>(SuppressorState*);
template void noise_power_update_on<power_lanes::VectorLanes>(SuppressorState*, int16_t);
#endif

void minimum_tracking_update(SuppressorState* state) { minimum_tracking_update_on<power_lanes::VectorLanes>(state); }

void noise_power_update(SuppressorState* state, int16_t beta_q15) {
    noise_power_update_on<power_lanes::VectorLanes>(state, beta_q15);
}

}  // namespace qz
