// Critical-band filterbank: a triangular interpolation between band centres
// spaced evenly on a Bark-like scale. All tables are built once here so that
// each per-frame mapping is two multiply-adds per bin.
#include "suppressor/band_bank.h"

#include "fixed/elementary.h"
#include "fixed/forms.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"

namespace qz {

namespace {

// Scale weights: 13.1 and 2.24 in Q11 (times a Q14 arctangent gives Q25),
// 0.0001 in Q25 per hertz.
constexpr int32_t LOW_ATAN_WEIGHT_Q11 = 26829;
constexpr int32_t HIGH_ATAN_WEIGHT_Q11 = 4588;
constexpr int32_t LINEAR_WEIGHT_Q25 = 3355;

// Fractional position of scale value z above the centre of band lo, Q15,
// from the band spacing s (scale units) and its Q15-rounded size. The
// quotient is kept in 32 bits and held at one: the rounded divisor can be a
// hair small, so a bin just below the next centre would otherwise pass 32767
// and wrap negative. A zero divisor (a spacing below half a unit of the
// scale, sample rates of a few hertz) leaves the bin at the centre when it
// sits on it and sends it wholly upward otherwise.
int16_t upper_fraction_q15(int32_t remainder, int32_t spacing) {
    const int16_t divisor = narrow16(shr_round(spacing, 15));
    if (divisor <= 0) {
        return narrow16(remainder > 0 ? ONE_Q15 : 0);
    }
    return narrow16(min32(div32(remainder, divisor), ONE_Q15));
}

}  // namespace

// z(f) in Q25 scale units; nondecreasing for f >= 0, at most about 9.2e8.
int32_t critical_band_scale(int16_t f) {
    const int32_t low_q14 = fx_atan(mul16(f, 97) >> 2);                 // atan(0.00074 f)
    const int32_t high_q14 = fx_atan(mul16x32_q15(20, mul16(f, f)));    // atan(1.85e-8 f^2)
    return wrap_add(wrap_add(wrap_mul(LOW_ATAN_WEIGHT_Q11, low_q14), wrap_mul(HIGH_ATAN_WEIGHT_Q11, high_q14)),
                    wrap_mul(LINEAR_WEIGHT_Q25, f));
}

// band_count >= 2, bin_count 1 ... 128, sample_rate 1 ... 65535 Hz.
void band_bank_create(CriticalBandBank* bank, int32_t band_count, int32_t sample_rate, int32_t bin_count) {
    const int32_t bin_spacing_q15 = div32(wrap_shl(sample_rate, 15), 2 * narrow16(bin_count));
    const int16_t nyquist_hz = narrow16(div32(sample_rate, 2));
    const int32_t z_max = critical_band_scale(nyquist_hz);
    const int32_t top_band = band_count - 2;

    // Rounded division: band 0 sits at 0 Hz and band B - 1 at the Nyquist frequency.
    const int32_t spacing = div32(wrap_add(z_max, narrow16(band_count - 1) >> 1), band_count - 1);

    bank->band_count = band_count;
    bank->bin_count = bin_count;

    for (int32_t i = 0; i < bin_count; ++i) {
        const int16_t f_hz = narrow16(mul16x32_r15(narrow16(i), bin_spacing_q15));
        const int32_t z = critical_band_scale(f_hz);
        // A spacing of zero only happens with z_max = 0, where every z is 0 too.
        int32_t lo = spacing > 0 ? div32(z, spacing) : (z > 0 ? band_count : 0);
        int16_t upper_q15;
        if (lo > top_band) {
            lo = top_band;
            upper_q15 = ONE_Q15;
        } else {
            upper_q15 = upper_fraction_q15(wrap_sub(z, wrap_mul(lo, spacing)), spacing);
        }
        bank->lower_band[i] = lo;
        bank->upper_band[i] = lo + 1;
        bank->lower_weight[i] = narrow16(ONE_Q15 - upper_q15);
        bank->upper_weight[i] = upper_q15;
    }
}

// bands[b] = sum over bins of weight * bins[i] (Q15 weights, rounded), 32-bit
// sums that wrap (so their order does not matter): the products a group of
// bins at a time, then added to their bands one by one.
template <class Vector>
void band_bank_from_spectrum_on(const CriticalBandBank* bank, const int32_t* bins, int32_t* bands) {
    for (int32_t b = 0; b < bank->band_count; ++b) {
        bands[b] = 0;
    }
    for_groups<Vector, power_lanes::ScalarLanes>(0, bank->bin_count, [&]<class L>(int32_t i) {
        const typename L::I32 x = L::load(bins + i);
        int32_t lower[L::LANES];
        int32_t upper[L::LANES];
        L::store(lower, L::mul_r15(L::load_w(bank->lower_weight + i), x));
        L::store(upper, L::mul_r15(L::load_w(bank->upper_weight + i), x));
        for (int32_t j = 0; j < L::LANES; ++j) {
            const int32_t lo = bank->lower_band[i + j];
            const int32_t up = bank->upper_band[i + j];
            bands[lo] = wrap_add(bands[lo], lower[j]);
            bands[up] = wrap_add(bands[up], upper[j]);
        }
    });
}

template void band_bank_from_spectrum_on<power_lanes::ScalarLanes>(const CriticalBandBank*, const int32_t*, int32_t*);
#if QZ_FORMS_VECTOR
template void band_bank_from_spectrum_on<power_lanes::VectorLanes>(const CriticalBandBank*, const int32_t*, int32_t*);
#endif

void band_bank_from_spectrum(const CriticalBandBank* bank, const int32_t* bins, int32_t* bands) {
    band_bank_from_spectrum_on<power_lanes::VectorLanes>(bank, bins, bands);
}

#if QZ_ISA_NEON
// Up to 24 band values (48 bytes) in six doubleword registers, looked up
// four bins at a time by VTBL / VTBX: band b's two bytes are 2b and 2b + 1,
// so each 16-bit lane of the index holds 514 b + 256. VTBL gives 0 for the
// bytes past the first 32, which VTBX then takes from the last 16.
struct BandTable {
    uint8x8x4_t first;
    uint8x8x2_t last;
    int16x4_t bytes_a_band, high_byte;  // 514 and 256 in every lane, held out of the loop
};

// A bank of fewer bands has its values copied out first, so that nothing
// past them is read.
inline BandTable band_table(const int16_t* bands, int32_t count) {
    int16_t padded[24];
    if (count < 24) {
        for (int32_t b = 0; b < 24; ++b) padded[b] = b < count ? bands[b] : int16_t{0};
        bands = padded;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bands);
    BandTable t;
    for (int32_t r = 0; r < 4; ++r) t.first.val[r] = vld1_u8(bytes + 8 * r);
    for (int32_t r = 0; r < 2; ++r) t.last.val[r] = vld1_u8(bytes + 32 + 8 * r);
    t.bytes_a_band = vdup_n_s16(514);
    t.high_byte = vdup_n_s16(256);
    return t;
}

inline int16x4_t gather_bands(const BandTable& t, const int32_t* band) {
    const int16x4_t b = vmovn_s32(vld1q_s32(band));
    const uint8x8_t index = vreinterpret_u8_s16(vadd_s16(vmul_s16(b, t.bytes_a_band), t.high_byte));
    const uint8x8_t value = vtbx2_u8(vtbl4_u8(t.first, index), t.last, vsub_u8(index, vdup_n_u8(32)));
    return vreinterpret_s16_u8(value);
}
#endif

// bins[i] = the weighted mean of its two bands, rounded; a constant band value
// g comes back as g for g <= 16384 and g - 1 above (the weights add to 32767).
// The NEON form gathers the band values from registers where the bank has at
// most 24 bands; the others gather them bin by bin.
template <class Vector>
void band_bank_to_spectrum_on(const CriticalBandBank* bank, const int16_t* bands, int16_t* bins) {
    const auto gathered = [&]<class L>(int32_t i) {
        int16_t lower[L::LANES];
        int16_t upper[L::LANES];
        for (int32_t j = 0; j < L::LANES; ++j) {
            lower[j] = bands[bank->lower_band[i + j]];
            upper[j] = bands[bank->upper_band[i + j]];
        }
        L::store_r15(bins + i, L::add(L::mul16(L::load_w(lower), L::load_w(bank->lower_weight + i)),
                                      L::mul16(L::load_w(upper), L::load_w(bank->upper_weight + i))));
    };
#if QZ_ISA_NEON
    if constexpr (__is_same(Vector, power_lanes::NeonLanes)) {
        if (bank->band_count <= 24) {
            using L = power_lanes::NeonLanes;
            const BandTable table = band_table(bands, bank->band_count);
            const int32_t count = bank->bin_count;
            int32_t i = 0;
            for (; i + L::LANES <= count; i += L::LANES) {
                L::store_r15(bins + i,
                             L::add(L::mul16(gather_bands(table, bank->lower_band + i), L::load_w(bank->lower_weight + i)),
                                    L::mul16(gather_bands(table, bank->upper_band + i), L::load_w(bank->upper_weight + i))));
            }
            for (; i < count; ++i) gathered.template operator()<power_lanes::ScalarLanes>(i);
            return;
        }
    }
#endif
    for_groups<Vector, power_lanes::ScalarLanes>(0, bank->bin_count, gathered);
}

template void band_bank_to_spectrum_on<power_lanes::ScalarLanes>(const CriticalBandBank*, const int16_t*, int16_t*);
#if QZ_FORMS_VECTOR
template void band_bank_to_spectrum_on<power_lanes::VectorLanes>(const CriticalBandBank*, const int16_t*, int16_t*);
#endif

void band_bank_to_spectrum(const CriticalBandBank* bank, const int16_t* bands, int16_t* bins) {
    band_bank_to_spectrum_on<power_lanes::VectorLanes>(bank, bands, bins);
}

}  // namespace qz
