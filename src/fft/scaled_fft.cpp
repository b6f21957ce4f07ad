#include "fft/scaled_fft.h"

#include "fft/kiss_fftr.h"
#include "fft/lanes.h"
#include "fixed/elementary.h"
#include "fixed/primitives.h"

namespace qz {
namespace {

// Running maxima and minima of eight 16-bit lanes, eight values a step, in
// two register forms: eight int16 apiece, which the compiler maps onto
// vector lanes where the target has them; or four words of two lanes on the
// ARMv6 lane instructions (lanes_max, lanes_min), for the ARM build without
// NEON. Both start from 0.
struct PlainPeakLanes {
    int16_t hi[8] = {}, lo[8] = {};
    void take(const int16_t* x) {
        for (int32_t j = 0; j < 8; ++j) {
            hi[j] = x[j] > hi[j] ? x[j] : hi[j];
            lo[j] = x[j] < lo[j] ? x[j] : lo[j];
        }
    }
    int32_t top() const {
        int32_t t = 0;
        for (int32_t j = 0; j < 8; ++j) t = max32(t, hi[j]);
        return t;
    }
    int32_t bottom() const {
        int32_t b = 0;
        for (int32_t j = 0; j < 8; ++j) b = min32(b, lo[j]);
        return b;
    }
};

struct PackedPeakLanes {
    typedef uint32_t __attribute__((may_alias, aligned(2))) Word;
    uint32_t hi[4] = {}, lo[4] = {};
    void take(const int16_t* x) {
        for (int32_t j = 0; j < 4; ++j) {
            const uint32_t v = reinterpret_cast<const Word*>(x)[j];
            hi[j] = fft_kernels::lanes_max(v, hi[j]);
            lo[j] = fft_kernels::lanes_min(v, lo[j]);
        }
    }
    int32_t top() const {
        const uint32_t t = fft_kernels::lanes_max(fft_kernels::lanes_max(hi[0], hi[1]), fft_kernels::lanes_max(hi[2], hi[3]));
        return max32(narrow16(to_signed(t)), to_signed(t) >> 16);
    }
    int32_t bottom() const {
        const uint32_t b = fft_kernels::lanes_min(fft_kernels::lanes_min(lo[0], lo[1]), fft_kernels::lanes_min(lo[2], lo[3]));
        return min32(narrow16(to_signed(b)), to_signed(b) >> 16);
    }
};

#if QZ_FFT_ARM_LANES && !defined(__ARM_NEON)
using PeakLanes = PackedPeakLanes;
#else
using PeakLanes = PlainPeakLanes;
#endif

// The largest magnitude in 32 bits (-32768 counts as 32768), 0 for zeros.
inline int32_t block_peak(const int16_t* x, int32_t count) {
    PeakLanes lanes;
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) lanes.take(x + i);
    int32_t top = lanes.top(), bottom = lanes.bottom();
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
