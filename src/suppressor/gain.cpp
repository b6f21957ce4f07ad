// The suppressor's gains: signal-to-noise ratios, spectral gain, speech
// presence probabilities and gain floors (gain.h).
#include "suppressor/gain.h"

#include "fixed/elementary.h"
#include "fixed/forms.h"
#include "fixed/primitives.h"
#include "suppressor/analysis.h"
#include "suppressor/band_bank.h"
#include "suppressor/gain_lanes.h"
#include "suppressor/tuning.h"

namespace qz {

namespace {

using gain_lanes::ScalarLanes;

// narrow16 of a value that the vector forms' domain holds in the int16 range
// (an argument beside each use): the vector forms leave it as it is.
template <class L>
[[gnu::always_inline]] inline typename L::I32 narrow_held(typename L::I32 x) {
    if constexpr (L::LANES == 1) {
        return L::narrow(x);
    } else {
        return x;
    }
}

// Ratio r = prior / (1 + prior) (Q15, rounded) and the combined ratio
// v = r * (1 + post) (Q11) of one bin or band.
template <class L>
struct SnrMix {
    typename L::I32 r_q15;
    typename L::I32 v_q11;
};

// The vector forms for 0 <= prior <= 32511: the divisor 1 + prior is then
// 256 ... 32767, the numerator below 2^30 and the quotient below 2^15 (so
// neither narrowing changes them).
template <class L>
[[gnu::always_inline]] inline SnrMix<L> snr_mix(typename L::I32 prior_q8, typename L::I32 post_q8) {
    const typename L::I32 prior_plus_one = narrow_held<L>(L::add(prior_q8, L::splat(256)));
    const typename L::I32 r_q15 = narrow_held<L>(
        L::div_small(L::add(L::template shl<15>(prior_q8), L::template shr<1>(prior_plus_one)), prior_plus_one));
    const typename L::I32 v_q11 = L::mul16x32_r15(r_q15, L::add(L::template shl<3>(post_q8), L::splat(2048)));
    return SnrMix<L>{r_q15, v_q11};
}

// gain_from_table, inline in the bin loop.
[[gnu::always_inline]] constexpr int32_t table_gain(int32_t v_q11) {
    const int32_t k = v_q11 >> 10;  // table steps of 0.5
    if (k < 0) return ONE_Q15;
    if (k > 19) return ONE_Q15 + div32_16(GAIN_TAIL_Q23, v_q11 >> 3);  // 1 + 0.1296 / v
    const int16_t f_q15 = narrow16(wrap_shl(v_q11 - (k << 10), 5));
    const int32_t interpolated = shr_round(
        wrap_add(mul16(narrow16(ONE_Q15 - f_q15), SUPPRESSOR_GAIN_TABLE[k]), mul16(f_q15, SUPPRESSOR_GAIN_TABLE[k + 1])),
        7);
    // Divided by sqrt(v + 0.0001).
    return wrap_shl(div32_16(interpolated, fx_sqrt(wrap_add(wrap_shl(v_q11, 15), GAIN_ROOT_BIAS_Q26))), 7);
}

// gain_from_table / 2^7 for every ratio below the tail (GAIN_TABLE_END_Q11), from
// table_gain itself at compile time (40 KiB), for the forms that read it
// (TABLED, suppressor/gain_lanes.h).
struct TableGains {
    int16_t gain_q8[GAIN_TABLE_END_Q11];
};
constexpr TableGains table_gains() {
    TableGains t{};
    for (int32_t v = 0; v < GAIN_TABLE_END_Q11; ++v) t.gain_q8[v] = narrow16(table_gain(v) >> 7);
    return t;
}
inline constexpr TableGains TABLE_GAINS = table_gains();

// gain_from_table in lanes, for 0 <= v < 2^18: both branches formed, the
// table's read at v held at its last input, the tail's from v / 8 held at
// its first (GAIN_TAIL_START_Q8, v / 8 is then at most 32767: div_small's
// domain). The scalar form is gain_from_table itself (table_gain).
template <class L>
[[gnu::always_inline]] inline typename L::I32 gain_from_table_lanes(typename L::I32 v_q11) {
    using I32 = typename L::I32;
    if constexpr (L::LANES == 1) {
        if constexpr (L::TABLED) {
            if (static_cast<uint32_t>(v_q11) < static_cast<uint32_t>(GAIN_TABLE_END_Q11)) return wrap_shl(TABLE_GAINS.gain_q8[v_q11], 7);
        }
        return table_gain(v_q11);
    } else {
        const I32 v = L::min(v_q11, L::splat(GAIN_TABLE_END_Q11 - 1));
        const I32 table = L::template shl<7>(L::lookup16(TABLE_GAINS.gain_q8, v));
        const auto in_tail = L::less(L::splat(GAIN_TABLE_END_Q11 - 1), v_q11);
        if (!L::any(in_tail)) return table;
        const I32 tail = L::add(L::splat(ONE_Q15),
                                L::narrow(L::div_small(L::splat(GAIN_TAIL_Q23), L::max(L::template shr<3>(v_q11), L::splat(GAIN_TAIL_START_Q8)))));
        return L::select(in_tail, tail, table);
    }
}

// r * G, Q15, held at 32767.
template <class L>
[[gnu::always_inline]] inline typename L::I32 spectral_gain(SnrMix<L> mix) {
    return L::narrow(L::min(L::mul16x32_q15(mix.r_q15, gain_from_table_lanes<L>(mix.v_q11)), L::splat(ONE_Q15)));
}

// Power carried to the next frame: 0.2 of the old value plus 0.8 of the
// frame's power under the gain g. The vector forms take g = 0 ... 32767
// (the band and bin gains of their domain): g^2 is then 0 ... 32766 and h
// below 32767, which the narrowings keep.
template <class L>
[[gnu::always_inline]] inline typename L::I32 clean_power_update(typename L::I32 old_power, typename L::I32 gain_q15, typename L::I32 frame_power) {
    const typename L::I32 h_q15 =
        narrow_held<L>(L::mul_r15(L::splat(CLEAN_TAKE_Q15), narrow_held<L>(L::mul_q15(gain_q15, gain_q15))));
    return L::add(L::mul16x32_r15(L::splat(CLEAN_KEEP_Q15), old_power), L::mul16x32_r15(h_q15, frame_power));
}

// A-posteriori and a-priori ratios (decision-directed, with a mixing weight
// that grows with the share of the carried clean power) of bins or bands
// i ... i + L::LANES - 1. The vector forms take a group whose dividends are
// negative or whose divisors are below one through the scalar form.
template <class L>
[[gnu::always_inline]] inline void snr_step(SuppressorState* state, int32_t i) {
    using I32 = typename L::I32;
    const I32 frame = L::load(state->frame_power + i);
    const I32 clean = L::load(state->prev_clean_power + i);
    const I32 noise_units = noise_power_units_on<L>(L::load(state->noise_power + i));
    const I32 interference = L::add(L::add(noise_units, L::splat(1)), L::load(state->echo_power + i));
    const I32 total = L::add(clean, interference);
    if constexpr (L::LANES > 1) {
        const I32 zero = L::splat(0), one = L::splat(1);
        if (L::any(L::either(L::either(L::less(frame, zero), L::less(clean, zero)),
                             L::either(L::less(interference, one), L::less(total, one))))) {
            for (int32_t j = 0; j < L::LANES; ++j) snr_step<ScalarLanes>(state, i + j);
            return;
        }
    }
    // In the vector forms' domain (frame, clean >= 0, interference >= 1) the
    // Q8 quotients are 0 ... 32767, so post is -256 ... 32511; below, d is
    // 0 ... 32767, d^2 0 ... 32766, its share 0 ... 29163, gamma
    // 3277 ... 32440 and 1 - gamma 327 ... 29490, and the mix, at most
    // 32767 (gamma + 1 - gamma) 2^15 before the shift, is 0 ... 32766: each
    // narrowing keeps its value, so only the scalar form (the reference)
    // performs them.
    const I32 ceiling = L::splat(SNR_CEILING_Q8);
    const I32 post_q8 = L::min(narrow_held<L>(L::sub(L::div_q8(frame, interference), L::splat(256))), ceiling);
    L::store16(state->post_snr + i, post_q8);

    const I32 d_q15 = L::div_q15(clean, total);
    const I32 gamma_q15 = narrow_held<L>(L::add(L::splat(PRIOR_MIX_BASE_Q15),
                                                narrow_held<L>(L::mul_q15(L::splat(PRIOR_MIX_SLOPE_Q15),
                                                                          narrow_held<L>(L::mul_q15(d_q15, d_q15))))));
    const I32 mixed = L::add(L::mul16(L::max(post_q8, L::splat(0)), gamma_q15),
                             L::mul16(L::div_q8(clean, interference), narrow_held<L>(L::sub(L::splat(ONE_Q15), gamma_q15))));
    L::store16(state->prior_snr + i, L::min(narrow_held<L>(L::template shr_round<15>(mixed)), ceiling));
}

template <class Vector>
void snr_update(SuppressorState* state) {
    for_groups<Vector, ScalarLanes>(0, state->bin_count + state->band_count,
                      [state]<class L>(int32_t i) { snr_step<L>(state, i); });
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

// Speech likelihood 1 / (1 + 0.15 / x) of Q8 ratios, Q15 (presence_curve):
// for x >= 1 both divisions are of 2^24 at most by 1 ... 32767, with
// quotients of at most 32767 (div_small's domain).
template <class L>
[[gnu::always_inline]] inline typename L::I32 presence_curve_lanes(typename L::I32 x_q8) {
    const typename L::I32 x = L::max(x_q8, L::splat(1));
    const typename L::I32 scaled_q7 = L::narrow(L::mul_q15(L::narrow(L::div_small(L::splat(ONE_Q15), x)), L::splat(PRESENCE_SCALE_Q15)));  // 0.6 / x, Q7
    return L::narrow(L::div_small(L::splat(ONE_Q15_OVER_Q9), L::narrow(L::add(scaled_q7, L::splat(ONE_Q9)))));
}

// Gain, carried power and speech presence probability of bands i ... i +
// L::LANES - 1. The vector forms hold for the ratios of bin_step, a
// presence share of 128 ... 32767 of the frame and band likelihoods (the
// odds' quotient is then below 2^16) and odds terms t > -224 (the last
// quotient then below 2^18); a group outside goes through the scalar form.
template <class L>
[[gnu::always_inline]] inline void band_step(SuppressorState* state, int16_t frame_probability_q15, int32_t i) {
    using I32 = typename L::I32;
    const I32 prior_q8 = L::load16(state->prior_snr + i);
    const I32 post_q8 = L::load16(state->post_snr + i);
    const SnrMix<L> mix = snr_mix<L>(prior_q8, post_q8);
    const I32 gain_q15 = spectral_gain<L>(mix);
    const I32 clean_power =
        clean_power_update<L>(L::load(state->prev_clean_power + i), gain_q15, L::load(state->frame_power + i));

    // Probability of speech absence from the frame and band likelihoods.
    const I32 band_likelihood_q15 = L::narrow(L::add(
        L::splat(BAND_LIKELIHOOD_BASE_Q15),
        L::mul_q15(L::splat(BAND_LIKELIHOOD_SLOPE_Q15), presence_curve_lanes<L>(L::load16(state->smooth_prior_snr + i)))));
    const I32 absence_q15 =
        L::narrow(L::sub(L::splat(ONE_Q15), L::narrow(L::mul_q15(L::splat(frame_probability_q15), band_likelihood_q15))));

    // t = min(3, (1 + prior) e^(-v)) q / (1 - q), Q8: the odds of speech
    // absence; the presence probability is 1 / (1 + t).
    const I32 v_clamped = L::narrow(L::min(mix.v_q11, L::splat(INT16_MAX)));
    const I32 w_q15 = L::narrow(L::min(L::splat(ONE_Q15), L::template shr<1>(L::exp(L::narrow(L::sub(L::splat(0), v_clamped))))));
    I32 t_q8 = L::narrow(L::mul_q15(L::narrow(L::add(prior_q8, L::splat(256))), w_q15));
    t_q8 = L::min(t_q8, L::splat(ABSENCE_TERM_CAP_Q8));
    const I32 presence_q15 = L::narrow(L::sub(L::splat(ONE_Q15), absence_q15));
    const I32 odds_q8 = L::narrow(
        L::div_small(L::add(L::template shl<8>(absence_q15), L::template shr<1>(presence_q15)), presence_q15));
    t_q8 = L::narrow(L::template shr_round<8>(L::mul16(odds_q8, t_q8)));
    const I32 divisor = L::narrow(L::add(t_q8, L::splat(256)));
    if constexpr (L::LANES > 1) {
        const I32 zero = L::splat(0);
        const auto prior_out = L::outside(prior_q8, 0, 32511);
        const auto post_out = L::outside(post_q8, -256, SNR_CEILING_Q8);
        const auto odds_out = L::either(L::less(presence_q15, L::splat(128)), L::less(absence_q15, zero));
        if (L::any(L::either(L::either(prior_out, post_out), L::either(odds_out, L::less(divisor, L::splat(33)))))) {
            for (int32_t j = 0; j < L::LANES; ++j) band_step<ScalarLanes>(state, frame_probability_q15, i + j);
            return;
        }
    }
    L::store16(state->speech_gain + i, gain_q15);
    L::store(state->prev_clean_power + i, clean_power);
    // The presence probability 1 / (1 + t), Q15: applied_gain holds it until
    // bin_gains reads it, spread to the bins.
    L::store16(state->applied_gain + i, L::narrow(L::div_small(L::splat(ONE_Q15_OVER_Q8), divisor)));
}

template <class Vector>
void band_gains(SuppressorState* state, int16_t frame_probability_q15) {
    for_groups<Vector, ScalarLanes>(state->bin_count, state->bin_count + state->band_count,
                      [=]<class L>(int32_t i) { band_step<L>(state, frame_probability_q15, i); });
}

// Final bin gains of bins i ... i + L::LANES - 1: the spectral gain (capped
// at three times its bands' gain, raised to the floor) and the floor mixed
// in the amplitude domain by the speech presence probability spread from the
// bands. The vector forms hold for prior ratios of 0 ... 32511, posterior
// ones of -256 ... 25600 (v is then below 2^18) and non-negative band gains
// and floors (the roots' arguments are then below 2^30); a group outside
// goes through the scalar form.
template <class L>
[[gnu::always_inline]] inline void bin_step(SuppressorState* state, int32_t i) {
    using I32 = typename L::I32;
    const I32 prior_q8 = L::load16(state->prior_snr + i);
    const I32 post_q8 = L::load16(state->post_snr + i);
    const I32 band_gain_q15 = L::load16(state->speech_gain + i);
    const I32 floor_q15 = L::load16(state->floor_gain + i);
    if constexpr (L::LANES > 1) {
        const auto prior_out = L::outside(prior_q8, 0, 32511);
        const auto post_out = L::outside(post_q8, -256, SNR_CEILING_Q8);
        const auto gains_out = L::less(L::bit_or(band_gain_q15, floor_q15), L::splat(0));
        if (L::any(L::either(L::either(prior_out, post_out), gains_out))) {
            for (int32_t j = 0; j < L::LANES; ++j) bin_step<ScalarLanes>(state, i + j);
            return;
        }
    }
    const SnrMix<L> mix = snr_mix<L>(prior_q8, post_q8);
    I32 gain_q15 = spectral_gain<L>(mix);
    const I32 presence_q15 = L::load16(state->applied_gain + i);
    // Taken where 0 <= band gain < g 10912 / 2^15 <= 10911 (g is 0 ... 32767:
    // r >= 0 and v >= 0 in the domain): three times it is below 32767, and
    // the gain stays 0 ... 32767.
    gain_q15 = L::select(L::less(band_gain_q15, L::mul_q15(gain_q15, L::splat(ONE_THIRD_Q15))),
                         narrow_held<L>(L::mul16(band_gain_q15, L::splat(3))), gain_q15);
    L::store(state->prev_clean_power + i,
             clean_power_update<L>(L::load(state->prev_clean_power + i), gain_q15, L::load(state->frame_power + i)));
    gain_q15 = L::max(gain_q15, floor_q15);
    L::store16(state->speech_gain + i, gain_q15);

    // The roots of the gain and floor (0 ... 32767 here) are 0 ... 32767, so
    // each product of one by an int16 is -32767 ... 32767 after the shift.
    const I32 amplitude_q15 = L::narrow(
        L::add(narrow_held<L>(L::mul_r15(presence_q15, L::sqrt_q15(gain_q15))),
               narrow_held<L>(L::mul_r15(L::narrow(L::sub(L::splat(ONE_Q15), presence_q15)), L::sqrt_q15(floor_q15)))));
    L::store16(state->applied_gain + i, L::narrow(L::mul_q15(amplitude_q15, amplitude_q15)));
}

template <class Vector>
void bin_gains(SuppressorState* state) {
    for_groups<Vector, ScalarLanes>(0, state->bin_count, [state]<class L>(int32_t i) { bin_step<L>(state, i); });
}

// One band group of floor_gain_compute (g0 and rho as there). The vector
// forms hold for a non-negative weighted power over a divisor of at least
// one; a group outside goes through the scalar form.
struct FloorLimits {
    bool noise_milder;
    int16_t g0_q15;
    int16_t rho_q15;
};

template <class L>
[[gnu::always_inline]] inline void floor_step(const FloorLimits& limits, const int32_t* noise, const int32_t* echo, int16_t* floor, int32_t i) {
    using I32 = typename L::I32;
    const I32 noise_q0 = noise_power_units_on<L>(L::load(noise + i));
    const I32 echo_i = L::load(echo + i);
    const I32 rho = L::splat(limits.rho_q15);
    const I32 weighted = limits.noise_milder ? L::add(noise_q0, L::mul16x32_q15(rho, echo_i))
                                             : L::add(L::mul16x32_q15(rho, noise_q0), echo_i);
    const I32 total = L::add(L::add(noise_q0, L::splat(1)), echo_i);
    if constexpr (L::LANES > 1) {
        if (L::any(L::either(L::less(weighted, L::splat(0)), L::less(total, L::splat(1))))) {
            for (int32_t j = 0; j < L::LANES; ++j) floor_step<ScalarLanes>(limits, noise, echo, floor, i + j);
            return;
        }
    }
    const I32 ratio_q15 = L::div_q15(weighted, total);
    L::store16(floor + i, L::narrow(L::mul_q15(L::splat(limits.g0_q15), L::sqrt_q15(ratio_q15))));
}

}  // namespace

int32_t gain_from_table(int32_t v_q11) { return table_gain(v_q11); }

template <class Vector>
void gain_from_table_on(const int32_t* v_q11, int32_t* gain, int32_t count) {
    for_groups<Vector, ScalarLanes>(0, count, [=]<class L>(int32_t i) { L::store(gain + i, gain_from_table_lanes<L>(L::load(v_q11 + i))); });
}

int16_t presence_curve(int16_t x_q8) { return narrow16(presence_curve_lanes<ScalarLanes>(x_q8)); }

template <class Vector>
void floor_gain_compute_on(int32_t noise_limit_db, int32_t echo_limit_db, const int32_t* noise, const int32_t* echo,
                           int16_t* floor, int32_t count) {
    // The milder limit sets the amplitude g0 = 10^(mild/20) (236 is ln(10)/20
    // in Q11); the more attenuated part is weighted by the power ratio
    // rho = 10^((strong - mild)/10) of the two limits (472 is ln(10)/10 in Q11).
    const bool noise_milder = noise_limit_db > echo_limit_db;
    const int32_t mild_db = noise_milder ? noise_limit_db : echo_limit_db;
    const int32_t strong_db = noise_milder ? echo_limit_db : noise_limit_db;
    const int16_t g0_q15 = narrow16(min32(ONE_Q15, fx_exp(narrow16(wrap_mul(mild_db, 236))) >> 1));
    const int16_t rho_q15 =
        narrow16(min32(ONE_Q15, fx_exp(narrow16(wrap_mul(wrap_sub(strong_db, mild_db), 472))) >> 1));
    const FloorLimits limits{noise_milder, g0_q15, rho_q15};
    for_groups<Vector, ScalarLanes>(0, count, [&]<class L>(int32_t i) { floor_step<L>(limits, noise, echo, floor, i); });
}

void floor_gain_compute(int32_t noise_limit_db, int32_t echo_limit_db, const int32_t* noise,
                        const int32_t* echo, int16_t* floor, int32_t count) {
    floor_gain_compute_on<gain_lanes::VectorLanes>(noise_limit_db, echo_limit_db, noise, echo, floor, count);
}

template <class Vector>
int16_t compute_gains_on(SuppressorState* state) {
    const int32_t n = state->bin_count;
    const int32_t m = state->band_count;
    snr_update<Vector>(state);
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
    floor_gain_compute_on<Vector>(state->noise_attenuation_db, echo_limit_db, state->noise_power + n, state->echo_power + n,
                       state->floor_gain + n, m);

    band_gains<Vector>(state, frame_probability_q15);
    band_bank_to_spectrum(&state->bands, state->applied_gain + n, state->applied_gain);
    band_bank_to_spectrum(&state->bands, state->speech_gain + n, state->speech_gain);
    band_bank_to_spectrum(&state->bands, state->floor_gain + n, state->floor_gain);
    bin_gains<Vector>(state);
    return frame_probability_q15;
}

int16_t compute_gains(SuppressorState* state) { return compute_gains_on<gain_lanes::VectorLanes>(state); }

template int16_t compute_gains_on<gain_lanes::ScalarLanes>(SuppressorState*);
template void floor_gain_compute_on<gain_lanes::ScalarLanes>(int32_t, int32_t, const int32_t*, const int32_t*, int16_t*,
                                                             int32_t);
template void gain_from_table_on<gain_lanes::ScalarLanes>(const int32_t*, int32_t*, int32_t);
#if QZ_FORMS_VECTOR
template int16_t compute_gains_on<gain_lanes::VectorLanes>(SuppressorState*);
template void floor_gain_compute_on<gain_lanes::VectorLanes>(int32_t, int32_t, const int32_t*, const int32_t*, int16_t*,
                                                             int32_t);
template void gain_from_table_on<gain_lanes::VectorLanes>(const int32_t*, int32_t*, int32_t);
#endif

}  // namespace qz
