#include "fft/scaled_fft.h"

#include "fft/kiss_fftr.h"
#include "fixed/elementary.h"
#include "fixed/primitives.h"

namespace qz {
namespace {

// The largest magnitude in 32 bits (-32768 counts as 32768), 0 for zeros.
// Eight running maxima and minima, so that the main loop maps onto 16-bit
// vector lanes where the target has them.
inline int32_t block_peak(const int16_t* x, int32_t count) {
    constexpr int32_t LANES = 8;
    int16_t hi[LANES] = {}, lo[LANES] = {};
    int32_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        for (int32_t j = 0; j < LANES; ++j) {
            const int16_t v = x[i + j];
            hi[j] = v > hi[j] ? v : hi[j];
            lo[j] = v < lo[j] ? v : lo[j];
        }
    }
    int32_t top = 0, bottom = 0;
    for (int32_t j = 0; j < LANES; ++j) {
        top = max32(top, hi[j]);
        bottom = min32(bottom, lo[j]);
    }
    for (; i < count; ++i) {
        top = max32(top, x[i]);
        bottom = min32(bottom, x[i]);
    }
    return max32(top, -bottom);
}

// The number of doublings that keep the peak at or below bound: the
// smallest s with peak 2^s above bound / 2 (none for a zero peak or one
// already above). Lining up the leading bits of peak and bound / 2 gives s or
// s - 1; one comparison decides.
inline int32_t normalise_shift(int32_t peak, int16_t bound) {
    const int32_t half_bound = bound >> 1;
    if (peak == 0 || peak > half_bound) return 0;
    const int32_t s = fx_ilog2(static_cast<uint32_t>(half_bound)) - fx_ilog2(static_cast<uint32_t>(peak));
    return (peak << s) > half_bound ? s : s + 1;
}

}  // namespace

void scaled_fft_init(ScaledFft* fft, int32_t n, void* memory, int32_t slot_bytes) {
    const int32_t slot = slot_bytes & ~1;
    int32_t forward_bytes = slot;
    int32_t inverse_bytes = slot;
    void* second = memory != nullptr && slot > 0 ? static_cast<char*>(memory) + slot : nullptr;
    fft->forward_plan = real_fft_plan_create(n, 0, memory, &forward_bytes);
    fft->inverse_plan = real_fft_plan_create(n, 1, second, &inverse_bytes);
    fft->transform_size = n;
}

// The transform runs on time scaled up by 2^shift and its spectrum is rounded
// back by the same shift. The scaled block is fed to the complex stages as it
// is read, so time itself is never written.
void scaled_fft_forward(ScaledFft* fft, int16_t* time, int16_t* spectrum) {
    const int32_t n = fft->transform_size;
    const int32_t shift = normalise_shift(block_peak(time, n), SCALED_FFT_PEAK_BOUND);
    real_fft_forward_packed_scaled(fft->forward_plan, time, shift, spectrum);
}

void scaled_fft_inverse(ScaledFft* fft, const int16_t* spectrum, int16_t* time) {
    real_fft_inverse_packed(fft->inverse_plan, spectrum, time);
}

int32_t block_normalise(const int16_t* in, int16_t* out, int16_t bound, int32_t count) {
    const int32_t shift = normalise_shift(block_peak(in, count), bound);
    if (shift == 0 && in == out) return 0;
    for (int32_t i = 0; i < count; ++i) out[i] = narrow16(wrap_shl(in[i], static_cast<int>(shift)));
    return shift;
}

void block_denormalise(const int16_t* in, int16_t* out, int32_t shift, int32_t count) {
    const uint32_t bits = static_cast<uint32_t>(shift) & 0xffu;
    if (bits == 0) {
        if (in != out)
            for (int32_t i = 0; i < count; ++i) out[i] = in[i];
        return;
    }
    if (bits >= 32) {
        for (int32_t i = 0; i < count; ++i) out[i] = narrow16(shr_round(in[i], shift));
        return;
    }
    const int s = static_cast<int>(bits);
    const int32_t round = shift_right(shift_left(1, shift), 1);
    for (int32_t i = 0; i < count; ++i) out[i] = narrow16(wrap_add(in[i], round) >> s);
}

}  // namespace qz
