// The canceller's frame: conditioning, the two partitioned frequency-domain
// filters (foreground int16 Q11 weights producing the output, background
// int32 Q27 weights adapting), the weight update and constraint, the output
// and the spectra that the next frame's update and the adaptation control
// read. Filters, estimates and errors wrap; only conditioning and output clamp.
#include "canceller/adaptation.h"
#include "canceller/canceller.h"
#include "canceller/frame_loops.h"
#include "canceller/kernels.h"
#include "canceller/tuning.h"
#include "fft/scaled_fft.h"
#include "fixed/forms.h"
#include "fixed/lanes.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"

namespace qz {

namespace frame_loops {

namespace {

using lanes16::load16x2;
using lanes16::store16x2;

}  // namespace

// On ARM each group of 32-bit values is one LDMIA / STMIA (a list of
// registers that must ascend, hence the named registers), with NEON eight
// values a VLD1 / VST1 of four doubleword registers; elsewhere the same
// group in plain accesses.
template <bool Armv6>
void add_gradient(int32_t* w, const int32_t* g, int32_t n) {
    int32_t k = 0;
    if constexpr (Armv6) {
#if QZ_ISA_NEON
        for (; k + 8 <= n; k += 8) {
            asm volatile(
                "vld1.32 {d16-d19}, [%[g]]!\n\t"
                "vld1.32 {d20-d23}, [%[w]]\n\t"
                "vadd.i32 q8, q8, q10\n\t"
                "vadd.i32 q9, q9, q11\n\t"
                "vst1.32 {d16-d19}, [%[w]]!"
                : [w] "+r"(w), [g] "+r"(g)
                :
                : "memory", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23");
        }
#elif QZ_ISA_ARM
        for (; k + 4 <= n; k += 4) {
            register uint32_t a0 asm("r0"), a1 asm("r1"), a2 asm("r2"), a3 asm("r3");
            register uint32_t b0 asm("r4"), b1 asm("r5"), b2 asm("r6"), b3 asm("r8");
            asm volatile(
                "ldmia %[g]!, {%[b0], %[b1], %[b2], %[b3]}\n\t"
                "ldmia %[w], {%[a0], %[a1], %[a2], %[a3]}\n\t"
                "add %[a0], %[a0], %[b0]\n\t"
                "add %[a1], %[a1], %[b1]\n\t"
                "add %[a2], %[a2], %[b2]\n\t"
                "add %[a3], %[a3], %[b3]\n\t"
                "stmia %[w]!, {%[a0], %[a1], %[a2], %[a3]}"
                : [w] "+r"(w), [g] "+r"(g), [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3),
                  [b0] "=&r"(b0), [b1] "=&r"(b1), [b2] "=&r"(b2), [b3] "=&r"(b3)
                :
                : "memory");
        }
#else
        for (; k + 4 <= n; k += 4) {
            for (int32_t i = 0; i < 4; ++i) w[i] = wrap_add(w[i], g[i]);
            w += 4;
            g += 4;
        }
#endif
        n -= k;
        k = 0;
    }
    for (; k < n; ++k) w[k] = wrap_add(w[k], g[k]);
}

// shr_round(x, 21) adds 2^20 (wrapping) and shifts arithmetically. The
// second value's low 16 bits are bits 21 ... 36 of its sign-extended sum,
// which a shift by 5 puts at bits 16 ... 31 of the word (PKHTB joins the
// halves).
template <bool Armv6>
void round_weights_q6(const int32_t* w, int16_t* spectrum, int32_t n) {
    int32_t k = 0;
    if constexpr (Armv6) {
        for (; k + 4 <= n; k += 4) {
#if QZ_ISA_ARM
            register uint32_t x0 asm("r0"), x1 asm("r1"), x2 asm("r2"), x3 asm("r3");
            asm volatile(
                "ldmia %[w]!, {%[x0], %[x1], %[x2], %[x3]}\n\t"
                "add %[x0], %[x0], #0x100000\n\t"
                "add %[x1], %[x1], #0x100000\n\t"
                "add %[x2], %[x2], #0x100000\n\t"
                "add %[x3], %[x3], #0x100000\n\t"
                "asr %[x1], %[x1], #5\n\t"
                "asr %[x3], %[x3], #5\n\t"
                "pkhtb %[x0], %[x1], %[x0], asr #21\n\t"
                "pkhtb %[x2], %[x3], %[x2], asr #21"
                : [w] "+r"(w), [x0] "=&r"(x0), [x1] "=&r"(x1), [x2] "=&r"(x2), [x3] "=&r"(x3)
                :
                : "memory");
            store16x2(spectrum + k, x0);
            store16x2(spectrum + k + 2, x2);
#else
            for (int32_t i = 0; i < 4; i += 2) {
                const uint32_t lo = static_cast<uint32_t>(to_signed(static_cast<uint32_t>(w[i]) + (1u << 20)) >> 21);
                const uint32_t hi =
                    static_cast<uint32_t>(to_signed(static_cast<uint32_t>(w[i + 1]) + (1u << 20)) >> 5);
                store16x2(spectrum + k + i, (lo & 0xffffu) | (hi & 0xffff0000u));
            }
            w += 4;
#endif
        }
        spectrum += k;
        n -= k;
        k = 0;
    }
    for (; k < n; ++k) spectrum[k] = narrow16(shr_round(w[k], 21));
}

// wrap_shl(s, 17) keeps the low 15 bits of s: the first value's are the
// word's own, the second's those of the word shifted down by 16.
template <bool Armv6>
void subtract_correction(int32_t* w, const int16_t* spectrum, int32_t n) {
    int32_t k = 0;
    if constexpr (Armv6) {
        for (; k + 4 <= n; k += 4) {
            const uint32_t s01 = load16x2(spectrum + k), s23 = load16x2(spectrum + k + 2);
#if QZ_ISA_ARM
            register uint32_t x0 asm("r0"), x1 asm("r1"), x2 asm("r2"), x3 asm("r3");
            uint32_t t;
            asm volatile(
                "ldmia %[w], {%[x0], %[x1], %[x2], %[x3]}\n\t"
                "sub %[x0], %[x0], %[s01], lsl #17\n\t"
                "lsr %[t], %[s01], #16\n\t"
                "sub %[x1], %[x1], %[t], lsl #17\n\t"
                "sub %[x2], %[x2], %[s23], lsl #17\n\t"
                "lsr %[t], %[s23], #16\n\t"
                "sub %[x3], %[x3], %[t], lsl #17\n\t"
                "stmia %[w]!, {%[x0], %[x1], %[x2], %[x3]}"
                : [w] "+r"(w), [x0] "=&r"(x0), [x1] "=&r"(x1), [x2] "=&r"(x2), [x3] "=&r"(x3), [t] "=&r"(t)
                : [s01] "r"(s01), [s23] "r"(s23)
                : "memory");
#else
            const uint32_t s[2] = {s01, s23};
            for (int32_t i = 0; i < 2; ++i) {
                w[2 * i] = to_signed(static_cast<uint32_t>(w[2 * i]) - (s[i] << 17));
                w[2 * i + 1] = to_signed(static_cast<uint32_t>(w[2 * i + 1]) - ((s[i] >> 16) << 17));
            }
            w += 4;
#endif
        }
        spectrum += k;
        n -= k;
        k = 0;
    }
    for (; k < n; ++k) w[k] = wrap_sub(w[k], wrap_shl(spectrum[k], 17));
}

// Shifting the word by 3 moves the top 3 bits of the first value into the
// bottom of the second; the mask clears them there.
template <bool Armv6>
void times8(int16_t* x, int32_t count) {
    int32_t k = 0;
    if constexpr (Armv6) {
        for (; k + 2 <= count; k += 2) store16x2(x + k, (load16x2(x + k) << 3) & 0xfff8ffffu);
    }
    for (; k < count; ++k) x[k] = narrow16(8 * x[k]);
}

// From the end down, sixteen values (eight words) a group once both ends
// are 4-byte aligned, which they are together or never.
template <bool Armv6>
void move_samples_up(const int16_t* from, int16_t* to, int32_t count) {
    if constexpr (Armv6) {
        const uintptr_t odd = reinterpret_cast<uintptr_t>(from + count) & 2u;
        if (odd == (reinterpret_cast<uintptr_t>(to + count) & 2u)) {
            if (odd != 0 && count > 0) {
                --count;
                to[count] = from[count];
            }
            const int16_t* src = from + count;
            int16_t* dst = to + count;
            for (; count >= 16; count -= 16) {
#if QZ_ISA_ARM
                register uint32_t r0 asm("r0"), r1 asm("r1"), r2 asm("r2"), r3 asm("r3");
                register uint32_t r4 asm("r4"), r5 asm("r5"), r6 asm("r6"), r8 asm("r8");
                asm volatile(
                    "ldmdb %[src]!, {%[r0], %[r1], %[r2], %[r3], %[r4], %[r5], %[r6], %[r8]}\n\t"
                    "stmdb %[dst]!, {%[r0], %[r1], %[r2], %[r3], %[r4], %[r5], %[r6], %[r8]}"
                    : [src] "+r"(src), [dst] "+r"(dst), [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2),
                      [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5), [r6] "=&r"(r6), [r8] "=&r"(r8)
                    :
                    : "memory");
#else
                uint32_t group[8];
                for (int32_t i = 0; i < 8; ++i) group[i] = load16x2(src - 16 + 2 * i);
                for (int32_t i = 0; i < 8; ++i) store16x2(dst - 16 + 2 * i, group[i]);
                src -= 16;
                dst -= 16;
#endif
            }
        }
        for (; count >= 2; count -= 2) store16x2(to + count - 2, load16x2(from + count - 2));
    }
    for (int32_t k = count - 1; k >= 0; --k) to[k] = from[k];
}

// x - memory * coef, clamped to -32767 ... 32767; *clamped gains a bit set
// when it had to be.
inline int16_t preemphasise(int16_t x, int16_t memory, int16_t coef_q15, uint32_t* clamped) {
    const int32_t t = x - mul16_r15(memory, coef_q15);
    const int16_t y = sat16_sym(t);
    *clamped |= static_cast<uint32_t>(y != t);
    return y;
}

// No value depends on an output, so the plain loop vectorises. The ARMv6
// form takes two samples a word: the two rounded products (SMLABB, SMLATB)
// joined by PKHBT (the second's bits 15 ... 30 are its shifted value's low
// half), QSUB16 for the difference held at -32768 ... 32767 and the lanes'
// maximum with -32767 for the clamp; SSUB16 gives the wrapped difference,
// which differs from the clamped one exactly where the difference did not
// fit. |product| <= 32767 for every coefficient but -32768 (left to the
// plain form), so each product fits its lane and QSUB16 sees each
// difference exactly before it holds it.
template <bool Armv6>
uint32_t preemphasise_frame(const int16_t* x, int32_t stride, int16_t memory, int16_t coef_q15, int16_t* out,
                            int32_t length) {
    uint32_t clamped = 0;
    if (length <= 0) return clamped;
    out[0] = preemphasise(x[0], memory, coef_q15, &clamped);
    int32_t i = 1;
#if QZ_ISA_ARMV6
    if (Armv6 && stride == 1 && coef_q15 != -32768) {
        using namespace lanes16;
        const int32_t half = 1 << 14;
        const uint32_t floor = 0x80018001u;  // -32767 in both lanes
        for (; i + 2 <= length; i += 2) {
            const uint32_t now = load16x2(x + i), before = load16x2(x + i - 1);
            const int32_t p0 = lanes_smlabb(before, coef_q15, half) >> 15;
            const int32_t p1 = lanes_smlatb(before, coef_q15, half);
            const uint32_t products =
                (static_cast<uint32_t>(p0) & 0xffffu) | ((static_cast<uint32_t>(p1) << 1) & 0xffff0000u);
            const uint32_t held = lanes_max(static_cast<uint32_t>(__builtin_arm_qsub16(
                                                static_cast<int32_t>(now), static_cast<int32_t>(products))),
                                            floor);
            clamped |= held ^ lanes_sub(now, products);
            store16x2(out + i, held);
        }
    }
#endif
    if (stride == 1) {
        for (; i < length; ++i) out[i] = preemphasise(x[i], x[i - 1], coef_q15, &clamped);
    } else {
        for (; i < length; ++i) out[i] = preemphasise(x[i * stride], x[(i - 1) * stride], coef_q15, &clamped);
    }
    return clamped;
}

// Nonzero where some x[i stride] lies beyond +-RAW_MIC_OVERLOAD. The ARMv6
// form moves two samples a word by the level (SADD16, wrapping): the
// samples within it land on 0 ... 2 RAW_MIC_OVERLOAD as unsigned lanes, the
// others above, which UQSUB16 of that bound leaves nonzero.
template <bool Armv6>
uint32_t raw_overload(const int16_t* x, int32_t stride, int32_t length) {
    uint32_t overload = 0;
    int32_t i = 0;
#if QZ_ISA_ARMV6
    if (Armv6 && stride == 1) {
        constexpr uint32_t level = static_cast<uint32_t>(RAW_MIC_OVERLOAD) * 0x10001u;
        for (; i + 2 <= length; i += 2) {
            const uint32_t moved = lanes16::lanes_add(load16x2(x + i), level);
            overload |= static_cast<uint32_t>(
                __builtin_arm_uqsub16(static_cast<int32_t>(moved), static_cast<int32_t>(2 * level)));
        }
    }
#endif
    const auto beyond = [](int16_t raw) {
        return static_cast<uint32_t>(raw < -RAW_MIC_OVERLOAD || raw > RAW_MIC_OVERLOAD);
    };
    if (stride == 1) {
        for (; i < length; ++i) overload |= beyond(x[i]);
    } else {
        for (; i < length; ++i) overload |= beyond(x[i * stride]);
    }
    return overload;
}

// A recursion, so one sample at a time; the ARMv6 form saturates by SSAT,
// where the compiler would compare twice, and keeps the memory unnarrowed:
// SMLABB reads only its low half, which is narrow16 of it.
template <bool Armv6>
int16_t deemphasise_frame(const int16_t* near, const int16_t* estimate, int16_t memory, int16_t coef_q15,
                          int16_t* out, int32_t stride, int32_t length) {
#if QZ_ISA_ARMV6
    if constexpr (Armv6) {
        int32_t t = memory;
        const auto next = [&](int32_t i) {
            t = near[i] - estimate[i] + (lanes16::lanes_smlabb(static_cast<uint32_t>(t), coef_q15, 16384) >> 15);
            return static_cast<int16_t>(__builtin_arm_ssat(t, 16));
        };
        if (stride == 1) {
            int32_t i = 0;
            for (; i + 2 <= length; i += 2) {
                out[i] = next(i);
                out[i + 1] = next(i + 1);
            }
            if (i < length) out[i] = next(i);
        } else {
            for (int32_t i = 0; i < length; ++i) out[i * stride] = next(i);
        }
        return length > 0 ? narrow16(t) : memory;
    }
#endif
    const auto sample = [&](int32_t i) {
        const int32_t t = near[i] - estimate[i] + mul16_r15(memory, coef_q15);
        memory = narrow16(t);
        return sat16(t);
    };
    if (stride == 1) {
        for (int32_t i = 0; i < length; ++i) out[i] = sample(i);
    } else {
        for (int32_t i = 0; i < length; ++i) out[i * stride] = sample(i);
    }
    return memory;
}

// SSUB16 wraps each lane as narrow16 does.
template <bool Armv6>
void difference(const int16_t* a, const int16_t* b, int16_t* out, int32_t length) {
    int32_t i = 0;
    if constexpr (Armv6) {
        for (; i + 2 <= length; i += 2) store16x2(out + i, lanes16::lanes_sub(load16x2(a + i), load16x2(b + i)));
    }
    frame_difference(a + i, b + i, out + i, length - i);
}

template <bool Armv6>
void clear_samples(int16_t* x, int32_t count) {
    int32_t k = 0;
    if constexpr (Armv6) {
        for (; k + 2 <= count; k += 2) store16x2(x + k, 0);
    }
    for (; k < count; ++k) x[k] = 0;
}

#define QZ_FRAME_LOOPS(A)                                                     \
    template void add_gradient<A>(int32_t*, const int32_t*, int32_t);        \
    template void round_weights_q6<A>(const int32_t*, int16_t*, int32_t);    \
    template void subtract_correction<A>(int32_t*, const int16_t*, int32_t); \
    template void times8<A>(int16_t*, int32_t);                              \
    template void move_samples_up<A>(const int16_t*, int16_t*, int32_t);                                \
    template void difference<A>(const int16_t*, const int16_t*, int16_t*, int32_t);                     \
    template void clear_samples<A>(int16_t*, int32_t);                                                  \
    template uint32_t preemphasise_frame<A>(const int16_t*, int32_t, int16_t, int16_t, int16_t*, int32_t); \
    template uint32_t raw_overload<A>(const int16_t*, int32_t, int32_t);                                 \
    template int16_t deemphasise_frame<A>(const int16_t*, const int16_t*, int16_t, int16_t, int16_t*, int32_t, int32_t);
QZ_FRAME_LOOPS(false)
QZ_FRAME_LOOPS(true)
#undef QZ_FRAME_LOOPS

}  // namespace frame_loops


namespace {

using frame_loops::ARMV6_LOOPS;
using frame_loops::ARMV6_RECURSIONS;

// Arms the one-frame hold unless a longer one is running.
void arm_short_hold(CancellerState* state) {
    if (state->saturation_hold == 0) {
        state->saturation_hold = 1;
    }
}

// DC notch (into scratch_a, working space here) and pre-emphasis of each
// microphone channel into near_frame.
void condition_microphone(CancellerState* state, const int16_t* mic) {
    const int32_t frame_length = state->frame_length;
    const int32_t mic_count = state->mic_count;
    int16_t* notched = state->scratch_a;
    for (int32_t c = 0; c < mic_count; ++c) {
        dc_reject_notch(mic + c, state->dc_pole_radius, notched, frame_length, state->dc_filter_state + 2 * c,
                        mic_count);
        if (frame_loops::preemphasise_frame<ARMV6_LOOPS>(notched, 1, state->near_preemph_mem[c], state->preemph_coef,
                                                         state->near_frame + c * frame_length, frame_length) != 0) {
            arm_short_hold(state);
        }
        state->near_preemph_mem[c] = notched[frame_length - 1];
    }
}

// Pre-emphasis of each loudspeaker channel into the second half of far_time,
// the first half taking the previous frame. An overload holds the updates of
// every block that will filter the clipped frame.
void condition_loudspeaker(CancellerState* state, const int16_t* far) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t speaker_count = state->speaker_count;
    for (int32_t s = 0; s < speaker_count; ++s) {
        int16_t* previous = state->far_time + s * n;
        int16_t* current = previous + frame_length;
        frame_loops::move_samples_up<true>(current, previous, frame_length);
        if (frame_loops::preemphasise_frame<ARMV6_LOOPS>(far + s, speaker_count, state->far_preemph_mem[s], state->preemph_coef, current,
                               frame_length) != 0) {
            state->saturation_hold = state->block_count + 1;
        }
        state->far_preemph_mem[s] = far[(frame_length - 1) * speaker_count + s];
    }
}

// Ages the spectrum history by one block and transforms the newest window.
void update_spectrum_history(CancellerState* state) {
    const int32_t n = state->window_length;
    const int32_t channel_stride = state->speaker_count * n;
    int16_t* spectra = state->far_spectra;
    // Every block of every channel moves up by one block, oldest first.
    frame_loops::move_samples_up<true>(spectra, spectra + channel_stride, state->block_count * channel_stride);
    for (int32_t s = 0; s < state->speaker_count; ++s) {
        scaled_fft_forward(&state->transform, state->far_time + s * n, spectra + s * n);
    }
}

int32_t far_frame_energy(const CancellerState* state) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int32_t energy = 0;
    for (int32_t s = 0; s < state->speaker_count; ++s) {
        const int16_t* current = state->far_time + s * n + frame_length;
        energy = wrap_add(energy, scaled_inner_product(current, current, frame_length));
    }
    return energy;
}

// Foreground echo estimate into error_time's second half and its error into
// the first half; returns the error energy.
int32_t run_foreground(CancellerState* state) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count * state->speaker_count;
    int32_t energy = 0;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        int16_t* spectrum = state->echo_spectrum + c * n;
        int16_t* error = state->error_time + c * n;
        const int16_t* near = state->near_frame + c * frame_length;
        block_filter_w16(state->far_spectra, state->fixed_weights + c * blocks * n, spectrum, n, blocks);
        scaled_fft_inverse(&state->transform, spectrum, error);
        frame_loops::difference<ARMV6_LOOPS>(near, error + frame_length, error, frame_length);
        energy = wrap_add(energy, scaled_inner_product(error, error, frame_length));
    }
    return energy;
}

// Background update with the previous frame's error spectrum and step
// table; each block is corrected against the far spectrum it filtered then.
void update_weights(CancellerState* state) {
    if (state->saturation_hold != 0) {
        state->saturation_hold = state->saturation_hold - 1;
        return;
    }
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count;
    const int32_t speakers = state->speaker_count;
    int32_t* gradient = state->gradient;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        const int16_t* error_spectrum = state->error_spectrum + c * n;
        for (int32_t s = 0; s < speakers; ++s) {
            for (int32_t j = blocks - 1; j >= 0; --j) {
                const PseudoFloat block_step = pf_shl(pf_from_int32(state->block_weights[j]), -15);
                // Where the build adds the gradient into the weights as it is
                // made (kernels.cpp), every block but the frame's last, whose
                // gradient the record keeps; the other builds store it and add.
                if (bin_lanes::GRADIENT_IN_PLACE && (j != 0 || s != speakers - 1 || c != state->mic_count - 1)) {
                    scaled_cross_spectrum_add(state->inv_far_power, block_step,
                                              state->far_spectra + ((j + 1) * speakers + s) * n, error_spectrum,
                                              state->adaptive_weights + ((c * blocks + j) * speakers + s) * n, n);
                    continue;
                }
                scaled_cross_spectrum(state->inv_far_power, block_step,
                                      state->far_spectra + ((j + 1) * speakers + s) * n, error_spectrum,
                                      gradient, n);
                frame_loops::add_gradient<ARMV6_RECURSIONS>(
                    state->adaptive_weights + ((c * blocks + j) * speakers + s) * n, gradient, n);
            }
        }
    }
}

// Halves the second half of one block's time-domain response: the Q27
// weights rounded to a Q6 spectrum (>> 21), back to Q6 taps, the second half
// times 8 (Q9), forward again and subtracted at Q26 (<< 17), which is half of
// it at the weights' Q27.
void constrain_block(CancellerState* state, int32_t* w) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int16_t* spectrum = state->scratch_b;
    int16_t* response = state->scratch_a;
    frame_loops::round_weights_q6<ARMV6_LOOPS>(w, spectrum, n);
    scaled_fft_inverse(&state->transform, spectrum, response);
    frame_loops::clear_samples<ARMV6_LOOPS>(response, frame_length);
    frame_loops::times8<ARMV6_LOOPS>(response + frame_length, n - frame_length);
    scaled_fft_forward_lower_zero(&state->transform, response, spectrum);
    frame_loops::subtract_correction<ARMV6_LOOPS>(w, spectrum, n);
}

// Block 0 on every frame and one further block in rotation, so two
// constraint passes per frame whatever the filter length.
void constrain_weights(CancellerState* state) {
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count;
    const int32_t speakers = state->speaker_count;
    const int32_t rotating = blocks >= 2 ? state->frame_counter % (blocks - 1) + 1 : 0;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        for (int32_t s = 0; s < speakers; ++s) {
            for (int32_t j = 0; j < blocks; ++j) {
                if (j == 0 || j == rotating) {
                    constrain_block(state, state->adaptive_weights + ((c * blocks + j) * speakers + s) * n);
                }
            }
        }
    }
}

// Background echo estimate into echo_time's second half and its error into
// error_time's first half; fills the filter-difference and error energies.
void run_background(CancellerState* state, FrameEnergies* energies) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    const int32_t blocks = state->block_count * state->speaker_count;
    for (int32_t c = 0; c < state->mic_count; ++c) {
        int16_t* spectrum = state->echo_spectrum + c * n;
        int16_t* echo = state->echo_time + c * n;
        int16_t* error = state->error_time + c * n;
        const int16_t* near = state->near_frame + c * frame_length;
        block_filter_w32(state->far_spectra, state->adaptive_weights + c * blocks * n, spectrum, n, blocks);
        scaled_fft_inverse(&state->transform, spectrum, echo);
        const int16_t* bg_estimate = echo + frame_length;
        const int16_t* fg_estimate = error + frame_length;
        frame_loops::difference<ARMV6_LOOPS>(fg_estimate, bg_estimate, error, frame_length);
        energies->filter_diff_energy = wrap_add(
            energies->filter_diff_energy, wrap_add(scaled_inner_product(error, error, frame_length), FILTER_DIFF_BIAS));
        frame_loops::difference<ARMV6_LOOPS>(near, bg_estimate, error, frame_length);
        energies->bg_error_energy =
            wrap_add(energies->bg_error_energy, scaled_inner_product(error, error, frame_length));
    }
}

// De-emphasised foreground error of channel c into the caller's frame. A
// raw microphone sample beyond the overload level arms the short hold.
void write_output(CancellerState* state, int32_t c, const int16_t* mic, int16_t* out) {
    const int32_t frame_length = state->frame_length;
    const int32_t mic_count = state->mic_count;
    const int16_t coef_q15 = state->preemph_coef;
    const int16_t* near = state->near_frame + c * frame_length;
    const int16_t* estimate = state->error_time + c * state->window_length + frame_length;
    if (frame_loops::raw_overload<ARMV6_LOOPS>(mic + c, mic_count, frame_length) != 0) {
        arm_short_hold(state);
    }
    state->err_deemph_mem[c] = frame_loops::deemphasise_frame<ARMV6_RECURSIONS>(
        near, estimate, state->err_deemph_mem[c], coef_q15, out + c, mic_count, frame_length);
}

// Spectra of [zeros, background error] and [zeros, background echo
// estimate] and their powers; the frame's remaining energies.
void form_spectra(CancellerState* state, int32_t c, FrameEnergies* energies) {
    const int32_t frame_length = state->frame_length;
    const int32_t n = state->window_length;
    int16_t* error = state->error_time + c * n;
    int16_t* echo = state->echo_time + c * n;
    const int16_t* near = state->near_frame + c * frame_length;
    frame_loops::move_samples_up<true>(error, error + frame_length, frame_length);
    frame_loops::clear_samples<ARMV6_LOOPS>(error, frame_length);
    energies->error_echo_cross = wrap_add(
        energies->error_echo_cross, scaled_inner_product(error + frame_length, echo + frame_length, frame_length));
    energies->bg_echo_energy = wrap_add(
        energies->bg_echo_energy, scaled_inner_product(echo + frame_length, echo + frame_length, frame_length));
    energies->near_energy = wrap_add(energies->near_energy, scaled_inner_product(near, near, frame_length));
    scaled_fft_forward_lower_zero(&state->transform, error, state->error_spectrum + c * n);
    frame_loops::clear_samples<ARMV6_LOOPS>(echo, frame_length);
    scaled_fft_forward_lower_zero(&state->transform, echo, state->echo_spectrum + c * n);
    packed_power_spectrum_add(state->error_spectrum + c * n, state->err_psd, n);
    packed_power_spectrum_add(state->echo_spectrum + c * n, state->echo_psd, n);
}

// Removed echo of the previous and this frame, for the residual estimate.
// mic is read again here, so an output written over it leaves zeros.
void store_echo_history(CancellerState* state, const int16_t* mic, const int16_t* out) {
    const int32_t frame_length = state->frame_length;
    int16_t* history = state->last_echo_time;
    frame_loops::move_samples_up<true>(history + frame_length, history, frame_length);
    if (state->adapted_flag != 0) {
        frame_loops::difference<ARMV6_LOOPS>(mic, out, history + frame_length, frame_length);
    }
}

}  // namespace

void canceller_process(CancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out) {
    state->frame_counter = wrap_add(state->frame_counter, 1);
    FrameEnergies energies{};

    condition_microphone(state, mic);
    condition_loudspeaker(state, far);
    update_spectrum_history(state);
    energies.far_energy = far_frame_energy(state);
    energies.fg_error_energy = run_foreground(state);

    // Block weights follow the background filter once it has adapted.
    if (state->adapted_flag != 0) {
        compute_block_weights(state->adaptive_weights, state->window_length, state->block_count,
                              state->speaker_count * state->mic_count, state->block_weights);
    }
    update_weights(state);
    constrain_weights(state);

    const int32_t bins = state->frame_length + 1;
    for (int32_t k = 0; k < bins; ++k) {
        state->err_psd[k] = 0;
        state->echo_psd[k] = 0;
        state->far_psd[k] = 0;
    }
    run_background(state, &energies);

    update_filter_difference_stats(state, &energies);
    select_filter(state, &energies);

    for (int32_t c = 0; c < state->mic_count; ++c) {
        write_output(state, c, mic, out);
        form_spectra(state, c, &energies);
    }

    if (check_divergence(state, &energies, out) != 0) {
        return;
    }
    update_step_control(state, &energies);
    store_echo_history(state, mic, out);
}

void canceller_cancel_legacy(CancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out) {
    canceller_process(state, mic, far, out);
}

}  // namespace qz
