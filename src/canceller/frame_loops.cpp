// The elementwise loops of the canceller's frame in their two forms
// (frame_loops.h).
#include "canceller/frame_loops.h"

#include "canceller/kernels.h"
#include "canceller/tuning.h"
#include "fixed/forms.h"
#include "fixed/lanes.h"
#include "fixed/primitives.h"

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

}  // namespace qz
