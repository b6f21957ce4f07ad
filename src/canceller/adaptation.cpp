#include "canceller/adaptation.h"

#include "canceller/canceller.h"
#include "canceller/kernels.h"
#include "canceller/tuning.h"
#include "diag_hooks.h"
#include "diag_texts.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

namespace qz {

namespace {

// The transform size as the thresholds use it.
int32_t window_n(const CancellerState* state) { return narrow16(state->window_length); }

void clear_difference_stats(CancellerState* state) {
    state->diff_avg_fast = 0;
    state->diff_avg_slow = 0;
    state->diff_var_fast = PF_ZERO;
    state->diff_var_slow = PF_ZERO;
}

int32_t weight_count(const CancellerState* state) {
    return state->mic_count * state->block_count * state->speaker_count * state->window_length;
}

// Foreground takes the background's weights (rounded upper halves), and this
// frame's foreground echo estimate fades from the old filter's to the new.
void copy_to_foreground(CancellerState* state) {
    const int32_t count = weight_count(state);
    const int32_t* adaptive = state->adaptive_weights;
    int16_t* fixed = state->fixed_weights;
    for (int32_t k = 0; k < count; ++k) {
        fixed[k] = narrow16(shr_round(adaptive[k], 16));
    }
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int16_t* window = state->frame_window;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        int16_t* old_estimate = state->error_time + c * n + frame_length;
        const int16_t* new_estimate = state->echo_time + c * n + frame_length;
        for (int32_t i = 0; i < frame_length; ++i) {
            const int16_t fading = narrow16(mul16_q15(old_estimate[i], window[frame_length + i]));
            const int16_t rising = narrow16(mul16_q15(new_estimate[i], window[i]));
            old_estimate[i] = narrow16(fading + rising);
        }
    }
}

// Background is put back to the foreground; its estimate and error of this
// frame become the foreground's.
void restore_background(CancellerState* state, FrameEnergies* energies) {
    const int32_t count = weight_count(state);
    const int16_t* fixed = state->fixed_weights;
    int32_t* adaptive = state->adaptive_weights;
    for (int32_t k = 0; k < count; ++k) {
        adaptive[k] = static_cast<int32_t>(fixed[k]) * 65536;
    }
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        const int16_t* near = state->near_frame + c * frame_length;
        int16_t* error = state->error_time + c * n;
        int16_t* echo = state->echo_time + c * n + frame_length;
        for (int32_t i = 0; i < frame_length; ++i) {
            echo[i] = error[frame_length + i];
        }
        frame_difference(near, echo, error, frame_length);
    }
    energies->bg_error_energy = energies->fg_error_energy;
}

}  // namespace

void update_filter_difference_stats(CancellerState* state, const FrameEnergies* energies) {
    const int32_t fg = energies->fg_error_energy;
    const int32_t diff = energies->filter_diff_energy;
    const int32_t d = wrap_sub(fg, energies->bg_error_energy);
    state->diff_avg_fast = wrap_add(mul16x32_q15(FAST_KEEP_Q15, state->diff_avg_fast),
                                    mul16x32_q15(FAST_TAKE_Q15, d));
    state->diff_avg_slow = wrap_add(mul16x32_q15(SLOW_KEEP_Q15, state->diff_avg_slow),
                                    mul16x32_q15(SLOW_TAKE_Q15, d));
    state->diff_var_fast =
        pf_add(pf_mul(FAST_SPREAD_KEEP, state->diff_var_fast),
               pf_from_product(mul16x32_q15(FAST_TAKE_Q15, fg), mul16x32_q15(FAST_TAKE_Q15, diff)));
    state->diff_var_slow =
        pf_add(pf_mul(SLOW_SPREAD_KEEP, state->diff_var_slow),
               pf_from_product(mul16x32_q15(SLOW_TAKE_Q15, fg), mul16x32_q15(SLOW_TAKE_Q15, diff)));
}

FilterChoice select_filter(CancellerState* state, FrameEnergies* energies) {
    const int32_t fg = energies->fg_error_energy;
    const int32_t bg = energies->bg_error_energy;
    const int32_t d = wrap_sub(fg, bg);
    const int32_t abs_d = abs32(d);
    const int32_t avg_fast = state->diff_avg_fast;
    const int32_t avg_slow = state->diff_avg_slow;
    const PseudoFloat fg_times_diff = pf_from_product(fg, energies->filter_diff_energy);

    // The background is clearly better: its error is lower by more than the
    // spread the two filters' difference explains.
    const int32_t copy =
        pf_gt(pf_from_product(d, abs_d), fg_times_diff) ||
        pf_gt(pf_from_product(avg_fast, abs32(avg_fast)), pf_mul(COPY_FAST_SHARE, state->diff_var_fast)) ||
        pf_gt(pf_from_product(avg_slow, abs32(avg_slow)), pf_mul(COPY_SLOW_SHARE, state->diff_var_slow));
    if (copy) {
        clear_difference_stats(state);
        copy_to_foreground(state);
        return FILTER_COPY_TO_FOREGROUND;
    }

    // The background has gone clearly wrong.
    const int32_t restore_now =
        pf_gt(pf_from_product(wrap_sub(bg, fg), abs_d), pf_mul(RESTORE_FACTOR, fg_times_diff));
    const int32_t restore_fast = pf_gt(pf_from_product(wrap_neg(avg_fast), abs32(avg_fast)),
                                       pf_mul(RESTORE_FACTOR, state->diff_var_fast));
    const int32_t restore_slow = pf_gt(pf_from_product(wrap_neg(avg_slow), abs32(avg_slow)),
                                       pf_mul(RESTORE_FACTOR, state->diff_var_slow));
    if (restore_now || restore_fast || restore_slow) {
        restore_background(state, energies);
        clear_difference_stats(state);
        return FILTER_RESTORE_BACKGROUND;
    }
    return FILTER_KEEP;
}

int32_t check_divergence(CancellerState* state, const FrameEnergies* energies, int16_t* out) {
    const int32_t n = window_n(state);
    if (energies->bg_echo_energy < 0 || energies->far_energy < 0 || energies->bg_error_energy < 0) {
        // An energy overflowed: the frame's output cannot be trusted.
        state->divergence_count = wrap_add(state->divergence_count, DIVERGENCE_RESET_COUNT);
        const int32_t count = state->mic_count * state->frame_length;
        for (int32_t i = 0; i < count; ++i) {
            out[i] = 0;
        }
    } else if ((energies->fg_error_energy >> 2) >
               wrap_add(divergence_margin(n), energies->near_energy)) {
        state->divergence_count = wrap_add(state->divergence_count, 1);
    } else {
        state->divergence_count = 0;
    }
    if (state->divergence_count >= DIVERGENCE_RESET_COUNT) {
        diag_warning(DIAG_CANCELLER_RESET);
        canceller_reset(state);
        return 1;
    }
    return 0;
}

void update_far_power(CancellerState* state) {
    const int32_t n = state->window_length;
    const int32_t bins = state->frame_length + 1;
    for (int32_t s = 0; s < state->speaker_count; ++s) {
        packed_power_spectrum_add(state->far_spectra + s * n, state->far_psd, n);
    }
    const int16_t rate_q15 = div32_16(FAR_POWER_RATE_Q15, state->block_count);
    const int16_t keep_q15 = narrow16(ONE_Q15 - rate_q15);
    psd_smooth_update(keep_q15, rate_q15, 1, state->far_psd, state->far_power, bins);
}

template <class Vector>
void psd_smooth_update_on(int16_t keep_q15, int16_t rate_q15, int32_t bias, const int32_t* psd, int32_t* smooth,
                          int32_t count) {
    for_groups<Vector, power_lanes::ScalarLanes>(0, count, [&]<class L>(int32_t k) {
        const typename L::I32 kept = L::add(L::mul_q15(L::splat_w(keep_q15), L::load(smooth + k)), L::splat(bias));
        L::store(smooth + k, L::add(kept, L::mul_q15(L::splat_w(rate_q15), L::load(psd + k))));
    });
}

template void psd_smooth_update_on<power_lanes::ScalarLanes>(int16_t, int16_t, int32_t, const int32_t*, int32_t*, int32_t);
#if QZ_FORMS_VECTOR
template void psd_smooth_update_on<power_lanes::VectorLanes>(int16_t, int16_t, int32_t, const int32_t*, int32_t*, int32_t);
#endif

void psd_smooth_update(int16_t keep_q15, int16_t rate_q15, int32_t bias, const int32_t* psd, int32_t* smooth,
                       int32_t count) {
    psd_smooth_update_on<power_lanes::VectorLanes>(keep_q15, rate_q15, bias, psd, smooth, count);
}

template <class Vector>
void leak_terms_on(CancellerState* state, PseudoFloat* terms) {
    const int16_t rate_q15 = state->spectrum_smoothing;
    const int16_t keep_q15 = narrow16(ONE_Q15 - rate_q15);
    int32_t* err_smooth = state->err_psd_smooth;
    int32_t* echo_smooth = state->echo_psd_smooth;
    const int32_t* err_psd = state->err_psd;
    const int32_t* echo_psd = state->echo_psd;
    const int32_t bins = state->frame_length + 1;
    for_groups<Vector, power_lanes::ScalarLanes>(0, bins, [&]<class L>(int32_t k) {
        const typename L::PF de = L::pf_from_int32(L::sub(L::load(err_psd + k), L::load(err_smooth + k)));
        const typename L::PF dy = L::pf_from_int32(L::sub(L::load(echo_psd + k), L::load(echo_smooth + k)));
        L::store_pf_pairs(terms + 2 * k, L::pf_mul(de, dy), L::pf_mul(dy, dy));
    });
    psd_smooth_update_on<Vector>(keep_q15, rate_q15, 0, err_psd, err_smooth, bins);
    psd_smooth_update_on<Vector>(keep_q15, rate_q15, 0, echo_psd, echo_smooth, bins);
}

template void leak_terms_on<power_lanes::ScalarLanes>(CancellerState*, PseudoFloat*);
#if QZ_FORMS_VECTOR
template void leak_terms_on<power_lanes::VectorLanes>(CancellerState*, PseudoFloat*);
#endif

void update_leak_estimate(CancellerState* state, const FrameEnergies* energies) {
    // Regression of the error power's deviations on the echo power's, over
    // the bins: the per-bin terms a group of bins at a time, their sums
    // (which round at every step) from the top bin down.
    PseudoFloat terms[2 * CANCELLER_MAX_BINS];
    leak_terms_on<power_lanes::VectorLanes>(state, terms);
    // The terms' exponents lie within -30 ... 50 (pf_mul of two
    // pf_from_int32), inside pf_add_down_pairs' range.
    PseudoFloat cross = PF_ONE;
    PseudoFloat deviation = PF_ONE;
    pf_add_down_pairs(cross, deviation, terms, state->frame_length + 1);
    deviation = pf_sqrt(deviation);
    cross = pf_divu(cross, deviation);

    // Smoothing rate: proportional to the echo's share of the error, bounded.
    const int32_t bg_error = energies->bg_error_energy;
    int32_t rate_num = mul16x32_q15(state->beta_base, energies->bg_echo_energy);
    const int32_t ceiling = mul16x32_q15(state->beta_ceiling, bg_error);
    if (ceiling < rate_num) {
        rate_num = ceiling;
    }
    const PseudoFloat update_rate = pf_div_int32(rate_num, bg_error);
    const PseudoFloat complement = pf_sub(PF_ONE, update_rate);
    state->corr_err_echo =
        pf_add(pf_mul(complement, state->corr_err_echo), pf_mul(update_rate, cross));
    state->echo_energy =
        pf_add(pf_mul(complement, state->echo_energy), pf_mul(update_rate, deviation));

    if (pf_lt(state->echo_energy, PF_ONE)) {
        state->echo_energy = PF_ONE;
    }
    const PseudoFloat corr_floor = pf_mul(LEAK_CORRELATION_FLOOR, state->echo_energy);
    if (pf_lt(state->corr_err_echo, corr_floor)) {
        state->corr_err_echo = corr_floor;
    }
    if (pf_gt(state->corr_err_echo, state->echo_energy)) {
        state->corr_err_echo = state->echo_energy;
    }
    // The ratio is at most one, so it is taken in Q14 and doubled into Q15.
    const int16_t ratio_q14 = pf_to_int16(pf_shl(pf_divu(state->corr_err_echo, state->echo_energy), 14));
    state->leak_ratio = double_q15(ratio_q14);
}

int16_t residual_ratio_q15(const CancellerState* state, const FrameEnergies* energies) {
    // The residual echo energy: three times the leaked echo plus a share of
    // the far end, or the echo explained by the error-echo correlation if
    // larger, at most half the error energy; returned as its share of the
    // error energy.
    const int32_t bg_error = energies->bg_error_energy;
    const int32_t bg_echo = energies->bg_echo_energy;
    int32_t residual = mul16x32_q15(state->leak_ratio, bg_echo);
    residual = wrap_add(energies->far_energy >> 13, wrap_mul(3, residual));
    const PseudoFloat cross = pf_from_int32(energies->error_echo_cross);
    const PseudoFloat explained = pf_divu(pf_mul(cross, cross), pf_from_int32(wrap_add(bg_echo, 1)));
    if (pf_gt(explained, pf_from_int32(bg_error))) {
        residual = bg_error;
    } else if (pf_to_int32(explained) > residual) {
        residual = pf_to_int32(explained);
    }
    if ((bg_error >> 1) < residual) {
        residual = bg_error >> 1;
    }
    return pf_to_int16(pf_shl(pf_div_int32(residual, bg_error), 15));
}

void update_adapted_state(CancellerState* state, const FrameEnergies* energies) {
    if (state->adapted_flag == 0 && state->adaptation_sum > state->block_count * 32768 &&
        mul16x32_q15(state->leak_ratio, energies->bg_echo_energy) >
            mul16x32_q15(ADAPTED_LEAK_Q15, energies->bg_echo_energy)) {
        state->adapted_flag = 1;
    }
}

template <class Vector>
void write_step_table_on(CancellerState* state, const FrameEnergies* energies, int16_t residual_ratio_q15) {
    const int32_t bins = state->frame_length + 1;
    PseudoFloat* step = state->inv_far_power;
    const int32_t* far_power = state->far_power;
    if (state->adapted_flag != 0) {
        // Step per bin: the estimated residual echo power over error power
        // times far-end power. Both powers are taken at eight times the
        // power units; the 2^27 puts the plain ratio at the weights' Q27.
        const int16_t leak_q15 = state->leak_ratio;
        const int32_t* err_psd = state->err_psd;
        const int32_t* echo_psd = state->echo_psd;
        // A group of bins at a time (fixed/power_lanes.h).
        for_groups<Vector, power_lanes::ScalarLanes>(0, bins, [&]<class L>(int32_t k) {
            using I32 = typename L::I32;
            const I32 error_x8 = L::add(L::template shl<3>(L::load(err_psd + k)), L::splat(1));
            // The leak's share of the echo power, at most half the error power.
            I32 residual_x8 = L::min(L::mul_q15(L::splat_w(leak_q15), L::template shl<3>(L::load(echo_psd + k))),
                                     L::template shr<1>(error_x8));
            residual_x8 = L::add(L::mul_q15(L::splat_w(RESIDUAL_KEEP_Q15), residual_x8),
                                 L::mul_q15(L::splat_w(RESIDUAL_RATIO_SHARE_Q15),
                                            L::mul_q15(L::splat_w(residual_ratio_q15), error_x8)));
            const typename L::PF divisor =
                L::pf_from_product(error_x8, L::add(L::load(far_power + k), L::splat(FAR_POWER_BIAS)));
            L::store_pf(step + k, L::pf_shl(L::pf_div_to_pf(residual_x8, divisor), ADAPTED_STEP_EXPONENT));
        });
        return;
    }

    // Not yet adapted: one step for every bin, a quarter of the far-end to
    // error energy ratio (at most a quarter), nothing while the far end is quiet.
    const int32_t n = window_n(state);
    const int32_t bg_error = energies->bg_error_energy;
    int16_t initial_step_q15 = 0;
    if (energies->far_energy > quiet_far_energy(n)) {
        int32_t step_energy = mul16x32_q15(INITIAL_STEP_SHARE_Q15, energies->far_energy);
        if ((bg_error >> 2) < step_energy) {
            step_energy = bg_error >> 2;
        }
        initial_step_q15 = pf_to_int16(pf_shl(pf_div_int32(step_energy, bg_error), 15));
    }
    // A Q15 step over the far power; 2^12 more puts it at the weights' Q27.
    for (int32_t k = 0; k < bins; ++k) {
        step[k] = pf_shl(pf_div_int32(initial_step_q15, wrap_add(far_power[k], FAR_POWER_BIAS)), INITIAL_STEP_EXPONENT);
    }
    // The sum only has to pass M in Q15; it is held at the int32 maximum
    // rather than wrapping negative, which after about half an hour of steps
    // without echo would lock the canceller out of the adapted state.
    state->adaptation_sum = initial_step_q15 > 0x7fffffff - state->adaptation_sum
                                ? 0x7fffffff
                                : state->adaptation_sum + initial_step_q15;
}

template void write_step_table_on<power_lanes::ScalarLanes>(CancellerState*, const FrameEnergies*, int16_t);
#if QZ_FORMS_VECTOR
template void write_step_table_on<power_lanes::VectorLanes>(CancellerState*, const FrameEnergies*, int16_t);
#endif

void write_step_table(CancellerState* state, const FrameEnergies* energies, int16_t residual_ratio_q15) {
    write_step_table_on<power_lanes::VectorLanes>(state, energies, residual_ratio_q15);
}

void update_step_control(CancellerState* state, FrameEnergies* energies) {
    // Error floor: keeps every later division's divisor positive.
    const int32_t error_floor = error_energy_floor(window_n(state));
    if (energies->bg_error_energy < error_floor) {
        energies->bg_error_energy = error_floor;
    }
    update_far_power(state);
    update_leak_estimate(state, energies);
    const int16_t residual_q15 = residual_ratio_q15(state, energies);
    update_adapted_state(state, energies);
    write_step_table(state, energies, residual_q15);
}

}  // namespace qz
