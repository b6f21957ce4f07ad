// The suppressor's frame: the echo input from a linked canceller, analysis
// (analysis.cpp), the gains (gain.cpp), synthesis by overlap-add and the
// speech flag; and the estimate-only update, which observes a frame without
// changing it so that a later suppressor_run continues from it.
#include "canceller/canceller.h"
#include "fft/scaled_fft.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/sample_pairs.h"
#include "suppressor/analysis.h"
#include "suppressor/band_bank.h"
#include "suppressor/gain.h"
#include "suppressor/suppressor.h"
#include "suppressor/tuning.h"

namespace qz {

namespace {

// Echo estimate: the linked canceller's residual, decaying by 0.6 per frame
// unless the new residual is larger; zero when no canceller is linked.
void echo_input(SuppressorState* state) {
    const int32_t n = state->bin_count;
    int32_t* echo = state->echo_power;
    if (state->linked_canceller == nullptr) {
        for (int32_t i = 0; i < n + state->band_count; ++i) echo[i] = 0;
        return;
    }
    canceller_residual_echo(state->linked_canceller, state->echo_residual, n);
    const int32_t* residual = state->echo_residual;
    for_groups<power_lanes::VectorLanes, power_lanes::ScalarLanes>(0, n, [&]<class L>(int32_t i) {
        L::store(echo + i, L::max(L::mul_q15(L::splat_w(ECHO_DECAY_Q15), L::load(echo + i)), L::load(residual + i)));
    });
    band_bank_from_spectrum(&state->bands, echo, echo + n);
}

// Gains on the packed spectrum, inverse transform, undo the normalisation,
// synthesis window and overlap-add into the caller's frame (analysis.h).
void synthesise(SuppressorState* state, int16_t* frame) {
    constexpr bool armv6 = sample_pairs::ARMV6_PAIRS;
    const int32_t n = state->bin_count;
    int16_t* work = state->work_frame;
    apply_gains<armv6>(state->applied_gain, state->work_spectrum, n);
    scaled_fft_inverse(&state->transform, state->work_spectrum, work);
    synthesis_window<armv6>(work, state->analysis_window, rounding_shift(state->normalise_shift), 2 * n);
    overlap_add<armv6>(work, state->synthesis_overlap, frame, n);
}

// Hysteresis: speech starts above the onset probability and continues
// above the hold probability.
int32_t speech_flag(SuppressorState* state, int16_t frame_probability_q15) {
    state->speech_probability = frame_probability_q15;
    if (state->speech_detection_on == 0) return 1;
    const bool speech = frame_probability_q15 > state->onset_probability ||
                        (state->last_speech_flag == 1 && frame_probability_q15 > state->hold_probability);
    state->last_speech_flag = speech ? 1 : 0;
    return state->last_speech_flag;
}

}  // namespace

int32_t suppressor_run(SuppressorState* state, int16_t* frame) {
    const int32_t n = state->bin_count;
    const int32_t m = state->band_count;

    const int16_t beta_q15 = suppressor_frame_counters(state);
    echo_input(state);
    suppressor_analyse(state, frame);
    minimum_tracking_update(state);
    noise_power_update(state, beta_q15);
    if (state->adapt_count == 1) {
        for (int32_t i = 0; i < n + m; ++i) state->prev_clean_power[i] = state->frame_power[i];
    }

    const int16_t frame_probability_q15 = compute_gains(state);

    if (state->noise_reduction_on == 0) {
        for (int32_t i = 0; i < n + m; ++i) state->applied_gain[i] = ONE_Q15;
    }
    synthesise(state, frame);
    return speech_flag(state, frame_probability_q15);
}

int32_t suppressor_run_legacy(SuppressorState* state, int16_t* frame, void* unused) {
    (void)unused;
    return suppressor_run(state, frame);
}

void suppressor_update_estimates(SuppressorState* state, int16_t* frame) {
    const int32_t n = state->bin_count;

    // adapt_count stays: the first suppressor_run still does its first-frame work.
    state->minimum_age = wrap_add(state->minimum_age, 1);
    suppressor_analyse(state, frame);
    minimum_tracking_update(state);

    // Noise estimate with fixed weights 0.95 / 0.05, inner bins only; bins 0
    // and N - 1 and the bands keep their estimates.
    const int32_t* power = state->frame_power;
    int32_t* noise = state->noise_power;
    for (int32_t i = 1; i < n - 1; ++i) {
        if (state->speech_presence[i] == 0 || power[i] < noise_power_units(noise[i])) {
            noise[i] = wrap_add(mul16x32_q15(ESTIMATE_NOISE_KEEP_Q15, noise[i]),
                                mul16x32_q15(ESTIMATE_NOISE_TAKE_Q15, wrap_shl(power[i], 7)));
        }
    }

    // The frame weighted once by the window's second half, to be overlap-added
    // by the next suppressor_run.
    for (int32_t i = 0; i < n; ++i) {
        state->synthesis_overlap[i] = narrow16(mul16_q15(frame[i], state->analysis_window[n + i]));
    }
    for (int32_t i = 0; i < n + state->band_count; ++i) {
        state->prev_clean_power[i] = power[i];
    }
}

}  // namespace qz
