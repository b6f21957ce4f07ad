// The suppressor's gains: signal-to-noise ratios, spectral gain, speech
// presence probabilities and gain floors (gain.h).
#include "suppressor/gain.h"

#include "fixed/elementary.h"
#include "fixed/primitives.h"
#include "suppressor/analysis.h"
#include "suppressor/band_bank.h"
#include "suppressor/tuning.h"

namespace qz {

namespace {

// Ratio r = prior / (1 + prior) (Q15, rounded) and the combined ratio
// v = r * (1 + post) (Q11) of one bin or band.
struct SnrMix {
    int16_t r_q15;
    int32_t v_q11;
};

SnrMix snr_mix(int16_t prior_q8, int16_t post_q8) {
    const int16_t prior_plus_one = narrow16(prior_q8 + 256);
    const int16_t r_q15 = div32_16(wrap_add(wrap_shl(prior_q8, 15), prior_plus_one >> 1), prior_plus_one);
    const int32_t v_q11 = mul16x32_r15(r_q15, wrap_add(wrap_shl(post_q8, 3), 2048));
    return SnrMix{r_q15, v_q11};
}

// r * G, Q15, held at 32767.
int16_t spectral_gain(SnrMix mix) {
    return narrow16(min32(mul16x32_q15(mix.r_q15, gain_from_table(mix.v_q11)), ONE_Q15));
}

// Power carried to the next frame: 0.2 of the old value plus 0.8 of the
// frame's power under the gain g.
int32_t clean_power_update(int32_t old_power, int16_t gain_q15, int32_t frame_power) {
    const int16_t h_q15 = narrow16(mul16_r15(CLEAN_TAKE_Q15, narrow16(mul16_q15(gain_q15, gain_q15))));
    return wrap_add(mul16x32_r15(CLEAN_KEEP_Q15, old_power), mul16x32_r15(h_q15, frame_power));
}

// A-posteriori and a-priori ratios (decision-directed, with a mixing weight
// that grows with the share of the carried clean power) for bins and bands.
void snr_update(SuppressorState* state) {
    const int32_t count = state->bin_count + state->band_count;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t interference = wrap_add(wrap_add(noise_power_units(state->noise_power[i]), 1),
                                              state->echo_power[i]);
        const int16_t post_q8 =
            min16(narrow16(fx_div_q8(state->frame_power[i], interference) - 256), SNR_CEILING_Q8);
        state->post_snr[i] = post_q8;

        const int32_t clean = state->prev_clean_power[i];
        const int16_t d_q15 = fx_div_q15(clean, wrap_add(clean, interference));
        const int16_t gamma_q15 =
            narrow16(PRIOR_MIX_BASE_Q15 + narrow16(mul16_q15(PRIOR_MIX_SLOPE_Q15, narrow16(mul16_q15(d_q15, d_q15)))));
        const int32_t mixed = wrap_add(mul16(post_q8 > 0 ? post_q8 : int16_t{0}, gamma_q15),
                                       mul16(fx_div_q8(clean, interference), narrow16(ONE_Q15 - gamma_q15)));
        state->prior_snr[i] = min16(narrow16(shr_round(mixed, 15)), SNR_CEILING_Q8);
    }
}

// Time (0.7) and frequency smoothing of the a-priori ratio; the last bin and
// the bands are smoothed over time only.
void prior_snr_smooth(SuppressorState* state) {
    const int32_t n = state->bin_count;
    const int16_t* prior = state->prior_snr;
    int16_t* zeta = state->smooth_prior_snr;
    zeta[0] = narrow16(shr_round(wrap_add(mul16(zeta[0], PRIOR_KEEP_Q15), mul16(prior[0], PRIOR_TAKE_Q15)), 15));
    for (int32_t i = 1; i < n - 1; ++i) {
        int32_t sum = wrap_add(mul16(zeta[i], PRIOR_KEEP_Q15), mul16(prior[i], PRIOR_CENTRE_Q15));
        sum = wrap_add(sum, mul16(prior[i - 1], PRIOR_NEIGHBOUR_Q15));
        sum = wrap_add(sum, mul16(prior[i + 1], PRIOR_NEIGHBOUR_Q15));
        zeta[i] = narrow16(shr_round(sum, 15));
    }
    for (int32_t i = n - 1; i < n + state->band_count; ++i) {
        zeta[i] = narrow16(shr_round(wrap_add(mul16(zeta[i], PRIOR_KEEP_Q15), mul16(prior[i], PRIOR_TAKE_Q15)), 15));
    }
}

// Gain, carried power and speech presence probability of each band.
void band_gains(SuppressorState* state, int16_t frame_probability_q15) {
    const int32_t n = state->bin_count;
    for (int32_t i = n; i < n + state->band_count; ++i) {
        const int16_t prior_q8 = state->prior_snr[i];
        const SnrMix mix = snr_mix(prior_q8, state->post_snr[i]);
        const int16_t gain_q15 = spectral_gain(mix);
        state->speech_gain[i] = gain_q15;
        state->prev_clean_power[i] = clean_power_update(state->prev_clean_power[i], gain_q15, state->frame_power[i]);

        // Probability of speech absence from the frame and band likelihoods.
        const int16_t band_likelihood_q15 =
            narrow16(BAND_LIKELIHOOD_BASE_Q15 +
                     mul16_q15(BAND_LIKELIHOOD_SLOPE_Q15, presence_curve(state->smooth_prior_snr[i])));
        const int16_t absence_q15 =
            narrow16(ONE_Q15 - narrow16(mul16_q15(frame_probability_q15, band_likelihood_q15)));

        // t = min(3, (1 + prior) e^(-v)) q / (1 - q), Q8: the odds of speech
        // absence; the presence probability is 1 / (1 + t).
        const int16_t v_clamped = narrow16(min32(mix.v_q11, INT16_MAX));
        const int16_t w_q15 = narrow16(min32(ONE_Q15, fx_exp(narrow16(-v_clamped)) >> 1));
        int16_t t_q8 = narrow16(mul16_q15(narrow16(prior_q8 + 256), w_q15));
        t_q8 = min16(t_q8, ABSENCE_TERM_CAP_Q8);
        const int16_t presence_q15 = narrow16(ONE_Q15 - absence_q15);
        const int16_t odds_q8 =
            div32_16(wrap_add(wrap_shl(absence_q15, 8), presence_q15 >> 1), presence_q15);
        t_q8 = narrow16(shr_round(mul16(odds_q8, t_q8), 8));

        // The presence probability 1 / (1 + t), Q15: applied_gain holds it until
        // bin_gains reads it, spread to the bins.
        state->applied_gain[i] = div32_16(8388352, t_q8 + 256);
    }
}

// Final bin gains: the spectral gain (capped at three times its bands' gain,
// raised to the floor) and the floor mixed in the amplitude domain by the
// speech presence probability spread from the bands.
void bin_gains(SuppressorState* state) {
    const int32_t n = state->bin_count;
    for (int32_t i = 0; i < n; ++i) {
        const SnrMix mix = snr_mix(state->prior_snr[i], state->post_snr[i]);
        int16_t gain_q15 = spectral_gain(mix);
        const int16_t presence_q15 = state->applied_gain[i];
        if (mul16_q15(gain_q15, ONE_THIRD_Q15) > state->speech_gain[i]) {
            gain_q15 = narrow16(3 * state->speech_gain[i]);
        }
        state->prev_clean_power[i] = clean_power_update(state->prev_clean_power[i], gain_q15, state->frame_power[i]);
        if (gain_q15 < state->floor_gain[i]) gain_q15 = state->floor_gain[i];
        state->speech_gain[i] = gain_q15;

        const int16_t floor_q15 = state->floor_gain[i];
        const int16_t amplitude_q15 = narrow16(
            narrow16(mul16_r15(presence_q15, fx_sqrt(wrap_shl(gain_q15, 15)))) +
            narrow16(mul16_r15(narrow16(ONE_Q15 - presence_q15), fx_sqrt(wrap_shl(floor_q15, 15)))));
        state->applied_gain[i] = narrow16(mul16_q15(amplitude_q15, amplitude_q15));
    }
}

}  // namespace

int32_t gain_from_table(int32_t v_q11) {
    const int32_t k = v_q11 >> 10;  // table steps of 0.5
    if (k < 0) return ONE_Q15;
    if (k > 19) return ONE_Q15 + div32_16(1087164, v_q11 >> 3);  // 1 + 0.1296 / v
    const int16_t f_q15 = narrow16(wrap_shl(v_q11 - (k << 10), 5));
    const int32_t interpolated = shr_round(
        wrap_add(mul16(narrow16(ONE_Q15 - f_q15), SUPPRESSOR_GAIN_TABLE[k]), mul16(f_q15, SUPPRESSOR_GAIN_TABLE[k + 1])),
        7);
    // Divided by sqrt(v + 0.0001).
    return wrap_shl(div32_16(interpolated, fx_sqrt(wrap_add(wrap_shl(v_q11, 15), 6711))), 7);
}

int16_t presence_curve(int16_t x_q8) {
    const int16_t x = x_q8 > 1 ? x_q8 : int16_t{1};
    const int16_t scaled_q7 = narrow16(mul16_q15(div32_16(ONE_Q15, x), 19661));  // 0.6 / x, Q7
    return div32_16(16776704, scaled_q7 + 512);
}

void floor_gain_compute(int32_t noise_limit_db, int32_t echo_limit_db, const int32_t* noise,
                        const int32_t* echo, int16_t* floor, int32_t count) {
    // The milder limit sets the amplitude g0 = 10^(mild/20) (236 is ln(10)/20
    // in Q11); the more attenuated part is weighted by the power ratio
    // rho = 10^((strong - mild)/10) of the two limits (472 is ln(10)/10 in Q11).
    const bool noise_milder = noise_limit_db > echo_limit_db;
    const int32_t mild_db = noise_milder ? noise_limit_db : echo_limit_db;
    const int32_t strong_db = noise_milder ? echo_limit_db : noise_limit_db;
    const int16_t g0_q15 = narrow16(min32(ONE_Q15, fx_exp(narrow16(wrap_mul(mild_db, 236))) >> 1));
    const int16_t rho_q15 =
        narrow16(min32(ONE_Q15, fx_exp(narrow16(wrap_mul(wrap_sub(strong_db, mild_db), 472))) >> 1));
    for (int32_t i = 0; i < count; ++i) {
        const int32_t noise_q0 = noise_power_units(noise[i]);
        const int32_t weighted = noise_milder ? wrap_add(noise_q0, mul16x32_q15(rho_q15, echo[i]))
                                              : wrap_add(mul16x32_q15(rho_q15, noise_q0), echo[i]);
        const int16_t ratio_q15 = fx_div_q15(weighted, wrap_add(wrap_add(noise_q0, 1), echo[i]));
        floor[i] = narrow16(mul16_q15(g0_q15, fx_sqrt(wrap_shl(ratio_q15, 15))));
    }
}

int16_t compute_gains(SuppressorState* state) {
    const int32_t n = state->bin_count;
    const int32_t m = state->band_count;
    snr_update(state);
    prior_snr_smooth(state);

    // Frame speech probability 0.1 + 0.899 curve(mean band ratio).
    int32_t zeta_sum = 0;
    for (int32_t i = n; i < n + m; ++i) zeta_sum = wrap_add(zeta_sum, state->smooth_prior_snr[i]);
    const int16_t curve_q15 = presence_curve(div32_16(zeta_sum, m));
    const int16_t frame_probability_q15 =
        narrow16(FRAME_PROBABILITY_BASE_Q15 + mul16_q15(FRAME_PROBABILITY_SLOPE_Q15, curve_q15));

    // The echo limit slides from the idle to the talk setting with speech.
    const int16_t echo_limit_db = narrow16(
        shr_round(wrap_add(mul16(narrow16(ONE_Q15 - frame_probability_q15), narrow16(state->echo_attenuation_db)),
                           mul16(frame_probability_q15, narrow16(state->echo_attenuation_talk_db))),
                  15));
    floor_gain_compute(state->noise_attenuation_db, echo_limit_db, state->noise_power + n, state->echo_power + n,
                       state->floor_gain + n, m);

    band_gains(state, frame_probability_q15);
    band_bank_to_spectrum(&state->bands, state->applied_gain + n, state->applied_gain);
    band_bank_to_spectrum(&state->bands, state->speech_gain + n, state->speech_gain);
    band_bank_to_spectrum(&state->bands, state->floor_gain + n, state->floor_gain);
    bin_gains(state);
    return frame_probability_q15;
}

}  // namespace qz
