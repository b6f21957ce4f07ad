#include "fft/scaled_fft.h"

#include "fft/kiss_fftr.h"
#include "fft/vector_forms.h"
#include "fixed/elementary.h"
#include "fixed/forms.h"
#include "fixed/lanes.h"
#include "fixed/primitives.h"

namespace qz {
namespace peak_lanes {

// Running maxima and minima of 16-bit lanes, STEP values a step from a
// LEAD-aligned place, in three register forms: eight int16 apiece, which the
// compiler maps onto vector lanes where the target has them (x86-64); two
// int16x8_t on NEON; or words of two lanes on the ARMv6 lane instructions
// (lanes_max, lanes_min) for the ARM build without NEON, read four words an
// LDM once the place is word-aligned. All start from 0.
struct ScalarLanes {
    static constexpr int32_t STEP = 8;
    static constexpr uintptr_t ALIGN = 1;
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

#if QZ_ISA_NEON
struct NeonLanes {
    static constexpr int32_t STEP = 16;
    static constexpr uintptr_t ALIGN = 1;
    int16x8_t hi = vdupq_n_s16(0), lo = vdupq_n_s16(0);
    void take(const int16_t* x) {
        const int16x8_t a = vld1q_s16(x), b = vld1q_s16(x + 8);
        hi = vmaxq_s16(hi, vmaxq_s16(a, b));
        lo = vminq_s16(lo, vminq_s16(a, b));
    }
    int32_t top() const {
        int16x4_t t = vpmax_s16(vget_low_s16(hi), vget_high_s16(hi));
        t = vpmax_s16(t, t);
        t = vpmax_s16(t, t);
        return vget_lane_s16(t, 0);
    }
    int32_t bottom() const {
        int16x4_t b = vpmin_s16(vget_low_s16(lo), vget_high_s16(lo));
        b = vpmin_s16(b, b);
        b = vpmin_s16(b, b);
        return vget_lane_s16(b, 0);
    }
};
#endif

struct Armv6Lanes {
    static constexpr int32_t STEP = 16;
    static constexpr uintptr_t ALIGN = 4;
    uint32_t hi[2] = {}, lo[2] = {};
    void take(const int16_t* x) {
        const uint32_t* w = static_cast<const uint32_t*>(__builtin_assume_aligned(x, ALIGN));
        for (int32_t j = 0; j < STEP / 2; j += 2) {
            uint32_t a, b;
            lanes16::lanes_load_pair(w + j, &a, &b);
            hi[0] = lanes16::lanes_max(a, hi[0]);
            lo[0] = lanes16::lanes_min(a, lo[0]);
            hi[1] = lanes16::lanes_max(b, hi[1]);
            lo[1] = lanes16::lanes_min(b, lo[1]);
        }
    }
    int32_t top() const {
        const uint32_t t = lanes16::lanes_max(hi[0], hi[1]);
        return max32(narrow16(to_signed(t)), to_signed(t) >> 16);
    }
    int32_t bottom() const {
        const uint32_t b = lanes16::lanes_min(lo[0], lo[1]);
        return min32(narrow16(to_signed(b)), to_signed(b) >> 16);
    }
};

}  // namespace peak_lanes

namespace {

using PeakLanes = peak_lanes::VectorLanes;

// The largest magnitude in 32 bits (-32768 counts as 32768), 0 for zeros:
// the values before the first PeakLanes::ALIGN-aligned one and those after
// the last whole step one at a time, the steps in the lanes.
inline int32_t block_peak(const int16_t* x, int32_t count) {
    constexpr uintptr_t ALIGN = PeakLanes::ALIGN;
    const int32_t lead = min32(count, static_cast<int32_t>(((ALIGN - reinterpret_cast<uintptr_t>(x) % ALIGN) % ALIGN) / 2));
    int32_t top = 0, bottom = 0;
    const auto take_one = [&](int32_t i) {
        top = max32(top, x[i]);
        bottom = min32(bottom, x[i]);
    };
    int32_t i = 0;
    for (; i < lead; ++i) take_one(i);
    PeakLanes lanes;
    const int32_t steps_end = i + (count - i) / PeakLanes::STEP * PeakLanes::STEP;
    for (const int16_t* p = x + i; p != x + steps_end; p += PeakLanes::STEP) lanes.take(p);
    i = steps_end;
    top = max32(top, lanes.top());
    bottom = min32(bottom, lanes.bottom());
    for (; i < count; ++i) take_one(i);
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

// Zeros move neither the maxima nor the minima of block_peak, which start
// from 0.
void scaled_fft_forward_lower_zero(ScaledFft* fft, const int16_t* time, int16_t* spectrum) {
    const int32_t n = fft->transform_size;
    const int32_t shift = normalise_shift(block_peak(time + n / 2, n - n / 2), SCALED_FFT_PEAK_BOUND);
    real_fft_forward_packed_scaled_lower_zero(fft->forward_plan, time, shift, spectrum);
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
