// The block-scaled real transform: the only transform interface of the
// canceller and the suppressor. Spectra are packed half spectra of N int16
// values (DC, re/im of bins 1 ... N/2-1, Nyquist), each the DFT divided by N.
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

inline constexpr int16_t SCALED_FFT_PEAK_BOUND = 32000;

// Lays out the forward plan at memory and the inverse plan slot_bytes
// (rounded down to even) further on. A plan that does not fit is absent.
void scaled_fft_init(ScaledFft* fft, int32_t n, void* memory, int32_t slot_bytes);

// time[N] -> spectrum[N]; time is scaled in place and restored exactly.
// The arrays must be distinct.
void scaled_fft_forward(ScaledFft* fft, int16_t* time, int16_t* spectrum);

// scaled_fft_forward of a block whose first N / 2 values are zero: the peak
// is taken over the second half, and most of the first is not read.
void scaled_fft_forward_lower_zero(ScaledFft* fft, const int16_t* time, int16_t* spectrum);

// spectrum[N] -> time[N], unscaled inverse.
void scaled_fft_inverse(ScaledFft* fft, const int16_t* spectrum, int16_t* time);

// Scales by the largest 2^shift keeping the peak within bound; returns shift.
// in and out may be the same array.
int32_t block_normalise(const int16_t* in, int16_t* out, int16_t bound, int32_t count);

// out[i] = shr_round(in[i], shift); in and out may be the same array.
void block_denormalise(const int16_t* in, int16_t* out, int32_t shift, int32_t count);

}  // namespace qz
