// Canceller creation, reset, destruction and control requests.
#include "canceller/canceller.h"
#include "canceller/tuning.h"
#include "diag_hooks.h"
#include "diag_texts.h"
#include "fft/kiss_fftr.h"
#include "fft/scaled_fft.h"
#include "fixed/elementary.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

namespace qz {

namespace {

// Both plans of the largest transform fit their slots of the block.
static_assert(real_fft_plan_bytes(CANCELLER_MAX_WINDOW_LENGTH) <= QZAEC_PLAN_SLOT_BYTES);

// Constants derived from the sample rate: smoothing L/rate, leak-rate bounds
// 2L/rate and L/(2 rate), all Q15, and the DC notch radius by rate band.
// The rate enters as a 16-bit divisor, so its low 16 bits must not be zero.
void set_rate_constants(CancellerState* st, int32_t sample_rate) {
    const int32_t l = st->frame_length;
    st->sample_rate = sample_rate;
    st->spectrum_smoothing = div32_16(wrap_shl(l, 15), sample_rate);
    st->beta_base = div32_16(wrap_shl(l, 16), sample_rate);
    st->beta_ceiling = div32_16(wrap_shl(l, 14), sample_rate);
    if (sample_rate < DC_RADIUS_LOW_RATE) {
        st->dc_pole_radius = DC_RADIUS_LOW_Q15;
    } else if (sample_rate < DC_RADIUS_HIGH_RATE) {
        st->dc_pole_radius = DC_RADIUS_MID_Q15;
    } else {
        st->dc_pole_radius = DC_RADIUS_HIGH_Q15;
    }
}

// Raised cosine 16383 - 16384 cos(2 pi i / N) over the first half, mirrored;
// Q15. Its end points are -1.
void make_window(int16_t* window, int32_t n) {
    for (int32_t i = 0; i < (n >> 1); ++i) {
        const int16_t phase_q13 = div32_16(25736 * narrow16(2 * i), n);  // 2 pi i / N
        const int16_t c_q13 = fx_cos_q13(phase_q13);
        window[i] = narrow16(16383 - narrow16(2 * c_q13));
        window[n - 1 - i] = window[i];
    }
}

// Step share of each block: 0.7 e^(-2.4 j / M), normalised to add up to 0.8.
void make_block_weights(int16_t* weights, int32_t block_count) {
    // fx_exp takes Q11 and returns Q16; halved to Q15.
    const int16_t decay_q15 = narrow16(fx_exp(narrow16(-div32_16(BLOCK_SHARE_DECAY_Q11, block_count))) >> 1);
    weights[0] = BLOCK_SHARE_FIRST_Q15;
    int32_t total = BLOCK_SHARE_FIRST_Q15;
    for (int32_t i = 1; i < block_count; ++i) {
        weights[i] = narrow16(mul16_q15(weights[i - 1], decay_q15));
        total = wrap_add(total, weights[i]);
    }
    for (int32_t i = block_count - 1; i >= 0; --i) {
        weights[i] = narrow16(div32(mul16(weights[i], BLOCK_SHARE_TOTAL_Q15), total));
    }
}

template <typename T>
void fill(T* array, int32_t count, T value) {
    for (int32_t i = 0; i < count; ++i) array[i] = value;
}

// The adaptation state that both creation and reset start from: counters,
// the step table, the leak and filter-selection statistics, and a queue of
// two frames before the first capture.
void restart_adaptation(CancellerState* st) {
    st->frame_counter = 0;
    st->divergence_count = 0;
    st->saturation_hold = 0;
    st->adapted_flag = 0;
    st->adaptation_sum = 0;
    fill(st->inv_far_power, st->frame_length + 1, PF_ONE);
    st->echo_energy = PF_ONE;
    st->corr_err_echo = PF_ONE;
    st->diff_avg_fast = 0;
    st->diff_avg_slow = 0;
    st->diff_var_fast = PF_ZERO;
    st->diff_var_slow = PF_ZERO;
    st->playback_fill = st->window_length;
    st->capture_started = 0;
}

}  // namespace

void canceller_init(CancellerState* state, int32_t frame_length, int32_t filter_length) {
    canceller_init_multi(state, frame_length, filter_length, 1, 1);
}

void canceller_init_multi(CancellerState* state, int32_t frame_length, int32_t filter_length,
                          int32_t mic_count, int32_t speaker_count) {
    const int32_t l = frame_length;
    const int32_t n = 2 * l;
    const int32_t m = div32(l + filter_length - 1, l);

    state->speaker_count = speaker_count;
    state->mic_count = mic_count;
    state->frame_length = l;
    state->window_length = n;
    state->block_count = m;
    set_rate_constants(state, DEFAULT_SAMPLE_RATE);
    state->leak_ratio = 0;
    state->preemph_coef = PREEMPH_COEF_Q15;

    scaled_fft_init(&state->transform, n, state->transform_memory, QZAEC_PLAN_SLOT_BYTES);
    make_window(state->frame_window, n);
    make_block_weights(state->block_weights, m);
    fill(state->adaptive_weights, mic_count * speaker_count * n * m, int32_t{0});
    restart_adaptation(state);
}

// Forgets everything adapted and every signal memory; keeps the
// configuration, the block weights and the leak ratio.
void canceller_reset(CancellerState* state) {
    const int32_t l = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t m = state->block_count;
    const int32_t mics = state->mic_count;
    const int32_t speakers = state->speaker_count;

    restart_adaptation(state);

    fill(state->adaptive_weights, n * m, int32_t{0});
    fill(state->fixed_weights, n * m, int16_t{0});
    fill(state->far_spectra, n * (m + 1), int16_t{0});
    fill(state->far_power, l + 1, int32_t{0});
    fill(state->err_psd_smooth, l + 1, int32_t{0});
    fill(state->echo_psd_smooth, l + 1, int32_t{0});

    // The current frame's removed echo (second half) stays.
    fill(state->last_echo_time, l, int16_t{0});

    fill(state->error_spectrum, mics * n, int16_t{0});
    fill(state->far_time, speakers * n, int16_t{0});
    fill(state->dc_filter_state, 2 * mics, int32_t{0});
    fill(state->near_preemph_mem, mics, int16_t{0});
    fill(state->err_deemph_mem, mics, int16_t{0});
    fill(state->far_preemph_mem, speakers, int16_t{0});

    fill(state->playback_queue, 3 * l, int16_t{0});
}

void canceller_destroy(CancellerState* state) { (void)state; }

int32_t canceller_control(CancellerState* state, int32_t request, int32_t* value) {
    const int32_t l = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t m = state->block_count;

    switch (request) {
        case CANCELLER_GET_FRAME_LENGTH:
            value[0] = l;
            return 0;

        case CANCELLER_SET_SAMPLE_RATE:
            // The derived constants divide by the rate's low 16 bits.
            if ((value[0] & 0xffff) == 0) {
                diag_warning_int(DIAG_UNSUPPORTED_RATE_INT, value[0]);
                return -1;
            }
            set_rate_constants(state, value[0]);
            return 0;

        case CANCELLER_GET_SAMPLE_RATE:
            value[0] = state->sample_rate;
            return 0;

        case CANCELLER_GET_RESPONSE_LENGTH:
            value[0] = l * m;
            return 0;

        case CANCELLER_GET_RESPONSE:
            // Background filter of the first microphone/loudspeaker pair, block
            // by block: Q27 weights rounded to a Q6 spectrum, transformed back
            // to Q6 taps and rescaled to Q15 (times 32767 / 64).
            for (int32_t i = 0; i < m; ++i) {
                const int32_t* w = state->adaptive_weights + n * i;
                for (int32_t j = 0; j < n; ++j) state->scratch_b[j] = narrow16(shr_round(w[j], 21));
                scaled_fft_inverse(&state->transform, state->scratch_b, state->scratch_a);
                for (int32_t j = 0; j < l; ++j) {
                    value[l * i + j] = shr_round(mul16(state->scratch_a[j], ONE_Q15), 6);
                }
            }
            return 0;

        default:
            diag_warning_int(DIAG_UNKNOWN_CANCELLER_REQUEST_INT, request);
            return -1;
    }
}

}  // namespace qz
