// The suppressor's analysis (analysis.h): the window, framing, windowing,
// normalisation, power spectrum, minimum tracking and the noise estimate.
#include "suppressor/analysis.h"

#include "fft/scaled_fft.h"
#include "fixed/elementary.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/sample_pairs.h"
#include "suppressor/band_bank.h"
#include "suppressor/tuning.h"

namespace qz {

namespace {

// Tracking period in frames: minima get longer memories as the suppressor ages.
int32_t minimum_period(int32_t adapt_count) {
    for (const MinimumPeriod& period : MINIMUM_PERIODS) {
        if (adapt_count < period.count) return period.frames;
    }
    return MINIMUM_PERIOD_LAST_FRAMES;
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

// The peak's highest set bit is that of the OR of all the magnitudes, so the
// OR stands for the peak in fx_ilog2.
template <bool Armv6>
uint32_t window_frame(const int16_t* x, const int16_t* window, int16_t* out, int32_t count) {
    uint32_t bits = 0;
    int32_t i = 0;
    if constexpr (Armv6) {
        using namespace sample_pairs;
        uint32_t lanes = 0;
        for (; i + 2 <= count; i += 2) {
            const uint32_t y = mul_q15(load16x2(x + i), load16x2(window + i));
            store16x2(out + i, y);
            lanes |= abs16(y);
        }
        bits = fold_lanes(lanes);
    }
    for (; i < count; ++i) {
        out[i] = narrow16(mul16_q15(x[i], window[i]));
        bits |= static_cast<uint32_t>(abs32(out[i]));
    }
    return bits;
}

template <bool Armv6>
void shift_frame(int16_t* x, int32_t count, int32_t shift) {
    // shift_left: counts of 32 and more (modulo 256) give 0.
    const int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(shift) & 0xffu);
    if (bits == 0) return;
    int32_t i = 0;
    if constexpr (Armv6) {
        for (; i + 2 <= count; i += 2) {
            sample_pairs::store16x2(x + i, bits >= 32 ? 0u : sample_pairs::shl(sample_pairs::load16x2(x + i), bits));
        }
    }
    for (; i < count; ++i) x[i] = narrow16(shift_left(x[i], shift));
}

template <bool Armv6>
void power_spectrum(const int16_t* s, int32_t* power, int32_t n, RoundingShift back) {
    power[0] = shr_round(mul16(s[0], s[0]), back);
    int32_t i = 1;
    if constexpr (Armv6) {
        for (; i < n; ++i) {
            const uint32_t x = sample_pairs::load16x2(s + 2 * i - 1);
            power[i] = shr_round(sample_pairs::dot_self(x), back);
        }
    }
    for (; i < n; ++i) {
        power[i] = shr_round(wrap_add(mul16(s[2 * i - 1], s[2 * i - 1]), mul16(s[2 * i], s[2 * i])), back);
    }
}

// Bin i scales its real and imaginary part, bin 0 the DC value and bin
// N - 1 the Nyquist value; a bin's two parts are a word (at an odd offset).
template <bool Armv6>
void apply_gains(const int16_t* gain, int16_t* s, int32_t n) {
    s[0] = narrow16(mul16_r15(gain[0], s[0]));
    int32_t i = 1;
    if constexpr (Armv6) {
        for (; i < n; ++i) sample_pairs::store16x2(s + 2 * i - 1, sample_pairs::mul_r15(gain[i], sample_pairs::load16x2(s + 2 * i - 1)));
    }
    for (; i < n; ++i) {
        s[2 * i - 1] = narrow16(mul16_r15(gain[i], s[2 * i - 1]));
        s[2 * i] = narrow16(mul16_r15(gain[i], s[2 * i]));
    }
    s[2 * n - 1] = narrow16(mul16_r15(gain[n - 1], s[2 * n - 1]));
}

template <bool Armv6>
void synthesis_window(int16_t* x, const int16_t* window, RoundingShift back, int32_t count) {
    int32_t i = 0;
    if constexpr (Armv6) {
        using namespace sample_pairs;
        for (; i + 2 <= count; i += 2) store16x2(x + i, mul_q15(shr_round(load16x2(x + i), back), load16x2(window + i)));
    }
    for (; i < count; ++i) x[i] = narrow16(mul16_q15(narrow16(shr_round(x[i], back)), window[i]));
}

// The 16-bit sum wraps.
template <bool Armv6>
void overlap_add(const int16_t* work, int16_t* overlap, int16_t* frame, int32_t n) {
    int32_t i = 0;
    if constexpr (Armv6) {
        using namespace sample_pairs;
        for (; i + 2 <= n; i += 2) {
            store16x2(frame + i, add(load16x2(overlap + i), load16x2(work + i)));
            store16x2(overlap + i, load16x2(work + n + i));
        }
    }
    for (; i < n; ++i) {
        frame[i] = narrow16(overlap[i] + work[i]);
        overlap[i] = work[n + i];
    }
}

#define QZ_ANALYSIS_LOOPS(P)                                                                   \
    template uint32_t window_frame<P>(const int16_t*, const int16_t*, int16_t*, int32_t); \
    template void shift_frame<P>(int16_t*, int32_t, int32_t);                             \
    template void power_spectrum<P>(const int16_t*, int32_t*, int32_t, RoundingShift);   \
    template void apply_gains<P>(const int16_t*, int16_t*, int32_t);                       \
    template void synthesis_window<P>(int16_t*, const int16_t*, RoundingShift, int32_t);   \
    template void overlap_add<P>(const int16_t*, int16_t*, int16_t*, int32_t);
QZ_ANALYSIS_LOOPS(false)
QZ_ANALYSIS_LOOPS(true)
#undef QZ_ANALYSIS_LOOPS

void suppressor_analyse(SuppressorState* state, const int16_t* frame) {
    constexpr bool armv6 = sample_pairs::ARMV6_PAIRS;
    const int32_t n = state->bin_count;
    int16_t* work = state->work_frame;
    int16_t* history = state->analysis_history;

    // The previous frame and this one windowed, then the peak brought to
    // 2^NORMALISED_PEAK_BIT ... (16384 ... 32767); this frame stays as the
    // next one's first half.
    const uint32_t bits = window_frame<armv6>(history, state->analysis_window, work, n) |
                          window_frame<armv6>(frame, state->analysis_window + n, work + n, n);
    for (int32_t i = 0; i < n; ++i) history[i] = frame[i];
    const int32_t shift = NORMALISED_PEAK_BIT - fx_ilog2(bits);
    state->normalise_shift = shift;
    shift_frame<armv6>(work, 2 * n, shift);

    scaled_fft_forward(&state->transform, work, state->work_spectrum);

    // |X|^2 per bin (the Nyquist value is left out), back at the input scale.
    power_spectrum<armv6>(state->work_spectrum, state->frame_power, n, rounding_shift(2 * shift));
    band_bank_from_spectrum(&state->bands, state->frame_power, state->frame_power + n);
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
        for_groups<Vector, power_lanes::ScalarLanes>(1, n - 1, [&]<class L>(int32_t i) {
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
    int32_t* noise = state->noise_power;  // 2^NOISE_POWER_FRACTION_BITS times the power units

    // Updated where the bin holds no speech or its power is below the estimate.
    for_groups<Vector, power_lanes::ScalarLanes>(0, n, [&]<class L>(int32_t i) {
        const typename L::I32 old = L::load(noise + i);
        const typename L::I32 p = L::load(power + i);
        const typename L::I32 old_units = noise_power_units_on<L>(old);
        const typename L::I32 updated =
            L::max(L::splat(0), L::add(L::mul_q15(L::splat_w(keep_q15), old),
                                       L::mul_q15(L::splat_w(beta_q15), L::template shl<NOISE_POWER_FRACTION_BITS>(p))));
        const typename L::Mask take = L::either(L::is_zero(L::load(state->speech_presence + i)), L::less(p, old_units));
        L::store(noise + i, L::select(take, updated, old));
    });
    band_bank_from_spectrum(&state->bands, noise, noise + n);
}

template void minimum_tracking_update_on<power_lanes::ScalarLanes>(SuppressorState*);
template void noise_power_update_on<power_lanes::ScalarLanes>(SuppressorState*, int16_t);
#if QZ_FORMS_VECTOR
template void minimum_tracking_update_on<power_lanes::VectorLanes>(SuppressorState*);
template void noise_power_update_on<power_lanes::VectorLanes>(SuppressorState*, int16_t);
#endif

void minimum_tracking_update(SuppressorState* state) { minimum_tracking_update_on<power_lanes::VectorLanes>(state); }

void noise_power_update(SuppressorState* state, int16_t beta_q15) {
    noise_power_update_on<power_lanes::VectorLanes>(state, beta_q15);
}

}  // namespace qz
