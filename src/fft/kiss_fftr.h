// Real-signal FFT of N samples (N even) through one complex FFT of n = N / 2
// points on the samples taken in pairs, plus a split step. Spectra come in
// the packed layout (N int16: DC, re/im of bins 1 ... n-1, Nyquist) or as
// n + 1 Complex16 bins; forward transforms divide by N, inverse ones do not
// scale. Nothing saturates.
#pragma once

#include <stdint.h>

#include "fft/kiss_fft.h"
#include "qzAECKernel.h"

// One contiguous piece of caller memory: these references, the complex plan
// of n points, the work buffer and the split twiddles, in this order.
struct RealFftPlan {
    FftPlan* half_plan;                 // n points, same direction
    qz::Complex16* work_buffer;         // n values, overwritten by every transform
    qz::Complex16* split_twiddles;      // entry k for bin k
};

namespace qz {

// fft_plan_bytes(N / 2) + 8 (N / 2) + the references: 6 N + 276 with 32-bit
// references, 6 N + 288 with 64-bit ones.
constexpr int32_t real_fft_plan_bytes(int32_t n_samples) {
    return fft_plan_bytes(n_samples / 2) + 8 * (n_samples / 2) + static_cast<int32_t>(sizeof(RealFftPlan));
}

// Odd N: reported, null, *byte_count untouched. Otherwise the caller-memory
// protocol of fft_plan_create with real_fft_plan_bytes(N).
RealFftPlan* real_fft_plan_create(int32_t n_samples, int32_t is_inverse, void* memory, int32_t* byte_count);

// time[N] (read only) -> spectrum[N], packed.
void real_fft_forward_packed(RealFftPlan* plan, const int16_t* time, int16_t* spectrum);

// As real_fft_forward_packed on time[i] << shift (0 <= shift <= 15, each value
// narrowed), with every spectrum value then rounded back by shr_round(., shift):
// the block-scaled forward transform without touching time.
void real_fft_forward_packed_scaled(RealFftPlan* plan, const int16_t* time, int32_t shift, int16_t* spectrum);

// real_fft_forward_packed_scaled of a block whose first N / 2 samples are
// zero; most of them are not read.
void real_fft_forward_packed_scaled_lower_zero(RealFftPlan* plan, const int16_t* time, int32_t shift,
                                               int16_t* spectrum);

// spectrum[N], packed (read only) -> time[N].
void real_fft_inverse_packed(RealFftPlan* plan, const int16_t* spectrum, int16_t* time);

// time[N] -> bins[n + 1].
void real_fft_forward(RealFftPlan* plan, const int16_t* time, Complex16* bins);

// bins[n + 1] (imaginary parts of bins 0 and n not read) -> time[N].
void real_fft_inverse(RealFftPlan* plan, const Complex16* bins, int16_t* time);

}  // namespace qz
