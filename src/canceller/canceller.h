// The echo canceller's operations, by role. The exported symbols forward to
// these (src/exports.cpp).
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

// Creation, reset and control.
void canceller_init(CancellerState* state, int32_t frame_length, int32_t filter_length);
void canceller_init_multi(CancellerState* state, int32_t frame_length, int32_t filter_length,
                          int32_t mic_count, int32_t speaker_count);
void canceller_reset(CancellerState* state);
void canceller_destroy(CancellerState* state);
int32_t canceller_control(CancellerState* state, int32_t request, int32_t* value);

// One frame: microphone and loudspeaker frames in, echo-free frame out.
void canceller_process(CancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out);
void canceller_cancel_legacy(CancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out);

// Buffered mode: loudspeaker queue and capture against its oldest frame.
void canceller_playback(CancellerState* state, const int16_t* play);
void canceller_capture(CancellerState* state, const int16_t* mic, int16_t* out);

// Residual-echo power spectrum for a linked suppressor: residual[0 ... L].
// length is not read.
void canceller_residual_echo(CancellerState* state, int32_t* residual, int32_t length);

}  // namespace qz
