// Buffered playback/capture around the frame procedure, and the residual
// echo estimate handed to a linked suppressor.
//
// The queue holds whole loudspeaker frames, oldest first from entry 0, and
// playback_fill is 0, L, 2L or 3L samples. It starts with two frames in it,
// so under strict alternation a loudspeaker frame meets the microphone frame
// of the second capture after it was queued.
#include "canceller/canceller.h"
#include "canceller/kernels.h"
#include "diag_hooks.h"
#include "diag_texts.h"
#include "fft/scaled_fft.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/sample_pairs.h"

namespace qz {

void canceller_playback(CancellerState* state, const int16_t* play) {
    const int32_t l = state->frame_length;
    if (state->capture_started == 0) {
        diag_warning(DIAG_FIRST_PLAYBACK_DISCARDED);
        return;
    }
    if (state->playback_fill > 2 * l) {
        diag_warning(DIAG_PLAYBACK_QUEUE_FULL);
        return;
    }
    int16_t* tail = state->playback_queue + state->playback_fill;
    for (int32_t i = 0; i < l; ++i) tail[i] = play[i];
    state->playback_fill += l;

    if (state->playback_fill <= l) {
        // The queue ran dry: queue the same frame twice to restore the delay.
        diag_warning(DIAG_PLAYBACK_AUTO_FILL);
        for (int32_t i = 0; i < l; ++i) tail[l + i] = play[i];
        state->playback_fill += l;
    }
}

void canceller_capture(CancellerState* state, const int16_t* mic, int16_t* out) {
    const int32_t l = state->frame_length;
    state->capture_started = 1;
    if (state->playback_fill < l) {
        diag_warning(DIAG_NO_PLAYBACK_FRAME);
        for (int32_t i = 0; i < l; ++i) out[i] = mic[i];
        return;
    }
    canceller_process(state, mic, state->playback_queue, out);

    state->playback_fill -= l;
    int16_t* queue = state->playback_queue;
    for (int32_t i = 0; i < state->playback_fill; ++i) queue[i] = queue[l + i];
}

// Power spectrum of the windowed removed echo (previous and current frame),
// scaled by twice the leak ratio (at most one): residual[0 ... L]. Uses
// echo_time and echo_spectrum as working space; length is not read.
void canceller_residual_echo(CancellerState* state, int32_t* residual, int32_t length) {
    (void)length;
    const int32_t l = state->frame_length;
    const int32_t n = state->window_length;
    sample_pairs::window_q15<sample_pairs::ARMV6_PAIRS>(state->last_echo_time, state->frame_window, state->echo_time, n);
    scaled_fft_forward(&state->transform, state->echo_time, state->echo_spectrum);
    packed_power_spectrum(state->echo_spectrum, residual, n);

    const int16_t gain_q15 = double_q15(state->leak_ratio);
    for_groups<power_lanes::VectorLanes, power_lanes::ScalarLanes>(0, l + 1, [&]<class L>(int32_t k) {
        L::store(residual + k, L::mul_q15(L::splat_w(gain_q15), L::load(residual + k)));
    });
}

}  // namespace qz
