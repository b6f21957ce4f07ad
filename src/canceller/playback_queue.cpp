// Buffered playback/capture around the frame procedure.
//
// The queue holds whole loudspeaker frames, oldest first from entry 0, and
// playback_fill is 0, L, 2L or 3L samples. It starts with two frames in it,
// so under strict alternation a loudspeaker frame meets the microphone frame
// of the second capture after it was queued.
#include "canceller/canceller.h"
#include "diag_hooks.h"
#include "diag_texts.h"
#include "fixed/primitives.h"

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

}  // namespace qz
