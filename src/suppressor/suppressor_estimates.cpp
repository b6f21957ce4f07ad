// suppressor_update_estimates: observe a frame without changing it, so that
// a later suppressor_run continues from it.
#include "fixed/primitives.h"
#include "suppressor/suppressor.h"
#include "suppressor/suppressor_frame.h"
#include "suppressor/tuning.h"

namespace qz {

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
