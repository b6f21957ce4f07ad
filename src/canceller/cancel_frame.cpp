// The canceller's frame: conditioning, the two partitioned frequency-domain
// filters (foreground int16 Q11 weights producing the output, background
// int32 Q27 weights adapting), the weight update and constraint, the output
// and the spectra that the next frame's update and the adaptation control
// read. Filters, estimates and errors wrap; only conditioning and output clamp.
#include "canceller/adaptation.h"
#include "canceller/canceller.h"
#include "canceller/kernels.h"
#include "canceller/tuning.h"
#include "fft/scaled_fft.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

namespace qz {

namespace {

// Arms the one-frame hold unless a longer one is running.
void arm_short_hold(CancellerState* state) {
    if (state->saturation_hold == 0) {
        state->saturation_hold = 1;
    }
}

// x - memory * coef, clamped to -32767 ... 32767; *clamped is set when it
// had to be.
inline int16_t preemphasise(int16_t x, int16_t memory, int16_t coef_q15, bool* clamped) {
    int32_t t = x - mul16_r15(memory, coef_q15);
    if (t > 32767) {
        t = 32767;
        *clamped = true;
    } else if (t < -32767) {
        t = -32767;
        *clamped = true;
    }
    return narrow16(t);
}

// DC notch and pre-emphasis of each microphone channel into near_frame.
void condition_microphone(CancellerState* state, const int16_t* mic) {
    const int32_t frame_length = state->frame_length;
    const int32_t mic_count = state->mic_count;
    const int16_t coef_q15 = state->preemph_coef;
    for (int32_t c = 0; c < mic_count; ++c) {
        int16_t* near = state->near_frame + c * frame_length;
        dc_reject_notch(mic + c, state->dc_pole_radius, near, frame_length, state->dc_filter_state + 2 * c,
                        mic_count);
        int16_t memory = state->near_preemph_mem[c];
        for (int32_t i = 0; i < frame_length; ++i) {
            const int16_t x = near[i];
            bool clamped = false;
            near[i] = preemphasise(x, memory, coef_q15, &clamped);
            if (clamped) {
                arm_short_hold(state);
            }
            memory = x;
        }
        state->near_preemph_mem[c] = memory;
    }
}

// Pre-emphasis of each loudspeaker channel into the second half of far_time,
// the first half taking the previous frame. An overload holds the updates of
// every block that will filter the clipped frame.
void condition_loudspeaker(CancellerState* state, const int16_t* far) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t speaker_count = state->speaker_count;
    const int16_t coef_q15 = state->preemph_coef;
    for (int32_t s = 0; s < speaker_count; ++s) {
        int16_t* previous = state->far_time + s * n;
        int16_t* current = previous + frame_length;
        int16_t memory = state->far_preemph_mem[s];
        for (int32_t i = 0; i < frame_length; ++i) {
            previous[i] = current[i];
            const int16_t x = far[i * speaker_count + s];
            bool clamped = false;
            current[i] = preemphasise(x, memory, coef_q15, &clamped);
            if (clamped) {
                state->saturation_hold = state->block_count + 1;
            }
            memory = x;
        }
        state->far_preemph_mem[s] = memory;
    }
}

// Ages the spectrum history by one block and transforms the newest window.
void update_spectrum_history(CancellerState* state) {
    const int32_t n = state->window_length;
    const int32_t channel_stride = state->speaker_count * n;
    int16_t* spectra = state->far_spectra;
    // Block j of every channel moves to block j + 1, oldest first; each copy
    // is between two distinct blocks.
    for (int32_t j = state->block_count - 1; j >= 0; --j) {
        const int16_t* from = spectra + j * channel_stride;
        int16_t* to = spectra + (j + 1) * channel_stride;
        for (int32_t k = 0; k < channel_stride; ++k) {
            to[k] = from[k];
        }
    }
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
        frame_difference(near, error + frame_length, error, frame_length);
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
                scaled_cross_spectrum(state->inv_far_power, block_step,
                                      state->far_spectra + ((j + 1) * speakers + s) * n, error_spectrum,
                                      gradient, n);
                int32_t* w = state->adaptive_weights + ((c * blocks + j) * speakers + s) * n;
                for (int32_t k = 0; k < n; ++k) {
                    w[k] = wrap_add(w[k], gradient[k]);
                }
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
    for (int32_t k = 0; k < n; ++k) {
        spectrum[k] = narrow16(shr_round(w[k], 21));
    }
    scaled_fft_inverse(&state->transform, spectrum, response);
    for (int32_t k = 0; k < frame_length; ++k) {
        response[k] = 0;
    }
    for (int32_t k = frame_length; k < n; ++k) {
        response[k] = narrow16(8 * response[k]);
    }
    scaled_fft_forward(&state->transform, response, spectrum);
    for (int32_t k = 0; k < n; ++k) {
        w[k] = wrap_sub(w[k], wrap_shl(spectrum[k], 17));
    }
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
        frame_difference(fg_estimate, bg_estimate, error, frame_length);
        energies->filter_diff_energy = wrap_add(
            energies->filter_diff_energy, wrap_add(scaled_inner_product(error, error, frame_length), FILTER_DIFF_BIAS));
        frame_difference(near, bg_estimate, error, frame_length);
        energies->bg_error_energy =
            wrap_add(energies->bg_error_energy, scaled_inner_product(error, error, frame_length));
    }
}

// De-emphasised foreground error of channel c into the caller's frame.
void write_output(CancellerState* state, int32_t c, const int16_t* mic, int16_t* out) {
    const int32_t frame_length = state->frame_length;
    const int32_t mic_count = state->mic_count;
    const int16_t coef_q15 = state->preemph_coef;
    const int16_t* near = state->near_frame + c * frame_length;
    const int16_t* estimate = state->error_time + c * state->window_length + frame_length;
    int16_t memory = state->err_deemph_mem[c];
    for (int32_t i = 0; i < frame_length; ++i) {
        int32_t t = near[i] - estimate[i];
        t += mul16_r15(memory, coef_q15);
        const int16_t raw = mic[i * mic_count + c];
        if (raw < -RAW_MIC_OVERLOAD || raw > RAW_MIC_OVERLOAD) {
            arm_short_hold(state);
        }
        out[i * mic_count + c] = sat16(t);
        memory = narrow16(t);
    }
    state->err_deemph_mem[c] = memory;
}

// Spectra of [zeros, background error] and [zeros, background echo
// estimate] and their powers; the frame's remaining energies.
void form_spectra(CancellerState* state, int32_t c, FrameEnergies* energies) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int16_t* error = state->error_time + c * n;
    int16_t* echo = state->echo_time + c * n;
    const int16_t* near = state->near_frame + c * frame_length;
    for (int32_t i = 0; i < frame_length; ++i) {
        error[frame_length + i] = error[i];
        error[i] = 0;
    }
    energies->error_echo_cross = wrap_add(
        energies->error_echo_cross, scaled_inner_product(error + frame_length, echo + frame_length, frame_length));
    energies->bg_echo_energy = wrap_add(
        energies->bg_echo_energy, scaled_inner_product(echo + frame_length, echo + frame_length, frame_length));
    energies->near_energy = wrap_add(energies->near_energy, scaled_inner_product(near, near, frame_length));
    scaled_fft_forward(&state->transform, error, state->error_spectrum + c * n);
    for (int32_t i = 0; i < frame_length; ++i) {
        echo[i] = 0;
    }
    scaled_fft_forward(&state->transform, echo, state->echo_spectrum + c * n);
    packed_power_spectrum_add(state->error_spectrum + c * n, state->err_psd, n);
    packed_power_spectrum_add(state->echo_spectrum + c * n, state->echo_psd, n);
}

// Removed echo of the previous and this frame, for the residual estimate.
// mic is read again here, so an output written over it leaves zeros.
void store_echo_history(CancellerState* state, const int16_t* mic, const int16_t* out) {
    const int32_t frame_length = state->frame_length;
    int16_t* history = state->last_echo_time;
    for (int32_t i = 0; i < frame_length; ++i) {
        history[i] = history[frame_length + i];
    }
    if (state->adapted_flag != 0) {
        for (int32_t i = 0; i < frame_length; ++i) {
            history[frame_length + i] = narrow16(mic[i] - out[i]);
        }
    }
}

}  // namespace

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
