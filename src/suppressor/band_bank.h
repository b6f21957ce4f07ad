// Critical-band filterbank: each of up to 128 bins feeds two adjacent bands
// with Q15 weights that add up to 32767.
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

// Critical-band scale of f Hz; 2^25 is one unit of the scale.
int32_t critical_band_scale(int16_t f);

void band_bank_create(CriticalBandBank* bank, int32_t band_count, int32_t sample_rate, int32_t bin_count);
// bins[L] -> bands[B], 32-bit sums that wrap.
void band_bank_from_spectrum(const CriticalBandBank* bank, const int32_t* bins, int32_t* bands);
// The same on the register form Vector of fixed/power_lanes.h (VectorLanes is
// what band_bank_from_spectrum runs, ScalarLanes the reference; both built).
template <class Vector>
void band_bank_from_spectrum_on(const CriticalBandBank* bank, const int32_t* bins, int32_t* bands);
// bands[B] -> bins[L].
void band_bank_to_spectrum(const CriticalBandBank* bank, const int16_t* bands, int16_t* bins);
template <class Vector>
void band_bank_to_spectrum_on(const CriticalBandBank* bank, const int16_t* bands, int16_t* bins);

}  // namespace qz
