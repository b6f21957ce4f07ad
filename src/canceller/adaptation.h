// Adaptation control of the canceller's frame: filter-difference statistics,
// filter selection, the divergence check and the step-size control that
// writes the next frame's step table. Called only from canceller_process, in
// the frame's order; split out so each decision can be tested on its own.
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

// Energies of one frame, sums of scaled_inner_product over L samples
// (sample^2 / 64), all wrapping int32. Formed by the data path.
struct FrameEnergies {
    int32_t far_energy;          // conditioned loudspeaker frame
    int32_t fg_error_energy;     // foreground error
    int32_t bg_error_energy;     // background error (changed by selection and the floor)
    int32_t filter_diff_energy;  // foreground minus background echo estimate, plus 10 per channel
    int32_t error_echo_cross;    // background error against background echo estimate
    int32_t bg_echo_energy;      // background echo estimate
    int32_t near_energy;         // conditioned microphone frame
};

enum FilterChoice : int32_t {
    FILTER_KEEP = 0,
    FILTER_COPY_TO_FOREGROUND = 1,
    FILTER_RESTORE_BACKGROUND = 2
};

// Smoothed mean and spread of fg_error_energy - bg_error_energy.
void update_filter_difference_stats(CancellerState* state, const FrameEnergies* energies);

// Decides between the filters. Copying to the foreground also cross-fades
// the foreground echo estimate (error_time second half) of this frame;
// restoring the background also replaces the background echo estimate and
// error and sets bg_error_energy to fg_error_energy.
FilterChoice select_filter(CancellerState* state, FrameEnergies* energies);

// Counts suspicious frames; on an overflowed (negative) energy zeroes the
// output frame. Returns 1 after resetting the canceller (the frame ends).
int32_t check_divergence(CancellerState* state, const FrameEnergies* energies, int16_t* out);

// The step-size control after a frame that did not reset: error floor,
// far-end power, leak estimate, residual ratio, adapted state and the step
// table inv_far_power for the next frame's update.
void update_step_control(CancellerState* state, FrameEnergies* energies);

// The parts of update_step_control, in its order.
void update_far_power(CancellerState* state);
void update_leak_estimate(CancellerState* state, const FrameEnergies* energies);
// The leak estimate's per-bin terms, bins 0 ... L: the deviations
// de = err_psd - err_psd_smooth and dy = echo_psd - echo_psd_smooth as
// pseudo-floats, terms[2 k] = de dy and terms[2 k + 1] = dy dy; then the two
// smoothed spectra are updated (psd_smooth_update). On the register form
// Vector of fixed/power_lanes.h, as below.
template <class Vector>
void leak_terms_on(CancellerState* state, PseudoFloat* terms);
// smooth[k] = keep smooth[k] + bias + rate psd[k] (Q15 weights, mul16x32_q15,
// wrapping sums), k < count, on the register form Vector of
// fixed/power_lanes.h (VectorLanes is what psd_smooth_update runs,
// ScalarLanes the reference; both built). The leak estimate's spectra take
// no bias, the far-end power 1.
void psd_smooth_update(int16_t keep_q15, int16_t rate_q15, int32_t bias, const int32_t* psd, int32_t* smooth,
                       int32_t count);
template <class Vector>
void psd_smooth_update_on(int16_t keep_q15, int16_t rate_q15, int32_t bias, const int32_t* psd, int32_t* smooth,
                          int32_t count);
int16_t residual_ratio_q15(const CancellerState* state, const FrameEnergies* energies);
void update_adapted_state(CancellerState* state, const FrameEnergies* energies);
void write_step_table(CancellerState* state, const FrameEnergies* energies, int16_t residual_ratio_q15);
// write_step_table on the register form Vector of fixed/power_lanes.h (as above).
template <class Vector>
void write_step_table_on(CancellerState* state, const FrameEnergies* energies, int16_t residual_ratio_q15);

}  // namespace qz
