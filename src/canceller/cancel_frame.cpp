// The canceller's frame: conditioning, the two partitioned frequency-domain
// filters (foreground int16 Q11 weights producing the output, background
// int32 Q27 weights adapting), the weight update and constraint, the output
// and the spectra that the next frame's update and the adaptation control
// read, and the residual echo estimate handed to a linked suppressor.
// Filters, estimates and errors wrap; only conditioning and output clamp.
#include "canceller/adaptation.h"
#include "canceller/canceller.h"
#include "canceller/frame_loops.h"
#include "canceller/kernels.h"
#include "canceller/tuning.h"
#include "fft/scaled_fft.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"
#include "fixed/sample_pairs.h"

namespace qz {

namespace {

using frame_loops::ARMV6_LOOPS;
using frame_loops::ARMV6_RECURSIONS;

// Arms the one-frame hold unless a longer one is running.
void arm_short_hold(CancellerState* state) {
    if (state->saturation_hold == 0) {
        state->saturation_hold = 1;
    }
}

// DC notch (into scratch_a, working space here) and pre-emphasis of each
// microphone channel into near_frame.
void condition_microphone(CancellerState* state, const int16_t* mic) {
    const int32_t frame_length = state->frame_length;
    const int32_t mic_count = state->mic_count;
    int16_t* notched = state->scratch_a;
    for (int32_t c = 0; c < mic_count; ++c) {
        dc_reject_notch(mic + c, state->dc_pole_radius, notched, frame_length, state->dc_filter_state + 2 * c,
                        mic_count);
        if (frame_loops::preemphasise_frame<ARMV6_LOOPS>(notched, 1, state->near_preemph_mem[c], state->preemph_coef,
                                                         state->near_frame + c * frame_length, frame_length) != 0) {
            arm_short_hold(state);
        }
        state->near_preemph_mem[c] = notched[frame_length - 1];
    }
}

// Pre-emphasis of each loudspeaker channel into the second half of far_time,
// the first half taking the previous frame. An overload holds the updates of
// every block that will filter the clipped frame.
void condition_loudspeaker(CancellerState* state, const int16_t* far) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t speaker_count = state->speaker_count;
    for (int32_t s = 0; s < speaker_count; ++s) {
        int16_t* previous = state->far_time + s * n;
        int16_t* current = previous + frame_length;
        frame_loops::move_samples_up<true>(current, previous, frame_length);
        if (frame_loops::preemphasise_frame<ARMV6_LOOPS>(far + s, speaker_count, state->far_preemph_mem[s], state->preemph_coef, current,
                               frame_length) != 0) {
            state->saturation_hold = state->block_count + 1;
        }
        state->far_preemph_mem[s] = far[(frame_length - 1) * speaker_count + s];
    }
}

// Ages the spectrum history by one block and transforms the newest window.
void update_spectrum_history(CancellerState* state) {
    const int32_t n = state->window_length;
    const int32_t channel_stride = state->speaker_count * n;
    int16_t* spectra = state->far_spectra;
    // Every block of every channel moves up by one block, oldest first.
    frame_loops::move_samples_up<true>(spectra, spectra + channel_stride, state->block_count * channel_stride);
    for (int32_t s = 0; s < state->speaker_count; ++s) {
        scaled_fft_forward(&state->transform, state->far_time + s * n, spectra + s * n);
    }
}

int32_t far_frame_energy(const CancellerState* state) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int32_t energy = 0;
    for (int32_t s = 0; s < state->speaker_count; ++s) {
        const int16_t* current = state->far_time + s * n + frame_length;
        energy = wrap_add(energy, scaled_inner_product(current, current, frame_length));
    }
    return energy;
}

// Foreground echo estimate into error_time's second half and its error into
// the first half; returns the error energy.
int32_t run_foreground(CancellerState* state) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count * state->speaker_count;
    int32_t energy = 0;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        int16_t* spectrum = state->echo_spectrum + c * n;
        int16_t* error = state->error_time + c * n;
        const int16_t* near = state->near_frame + c * frame_length;
        block_filter_w16(state->far_spectra, state->fixed_weights + c * blocks * n, spectrum, n, blocks);
        scaled_fft_inverse(&state->transform, spectrum, error);
        frame_loops::difference<ARMV6_LOOPS>(near, error + frame_length, error, frame_length);
        energy = wrap_add(energy, scaled_inner_product(error, error, frame_length));
    }
    return energy;
}

// Background update with the previous frame's error spectrum and step
// table; each block is corrected against the far spectrum it filtered then.
void update_weights(CancellerState* state) {
    if (state->saturation_hold != 0) {
        state->saturation_hold = state->saturation_hold - 1;
        return;
    }
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count;
    const int32_t speakers = state->speaker_count;
    int32_t* gradient = state->gradient;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        const int16_t* error_spectrum = state->error_spectrum + c * n;
        for (int32_t s = 0; s < speakers; ++s) {
            for (int32_t j = blocks - 1; j >= 0; --j) {
                const PseudoFloat block_step = pf_shl(pf_from_int32(state->block_weights[j]), -15);
                // Where the build adds the gradient into the weights as it is
                // made (kernels.cpp), every block but the frame's last, whose
                // gradient the record keeps; the other builds store it and add.
                if (bin_lanes::GRADIENT_IN_PLACE && (j != 0 || s != speakers - 1 || c != state->mic_count - 1)) {
                    scaled_cross_spectrum_add(state->inv_far_power, block_step,
                                              state->far_spectra + ((j + 1) * speakers + s) * n, error_spectrum,
                                              state->adaptive_weights + ((c * blocks + j) * speakers + s) * n, n);
                    continue;
                }
                scaled_cross_spectrum(state->inv_far_power, block_step,
                                      state->far_spectra + ((j + 1) * speakers + s) * n, error_spectrum,
                                      gradient, n);
                frame_loops::add_gradient<ARMV6_RECURSIONS>(
                    state->adaptive_weights + ((c * blocks + j) * speakers + s) * n, gradient, n);
            }
        }
    }
}

// Halves the second half of one block's time-domain response: the Q27
// weights rounded to a Q6 spectrum (>> 21), back to Q6 taps, the second half
// times 8 (Q9), forward again and subtracted at Q26 (<< 17), which is half of
// it at the weights' Q27.
void constrain_block(CancellerState* state, int32_t* w) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int16_t* spectrum = state->scratch_b;
    int16_t* response = state->scratch_a;
    frame_loops::round_weights_q6<ARMV6_LOOPS>(w, spectrum, n);
    scaled_fft_inverse(&state->transform, spectrum, response);
    frame_loops::clear_samples<ARMV6_LOOPS>(response, frame_length);
    frame_loops::times8<ARMV6_LOOPS>(response + frame_length, n - frame_length);
    scaled_fft_forward_lower_zero(&state->transform, response, spectrum);
    frame_loops::subtract_correction<ARMV6_LOOPS>(w, spectrum, n);
}

// Block 0 on every frame and one further block in rotation, so two
// constraint passes per frame whatever the filter length.
void constrain_weights(CancellerState* state) {
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count;
    const int32_t speakers = state->speaker_count;
    const int32_t rotating = blocks >= 2 ? state->frame_counter % (blocks - 1) + 1 : 0;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        for (int32_t s = 0; s < speakers; ++s) {
            for (int32_t j = 0; j < blocks; ++j) {
                if (j == 0 || j == rotating) {
                    constrain_block(state, state->adaptive_weights + ((c * blocks + j) * speakers + s) * n);
                }
            }
        }
    }
}

// Background echo estimate into echo_time's second half and its error into
// error_time's first half; fills the filter-difference and error energies.
void run_background(CancellerState* state, FrameEnergies* energies) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count * state->speaker_count;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        int16_t* spectrum = state->echo_spectrum + c * n;
        int16_t* echo = state->echo_time + c * n;
        int16_t* error = state->error_time + c * n;
        const int16_t* near = state->near_frame + c * frame_length;
        block_filter_w32(state->far_spectra, state->adaptive_weights + c * blocks * n, spectrum, n, blocks);
        scaled_fft_inverse(&state->transform, spectrum, echo);
        const int16_t* bg_estimate = echo + frame_length;
        const int16_t* fg_estimate = error + frame_length;
        frame_loops::difference<ARMV6_LOOPS>(fg_estimate, bg_estimate, error, frame_length);
        energies->filter_diff_energy = wrap_add(
            energies->filter_diff_energy, wrap_add(scaled_inner_product(error, error, frame_length), FILTER_DIFF_BIAS));
        frame_loops::difference<ARMV6_LOOPS>(near, bg_estimate, error, frame_length);
        energies->bg_error_energy =
            wrap_add(energies->bg_error_energy, scaled_inner_product(error, error, frame_length));
    }
}

// De-emphasised foreground error of channel c into the caller's frame. A
// raw microphone sample beyond the overload level arms the short hold.
void write_output(CancellerState* state, int32_t c, const int16_t* mic, int16_t* out) {
    const int32_t frame_length = state->frame_length;
    const int32_t mic_count = state->mic_count;
    const int16_t coef_q15 = state->preemph_coef;
    const int16_t* near = state->near_frame + c * frame_length;
    const int16_t* estimate = state->error_time + c * state->window_length + frame_length;
    if (frame_loops::raw_overload<ARMV6_LOOPS>(mic + c, mic_count, frame_length) != 0) {
        arm_short_hold(state);
    }
    state->err_deemph_mem[c] = frame_loops::deemphasise_frame<ARMV6_RECURSIONS>(
        near, estimate, state->err_deemph_mem[c], coef_q15, out + c, mic_count, frame_length);
}

// Spectra of [zeros, background error] and [zeros, background echo
// estimate] and their powers; the frame's remaining energies.
void form_spectra(CancellerState* state, int32_t c, FrameEnergies* energies) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int16_t* error = state->error_time + c * n;
    int16_t* echo = state->echo_time + c * n;
    const int16_t* near = state->near_frame + c * frame_length;
    frame_loops::move_samples_up<true>(error, error + frame_length, frame_length);
    frame_loops::clear_samples<ARMV6_LOOPS>(error, frame_length);
    energies->error_echo_cross = wrap_add(
        energies->error_echo_cross, scaled_inner_product(error + frame_length, echo + frame_length, frame_length));
    energies->bg_echo_energy = wrap_add(
        energies->bg_echo_energy, scaled_inner_product(echo + frame_length, echo + frame_length, frame_length));
    energies->near_energy = wrap_add(energies->near_energy, scaled_inner_product(near, near, frame_length));
    scaled_fft_forward_lower_zero(&state->transform, error, state->error_spectrum + c * n);
    frame_loops::clear_samples<ARMV6_LOOPS>(echo, frame_length);
    scaled_fft_forward_lower_zero(&state->transform, echo, state->echo_spectrum + c * n);
    packed_power_spectrum_add(state->error_spectrum + c * n, state->err_psd, n);
    packed_power_spectrum_add(state->echo_spectrum + c * n, state->echo_psd, n);
}

// Removed echo of the previous and this frame, for the residual estimate.
// mic is read again here, so an output written over it leaves zeros.
void store_echo_history(CancellerState* state, const int16_t* mic, const int16_t* out) {
    const int32_t frame_length = state->frame_length;
    int16_t* history = state->last_echo_time;
    frame_loops::move_samples_up<true>(history + frame_length, history, frame_length);
    if (state->adapted_flag != 0) {
        frame_loops::difference<ARMV6_LOOPS>(mic, out, history + frame_length, frame_length);
    }
}

}  // namespace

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

void canceller_process(CancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out) {
    state->frame_counter = wrap_add(state->frame_counter, 1);
    FrameEnergies energies{};

    condition_microphone(state, mic);
    condition_loudspeaker(state, far);
    update_spectrum_history(state);
    energies.far_energy = far_frame_energy(state);
    energies.fg_error_energy = run_foreground(state);

    // Block weights follow the background filter once it has adapted.
    if (state->adapted_flag != 0) {
        compute_block_weights(state->adaptive_weights, state->window_length, state->block_count,
                              state->speaker_count * state->mic_count, state->block_weights);
    }
    update_weights(state);
    constrain_weights(state);

    const int32_t bins = state->frame_length + 1;
    for (int32_t k = 0; k < bins; ++k) {
        state->err_psd[k] = 0;
        state->echo_psd[k] = 0;
        state->far_psd[k] = 0;
    }
    run_background(state, &energies);

    update_filter_difference_stats(state, &energies);
    select_filter(state, &energies);

    for (int32_t c = 0; c < state->mic_count; ++c) {
        write_output(state, c, mic, out);
        form_spectra(state, c, &energies);
    }

    if (check_divergence(state, &energies, out) != 0) {
        return;
    }
    update_step_control(state, &energies);
    store_echo_history(state, mic, out);
}

void canceller_cancel_legacy(CancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out) {
    canceller_process(state, mic, far, out);
}

}  // namespace qz
