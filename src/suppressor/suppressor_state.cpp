// Suppressor creation, destruction and the control requests.
#include "diag_hooks.h"
#include "diag_texts.h"
#include "fft/kiss_fftr.h"
#include "fft/scaled_fft.h"
#include "fixed/primitives.h"
#include "suppressor/analysis.h"
#include "suppressor/band_bank.h"
#include "suppressor/suppressor.h"
#include "suppressor/tuning.h"

namespace qz {

namespace {

// Both plans of the largest transform fit their slots of the block, the
// filterbank maps every bin, and the residual echo array holds every bin a
// linked canceller delivers (L + 1 of them).
static_assert(real_fft_plan_bytes(2 * SUPPRESSOR_MAX_FRAME_LENGTH) <= QZAEC_PLAN_SLOT_BYTES);
static_assert(BAND_BANK_MAX_BINS >= SUPPRESSOR_MAX_FRAME_LENGTH);
static_assert(CANCELLER_MAX_BINS <= SUPPRESSOR_MAX_BINS_AND_BANDS);

// Percent 0 ... 100 -> Q15 (truncated; 100 maps to 32767).
int16_t percent_to_q15(int32_t percent) {
    return narrow16(div32(wrap_mul(narrow16(percent), ONE_Q15), 100));
}

// Q15 -> percent, arithmetic shift (so 32767 reads back as 99).
int32_t q15_to_percent(int16_t value_q15) { return mul16(value_q15, 100) >> 15; }

// Clamps the caller's percentage to 0 ... 100, tells the caller by writing
// it back, and returns it.
int32_t clamp_percent(int32_t* value) {
    const int32_t clamped = min32(max32(*value, 0), 100);
    *value = clamped;
    return clamped;
}

// Attenuations are stored as negative magnitudes whatever sign they come in.
int32_t negative_magnitude(int32_t db) { return wrap_neg(abs32(db)); }

}  // namespace

void suppressor_init(SuppressorState* state, int32_t frame_length, int32_t sample_rate) {
    state->frame_length = frame_length;
    state->bin_count = frame_length;
    state->sample_rate = sample_rate;

    state->noise_reduction_on = 1;
    state->speech_detection_on = 0;
    state->reverb_reduction_on = 0;

    state->noise_attenuation_db = NOISE_ATTENUATION_DB;
    state->echo_attenuation_db = ECHO_ATTENUATION_DB;
    state->echo_attenuation_talk_db = ECHO_ATTENUATION_TALK_DB;
    state->onset_probability = ONSET_PROBABILITY_Q15;
    state->hold_probability = HOLD_PROBABILITY_Q15;
    state->linked_canceller = nullptr;

    const int32_t n = state->bin_count;
    state->band_count = SUPPRESSOR_BAND_COUNT;
    band_bank_create(&state->bands, SUPPRESSOR_BAND_COUNT, sample_rate, n);

    analysis_window_build(state->analysis_window, 2 * n);

    for (int32_t i = 0; i < n + SUPPRESSOR_BAND_COUNT; ++i) {
        state->noise_power[i] = NOISE_POWER_START;
        state->prev_clean_power[i] = 1;
        state->speech_gain[i] = ONE_Q15;
        state->post_snr[i] = SNR_START_Q8;
        state->prior_snr[i] = SNR_START_Q8;
    }
    for (int32_t i = 0; i < n; ++i) {
        state->speech_presence[i] = 1;
        state->analysis_history[i] = 0;
        state->synthesis_overlap[i] = 0;
    }
    state->last_speech_flag = 0;

    // Forward plan in the first slot, inverse plan in the second.
    scaled_fft_init(&state->transform, 2 * n, state->transform_memory, QZAEC_PLAN_SLOT_BYTES);

    state->adapt_count = 0;
    state->minimum_age = 0;
}

void suppressor_destroy(SuppressorState* state) { (void)state; }

// Every value travels as an int32 through the argument, except the link
// (the CancellerState* is the argument itself) and its read-back (a
// CancellerState** slot). Returns 0, or -1 for an unknown request, which
// changes nothing.
int32_t suppressor_control(SuppressorState* state, int32_t request, void* argument) {
    int32_t* value = static_cast<int32_t*>(argument);
    const int32_t n = state->bin_count;

    // Codes above 45, negative ones included, and the gaps below are unknown.
    switch (request) {
        case SUPPRESSOR_SET_NOISE_REDUCTION:
            state->noise_reduction_on = *value;
            break;
        case SUPPRESSOR_GET_NOISE_REDUCTION:
            *value = state->noise_reduction_on;
            break;
        case SUPPRESSOR_SET_SPEECH_DETECTION:
            diag_warning(DIAG_SPEECH_DETECTION_SET);
            state->speech_detection_on = *value;
            break;
        case SUPPRESSOR_GET_SPEECH_DETECTION:
            *value = state->speech_detection_on;
            break;
        case SUPPRESSOR_SET_REVERB_REDUCTION:
            state->reverb_reduction_on = *value;
            break;
        case SUPPRESSOR_GET_REVERB_REDUCTION:
            *value = state->reverb_reduction_on;
            break;
        case 10:
        case 11:
        case 12:
        case 13:
            // Accepted for compatibility; nothing is read or written.
            break;
        case SUPPRESSOR_SET_ONSET_PROBABILITY:
            state->onset_probability = percent_to_q15(clamp_percent(value));
            break;
        case SUPPRESSOR_GET_ONSET_PROBABILITY:
            *value = q15_to_percent(state->onset_probability);
            break;
        case SUPPRESSOR_SET_HOLD_PROBABILITY:
            state->hold_probability = percent_to_q15(clamp_percent(value));
            break;
        case SUPPRESSOR_GET_HOLD_PROBABILITY:
            *value = q15_to_percent(state->hold_probability);
            break;
        case SUPPRESSOR_SET_NOISE_ATTENUATION:
            state->noise_attenuation_db = negative_magnitude(*value);
            break;
        case SUPPRESSOR_GET_NOISE_ATTENUATION:
            *value = state->noise_attenuation_db;
            break;
        case SUPPRESSOR_SET_ECHO_ATTENUATION:
            state->echo_attenuation_db = negative_magnitude(*value);
            break;
        case SUPPRESSOR_GET_ECHO_ATTENUATION:
            *value = state->echo_attenuation_db;
            break;
        case SUPPRESSOR_SET_ECHO_ATTENUATION_TALK:
            state->echo_attenuation_talk_db = negative_magnitude(*value);
            break;
        case SUPPRESSOR_GET_ECHO_ATTENUATION_TALK:
            *value = state->echo_attenuation_talk_db;
            break;
        case SUPPRESSOR_LINK_CANCELLER:
            state->linked_canceller = static_cast<CancellerState*>(argument);
            break;
        case SUPPRESSOR_GET_LINKED_CANCELLER:
            *static_cast<CancellerState**>(argument) = state->linked_canceller;
            break;
        case SUPPRESSOR_GET_POWER_LENGTH:
        case SUPPRESSOR_GET_NOISE_LENGTH:
            *value = n;
            break;
        case SUPPRESSOR_GET_POWER_SPECTRUM:
            for (int32_t i = 0; i < n; ++i) {
                value[i] = state->frame_power[i];
            }
            break;
        case SUPPRESSOR_GET_NOISE_SPECTRUM:
            for (int32_t i = 0; i < n; ++i) {
                value[i] = noise_power_units(state->noise_power[i]);
            }
            break;
        case SUPPRESSOR_GET_SPEECH_PROBABILITY:
            *value = q15_to_percent(state->speech_probability);
            break;
        default:
            diag_warning_int(DIAG_UNKNOWN_SUPPRESSOR_REQUEST_INT, request);
            return -1;
    }
    return 0;
}

}  // namespace qz
