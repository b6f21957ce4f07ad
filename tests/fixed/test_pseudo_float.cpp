// PseudoFloat operations: exact examples, and each result against exact
// rational arithmetic (int64, or double where the tolerance is relative and
// far above double precision) within the precision its steps promise.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include "diag_recorder.h"
#include "diag_texts.h"
#include "fixed/pseudo_float.h"

// Checks arithmetic on mantissa-times-power-of-two pairs in three layers: tables of exact results,
// random operands judged against an error bound, and one digest over a long mixed sequence. In the
// random tests, seeded draws become operands, the operation runs, and its result is compared with
// the exact answer, either as int64 at a common power of two or as double. Each test that draws
// builds its own generator, so tests do not disturb one another; the diagnostic log is shared and
// is cleared before it is read. Equality here is of representation: {16384, -14} and {8192, -13}
// are both 1 yet compare unequal.
inline bool operator==(PseudoFloat a, PseudoFloat b) {
    return a.mantissa == b.mantissa && a.exponent == b.exponent;
}

// Stays outside the unnamed namespace below, next to PseudoFloat, so that argument-dependent
// lookup finds it from inside gtest's templates when a failed assertion prints its operands.
inline std::ostream& operator<<(std::ostream& os, PseudoFloat p) {
    return os << "{" << p.mantissa << ", " << p.exponent << "}";
}

namespace {

using namespace qz;

// Takes int32 so that tests can pass computed exponents and negated mantissas; brace
// initialisation would reject the implicit narrowing, hence narrow16 on both fields.
constexpr PseudoFloat pf(int32_t m, int32_t e) { return PseudoFloat{narrow16(m), narrow16(e)}; }
constexpr PseudoFloat PF_MINUS_ONE{-16384, -14};

// Exact for the exponents the callers use (a few hundred at most), since a 16-bit mantissa fits a
// double and ldexp only moves the exponent. Near the int16 limits of the exponent it would
// overflow to infinity or underflow to zero.
double value(PseudoFloat p) { return std::ldexp(static_cast<double>(p.mantissa), p.exponent); }

// p as an integer multiple of 2^base (exact: base <= exponent <= base + 46).
int64_t scaled(PseudoFloat p, int base) {
    const int shift = p.exponent - base;
    // A mantissa is at most 2^15 in magnitude, so a shift of 46 gives at most 2^61, and the sum or
    // difference of two such values still fits int64. Operands from for_pairs lie up to 30
    // exponents apart and an aligned result sits one higher, which needs 31.
    EXPECT_TRUE(shift >= 0 && shift <= 46) << p << " at 2^" << base;
    // Multiplies by a power of two because left-shifting a negative value is undefined before
    // C++20.
    return int64_t{p.mantissa} * (int64_t{1} << shift);
}

bool normalised(PseudoFloat p) {
    // Widening before the negation makes -32768 become 32768, which the upper bound then rejects.
    // So {-32768, e} does not count as normalised, although its top bit is in place.
    const int32_t m = p.mantissa < 0 ? -int32_t{p.mantissa} : p.mantissa;
    return m >= 16384 && m <= 32767;
}

// The seed is fixed and the C++ standard specifies mt19937's output, so a failure reproduces on
// any platform. The pinned digest depends on this sequence: adding, removing or reordering a draw
// in a helper changes it.
struct Rng {
    std::mt19937 gen{2024};
    int32_t range(int32_t lo, int32_t hi) {
        // Both ends are included. The modulo is used rather than a standard distribution, whose
        // results may differ between library implementations. hi - lo + 1 must be positive and fit
        // int32; the widest range used here, all of int16, gives 65536.
        return lo + static_cast<int32_t>(gen() % static_cast<uint32_t>(hi - lo + 1));
    }
    int16_t normalised_mantissa() {
        const int32_t m = range(16384, 32767);
        // The sign is a second draw after the magnitude. The result covers 16384 to 32767 in
        // either sign and never -32768, so tests that want that value must supply it themselves.
        return narrow16(gen() & 1 ? -m : m);
    }
    int16_t any_nonzero_mantissa() {
        // Zero is drawn again because a zero operand does not take part in alignment: add({1, 5},
        // {0, 9}) gives {1, 5}, not a result near 2^10, and would break the exponent checks made
        // on random pairs.
        int32_t m = 0;
        while (m == 0) m = range(-32768, 32767);
        return narrow16(m);
    }
    // The mantissa is drawn first (as the argument), then the exponent: the
    // sequence must not depend on the order of evaluation of arguments.
    PseudoFloat with_exponent(int32_t m, int32_t e_lo, int32_t e_hi) { return pf(m, range(e_lo, e_hi)); }
    PseudoFloat normalised_pf(int32_t e_lo, int32_t e_hi) { return with_exponent(normalised_mantissa(), e_lo, e_hi); }
    // Signed, spread over all magnitudes.
    int32_t i32_log() {
        // C++17 evaluates the left operand of a shift first, so the value is drawn before the
        // count. Small positive values can shift down to 0 while negative ones stop at -1 (5 >> 3
        // is 0, -5 >> 3 is -1), which is why callers skip or replace zero.
        const int32_t x = static_cast<int32_t>(gen()) >> (gen() % 32);
        return x;
    }
};

constexpr int RANDOM_CASES = 200000;

// --- exact examples --------------------------------------------------------

TEST(PseudoFloat, Examples) {
    struct Case {
        const char* expr;
        PseudoFloat got, want;
    };
    // To trace add(1, -{16384, -40}): both operands are aligned to 2^-13, one above the larger
    // exponent. 16384 becomes 8192, and -16384 shifted down 27 places floors to -1, not 0. The sum
    // 8191 is below 16384, so it is doubled once, giving {16382, -14}. A tiny negative term thus
    // costs two units of the result.
    const Case cases[] = {
        {"from_int32(1)", pf_from_int32(1), pf(16384, -14)},
        {"from_int32(-3)", pf_from_int32(-3), pf(-24576, -13)},
        {"from_int32(32767)", pf_from_int32(32767), pf(32767, 0)},
        {"from_int32(65536)", pf_from_int32(65536), pf(16384, 2)},
        {"from_int32(2^31 - 1)", pf_from_int32(INT32_MAX), pf(32767, 16)},
        {"from_int32(-2^31)", pf_from_int32(INT32_MIN), pf(-16384, 17)},
        {"from_int32(0)", pf_from_int32(0), pf(0, 0)},
        {"add(1, 1)", pf_add(PF_ONE, PF_ONE), pf(16384, -13)},
        {"add(1, 0.5)", pf_add(PF_ONE, PF_HALF), pf(24576, -14)},
        {"add(0.5, 1)", pf_add(PF_HALF, PF_ONE), pf(24576, -14)},
        {"sub(1, 0.5)", pf_sub(PF_ONE, PF_HALF), pf(8192, -14)},
        {"sub(0.5, 1)", pf_sub(PF_HALF, PF_ONE), pf(-8192, -14)},
        {"sub(1, 1)", pf_sub(PF_ONE, PF_ONE), pf(0, -14)},
        {"add(1, -{16384, -40})", pf_add(PF_ONE, pf(-16384, -40)), pf(16382, -14)},
        {"add(-1, -1)", pf_add(PF_MINUS_ONE, PF_MINUS_ONE), pf(-16384, -13)},
        {"add({-32767, 0}, {-32767, 0})", pf_add(pf(-32767, 0), pf(-32767, 0)), pf(-32768, 1)},
        {"add(0 at 2^100, 0.5)", pf_add(pf(0, 100), PF_HALF), PF_HALF},
        {"add(0.5, 0 at 2^-32768)", pf_add(PF_HALF, pf(0, -32768)), PF_HALF},
        {"add({1, 5}, {0, 9})", pf_add(pf(1, 5), pf(0, 9)), pf(1, 5)},
        {"sub(0 at 2^7, 0.5)", pf_sub(pf(0, 7), PF_HALF), pf(-16384, -15)},
        {"sub(0, {-32768, 3})", pf_sub(pf(0, 0), pf(-32768, 3)), pf(-32768, 3)},  // negation wraps
        {"sub(0.5, 0 at 2^7)", pf_sub(PF_HALF, pf(0, 7)), PF_HALF},
        {"mul(1, 1)", pf_mul(PF_ONE, PF_ONE), pf(16384, -14)},
        {"mul(0.36, 1)", pf_mul(PF_0_36, PF_ONE), pf(23592, -16)},
        {"mul(0, 1)", pf_mul(pf(0, 3), PF_ONE), pf(0, 3)},
        {"mul_approx(1, 1)", pf_mul_approx(PF_ONE, PF_ONE), pf(8192, -13)},
        {"shl(1, 3)", pf_shl(PF_ONE, 3), pf(16384, -11)},
        {"shl(1, -20)", pf_shl(PF_ONE, -20), pf(16384, -34)},
        {"shl({1, 32767}, 1)", pf_shl(pf(1, 32767), 1), pf(1, -32768)},
        {"from_product(3, 5)", pf_from_product(3, 5), pf(15360, -10)},
        {"from_product(-3, 5)", pf_from_product(-3, 5), pf(-15360, -10)},
        {"from_product(65536, 65536)", pf_from_product(65536, 65536), pf(8192, 19)},
        {"from_product(0, 5)", pf_from_product(0, 5), pf(0, 0)},
        {"from_product(-2^31, -2^31)", pf_from_product(INT32_MIN, INT32_MIN), pf(8192, 49)},
        {"div_to_pf(1000, 4)", pf_div_to_pf(1000, PF_FOUR), pf(32000, -7)},
        {"div_to_pf(0, 4)", pf_div_to_pf(0, PF_FOUR), pf(0, 0)},
        {"div_int32(1, 3)", pf_div_int32(1, 3), pf(10922, -15)},
        {"div_int32(1000, 100000)", pf_div_int32(1000, 100000), pf(20971, -21)},
        {"div_int32(-6, 4)", pf_div_int32(-6, 4), pf(-12288, -13)},
        {"div_int32(0, 4)", pf_div_int32(0, 4), pf(0, 0)},
        // A dividend exactly (divisor - 1) << 15 after its shift is halved.
        {"div_to_pf(2^29, {16385, 0})", pf_div_to_pf(1 << 29, pf(16385, 0)), pf(16383, 1)},
        {"div_to_pf(16385 << 15, {16386, 0})", pf_div_to_pf(16385 << 15, pf(16386, 0)), pf(16383, 1)},
        {"div_to_pf((16385 << 15) - 1, {16386, 0})", pf_div_to_pf((16385 << 15) - 1, pf(16386, 0)), pf(32766, 0)},
        {"div_int32((16385 << 15) - 1, 16386)", pf_div_int32((16385 << 15) - 1, 16386), pf(32766, 0)},
        {"div_int32(2^29, 16385)", pf_div_int32(1 << 29, 16385), pf(16383, 1)},
        {"div_int32(-2^29, 16385)", pf_div_int32(-(1 << 29), 16385), pf(-16383, 1)},
        {"divu(1, 4)", pf_divu(PF_ONE, PF_FOUR), pf(16384, -16)},
        {"divu(1, 1)", pf_divu(PF_ONE, PF_ONE), pf(16384, -14)},
        {"divu({24576, -13}, 1)", pf_divu(pf(24576, -13), PF_ONE), pf(24576, -13)},
        {"divu({-32768, 0}, 1)", pf_divu(pf(-32768, 0), PF_ONE), pf(-16384, 1)},
        {"divu({-32768, 0}, {1, 0})", pf_divu(pf(-32768, 0), pf(1, 0)), pf(-16384, 1)},
        {"divu({32767, 0}, {1, 0})", pf_divu(pf(32767, 0), pf(1, 0)), pf(32767, 0)},
        {"divu(0 at 2^3, 1)", pf_divu(pf(0, 3), PF_ONE), pf(0, 2)},
        {"sqrt(1)", pf_sqrt(PF_ONE), pf(16406, -14)},
        {"sqrt(4)", pf_sqrt(PF_FOUR), pf(16406, -13)},
        {"sqrt({16384, -13})", pf_sqrt(pf(16384, -13)), pf(23178, -14)},
    };
    // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.expr;
}

TEST(PseudoFloat, IntegerResultExamples) {
    struct Case {
        const char* expr;
        // Wide enough for flags, int16 and int32 results to share one table, INT32_MIN included.
        int64_t got, want;
    };
    // Comparison aligns like addition: {16384, -14} and {16385, -14} both floor to 8192 at 2^-13
    // and compare equal, while 16386 floors to 8193 and is seen as larger. The integer product
    // rounds down, so 0.5 * -7 = -3.5 gives -4.
    const Case cases[] = {
        {"lt(0 at 2^9, 1)", pf_lt(pf(0, 9), PF_ONE), 1},
        {"lt(1, 0)", pf_lt(PF_ONE, PF_ZERO), 0},
        {"lt(-1, 0)", pf_lt(PF_MINUS_ONE, PF_ZERO), 1},
        {"lt(0, -1)", pf_lt(PF_ZERO, PF_MINUS_ONE), 0},
        {"lt(0, 0 at 2^-3)", pf_lt(pf(0, 3), pf(0, -3)), 0},
        {"lt(1, 1)", pf_lt(PF_ONE, PF_ONE), 0},
        {"gt(1, 1)", pf_gt(PF_ONE, PF_ONE), 0},
        {"lt(0.5, 1)", pf_lt(PF_HALF, PF_ONE), 1},
        {"gt(1, 0.5)", pf_gt(PF_ONE, PF_HALF), 1},
        {"lt(1, 0.5)", pf_lt(PF_ONE, PF_HALF), 0},
        // Differences below the alignment compare as equal.
        {"lt({16384, -14}, {16385, -14})", pf_lt(pf(16384, -14), pf(16385, -14)), 0},
        {"lt({16384, -14}, {16386, -14})", pf_lt(pf(16384, -14), pf(16386, -14)), 1},
        {"lt(1, 1 + 2^-40)", pf_lt(PF_ONE, pf_add(PF_ONE, pf(16384, -54))), 0},
        {"to_int32(1)", pf_to_int32(PF_ONE), 1},
        {"to_int32(0.75)", pf_to_int32(pf(24576, -15)), 1},
        {"to_int32(-0.75)", pf_to_int32(pf(-24576, -15)), -1},
        {"to_int32({1, -1})", pf_to_int32(pf(1, -1)), 1},     // 0.5 rounds up
        {"to_int32({-1, -1})", pf_to_int32(pf(-1, -1)), 0},   // -0.5 rounds up
        {"to_int32({-3, -1})", pf_to_int32(pf(-3, -1)), -1},  // -1.5 rounds up
        {"to_int32({16384, 2})", pf_to_int32(pf(16384, 2)), 65536},
        {"to_int16({16384, 2})", pf_to_int16(pf(16384, 2)), 0},
        {"to_int32({16384, 17})", pf_to_int32(pf(16384, 17)), INT32_MIN},  // wraps
        {"to_int32({16384, 18})", pf_to_int32(pf(16384, 18)), 0},
        // Tiny values round to zero at every exponent (the rounding term
        // would otherwise be 1 << 31 at -32, and counts wrap below -255).
        {"to_int32({16384, -31})", pf_to_int32(pf(16384, -31)), 0},
        {"to_int32({0, -32})", pf_to_int32(pf(0, -32)), 0},
        {"to_int32({16384, -32})", pf_to_int32(pf(16384, -32)), 0},
        {"to_int32({-16384, -33})", pf_to_int32(pf(-16384, -33)), 0},
        {"to_int32({16384, -256})", pf_to_int32(pf(16384, -256)), 0},
        {"to_int32({16384, -32768})", pf_to_int32(pf(16384, -32768)), 0},
        {"mul_int32(1, 1000)", pf_mul_int32(PF_ONE, 1000), 1000},
        {"mul_int32(0.5, -7)", pf_mul_int32(PF_HALF, -7), -4},
        {"mul_int32({16384, -30}, 2^30)", pf_mul_int32(pf(16384, -30), 1 << 30), 16383},  // saturated high part
        {"mul_int32(4, 1000)", pf_mul_int32(PF_FOUR, 1000), 4000},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.expr;
}

TEST(PseudoFloat, ConstantsAreTheNearestNormalisedValues) {
    struct Case {
        PseudoFloat constant;
        double meaning;
    };
    const Case cases[] = {{PF_ONE, 1.0},   {PF_HALF, 0.5},       {PF_QUARTER, 0.25}, {PF_FOUR, 4.0},
                          {PF_0_36, 0.36}, {PF_0_7225, 0.7225}, {PF_0_005, 0.005}};
    for (const Case& c : cases) {
        int e = 0;
        std::frexp(c.meaning, &e);  // meaning = f * 2^e, 0.5 <= f < 1
        // With f in [0.5, 1), scaling by 2^(15 - e) puts the mantissa in [16384, 32768). For 0.36,
        // frexp gives f = 0.72 and e = -1; 0.36 * 2^16 = 23592.96 rounds to 23593, with exponent
        // -16. A meaning so close below a power of two that it rounds to 32768 would not fit the
        // mantissa.
        const PseudoFloat nearest = pf(static_cast<int32_t>(std::lround(std::ldexp(c.meaning, 15 - e))), e - 15);
        EXPECT_EQ(c.constant, nearest) << c.meaning;
    }
    EXPECT_EQ(PF_ZERO, pf(0, 0));
}

// --- conversions -----------------------------------------------------------

TEST(PseudoFloat, FromInt32TruncatesToANormalisedMantissa) {
    Rng rng;
    std::vector<int32_t> xs{INT32_MIN, INT32_MIN + 1, INT32_MAX, -1, 1, -32768, 32767, 32768, -32769};
    for (int k = 0; k < 31; ++k) {
        for (int32_t d : {-1, 0, 1}) {
            // The normalising shift changes at each power of two, so its neighbours are tried in
            // both signs. The largest value formed is 2^30 + 1; the int32 limits are listed by
            // hand above because this loop does not reach them. k = 0 with d = -1 yields 0, which
            // the check loop skips.
            xs.push_back((1 << k) + d);
            xs.push_back(-((1 << k) + d));
        }
    }
    for (int i = 0; i < RANDOM_CASES; ++i) xs.push_back(rng.i32_log());
    for (int32_t x : xs) {
        if (x == 0) continue;
        const PseudoFloat p = pf_from_int32(x);
        ASSERT_TRUE(normalised(p)) << x << " -> " << p;
        // Checked on its own, because the bounds below work on magnitudes and would miss a flipped
        // sign.
        ASSERT_EQ(p.mantissa < 0, x < 0) << x;
        // |m| 2^e <= |x| < (|m| + 1) 2^e, exact when |x| fits the mantissa.
        const int64_t ax = x < 0 ? -int64_t{x} : x;
        const int64_t am = p.mantissa < 0 ? -int64_t{p.mantissa} : p.mantissa;
        const int64_t lo = p.exponent >= 0 ? am << p.exponent : am;
        const int64_t hi = p.exponent >= 0 ? (am + 1) << p.exponent : am + 1;
        // For a negative exponent x is scaled up instead of p down, so both sides stay integers.
        // -3 gives {-24576, -13}: 3 << 13 is 24576, equal to lo. 65537 gives {16384, 2}: lo is
        // 65536 and hi 65540, with x between them.
        const int64_t scaled_x = p.exponent >= 0 ? ax : ax << -p.exponent;
        ASSERT_TRUE(lo <= scaled_x && scaled_x < hi) << x << " -> " << p;
        // A magnitude of up to 15 bits fits the mantissa whole, so here truncation may lose
        // nothing.
        if (ax <= 32767) { ASSERT_EQ(lo, scaled_x) << x; }
    }
}

// Round to nearest, halves upward: R - 1/2 <= v < R + 1/2.
TEST(PseudoFloat, ToInt32RoundsHalvesUpwardAndWraps) {
    Rng rng;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const PseudoFloat p = rng.with_exponent(rng.range(-32768, 32767), -45, 40);
        const int32_t r = pf_to_int32(p);
        // The 16-bit conversion must be the low half of the 32-bit one, wrapping included: {16384,
        // 2} is 65536 as int32 and 0 as int16.
        ASSERT_EQ(pf_to_int16(p), narrow16(r)) << p;
        if (p.exponent >= 0) {
            const int64_t exact = int64_t{p.mantissa} * (int64_t{1} << p.exponent);
            // The exact value is at most 2^55 in magnitude, so int64 holds it. Going through
            // unsigned types keeps the low 32 bits with defined behaviour: {16384, 17} is 2^31 and
            // becomes INT32_MIN.
            ASSERT_EQ(r, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(exact)))) << p;
        } else {
            // With s = -e: (2R - 1) 2^(s-1) <= m < (2R + 1) 2^(s-1).
            const int s = -p.exponent;
            // Both sides are doubled so that the half stays an integer. {-3, -1} is -1.5: s = 1
            // and half_unit = 1, and R = -1 passes as -3 <= -3 < -1. R = -2 would fail the second
            // check, so the halfway case has just one accepted answer.
            const int64_t half_unit = int64_t{1} << (s - 1);
            ASSERT_LE((2 * int64_t{r} - 1) * half_unit, p.mantissa) << p << " -> " << r;
            ASSERT_LT(p.mantissa, (2 * int64_t{r} + 1) * half_unit) << p << " -> " << r;
        }
    }
}

// p is within (m x 2^e - max(2^(e + 15), 2), m x 2^e]: the low part of x is
// truncated once (below one unit of m x / 2^15), then shifted.
TEST(PseudoFloat, MulInt32TruncatesTheProduct) {
    Rng rng;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const PseudoFloat a = rng.with_exponent(rng.range(-32768, 32767), -46, -14);
        const int32_t x = rng.i32_log() >> 2;  // below 2^29: the high part does not saturate
        // Exact in double: the product of a 16-bit mantissa and an x of at most 2^29 in magnitude
        // needs far fewer than 53 bits.
        const double v = std::ldexp(static_cast<double>(a.mantissa) * x, a.exponent);
        if (std::fabs(v) >= 2147483647.0) continue;
        const double slack = std::max(std::ldexp(1.0, a.exponent + 15), 2.0);
        const int32_t r = pf_mul_int32(a, x);
        // The result may lie below the exact product but never above it. For {16384, -15} times -7
        // the exact value is -3.5 and the slack is 2, so -4 passes and -3 does not.
        ASSERT_TRUE(r <= v && r > v - slack) << a << " * " << x << " = " << r << ", exact " << v;
    }
}

// --- additions and comparisons ---------------------------------------------

// Random pairs, normalised or not, with exponents up to 30 apart.
template <typename F>
void for_pairs(F f) {
    Rng rng;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        // Odd cases use normalised mantissas and even cases arbitrary nonzero ones, so short
        // mantissas, whose sums need more than one doubling to normalise, are covered as well.
        const bool norm = (i & 1) != 0;
        const int16_t ma = norm ? rng.normalised_mantissa() : rng.any_nonzero_mantissa();
        const int16_t mb = norm ? rng.normalised_mantissa() : rng.any_nonzero_mantissa();
        const int32_t ea = rng.range(-60, 60);
        const int32_t eb = ea + rng.range(-30, 30);
        // A failed ASSERT inside f returns from f alone, so the loop goes on and reports later
        // pairs too.
        f(pf(ma, ea), pf(mb, eb));
    }
}

// After alignment both mantissas are floored at 2^E (E = the larger exponent
// plus one), and one normalisation step at most doubles the mantissa.
void expect_normalised_once(PseudoFloat r, int32_t big_e, PseudoFloat a, PseudoFloat b) {
    if (r.exponent == big_e) {
        // A mantissa left at the aligned exponent must have needed no doubling. -16384 is outside
        // the excluded range and so is kept as it is.
        ASSERT_FALSE(r.mantissa >= -16383 && r.mantissa <= 16383) << a << ", " << b << " -> " << r;
    } else {
        ASSERT_EQ(r.exponent, big_e - 1) << a << ", " << b << " -> " << r;
        // A doubled mantissa is even, and its half must have been small enough to be doubled. 1 -
        // 0.5 gives {8192, -14}: half of it is 4096, at 2^-13. Only one step is taken, so the
        // result may stay unnormalised; a zero sum also takes this path, as in sub(1, 1) = {0,
        // -14}.
        ASSERT_EQ(r.mantissa % 2, 0) << a << ", " << b << " -> " << r;
        ASSERT_TRUE(r.mantissa / 2 >= -16383 && r.mantissa / 2 <= 16383) << a << ", " << b << " -> " << r;
    }
}

TEST(PseudoFloat, AddIsTheSumFlooredAtTheAlignment) {
    for_pairs([](PseudoFloat a, PseudoFloat b) {
        const PseudoFloat r = pf_add(a, b);
        const int32_t big_e = std::max(a.exponent, b.exponent) + 1;
        const int base = std::min(a.exponent, b.exponent);
        const int64_t exact = scaled(a, base) + scaled(b, base);
        const int64_t unit = int64_t{1} << (big_e - base);
        const int64_t got = scaled(r, base);
        // Each operand loses less than one unit when floored, and both losses point the same way,
        // so the sum can fall short by almost two units but can never exceed the exact value.
        ASSERT_TRUE(got <= exact && got > exact - 2 * unit) << a << " + " << b << " = " << r;
        expect_normalised_once(r, big_e, a, b);
    });
}

TEST(PseudoFloat, SubIsTheDifferenceWithinOneAlignmentUnit) {
    for_pairs([](PseudoFloat a, PseudoFloat b) {
        const PseudoFloat r = pf_sub(a, b);
        const int32_t big_e = std::max(a.exponent, b.exponent) + 1;
        const int base = std::min(a.exponent, b.exponent);
        const int64_t exact = scaled(a, base) - scaled(b, base);
        const int64_t unit = int64_t{1} << (big_e - base);
        const int64_t got = scaled(r, base);
        // The two floor losses now oppose each other, so the error stays below one unit but can
        // have either sign. {2, 0} - {1, 0} aligns to 1 and 0 at 2^1 and gives 2, above the exact
        // 1.
        ASSERT_TRUE(got < exact + unit && got > exact - unit) << a << " - " << b << " = " << r;
        expect_normalised_once(r, big_e, a, b);
    });
}

// pf_add_down_pairs is two folds of pf_add from the last pair to the first,
// zero mantissas and a zero start included, up to its exponent bounds.
TEST(PseudoFloat, AddDownPairsIsTwoFoldsOfAdd) {
    Rng rng;
    for (int i = 0; i < 2000; ++i) {
        const int32_t count = rng.range(0, 300);
        std::vector<PseudoFloat> pairs(2 * static_cast<size_t>(count));
        const int32_t e_lo = i % 4 == 0 ? -16384 : -60;
        // An addition can raise the exponent by one over the larger operand. Starting from at most
        // 16083, the longest fold of 300 additions therefore ends at 16383 or below.
        const int32_t e_hi = i % 4 == 1 ? 16384 - 301 : 60;
        for (PseudoFloat& t : pairs) {
            const int32_t kind = rng.range(0, 9);
            t = kind == 0 ? pf(0, rng.range(e_lo, e_hi))
                          : rng.with_exponent(kind < 5 ? rng.normalised_mantissa() : rng.any_nonzero_mantissa(), e_lo, e_hi);
        }
        // Cancelling neighbours leave unnormalised sums now and then.
        for (size_t k = 2; k < pairs.size(); k += 7) pairs[k - 2] = pf(-pairs[k].mantissa, pairs[k].exponent);
        PseudoFloat a = i % 3 == 0 ? pf(0, 5) : rng.normalised_pf(e_lo, e_hi);
        PseudoFloat b = i % 5 == 0 ? pf(0, -3) : rng.normalised_pf(e_lo, e_hi);
        // Copied before the call because pf_add_down_pairs updates a and b in place.
        PseudoFloat want_a = a, want_b = b;
        // Runs from count - 1 down to 0, and not at all when count is 0, which leaves the starts
        // unchanged. The direction matters: floored addition is not associative, so another order
        // could give different bits.
        for (int32_t k = count; k-- > 0;) {
            want_a = pf_add(want_a, pairs[2 * static_cast<size_t>(k)]);
            want_b = pf_add(want_b, pairs[2 * static_cast<size_t>(k) + 1]);
        }
        pf_add_down_pairs(a, b, pairs.data(), count);
        ASSERT_EQ(a, want_a) << i;
        ASSERT_EQ(b, want_b) << i;
    }
}

// pf_lt compares the floored aligned mantissas: it never claims a < b
// falsely, and it sees every difference of one alignment unit or more.
TEST(PseudoFloat, LessThanIsSoundAndSeesOneAlignmentUnit) {
    for_pairs([](PseudoFloat a, PseudoFloat b) {
        const int32_t big_e = std::max(a.exponent, b.exponent) + 1;
        const int base = std::min(a.exponent, b.exponent);
        const int64_t diff = scaled(b, base) - scaled(a, base);  // b - a
        const int64_t unit = int64_t{1} << (big_e - base);
        const int32_t lt = pf_lt(a, b);
        ASSERT_TRUE(lt == 0 || lt == 1);
        if (lt) { ASSERT_GT(diff, 0) << a << " < " << b; }
        // Two values at least one unit apart cannot floor to the same integer, so the order must
        // be seen. Below one unit either answer of 0 or 1 is allowed when a < b, because the
        // floors may or may not coincide.
        if (diff >= unit) { ASSERT_EQ(lt, 1) << a << " < " << b; }
        ASSERT_EQ(pf_gt(b, a), lt) << a << " < " << b;
    });
    Rng rng;
    for (int i = 0; i < 10000; ++i) {
        // Zero must compare by the other operand's sign alone, whatever its own exponent. The
        // exponents here span all of int16, too far apart for scaled, so the expected answer is
        // read from the mantissa; x may be zero too, and then both answers are 0.
        const PseudoFloat zero = pf(0, rng.range(-32768, 32767));
        const PseudoFloat x = rng.with_exponent(rng.range(-32768, 32767), -32768, 32767);
        ASSERT_EQ(pf_lt(zero, x), x.mantissa > 0 ? 1 : 0) << zero << " < " << x;
        ASSERT_EQ(pf_lt(x, zero), x.mantissa < 0 ? 1 : 0) << x << " < " << zero;
    }
}

// --- products --------------------------------------------------------------

TEST(PseudoFloat, MulIsTheProductFlooredToSixteenBits) {
    Rng rng;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const bool norm = (i & 1) != 0;
        const PseudoFloat a = rng.with_exponent(norm ? rng.normalised_mantissa() : rng.any_nonzero_mantissa(), -100, 100);
        const PseudoFloat b = rng.with_exponent(norm ? rng.normalised_mantissa() : rng.any_nonzero_mantissa(), -100, 100);
        const int base = a.exponent + b.exponent;
        const int64_t exact = int64_t{a.mantissa} * b.mantissa;  // at 2^base
        const int64_t unit = int64_t{1} << 15;
        const PseudoFloat r = pf_mul(a, b);
        const PseudoFloat approx = pf_mul_approx(a, b);
        // The approximate product keeps a fixed exponent, while pf_mul may double once more. For 1
        // * 1 the base is -28: pf_mul_approx gives {8192, -13} and pf_mul gives {16384, -14}.
        ASSERT_EQ(approx.exponent, base + 15) << a << " * " << b;
        for (PseudoFloat p : {r, approx}) {
            const int64_t got = scaled(p, base);
            ASSERT_TRUE(got <= exact && got > exact - unit) << a << " * " << b << " = " << p;
        }
        // Two normalised mantissas multiply to at least 2^28, which floors to at least 8192 after
        // the shift by 15, so one doubling always suffices.
        if (norm) { ASSERT_TRUE(normalised(r)) << a << " * " << b << " = " << r; }
    }
}

// a and b are brought to 14 bits below their leading one (floored: 2^-14
// relative each) and their product floored to a mantissa of at least 2^13
// (2^-13): within 2^-12 of a b.
TEST(PseudoFloat, FromProductWithinTwoToTheMinusTwelve) {
    Rng rng;
    std::vector<std::pair<int32_t, int32_t>> pairs{{INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MAX},
                                                   {INT32_MAX, INT32_MAX}, {-1, 1}, {1, 1}};
    for (int i = 0; i < RANDOM_CASES; ++i) pairs.push_back({rng.i32_log(), rng.i32_log()});
    for (auto [a, b] : pairs) {
        if (a == 0 || b == 0) continue;
        const PseudoFloat r = pf_from_product(a, b);
        // The product can need more bits than a double holds, but its rounding error is near 2^-53
        // relative, negligible beside the 2^-12 allowed.
        const double exact = static_cast<double>(a) * b;
        ASSERT_LE(std::fabs(value(r) - exact), std::fabs(exact) * 0x1p-12 * 1.001) << a << " * " << b << " = " << r;
        ASSERT_EQ(r.mantissa < 0, exact < 0) << a << " * " << b;
    }
}

// --- divisions and square root ---------------------------------------------

// The quotient's mantissa is at least 2^14 (b - 1) / b >= 2^13 and truncated
// (2^-13), the divisor above 32767 is floored to 15 bits (2^-14), the
// dividend floored once (2^-14): within 2^-12 of a / b (and second-order
// terms, far below the 0.1% margin).
TEST(PseudoFloat, DivInt32WithinTwoToTheMinusTwelve) {
    Rng rng;
    std::vector<std::pair<int32_t, int32_t>> pairs{{INT32_MIN, 1}, {INT32_MAX, 1}, {1, INT32_MAX},
                                                   {INT32_MIN, INT32_MAX}, {-1, 2}, {32767, 32768}};
    for (int i = 0; i < RANDOM_CASES; ++i) {
        int32_t b = rng.i32_log();
        // The divisor has to be positive. INT32_MIN has no int32 negation and is replaced by
        // INT32_MAX, and the max below turns 0 into 1.
        b = b < 0 ? (b == INT32_MIN ? INT32_MAX : -b) : b;
        pairs.push_back({rng.i32_log(), std::max(b, 1)});
    }
    for (auto [a, b] : pairs) {
        if (a == 0) continue;
        const PseudoFloat r = pf_div_int32(a, b);
        const double exact = static_cast<double>(a) / b;
        // For 1000 / 100000 the result is {20971, -21}, where the exact mantissa would be
        // 20971.52: a relative error of about 2^-15, well inside the bound.
        ASSERT_LE(std::fabs(value(r) - exact), std::fabs(exact) * 0x1p-12 * 1.001) << a << " / " << b << " = " << r;
    }
}

// A normalised divisor is used whole; the quotient's mantissa is at least
// 16383 and truncated: within 1/16383 of a / b.
TEST(PseudoFloat, DivToPfWithinOneUnitOfTheMantissa) {
    Rng rng;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const int32_t a = rng.i32_log();
        if (a == 0) continue;
        const int16_t mb = narrow16(rng.range(16384, 32767));
        const PseudoFloat b = pf(mb, rng.range(-60, 60));
        const PseudoFloat r = pf_div_to_pf(a, b);
        const double exact = a / value(b);
        // Dropping less than one unit from a mantissa of 16383 or more costs at most 1/16383 of
        // the value; the second term is a small extra margin.
        ASSERT_LE(std::fabs(value(r) - exact), std::fabs(exact) * (1.0 / 16383 + 0x1p-26)) << a << " / " << b << " = " << r;
    }
}

// The numerator is shifted exactly, the quotient's mantissa lies in
// [2^14, 2^15) and is truncated: within 2^-14, and normalised.
TEST(PseudoFloat, DivuWithinTwoToTheMinusFourteen) {
    Rng rng;
    qz_test::diag_clear();
    for (int i = 0; i < RANDOM_CASES; ++i) {
        // Brings in the one mantissa the generator never yields. Its magnitude does not fit a
        // positive int16, yet the quotient must come out normalised: {-32768, 0} / 1 is {-16384,
        // 1}.
        const int16_t ma = i % 97 == 0 ? int16_t{-32768} : rng.normalised_mantissa();
        const int16_t mb = narrow16(i % 3 == 0 ? rng.range(1, 32767) : rng.range(16384, 32767));
        const PseudoFloat a = pf(ma, rng.range(-60, 60));
        const PseudoFloat b = pf(mb, rng.range(-60, 60));
        const PseudoFloat r = pf_divu(a, b);
        const double exact = value(a) / value(b);
        ASSERT_TRUE(normalised(r)) << a << " / " << b << " = " << r;
        ASSERT_LT(std::fabs(value(r) - exact), std::fabs(exact) * 0x1p-14) << a << " / " << b << " = " << r;
    }
    // The log was cleared before the loop, so this shows that no division by a positive mantissa,
    // however small, reported a diagnostic.
    EXPECT_TRUE(qz_test::diag_log().empty());
}

TEST(PseudoFloat, DivuReportsANonPositiveDivisorAndGivesOne) {
    const PseudoFloat divisors[] = {pf(0, 0), pf(0, -14), pf(-1, 0), pf(-16384, -14), pf(-32768, 20)};
    const PseudoFloat numerators[] = {PF_ONE, pf(-32768, 5), PF_ZERO};
    for (PseudoFloat b : divisors) {
        for (PseudoFloat a : numerators) {
            qz_test::diag_clear();
            // The fallback is 1 whatever the numerator, zero and negative ones included.
            EXPECT_EQ(pf_divu(a, b), pf(16384, -14)) << a << " / " << b;
            // Fatal on purpose: the next line indexes the log and needs the one entry to exist.
            ASSERT_EQ(qz_test::diag_log().size(), 1u) << a << " / " << b;
            const qz_test::DiagRecord& rec = qz_test::diag_log()[0];
            EXPECT_EQ(rec.kind, qz_test::DiagKind::warning_int);
            EXPECT_EQ(rec.text, qz::DIAG_PSEUDO_FLOAT_DIVISION_INT);
            // Only the mantissa is reported, so {0, 0} and {0, -14} leave the same value.
            EXPECT_EQ(rec.value, b.mantissa);
        }
    }
    qz_test::diag_clear();
    // The smallest positive mantissa is still a valid divisor; the quotient is ignored, as only
    // the silence of the log matters.
    pf_divu(PF_ONE, pf(1, -40));
    EXPECT_TRUE(qz_test::diag_log().empty());
}

TEST(PseudoFloat, DivisionsByZeroAreNeverReached) {
    // Outside the domain; they must still not divide by zero (which traps).
    EXPECT_EQ(pf_div_to_pf(1000, pf(0, 3)).mantissa, 0);
    EXPECT_EQ(pf_div_int32(1000, 0).mantissa, 0);
    // The low 16 bits of -65536 are all zero, just as for 0. Only the mantissa is pinned for these
    // divisors; the exponent is left open.
    EXPECT_EQ(pf_div_int32(1000, -65536).mantissa, 0);
}

// x = m 2^14 (or 2^15 for an odd exponent) lies in [2^28, 2^30): fx_sqrt's
// bounds with a root of at least 16384, so the final unit is 2^-14 of it.
TEST(PseudoFloat, SqrtWithinTheRootsError) {
    Rng rng;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const PseudoFloat a = rng.with_exponent(rng.range(16384, 32767), -200, 200);
        const PseudoFloat r = pf_sqrt(a);
        const double exact = std::sqrt(value(a));
        const double rel = value(r) / exact - 1;
        // The lower bound is wider, at about -0.00213, because truncation can only reduce the
        // root. sqrt(1) gives 16406 / 16384, a relative error of +0.00134, which fits under the
        // upper bound.
        ASSERT_TRUE(rel <= 0.00158 && rel >= -(0.00158 + 4.0 / 8192 + 0x1p-14)) << a << " -> " << r;
        ASSERT_TRUE(normalised(r)) << a << " -> " << r;
    }
}

// --- pinned bits -----------------------------------------------------------

// The properties above hold within tolerances; these digests pin every bit
// of a long fixed sequence of operations (a wrong rounding or a lost low bit
// shows here), and hold the host and ARM builds to the same results. They
// were taken from this implementation, which reproduces every example above.
uint64_t fnv(uint64_t h, int64_t v) {
    for (int i = 0; i < 4; ++i) {
        // Takes v in four 16-bit pieces, lowest first. Narrower results arrive sign-extended to
        // int64, so the digest does not depend on byte order or on the width of the original type.
        // Each multiplication wraps modulo 2^64 and makes the digest sensitive to order.
        h ^= static_cast<uint64_t>(v >> (16 * i)) & 0xffffu;
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t fnv(uint64_t h, PseudoFloat p) { return fnv(fnv(h, p.mantissa), p.exponent); }

// Draws and hashed results are chained, so adding, dropping or reordering any of them changes the
// expected value even if the arithmetic is untouched.
TEST(PseudoFloat, PinnedDigestOfAFixedSequence) {
    Rng rng;
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 50000; ++i) {
        const PseudoFloat a = (i & 1) ? rng.normalised_pf(-40, 40) : rng.with_exponent(rng.any_nonzero_mantissa(), -40, 40);
        // Keeping the exponents within 20 of each other lets many pairs overlap after alignment,
        // where rounding and low bits show.
        const PseudoFloat b = rng.with_exponent(rng.any_nonzero_mantissa(), a.exponent - 20, a.exponent + 20);
        const PseudoFloat pos = rng.with_exponent(rng.range(1, 32767), -40, 40);
        const int32_t x = rng.i32_log();
        const int32_t y = rng.i32_log();
        h = fnv(h, pf_from_int32(x));
        h = fnv(h, pf_add(a, b));
        h = fnv(h, pf_sub(a, b));
        h = fnv(h, pf_lt(a, b));
        h = fnv(h, pf_mul(a, b));
        h = fnv(h, pf_mul_approx(a, b));
        h = fnv(h, pf_to_int32(a));
        h = fnv(h, pf_mul_int32(a, x));
        h = fnv(h, pf_from_product(x, y));
        h = fnv(h, pf_div_to_pf(x, pos));
        // A negative y is halved before it is negated, so INT32_MIN becomes 2^30 instead of
        // overflowing; the max replaces 0 by 1.
        h = fnv(h, pf_div_int32(x, std::max(1, y < 0 ? -(y >> 1) : y)));
        h = fnv(h, pf_divu(a, pos));
        // Draws again after x and y, and admits zero and unnormalised mantissas, which the square
        // root test above leaves out.
        h = fnv(h, pf_sqrt(rng.with_exponent(rng.range(0, 32767), -40, 40)));
    }
    EXPECT_EQ(h, 0xbe518d175b772434ull) << std::hex << h;
}

}  // namespace
