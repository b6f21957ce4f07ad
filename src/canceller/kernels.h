// The canceller's per-frame spectral kernels. Spectra are packed half
// spectra of N int16 values; power spectra are N/2 + 1 int32 values.
// No kernel keeps state (the notch memory is the caller's) or checks sizes.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"
#include "qzAECKernel.h"

namespace qz {

// out[i] = a[i] - b[i], wrapping to 16 bits: the errors and the filter
// difference of the frame. Inline, so that each caller's loop is vectorised
// where it stands.
inline void frame_difference(const int16_t* a, const int16_t* b, int16_t* out, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        out[i] = narrow16(a[i] - b[i]);
    }
}
void dc_reject_notch(const int16_t* input, int16_t radius_q15, int16_t* output, int32_t length,
                     int32_t* memory, int32_t input_stride);
int32_t scaled_inner_product(const int16_t* x, const int16_t* y, int32_t length);
void packed_power_spectrum(const int16_t* spectrum, int32_t* power, int32_t n);
void packed_power_spectrum_add(const int16_t* spectrum, int32_t* power, int32_t n);
void block_filter_w32(const int16_t* spectra, const int32_t* weights, int16_t* output, int32_t n,
                      int32_t count);
void block_filter_w16(const int16_t* spectra, const int16_t* weights, int16_t* output, int32_t n,
                      int32_t count);
void scaled_cross_spectrum(const PseudoFloat* step_table, PseudoFloat block_step, const int16_t* far,
                           const int16_t* error, int32_t* output, int32_t n);
void scaled_cross_spectrum_add(const PseudoFloat* step_table, PseudoFloat block_step, const int16_t* far,
                               const int16_t* error, int32_t* weights, int32_t n);
void compute_block_weights(const int32_t* weights, int32_t n, int32_t block_count, int32_t groups,
                           int16_t* output);

}  // namespace qz
