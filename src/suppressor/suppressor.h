// The suppressor's operations, by role. The exported symbols forward to
// these (src/exports.cpp).
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

void suppressor_init(SuppressorState* state, int32_t frame_length, int32_t sample_rate);
void suppressor_destroy(SuppressorState* state);
int32_t suppressor_control(SuppressorState* state, int32_t request, void* argument);

// Enhances frame[N] in place; returns the speech flag.
int32_t suppressor_run(SuppressorState* state, int16_t* frame);
int32_t suppressor_run_legacy(SuppressorState* state, int16_t* frame, void* unused);

// Updates the estimates from frame[N] without changing it.
void suppressor_update_estimates(SuppressorState* state, int16_t* frame);

}  // namespace qz
