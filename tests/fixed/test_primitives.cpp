// The primitives against int64 reference models, over edge grids (INT16_MIN,
// (1 << k) +- 1, full scale, the saturation thresholds) and random inputs.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <set>
#include <vector>

#include "fixed/primitives.h"
#include "lane_values.h"

namespace {

using namespace qz;

// --- reference models in int64 ----------------------------------------------

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Reduces modulo 2^16 and rereads the low half as signed, so 32768 becomes -32768 and -32769
// becomes 32767. This is the wrapping counterpart of clamp64.
int16_t low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
int64_t floor_shift(int64_t v, int s) { return v >> s; }  // int64 >> is floor

// Only the low byte of n counts, so -1 means 255 and gives 0, while 257 means 1. Multiplying by a
// power of two in int64 cannot overflow: at most 2^31 * 2^31 = 2^62. From 32 on, the branch
// returns 0 before any such product is formed.
int32_t ref_shift_left(int32_t x, int32_t n) {
    const int c = static_cast<int>(static_cast<uint32_t>(n) & 0xffu);
    return c >= 32 ? 0 : wrap32(static_cast<int64_t>(x) * (int64_t{1} << c));
}

// Uses the same low-byte count as the left shift. From 32 on, just the sign is left: -1 for
// negative x, otherwise 0. A count of -255 has low byte 1, so -5 gives floor(-2.5) = -3.
int32_t ref_shift_right(int32_t x, int32_t n) {
    const int c = static_cast<int>(static_cast<uint32_t>(n) & 0xffu);
    return c >= 32 ? (x < 0 ? -1 : 0) : static_cast<int32_t>(floor_shift(x, c));
}

// Builds the rounding term from the two shift models instead of writing 1 << (s - 1), so odd
// counts need no special case: s = 0 gives 1 >> 1 = 0, and s = 257 gives 2 >> 1 = 1. The sum wraps
// to 32 bits before it is shifted, which shows for x near INT32_MAX.
int32_t ref_shr_round(int32_t x, int32_t s) {
    const int32_t half = ref_shift_right(ref_shift_left(1, s), 1);
    return ref_shift_right(wrap32(static_cast<int64_t>(x) + half), s);
}

// The clamp is symmetric, so -32768 never comes out. The lowest input that is not clamped is
// -32767 * 32768 = -1073709056; one less floors to -32768 and is raised to -32767.
int16_t ref_sat16_q15(int32_t x) { return static_cast<int16_t>(clamp64(floor_shift(x, 15), -32767, 32767)); }

// Splits x into a saturated high part and its low 15 bits. Unclamped, x is high * 2^15 + low, so
// the sum equals floor((a * x + round) / 2^15). For a = -32768, x = -1: high is -1 and low is
// 32767, giving 32768 - 32767 = 1. When the high part is clamped, the low bits still contribute.
// Pass round as 0 to truncate or 16384 to round.
int64_t ref_mul16x32(int16_t a, int32_t x, int64_t round) {
    const int64_t low = static_cast<int64_t>(x) & 0x7fff;
    return int64_t{a} * ref_sat16_q15(x) + floor_shift(int64_t{a} * low + round, 15);
}

// The quotient truncates toward zero. Widening first makes INT32_MIN / -1 an ordinary 2^31, which
// then wraps back to INT32_MIN. The caller must exclude d = 0.
int32_t ref_div32(int32_t x, int32_t d) { return wrap32(static_cast<int64_t>(x) / d); }

// --- input grids -----------------------------------------------------------

std::vector<int16_t> grid16() {
    // The set drops the repeats that neighbouring powers produce, such as 2 from both 1 + 1 and 2
    // + 0, and hands the values on in ascending order.
    std::set<int32_t> v{-32768, 32767, 0};
    for (int k = 0; k < 16; ++k) {
        for (int32_t d : {-1, 0, 1}) {
            for (int32_t sign : {-1, 1}) {
                const int32_t x = sign * ((1 << k) + d);
                // At k = 15 this test matters: -32768 is kept, but +32768 must be dropped, or the
                // cast below would turn it into a second -32768.
                if (x >= -32768 && x <= 32767) v.insert(x);
            }
        }
    }
    std::vector<int16_t> out;
    for (int32_t x : v) out.push_back(static_cast<int16_t>(x));
    return out;
}

std::vector<int32_t> grid32() {
    // Held as int64 so that values just outside the int32 range, such as 2^31 + 1, can be formed
    // and then rejected. The seeds near 2^30 and -1073709056 lie on both sides of the points where
    // sat16_q15 starts to clamp.
    std::set<int64_t> v{INT32_MIN, INT32_MAX, 0, 0x3fffffff, 0x40000000, -0x40000000, -0x40000001,
                        -1073709056, -1073709057, 0x7fff, 0x8000, -0x8000, 0xffff, 0x10000};
    for (int k = 0; k < 32; ++k) {
        for (int64_t d : {-1, 0, 1}) {
            for (int64_t sign : {-1, 1}) {
                const int64_t x = sign * ((int64_t{1} << k) + d);
                if (x >= INT32_MIN && x <= INT32_MAX) v.insert(x);
            }
        }
    }
    std::vector<int32_t> out;
    for (int64_t x : v) out.push_back(static_cast<int32_t>(x));
    return out;
}

constexpr int RANDOM_CASES = 100000;

// The seed is constant and each test creates its own generator, so a test sees the same random
// inputs whichever other tests ran before it.
struct Rng {
    std::mt19937 gen{12345};
    // Subtracting 32768 from 16 random bits maps 0 ... 65535 onto the whole int16 range, -32768
    // included.
    int16_t i16() { return static_cast<int16_t>(static_cast<int32_t>(gen() & 0xffffu) - 32768); }
    int32_t i32() { return static_cast<int32_t>(gen()); }
    // Uniform over magnitudes 2^0 ... 2^31, so that small values occur too.
    int32_t i32_log() { return static_cast<int32_t>(gen()) >> (gen() % 32); }
};

// --- exact examples --------------------------------------------------------

struct Case {
    // Names the failing call in the output, since the values alone would not identify the row.
    const char* expr;
    // Wide enough for the results of all the primitives listed, so a product that leaves the int16
    // range stays visible: mul16_q15(-32768, -32768) must show 32768, and only narrow16 turns it
    // into -32768.
    int64_t got;
    int64_t want;
};

TEST(Primitives, ExamplesAndEdgeCases) {
    // Some rows show conventions that are easy to misread. shift_signed shifts right for a
    // positive count and left for a negative one, so (5, -2) gives 20. div32_16 narrows its
    // divisor before dividing, so 65538 acts as 2 and 100 / 65538 gives 50; the quotient is
    // narrowed too, so 0x10000 / 1 gives 0.
    const Case cases[] = {
        {"sat16_q15(0x3fffffff)", sat16_q15(0x3fffffff), 32767},
        {"sat16_q15(0x40000000)", sat16_q15(0x40000000), 32767},
        {"sat16_q15(-1073709056)", sat16_q15(-1073709056), -32767},
        {"sat16_q15(-1073709057)", sat16_q15(-1073709057), -32767},
        {"sat16_q15(-0x40000000)", sat16_q15(-0x40000000), -32767},
        {"sat16_q15(INT32_MIN)", sat16_q15(INT32_MIN), -32767},
        {"mul16x32_q15(-32768, -1)", mul16x32_q15(-32768, -1), 1},
        {"mul16x32_r15(16384, 1)", mul16x32_r15(16384, 1), 1},
        {"mul16x32_q15(16384, 1)", mul16x32_q15(16384, 1), 0},
        {"mul16x32_q15(32767, 0x40000000)", mul16x32_q15(32767, 0x40000000), 1073676289},
        {"mul16x32_q15(32767, INT32_MAX)", mul16x32_q15(32767, INT32_MAX), 1073709055},
        {"mul16x32_q15(-32768, INT32_MIN)", mul16x32_q15(-32768, INT32_MIN), 1073709056},
        {"shr_round(-3, 1)", shr_round(-3, 1), -1},
        {"shr_round(3, 1)", shr_round(3, 1), 2},
        {"shr_round(-12345, 0)", shr_round(-12345, 0), -12345},
        {"shr_round(INT32_MAX, 0)", shr_round(INT32_MAX, 0), INT32_MAX},
        {"shr_round(INT32_MAX, 1)", shr_round(INT32_MAX, 1), -1073741824},  // the sum wraps
        // At 31 the rounding term (1 << 31) >> 1 is -2^30; from 32 on it is 0
        // and the shift gives the sign fill; counts are taken modulo 256.
        {"shr_round(0, 31)", shr_round(0, 31), -1},
        {"shr_round(2^30, 31)", shr_round(1 << 30, 31), 0},
        {"shr_round(5, 32)", shr_round(5, 32), 0},
        {"shr_round(-5, 32)", shr_round(-5, 32), -1},
        {"shr_round(7, 256)", shr_round(7, 256), 7},
        {"shr_round(7, 257)", shr_round(7, 257), 4},
        {"div32_16(-7, 2)", div32_16(-7, 2), -3},
        {"div32_16(100, 65538)", div32_16(100, 65538), 50},
        {"div32_16(100, 32768)", div32_16(100, 32768), 0},   // divisor -32768
        {"div32_16(0x10000, 1)", div32_16(0x10000, 1), 0},   // quotient narrowed
        {"div32(INT32_MIN, -1)", div32(INT32_MIN, -1), INT32_MIN},
        {"div32(-7, 2)", div32(-7, 2), -3},
        {"div32(7, -2)", div32(7, -2), -3},
        {"shift_left(1, 32)", shift_left(1, 32), 0},
        {"shift_right(-5, 40)", shift_right(-5, 40), -1},
        {"shift_right(5, 40)", shift_right(5, 40), 0},
        {"shift_left(3, -1)", shift_left(3, -1), 0},
        {"shift_left(3, 257)", shift_left(3, 257), 6},
        {"shift_right(-5, -255)", shift_right(-5, -255), -3},
        {"shift_signed(-5, 1)", shift_signed(-5, 1), -3},
        {"shift_signed(5, -2)", shift_signed(5, -2), 20},
        {"shift_signed(5, 0)", shift_signed(5, 0), 5},
        {"shift_signed(-5, 40)", shift_signed(-5, 40), -1},
        {"shift_signed(3, -32)", shift_signed(3, -32), 0},
        {"shift_signed(5, INT32_MIN)", shift_signed(5, INT32_MIN), 5},  // -s wraps to a count of 0
        {"sat16(-32768)", sat16(-32768), -32768},
        {"sat16(40000)", sat16(40000), 32767},
        {"sat16(-40000)", sat16(-40000), -32768},
        {"sat16_sym(-32768)", sat16_sym(-32768), -32767},
        {"sat16_sym(INT32_MIN)", sat16_sym(INT32_MIN), -32767},
        {"narrow16(mul16_q15(-32768, -32768))", narrow16(mul16_q15(-32768, -32768)), -32768},
        {"mul16_q15(-32768, -32768)", mul16_q15(-32768, -32768), 32768},
        {"mul16_q15(-1, 1)", mul16_q15(-1, 1), -1},
        {"mul16_r15(-1, 16384)", mul16_r15(-1, 16384), 0},
        {"mul16_r15(-3, 16384)", mul16_r15(-3, 16384), -1},
        {"narrow16(0x18000)", narrow16(0x18000), -32768},
        {"narrow16(-32769)", narrow16(-32769), 32767},
        {"abs16(-32768)", abs16(-32768), -32768},
        {"abs32(INT32_MIN)", abs32(INT32_MIN), INT32_MIN},
        {"sat32(2^31)", sat32(int64_t{1} << 31), INT32_MAX},
        {"sat32(-2^31)", sat32(-(int64_t{1} << 31)), INT32_MIN},
        {"sat32(-2^31 - 1)", sat32(-(int64_t{1} << 31) - 1), INT32_MIN},
        {"sat32(-12345)", sat32(-12345), -12345},
        {"min16(-32768, 32767)", min16(-32768, 32767), -32768},
        {"double_q15(16383)", double_q15(16383), 32766},
        {"double_q15(16384)", double_q15(16384), ONE_Q15},
        {"double_q15(32767)", double_q15(32767), ONE_Q15},
        {"double_q15(-16384)", double_q15(-16384), -32768},
        {"double_q15(-16385)", double_q15(-16385), 32766},  // wraps below the int16 range
        {"to_signed(mul16_u32(-32768, -32768))", to_signed(mul16_u32(-32768, -32768)), 0x40000000},
        {"to_signed(mul16_u32(-32768, 32767))", to_signed(mul16_u32(-32768, 32767)), -1073709056},
    };
    // EXPECT rather than ASSERT, so one run reports all the wrong rows.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.expr;
}

// These checks are made by the compiler, and a failure stops the build. Constant evaluation also
// rejects undefined behaviour, so the oversized shift and INT32_MIN / -1 must be handled without
// relying on it.
TEST(Primitives, UsableInConstantExpressions) {
    static_assert(sat16_q15(0x40000000) == 32767);
    static_assert(mul16x32_q15(-32768, -1) == 1);
    static_assert(shift_left(3, -1) == 0);
    static_assert(div32(INT32_MIN, -1) == INT32_MIN);
    static_assert(cmul16_r15(Complex16{16384, 0}, Complex16{0, 16384}).im == 8192);
}

TEST(Primitives, ComplexProductExamples) {
    struct ComplexCase {
        Complex16 x, t;
        // Expected results of the same product scaled by 2^-15 and by 2^-17, so the second is
        // about a quarter of the first: 8192 against 2048.
        Complex16 r15, r17;
    };
    // In the second row the imaginary part is 2^30 + 2^30 = 2^31. Adding 16384 wraps it to -2^31 +
    // 16384; shifting by 15 gives -65536, whose low 16 bits are 0, whereas shifting by 17 gives
    // -16384. In the fourth row the imaginary sum is 32768, which rounds to 1; rounding the two
    // products of 16384 separately would give 1 + 1 = 2.
    const ComplexCase cases[] = {
        {{16384, 0}, {0, 16384}, {0, 8192}, {0, 2048}},
        {{-32768, -32768}, {-32768, -32768}, {0, 0}, {0, -16384}},   // 2^31 + rounding wraps
        {{-32768, -32768}, {-32768, 32767}, {-1, 1}, {-16384, 0}},
        {{1, 1}, {16384, 16384}, {0, 1}, {0, 0}},                        // one rounding of the sum
        {{3, 0}, {-16384, 0}, {-1, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        const Complex16 a = cmul16_r15(c.x, c.t);
        const Complex16 b = cmul16_r17(c.x, c.t);
        EXPECT_EQ(a.re, c.r15.re) << c.x.re << "," << c.x.im;
        EXPECT_EQ(a.im, c.r15.im) << c.x.re << "," << c.x.im;
        EXPECT_EQ(b.re, c.r17.re) << c.x.re << "," << c.x.im;
        EXPECT_EQ(b.im, c.r17.im) << c.x.re << "," << c.x.im;
    }
}

// --- against the models ----------------------------------------------------

TEST(Primitives, NarrowingAndClampsMatchModel) {
    Rng rng;
    std::vector<int32_t> xs = grid32();
    for (int i = 0; i < RANDOM_CASES; ++i) xs.push_back(rng.i32_log());
    for (int32_t x : xs) {
        ASSERT_EQ(narrow16(x), low16(x)) << x;
        ASSERT_EQ(sat16(x), clamp64(x, -32768, 32767)) << x;
        ASSERT_EQ(sat16_sym(x), clamp64(x, -32767, 32767)) << x;
        ASSERT_EQ(sat16_q15(x), ref_sat16_q15(x)) << x;
        // The negation is done in int64, so INT32_MIN becomes 2^31 and wraps back to INT32_MIN:
        // the absolute value can be negative.
        ASSERT_EQ(abs32(x), wrap32(x < 0 ? -static_cast<int64_t>(x) : x)) << x;
    }
    // The counter is an int32, because an int16 could never pass 32767 to end the loop.
    for (int32_t x = -32768; x <= 32767; ++x) {
        const int16_t a = static_cast<int16_t>(x);
        ASSERT_EQ(abs16(a), low16(x < 0 ? -x : x)) << x;
    }
}

TEST(Primitives, WrappingArithmeticMatchesModel) {
    Rng rng;
    const std::vector<int32_t> g = grid32();
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t a : g) for (int32_t b : g) pairs.push_back({a, b});
    for (int i = 0; i < RANDOM_CASES; ++i) pairs.push_back({rng.i32(), rng.i32_log()});
    for (auto [a, b] : pairs) {
        ASSERT_EQ(wrap_add(a, b), wrap32(int64_t{a} + b)) << a << " " << b;
        ASSERT_EQ(wrap_sub(a, b), wrap32(int64_t{a} - b)) << a << " " << b;
        // The factors are sign-extended before they become unsigned, so the low 32 bits match the
        // signed product: -1 * -1 is (2^64 - 1)^2, which is 1 modulo 2^64.
        ASSERT_EQ(wrap_mul(a, b), wrap32(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(a)) *
                                                           static_cast<uint64_t>(static_cast<int64_t>(b)))))
            << a << " " << b;
    }
    for (int32_t a : g) {
        ASSERT_EQ(wrap_neg(a), wrap32(-static_cast<int64_t>(a))) << a;
        // Counts stay within 0 ... 31 here; the low-byte rule for larger counts is tested through
        // shift_left.
        for (int s = 0; s < 32; ++s) ASSERT_EQ(wrap_shl(a, s), ref_shift_left(a, s)) << a << " << " << s;
    }
}

TEST(Primitives, ProductsMatchModel) {
    Rng rng;
    const std::vector<int16_t> g = grid16();
    std::vector<std::pair<int16_t, int16_t>> pairs;
    for (int16_t a : g) for (int16_t b : g) pairs.push_back({a, b});
    for (int i = 0; i < RANDOM_CASES; ++i) pairs.push_back({rng.i16(), rng.i16()});
    for (auto [a, b] : pairs) {
        const int64_t p = int64_t{a} * b;
        ASSERT_EQ(mul16(a, b), p);
        ASSERT_EQ(mul16_q13(a, b), floor_shift(p, 13)) << a << " " << b;
        ASSERT_EQ(mul16_q14(a, b), floor_shift(p, 14)) << a << " " << b;
        ASSERT_EQ(mul16_q15(a, b), floor_shift(p, 15)) << a << " " << b;
        // The rounding term is half the divisor and the shift floors, so halves go upward for both
        // signs: -1.5 becomes -1 and 1.5 becomes 2.
        ASSERT_EQ(mul16_r13(a, b), floor_shift(p + 4096, 13)) << a << " " << b;
        ASSERT_EQ(mul16_r14(a, b), floor_shift(p + 8192, 14)) << a << " " << b;
        ASSERT_EQ(mul16_r15(a, b), floor_shift(p + 16384, 15)) << a << " " << b;
        ASSERT_EQ((mul16_q<1>(a, b)), floor_shift(p, 1)) << a << " " << b;
        ASSERT_EQ((mul16_r<1>(a, b)), floor_shift(p + 1, 1)) << a << " " << b;
        // At a shift of 16 the rounding term 32768 no longer fits an int16, so it has to be added
        // at 32-bit width or more.
        ASSERT_EQ((mul16_r<16>(a, b)), floor_shift(p + 32768, 16)) << a << " " << b;
    }
}

TEST(Primitives, Mul16x32MatchesModelAndNeverWraps) {
    Rng rng;
    const std::vector<int16_t> g16 = grid16();
    const std::vector<int32_t> g32 = grid32();
    std::vector<std::pair<int16_t, int32_t>> pairs;
    for (int16_t a : g16) for (int32_t x : g32) pairs.push_back({a, x});
    for (int i = 0; i < RANDOM_CASES; ++i) pairs.push_back({rng.i16(), rng.i32_log()});
    for (auto [a, x] : pairs) {
        const int64_t q = ref_mul16x32(a, x, 0);
        const int64_t r = ref_mul16x32(a, x, 16384);
        // Tested on the int64 model, because an int32 result that had wrapped would look like any
        // other value. The results stay near 2^30 at most: -32768 by INT32_MIN gives 1073709056.
        ASSERT_TRUE(q >= INT32_MIN && q <= INT32_MAX && r >= INT32_MIN && r <= INT32_MAX) << a << " " << x;
        ASSERT_EQ(mul16x32_q15(a, x), q) << a << " " << x;
        ASSERT_EQ(mul16x32_r15(a, x), r) << a << " " << x;
        // Below the saturation the result is a * x / 2^15, truncated or rounded.
        if (x < 0x40000000 && x >= -1073709056) {
            // Holds the model's split to the plain 64-bit product. Outside these bounds the
            // clamped high part makes the two differ.
            ASSERT_EQ(q, floor_shift(int64_t{a} * x, 15)) << a << " " << x;
        }
    }
}

TEST(Primitives, VariableShiftsMatchModel) {
    std::vector<int32_t> xs = grid32();
    Rng rng;
    for (int i = 0; i < 200; ++i) xs.push_back(rng.i32());
    std::vector<int32_t> counts;
    // The range spans more than one period of 256 and so crosses 0, 32 and 256 in both directions.
    for (int32_t n = -300; n <= 300; ++n) counts.push_back(n);
    for (int32_t n : {INT32_MIN, INT32_MIN + 1, INT32_MAX, 0x100, 0x120, -0x100}) counts.push_back(n);
    for (int32_t x : xs) {
        for (int32_t n : counts) {
            ASSERT_EQ(shift_left(x, n), ref_shift_left(x, n)) << x << " << " << n;
            ASSERT_EQ(shift_right(x, n), ref_shift_right(x, n)) << x << " >> " << n;
            ASSERT_EQ(shr_round(x, n), ref_shr_round(x, n)) << x << " >>r " << n;
            // The negation is made in int64 and wrapped, because -INT32_MIN does not fit an int32.
            // Zero takes the left-shift branch and leaves x as it is.
            const int32_t signed_ref = n > 0 ? ref_shift_right(x, n) : ref_shift_left(x, wrap32(-int64_t{n}));
            ASSERT_EQ(shift_signed(x, n), signed_ref) << x << " shift " << n;
        }
        // The rounding shift rounds halves upward for 1 <= s <= 30.
        for (int s = 1; s <= 30; ++s) {
            const int64_t sum = int64_t{x} + (int64_t{1} << (s - 1));
            // Sums above INT32_MAX are skipped because shr_round wraps there: for INT32_MAX and s
            // = 1 it gives -2^30, not 2^30.
            if (sum <= INT32_MAX) { ASSERT_EQ(shr_round(x, s), floor_shift(sum, s)) << x << " " << s; }
        }
    }
}

// The edge grid squared and random pairs; then every int16 divisor (the whole
// divisor range of div32_16 and of the pseudo-float mantissas) against the
// numerators where truncation turns: the int32 limits, 0, +-1, and the
// multiples of the divisor nearest the limits and 2^15, each +-1.
std::vector<std::pair<int32_t, int32_t>> division_pairs() {
    Rng rng;
    const std::vector<int32_t> g = grid32();
    std::vector<std::pair<int32_t, int32_t>> pairs;
    // The grid contains 0, so zero divisors are among the pairs and callers must skip them before
    // dividing.
    for (int32_t x : g) for (int32_t d : g) pairs.push_back({x, d});
    for (int i = 0; i < RANDOM_CASES; ++i) pairs.push_back({rng.i32(), rng.i32_log()});
    for (int64_t d = -32768; d <= 32767; ++d) {
        if (d == 0) continue;
        std::set<int64_t> xs{INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, 0, 1, -1};
        for (int64_t top : {int64_t{INT32_MAX}, int64_t{INT32_MIN}, int64_t{32768}, int64_t{-32768}}) {
            // Division truncates toward zero, so m is the last multiple of d that does not pass
            // top. For d = 3 and INT32_MAX, m is 2147483646: m - 1 already has a quotient one
            // lower, while m + 1 keeps it.
            const int64_t m = top / d * d;
            for (int64_t x : {m - 1, m, m + 1}) xs.insert(x);
        }
        for (int64_t x : xs) {
            // Neighbours of a limit can fall outside int32, such as INT32_MIN - 1 for d = 1, and
            // are dropped before the cast.
            if (x >= INT32_MIN && x <= INT32_MAX) pairs.push_back({static_cast<int32_t>(x), static_cast<int32_t>(d)});
        }
    }
    return pairs;
}

TEST(Primitives, DivisionMatchesModel) {
    for (auto [x, d] : division_pairs()) {
        if (d != 0) { ASSERT_EQ(div32(x, d), ref_div32(x, d)) << x << " / " << d; }
        // The divisor is narrowed first, so a nonzero d can still become 0, as 0x10000 does. It
        // therefore needs its own zero test.
        const int16_t d16 = low16(d);
        if (d16 != 0) { ASSERT_EQ(div32_16(x, d), low16(ref_div32(x, d16))) << x << " / " << d; }
    }
}

// The double-precision form that div32 uses where QZ_DIVIDE_IN_DOUBLE is set
// (the ARM builds), checked on every build: the argument in primitives.h
// makes it exact for all int32 x and d other than 0 and -1.
TEST(Primitives, DivisionByDoubleMatchesModel) {
    for (auto [x, d] : division_pairs()) {
        // -1 is left out because INT32_MIN / -1 is 2^31, and converting a double that large to
        // int32 is undefined.
        if (d != 0 && d != -1) { ASSERT_EQ(div32_by_double(x, d), ref_div32(x, d)) << x << " / " << d; }
    }
    static_assert(div32_by_double(INT32_MIN, 1) == INT32_MIN && div32_by_double(INT32_MAX, -2) == -1073741823);
    // The second quotient lies just beyond -1, at about -1.0000000005, and must still truncate to
    // -1.
    static_assert(div32_by_double(-7, 2) == -3 && div32_by_double(INT32_MIN, INT32_MAX) == -1);
#if QZ_DIVIDE_IN_DOUBLE
    // volatile keeps the compiler from seeing a constant zero divisor, so the division is carried
    // out at run time.
    volatile int32_t zero = 0;
    EXPECT_EQ(div32(12345, zero), 0);  // as the division helper's hook gives
#endif
}

TEST(Primitives, ComplexProductsMatchModel) {
    Rng rng;
    const auto& edge = qz_test::INT16_EDGES;
    std::vector<std::pair<Complex16, Complex16>> cases;
    // The number of cases is the fourth power of the list's length. grid16, with more than 80
    // values, would give over 40 million.
    for (int16_t a : edge) for (int16_t b : edge) for (int16_t c : edge) for (int16_t d : edge)
        cases.push_back({Complex16{a, b}, Complex16{c, d}});
    for (int i = 0; i < RANDOM_CASES; ++i)
        cases.push_back({Complex16{rng.i16(), rng.i16()}, Complex16{rng.i16(), rng.i16()}});
    for (auto [x, t] : cases) {
        // The sums need int64: with all four parts at -32768 the imaginary one is exactly 2^31.
        const int64_t re = int64_t{x.re} * t.re - int64_t{x.im} * t.im;
        const int64_t im = int64_t{x.re} * t.im + int64_t{x.im} * t.re;
        const Complex16 a = cmul16_r15(x, t);
        const Complex16 b = cmul16_r17(x, t);
        ASSERT_EQ(a.re, low16(wrap32(re + 16384) >> 15)) << x.re << "," << x.im << " " << t.re << "," << t.im;
        ASSERT_EQ(a.im, low16(wrap32(im + 16384) >> 15)) << x.re << "," << x.im << " " << t.re << "," << t.im;
        // Here the wrap must come before the shift, because bit 31 reaches the 16 bits that are
        // kept. For a sum of 2^31 the result is -16384; without the wrap it would be 16384. With a
        // shift of 15, low16 discards that bit anyway.
        ASSERT_EQ(b.re, low16(wrap32(re + 65536) >> 17)) << x.re << "," << x.im << " " << t.re << "," << t.im;
        ASSERT_EQ(b.im, low16(wrap32(im + 65536) >> 17)) << x.re << "," << x.im << " " << t.re << "," << t.im;
    }
}

}  // namespace
