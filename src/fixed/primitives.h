// Fixed-point primitives: the only arithmetic building blocks of the library.
//
// Evaluation rules every caller relies on:
//   * int16 operands widen to 32 bits; sums, differences, products and left
//     shifts wrap modulo 2^32 (done here in uint32_t, so nothing overflows);
//   * a store into int16 keeps the low 16 bits (narrow16) unless a
//     saturating primitive is named;
//   * signed right shifts are arithmetic (floor division by 2^s);
//   * division truncates toward zero.
// Each primitive is defined once, here, and is free of undefined behaviour for
// every int16/int32 input (division by zero excepted: callers guard it).
#pragma once

#include <stdint.h>

namespace qz {

// The wrap census (tools/census, built with QZ_WRAP_CENSUS defined): each
// primitive below that wraps or saturates reports the call site that asked
// for it to census_count, which only that tool defines. Without the define,
// as in the shipped library and every other build, QZ_AT and QZ_FWD are
// empty and QZ_NOTE evaluates nothing.
#if defined(QZ_WRAP_CENSUS)
void census_count(const char* primitive, const char* file, int line);
#define QZ_AT , const char* at_file = __builtin_FILE(), int at_line = __builtin_LINE()
#define QZ_FWD , at_file, at_line
#define QZ_NOTE(primitive, happened) \
    ((happened) && !__builtin_is_constant_evaluated() ? census_count(primitive, at_file, at_line) : void())
#else
#define QZ_AT
#define QZ_FWD
#define QZ_NOTE(primitive, happened) ((void)0)
#endif

struct Complex16 {
    int16_t re;
    int16_t im;
};

// One in Q15, written 32767 so that one minus a is 32767 - a.
inline constexpr int16_t ONE_Q15 = 32767;

// --- Q constants -------------------------------------------------------------

// The integer of a Q constant written beside its real value, checked at
// compile time: q_constant<FRAC, INTEGER>(x) is INTEGER where INTEGER is x
// 2^FRAC rounded to the nearest (halves away from zero), and stops the
// compilation elsewhere, so that the integer the arithmetic uses and the
// value it stands for cannot drift apart. One in Q15 is held at 32767
// (ONE_Q15). q15, q14, q11 and q8 are the 16-bit ones.
void q_constant_differs_from_its_value();  // not constexpr: its call stops the compilation
template <int FRAC, int64_t INTEGER>
consteval int64_t q_constant(double x) {
    static_assert(FRAC >= 0 && FRAC <= 31, "a Q format of an int32");
    const double scaled = x * static_cast<double>(int64_t{1} << FRAC);
    int64_t rounded = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    if (FRAC == 15 && rounded == 32768) rounded = ONE_Q15;
    if (rounded != INTEGER) q_constant_differs_from_its_value();
    return INTEGER;
}
template <int FRAC, int32_t INTEGER>
consteval int16_t q16_constant(double x) {
    static_assert(INTEGER >= -32768 && INTEGER <= 32767, "a 16-bit constant");
    return static_cast<int16_t>(q_constant<FRAC, INTEGER>(x));
}
template <int32_t INTEGER>
consteval int16_t q15(double x) { return q16_constant<15, INTEGER>(x); }
template <int32_t INTEGER>
consteval int16_t q14(double x) { return q16_constant<14, INTEGER>(x); }
template <int32_t INTEGER>
consteval int16_t q11(double x) { return q16_constant<11, INTEGER>(x); }
template <int32_t INTEGER>
consteval int16_t q8(double x) { return q16_constant<8, INTEGER>(x); }

// --- wrapping 32-bit arithmetic --------------------------------------------

constexpr int32_t to_signed(uint32_t x) {
    // Two's-complement reinterpretation without implementation-defined casts.
    return x < 0x80000000u ? static_cast<int32_t>(x)
                           : static_cast<int32_t>(x - 0x80000000u) - 0x7fffffff - 1;
}

constexpr int32_t wrap_add(int32_t a, int32_t b QZ_AT) {
    QZ_NOTE("wrap_add", int64_t{a} + b != to_signed(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
    return to_signed(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

constexpr int32_t wrap_sub(int32_t a, int32_t b QZ_AT) {
    QZ_NOTE("wrap_sub", int64_t{a} - b != to_signed(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)));
    return to_signed(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

constexpr int32_t wrap_neg(int32_t a QZ_AT) {
    QZ_NOTE("wrap_neg", a == -0x7fffffff - 1);
    return to_signed(0u - static_cast<uint32_t>(a));
}

constexpr int32_t wrap_mul(int32_t a, int32_t b QZ_AT) {
    QZ_NOTE("wrap_mul", int64_t{a} * b != to_signed(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)));
    return to_signed(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// x << s for 0 <= s <= 31, wrapping (the bits shifted out are lost).
constexpr int32_t wrap_shl(int32_t x, int s QZ_AT) {
    QZ_NOTE("wrap_shl", int64_t{x} * (int64_t{1} << s) != to_signed(static_cast<uint32_t>(x) << s));
    return to_signed(static_cast<uint32_t>(x) << s);
}

// --- narrowing and clamping ------------------------------------------------

constexpr int16_t narrow16(int32_t x QZ_AT) {
    QZ_NOTE("narrow16", x < -32768 || x > 32767);
    const uint32_t low = static_cast<uint32_t>(x) & 0xffffu;
    return static_cast<int16_t>(low < 0x8000u ? static_cast<int32_t>(low)
                                              : static_cast<int32_t>(low) - 0x10000);
}

constexpr int16_t sat16(int32_t x QZ_AT) {
    QZ_NOTE("sat16", x < -32768 || x > 32767);
    return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

constexpr int16_t sat16_sym(int32_t x QZ_AT) {
    QZ_NOTE("sat16_sym", x < -32767 || x > 32767);
    return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32767 ? -32767 : x));
}

// x clamped to the int32 range: the one place a wider intermediate is used,
// for recursive filter memories that must hold at full scale, not wrap.
constexpr int32_t sat32(int64_t x QZ_AT) {
    QZ_NOTE("sat32", x < -0x7fffffff - 1 || x > 0x7fffffff);
    return static_cast<int32_t>(x > 0x7fffffff ? 0x7fffffff : (x < -0x7fffffff - 1 ? -0x7fffffff - 1 : x));
}

// |x| in 32 bits; -2^31 maps to itself.
constexpr int32_t abs32(int32_t x QZ_AT) { return x < 0 ? wrap_neg(x QZ_FWD) : x; }

// |x| of an int16, narrowed back: -32768 maps to itself.
constexpr int16_t abs16(int16_t x QZ_AT) { return narrow16(x < 0 ? -static_cast<int32_t>(x) : x QZ_FWD); }

constexpr int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
constexpr int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
constexpr int16_t min16(int16_t a, int16_t b) { return a < b ? a : b; }

// 2x, held at one (32767) above 16383; below -16384 it wraps like narrow16.
constexpr int16_t double_q15(int16_t x QZ_AT) {
    QZ_NOTE("double_q15", x > 16383);
    return x > 16383 ? ONE_Q15 : narrow16(2 * x QZ_FWD);
}

// --- shifts by a variable count --------------------------------------------

// The count is taken modulo 256; 32 or more gives 0.
constexpr int32_t shift_left(int32_t x, int32_t n QZ_AT) {
    const uint32_t count = static_cast<uint32_t>(n) & 0xffu;
    QZ_NOTE("shift_left", count >= 32 && x != 0);
    return count >= 32 ? 0 : wrap_shl(x, static_cast<int>(count) QZ_FWD);
}

// The count is taken modulo 256; 32 or more gives the sign fill.
constexpr int32_t shift_right(int32_t x, int32_t n) {
    const uint32_t count = static_cast<uint32_t>(n) & 0xffu;
    return count >= 32 ? (x < 0 ? -1 : 0) : (x >> static_cast<int>(count));
}

constexpr int32_t shift_signed(int32_t x, int32_t s QZ_AT) {
    return s > 0 ? shift_right(x, s) : shift_left(x, wrap_neg(s QZ_FWD) QZ_FWD);
}

// (x + ((1 << s) >> 1)) >> s, both shifts by the variable-count rules.
constexpr int32_t shr_round(int32_t x, int32_t s QZ_AT) {
    return shift_right(wrap_add(x, shift_right(shift_left(1, s QZ_FWD), 1) QZ_FWD), s);
}

// --- products --------------------------------------------------------------

constexpr int32_t mul16(int16_t a, int16_t b) {
    return static_cast<int32_t>(a) * static_cast<int32_t>(b);
}

// mul16 as an unsigned term of a wrapping sum of products.
constexpr uint32_t mul16_u32(int16_t a, int16_t b) { return static_cast<uint32_t>(mul16(a, b)); }

// mul16(a, b) >> N, truncating toward minus infinity.
template <int N>
constexpr int32_t mul16_q(int16_t a, int16_t b) {
    return mul16(a, b) >> N;
}

// (mul16(a, b) + 2^(N-1)) >> N, halves rounding upward. The sum wraps only
// for a = b = -32768 with N = 31 (2^30 + 2^30), which cannot occur in the
// library's uses, but is evaluated in uint32 all the same.
template <int N>
constexpr int32_t mul16_r(int16_t a, int16_t b QZ_AT) {
    return wrap_add(mul16(a, b), 1 << (N - 1) QZ_FWD) >> N;
}

constexpr int32_t mul16_q13(int16_t a, int16_t b) { return mul16_q<13>(a, b); }
constexpr int32_t mul16_q14(int16_t a, int16_t b) { return mul16_q<14>(a, b); }
constexpr int32_t mul16_q15(int16_t a, int16_t b) { return mul16_q<15>(a, b); }
constexpr int32_t mul16_r13(int16_t a, int16_t b QZ_AT) { return mul16_r<13>(a, b QZ_FWD); }
constexpr int32_t mul16_r14(int16_t a, int16_t b QZ_AT) { return mul16_r<14>(a, b QZ_FWD); }
constexpr int32_t mul16_r15(int16_t a, int16_t b QZ_AT) { return mul16_r<15>(a, b QZ_FWD); }

// x >> 15 clamped to -32767 ... 32767.
constexpr int16_t sat16_q15(int32_t x QZ_AT) {
    QZ_NOTE("sat16_q15", x >= 0x40000000 || x < -1073709056);
    return x >= 0x40000000 ? int16_t{32767}
                           : (x < -1073709056 ? int16_t{-32767} : static_cast<int16_t>(x >> 15));
}

// a * x / 2^15 at the scale of x: saturated high part plus the truncated low
// part. The result never wraps (|result| < 2^31).
constexpr int32_t mul16x32_q15(int16_t a, int32_t x QZ_AT) {
    return mul16(a, sat16_q15(x QZ_FWD)) +
           ((static_cast<int32_t>(a) * static_cast<int32_t>(x & 0x7fff)) >> 15);
}

// As mul16x32_q15 with the low part rounded.
constexpr int32_t mul16x32_r15(int16_t a, int32_t x QZ_AT) {
    return mul16(a, sat16_q15(x QZ_FWD)) +
           ((static_cast<int32_t>(a) * static_cast<int32_t>(x & 0x7fff) + 16384) >> 15);
}

// --- division --------------------------------------------------------------

// The truncated quotient through double precision: exactly x / d for every
// int32 x and every int32 d other than 0 and -1. Both operands convert
// exactly (53-bit mantissa). If x / d is an integer, it is representable and
// the division gives it exactly. If not, it lies at least 1/|d| from every
// integer n, since |x / d - n| = |x - n d| / |d| and x - n d is a nonzero
// integer; the division's error is at most one unit in the last place,
// 2^-52 |x / d| <= 2^-52 2^31 / |d| < 1/|d|, in any rounding mode. So the
// rounded quotient lies strictly between the same two integers as x / d and
// truncates to the same value. (For d = -1 the quotient 2^31 does not fit.)
constexpr int32_t div32_by_double(int32_t x, int32_t d) {
    return static_cast<int32_t>(static_cast<double>(x) / static_cast<double>(d));
}

// Where the core has double-precision floating point but no integer divide
// (ARMv7-A without the division extension: VFPv3-D16 and NEON builds alike),
// dividing in double precision takes a handful of instructions instead of a
// call to the compiler's division helper (about 106 instructions).
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV) && defined(__ARM_FP) && (__ARM_FP & 8)
#define QZ_DIVIDE_IN_DOUBLE 1
#else
#define QZ_DIVIDE_IN_DOUBLE 0
#endif

// Signed 32-bit quotient truncated toward zero; d != 0. The one quotient that
// overflows, -2^31 / -1, wraps to -2^31 as the hardware division does.
constexpr int32_t div32(int32_t x, int32_t d QZ_AT) {
    if (d == -1) return wrap_neg(x QZ_FWD);
#if QZ_DIVIDE_IN_DOUBLE
    // A zero divisor gives 0, as the helper's hook in runtime.cpp does.
    return d == 0 ? 0 : div32_by_double(x, d);
#else
    return x / d;
#endif
}

// The divisor is narrowed to int16 first, the quotient narrowed after.
constexpr int16_t div32_16(int32_t x, int32_t d QZ_AT) {
    return narrow16(div32(x, narrow16(d QZ_FWD) QZ_FWD) QZ_FWD);
}

// --- complex products ------------------------------------------------------

// Both sums of products are formed in 32 bits (wrapping) before one rounding
// shift; each part is narrowed.
constexpr Complex16 cmul16_r15(Complex16 x, Complex16 t QZ_AT) {
    return Complex16{
        narrow16(wrap_add(wrap_sub(mul16(x.re, t.re), mul16(x.im, t.im) QZ_FWD), 16384 QZ_FWD) >> 15 QZ_FWD),
        narrow16(wrap_add(wrap_add(mul16(x.re, t.im), mul16(x.im, t.re) QZ_FWD), 16384 QZ_FWD) >> 15 QZ_FWD)};
}

constexpr Complex16 cmul16_r17(Complex16 x, Complex16 t QZ_AT) {
    return Complex16{
        narrow16(wrap_add(wrap_sub(mul16(x.re, t.re), mul16(x.im, t.im) QZ_FWD), 65536 QZ_FWD) >> 17 QZ_FWD),
        narrow16(wrap_add(wrap_add(mul16(x.re, t.im), mul16(x.im, t.re) QZ_FWD), 65536 QZ_FWD) >> 17 QZ_FWD)};
}

}  // namespace qz
