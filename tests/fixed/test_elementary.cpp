// Elementary functions: exact examples, and their error against the double
// precision function over every int16 input (dense samples for int32
// arguments). Each tolerance is derived in a comment beside it: the error of
// the polynomial in real arithmetic plus what its rounding steps can add.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "fixed/elementary.h"

namespace {

using namespace qz;

const double PI = 3.14159265358979323846;

struct Case {
    const char* expr;
    int64_t got;
    int64_t want;
};

void expect_cases(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) EXPECT_EQ(c->got, c->want) << c->expr;
}

// Largest |f(x) - reference(x)| over a domain, with its argument.
struct WorstError {
    double error = 0;
    int64_t at = 0;
    void add(int64_t x, double e) {
        if (std::fabs(e) > error) {
            error = std::fabs(e);
            at = x;
        }
    }
};

TEST(Elementary, Examples) {
    const Case cases[] = {
        {"fx_ilog2(0)", fx_ilog2(0), 0},
        {"fx_ilog2(1)", fx_ilog2(1), 0},
        {"fx_ilog2(65535)", fx_ilog2(65535), 15},
        {"fx_ilog2(65536)", fx_ilog2(65536), 16},
        {"fx_ilog2(2^31 - 1)", fx_ilog2(0x7fffffffu), 30},
        {"fx_ilog2(-1 as unsigned)", fx_ilog2(static_cast<uint32_t>(int32_t{-1})), 31},
        {"fx_ilog4(3)", fx_ilog4(3), 0},
        {"fx_ilog4(4)", fx_ilog4(4), 1},
        {"fx_ilog4(65535)", fx_ilog4(65535), 7},
        {"fx_ilog4(65536)", fx_ilog4(65536), 8},
        {"fx_ilog4(-1 as unsigned)", fx_ilog4(static_cast<uint32_t>(int32_t{-1})), 15},
        {"fx_sqrt(0)", fx_sqrt(0), 0},
        {"fx_sqrt(3)", fx_sqrt(3), 1},
        {"fx_sqrt(4)", fx_sqrt(4), 2},
        {"fx_sqrt(100)", fx_sqrt(100), 9},
        {"fx_sqrt(16384)", fx_sqrt(16384), 128},
        {"fx_sqrt(65536)", fx_sqrt(65536), 256},
        {"fx_sqrt(1048576)", fx_sqrt(1048576), 1025},
        {"fx_sqrt(1073741823)", fx_sqrt(1073741823), 32764},
        {"fx_atan01(16384)", fx_atan01(16384), 15194},
        {"fx_atan01(32767)", fx_atan01(32767), 25738},
        {"fx_atan(32767)", fx_atan(32767), 12869},
        {"fx_atan(32768)", fx_atan(32768), 12867},
        {"fx_atan(65536)", fx_atan(65536), 18140},
        {"fx_atan(2^29 - 1)", fx_atan((1 << 29) - 1), 25735},
        {"fx_atan(2^29)", fx_atan(1 << 29), 25736},
        {"fx_atan(INT32_MAX)", fx_atan(INT32_MAX), 25736},
        {"fx_cos_quarter(0)", fx_cos_quarter(0), 32767},
        {"fx_cos_quarter(16384)", fx_cos_quarter(16384), 23171},
        {"fx_cos_quarter(32767)", fx_cos_quarter(32767), 2},
        {"fx_cos_quarter(-32767)", fx_cos_quarter(-32767), 2},
        {"fx_cos_norm(0)", fx_cos_norm(0), 32767},
        {"fx_cos_norm(32768)", fx_cos_norm(32768), 0},
        {"fx_cos_norm(65536)", fx_cos_norm(65536), -32767},
        {"fx_cos_norm(98304)", fx_cos_norm(98304), 0},
        {"fx_cos_norm(16384)", fx_cos_norm(16384), 23171},
        {"fx_cos_norm(49152)", fx_cos_norm(49152), -23171},
        {"fx_cos_norm(32767)", fx_cos_norm(32767), 2},
        {"fx_cos_norm(32769)", fx_cos_norm(32769), -2},
        {"fx_cos_norm(-1)", fx_cos_norm(-1), 32767},
        {"fx_cos_norm(131071)", fx_cos_norm(131071), 32767},
        {"fx_cos_norm(131072)", fx_cos_norm(131072), 32767},
        {"fx_cos_norm(INT32_MIN)", fx_cos_norm(INT32_MIN), 32767},
        {"fx_cos_q13(0)", fx_cos_q13(0), 8192},
        {"fx_cos_q13(6434)", fx_cos_q13(6434), 5793},
        {"fx_cos_q13(12867)", fx_cos_q13(12867), 4},
        {"fx_cos_q13(12868)", fx_cos_q13(12868), -3},
        {"fx_cos_q13(25736)", fx_cos_q13(25736), -8192},
        {"fx_exp2(0)", fx_exp2(0), 65536},
        {"fx_exp2(2048)", fx_exp2(2048), 131072},
        {"fx_exp2(-2048)", fx_exp2(-2048), 32768},
        {"fx_exp2(-4097)", fx_exp2(-4097), 16377},
        {"fx_exp2(30719)", fx_exp2(30719), 2146631680},
        {"fx_exp2(30720)", fx_exp2(30720), 0x7fffffff},
        {"fx_exp2(-30720)", fx_exp2(-30720), 2},
        {"fx_exp2(-30721)", fx_exp2(-30721), 0},
        {"fx_exp(0)", fx_exp(0), 65536},
        {"fx_exp(2048)", fx_exp(2048), 178048},
        {"fx_exp(-2048)", fx_exp(-2048), 24091},
        {"fx_exp(21290)", fx_exp(21290), 2143682560},
        {"fx_exp(21291)", fx_exp(21291), 0x7fffffff},
        {"fx_exp(-21290)", fx_exp(-21290), 2},
        {"fx_exp(-21291)", fx_exp(-21291), 0},
        {"fx_exp(-4915)", fx_exp(-4915), 5941},
        {"fx_exp(-614)", fx_exp(-614), 48526},
        {"fx_div_q8(1, 1)", fx_div_q8(1, 1), 256},
        {"fx_div_q8(127, 1)", fx_div_q8(127, 1), 32512},
        {"fx_div_q8(128, 1)", fx_div_q8(128, 1), 32767},
        {"fx_div_q8(100, 200)", fx_div_q8(100, 200), 128},
        {"fx_div_q15(1, 1)", fx_div_q15(1, 1), 32767},
        {"fx_div_q15(1, 2)", fx_div_q15(1, 2), 16383},
        {"fx_div_q15(0, 5)", fx_div_q15(0, 5), 0},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST(Elementary, UsableInConstantExpressions) {
    static_assert(fx_sqrt(65536) == 256);
    static_assert(fx_cos_norm(16384) == 23171);
    static_assert(fx_exp(2048) == 178048);
    static_assert(fx_div_q15(1, 2) == 16383);
}

// --- divisions -------------------------------------------------------------

TEST(Elementary, DivisionsSaturateInsteadOfWrapping) {
    const Case cases[] = {
        // The shift test alone would pass these to the division, whose
        // quotient rounds (q8) or runs (q15) past 32767.
        {"fx_div_q8(127999, 1000)", fx_div_q8(127999, 1000), 32767},
        {"fx_div_q8(128 * 32783 - 1, 32783)", fx_div_q8(128 * 32783 - 1, 32783), 32767},
        {"fx_div_q8(127998, 1000)", fx_div_q8(127998, 1000), 32767},  // 32767.49 rounds down
        {"fx_div_q8(127996, 1000)", fx_div_q8(127996, 1000), 32767},  // 32766.98 rounds up
        {"fx_div_q8(127995, 1000)", fx_div_q8(127995, 1000), 32767},  // 32766.72 rounds up
        {"fx_div_q8(127994, 1000)", fx_div_q8(127994, 1000), 32766},  // 32766.46
        {"fx_div_q15(2, 1)", fx_div_q15(2, 1), 32767},
        {"fx_div_q15(40000, 30000)", fx_div_q15(40000, 30000), 32767},
        {"fx_div_q15(30001, 30000)", fx_div_q15(30001, 30000), 32767},
        {"fx_div_q15(29999, 30000)", fx_div_q15(29999, 30000), 32765},
        {"fx_div_q15(INT32_MAX, INT32_MAX)", fx_div_q15(INT32_MAX, INT32_MAX), 32767},
        {"fx_div_q15(INT32_MAX - 1, INT32_MAX)", fx_div_q15(INT32_MAX - 1, INT32_MAX), 32767},
        {"fx_div_q15(1 << 30, INT32_MAX)", fx_div_q15(1 << 30, INT32_MAX), 16384},  // reduced operands
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST(Elementary, DivisionByZeroIsNeverReached) {
    // On the host a reached division by zero traps; under UBSan it aborts.
    const Case cases[] = {
        {"fx_div_q8(5, 0)", fx_div_q8(5, 0), 32767},
        {"fx_div_q8(0, 0)", fx_div_q8(0, 0), 32767},
        {"fx_div_q8(-1, 0)", fx_div_q8(-1, 0), 32767},
        {"fx_div_q8(INT32_MIN, 0)", fx_div_q8(INT32_MIN, 0), 32767},
        {"fx_div_q8(INT32_MIN, -65536)", fx_div_q8(INT32_MIN, -65536), 32767},  // divisor narrows to 0
        {"fx_div_q15(5, 0)", fx_div_q15(5, 0), 32767},
        {"fx_div_q15(-1, 0)", fx_div_q15(-1, 0), 32767},
        {"fx_div_q15(INT32_MIN, 0)", fx_div_q15(INT32_MIN, 0), 32767},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

// Random a >= 0, b > 0 over all magnitudes.
template <typename F>
void for_division_inputs(F f) {
    std::mt19937 gen(777);
    for (int i = 0; i < 200000; ++i) {
        const int32_t b = std::max<int32_t>(1, static_cast<int32_t>(gen() >> 1) >> (gen() % 31));
        // a / b from 2^-16 to 512, across both saturation points (1 and 128).
        const double fraction = static_cast<double>(gen()) / 4294967296.0;
        const double ratio = std::ldexp(fraction, static_cast<int>(gen() % 26) - 16);
        const double a_real = std::min(2147483647.0, std::floor(ratio * b));
        f(static_cast<int32_t>(a_real), b);
    }
}

// The reduction keeps at least 11 bits of the divisor (b' >= 2048 once
// b > 32767) and the same shift of a: the quotient moves by at most
// one unit of a over b' (256 / 2048 or 32767 / 2048) plus q / (b' - 1) from the
// divisor's truncation. Without reduction the rounding is exact.
TEST(Elementary, DivQ8WithinItsRoundingOfTheTrueQuotient) {
    WorstError worst;
    int negative = 0;
    for_division_inputs([&](int32_t a, int32_t b) {
        const int16_t r = fx_div_q8(a, b);
        negative += r < 0;
        const double q = std::min(32767.0, 256.0 * a / b);
        const double tol = b <= 32767 ? 0.5 : 0.5 + 0.125 + q / 2047.0;
        if (std::fabs(r - q) > tol) worst.add(int64_t{a} << 32 | b, r - q);
    });
    EXPECT_EQ(negative, 0);
    EXPECT_EQ(worst.error, 0.0) << "a " << (worst.at >> 32) << " b " << (worst.at & 0xffffffff);
}

TEST(Elementary, DivQ15WithinItsTruncationOfTheTrueQuotient) {
    WorstError worst;
    int negative = 0;
    for_division_inputs([&](int32_t a, int32_t b) {
        const int16_t r = fx_div_q15(a, b);
        negative += r < 0;
        const double q = std::min(32767.0, 32767.0 * a / b);
        // Truncation: -1 < r - q <= 0 when nothing is reduced.
        const double lo = b <= 32767 ? -1.0 : -(1.0 + 32767.0 / 2048.0 + q / 2047.0);
        const double hi = b <= 32767 ? 0.0 : q / 2047.0;
        if (r - q <= lo || r - q > hi + 1e-9) worst.add(int64_t{a} << 32 | b, r - q);
    });
    EXPECT_EQ(negative, 0);
    EXPECT_EQ(worst.error, 0.0) << "a " << (worst.at >> 32) << " b " << (worst.at & 0xffffffff);
}

// --- logarithms and square root --------------------------------------------

TEST(Elementary, LogarithmsAreExactIntegerLogarithms) {
    auto check = [](uint32_t x) {
        const int exact2 = x <= 1 ? 0 : std::bit_width(x) - 1;
        ASSERT_EQ(fx_ilog2(x), exact2) << x;
        ASSERT_EQ(fx_ilog4(x), exact2 / 2) << x;
    };
    for (uint32_t x = 0; x < (1u << 20); ++x) check(x);
    for (int k = 0; k < 32; ++k) {
        const uint32_t p = 1u << k;
        check(p - 1);
        check(p);
        check(p + 1);
    }
    for (uint64_t x = 1u << 20; x <= 0xffffffffu; x += 4099) check(static_cast<uint32_t>(x));
    check(0xffffffffu);
}

// After the even shift y is 0.25 ... 1 in Q14; the cubic's relative error on
// that interval is at most 0.00158 in real arithmetic, and it only ever errs
// low through truncations: three floored products (at most 3 Q14 units of a
// root of at least 8192: 3/8192), the floored argument (2^-12 of y, 2^-13 of
// the root) and the final shift (one unit). So
//   (1 - 0.00207) sqrt(x) - 1 <= fx_sqrt(x) <= 1.00158 sqrt(x).
constexpr double SQRT_REL_HIGH = 0.00158;
constexpr double SQRT_REL_LOW = 0.00158 + 3.0 / 8192 + 1.0 / 8192;

TEST(Elementary, SqrtWithinItsErrorOverADenseSample) {
    WorstError worst;
    auto check = [&](int64_t x) {
        const double t = std::sqrt(static_cast<double>(x));
        const double r = fx_sqrt(static_cast<int32_t>(x));
        if (r > t * (1 + SQRT_REL_HIGH) + 1e-9 || r < t * (1 - SQRT_REL_LOW) - 1) worst.add(x, r - t);
    };
    for (int64_t x = 0; x < (1 << 20); ++x) check(x);
    for (int64_t x = 1 << 20; x < (int64_t{1} << 30); x += (x >> 12) + 1) check(x);
    for (int k = 1; k < 16; ++k) {
        const int64_t p = int64_t{1} << (2 * k);
        for (int64_t d = -3; d <= 3; ++d) if (p + d < (int64_t{1} << 30)) check(p + d);
    }
    check((int64_t{1} << 30) - 1);
    EXPECT_EQ(worst.error, 0.0) << "at " << worst.at;
}

// --- arctangent ------------------------------------------------------------

// The cubic-in-x polynomial is within 7.54 Q15 units of atan in real
// arithmetic; its four rounded products add at most 0.5, 1.0, 1.5 and 2.0
// units in turn (each earlier error is multiplied by x <= 1): 9.54.
constexpr double ATAN01_TOL = 9.54;

TEST(Elementary, Atan01WithinItsErrorForEveryInput) {
    WorstError worst;
    for (int32_t x = 0; x <= 32767; ++x) {
        worst.add(x, fx_atan01(static_cast<int16_t>(x)) - std::atan(static_cast<double>(x) / 32768.0) * 32768.0);
    }
    EXPECT_LE(worst.error, ATAN01_TOL) << "at " << worst.at;
}

// In Q14: half the Q15 error and one unit of the halving's floor. Above one,
// 1/x in Q15 is off by at most 2 units (the factor 32767, the divisor's and
// the quotient's truncation), the slope of atan is at most 1, and 25736 is
// pi/2 + 0.07: (9.54 + 2) / 2 + 1 + 0.07.
constexpr double ATAN_TOL = (ATAN01_TOL + 2.0) / 2 + 1.0 + 0.07;

TEST(Elementary, AtanWithinItsErrorOverItsDomain) {
    WorstError worst;
    auto check = [&](int64_t x) {
        worst.add(x, fx_atan(static_cast<int32_t>(x)) - std::atan(static_cast<double>(x) / 32768.0) * 16384.0);
    };
    for (int64_t x = 0; x < (1 << 20); ++x) check(x);
    for (int64_t x = 1 << 20; x <= INT32_MAX; x += (x >> 12) + 1) check(x);
    for (int k = 15; k < 31; ++k) {
        check((int64_t{1} << k) - 1);
        check(int64_t{1} << k);
    }
    check(INT32_MAX);
    EXPECT_LE(worst.error, ATAN_TOL) << "at " << worst.at;
    for (int64_t x = int64_t{1} << 29; x <= INT32_MAX; x += 65537) ASSERT_EQ(fx_atan(static_cast<int32_t>(x)), 25736);
}

// --- cosines ---------------------------------------------------------------

// In real arithmetic 1 + min(32766, 32767 - x2 + p(x2) x2) is within 0.45 of
// 32768 cos; the rounded square (0.5), the three rounded products (0.5 each
// with the earlier errors carried: 0.51, 1.14, 2.25 in all) give 2.70.
constexpr double COS_Q15_TOL = 0.45 + 2.25;

TEST(Elementary, CosQuarterForEveryInput) {
    WorstError worst;
    int increases = 0;
    for (int32_t x = -32767; x <= 32767; ++x) {
        const int16_t c = fx_cos_quarter(static_cast<int16_t>(x));
        ASSERT_LE(c, 32767);
        ASSERT_EQ(c, fx_cos_quarter(static_cast<int16_t>(-x))) << x;  // even
        if (x > 0 && c > fx_cos_quarter(static_cast<int16_t>(x - 1))) ++increases;
        worst.add(x, c - std::cos(x * PI / 65536.0) * 32768.0);
    }
    EXPECT_EQ(increases, 0) << "cos of a quarter turn must not increase on [0, pi/2]";
    EXPECT_LE(worst.error, COS_Q15_TOL) << "at " << worst.at;
}

TEST(Elementary, CosNormOverAFullTurn) {
    WorstError worst;
    int increases = 0;
    for (int32_t x = 0; x < 131072; ++x) {
        const int16_t c = fx_cos_norm(x);
        ASSERT_TRUE(c >= -32767 && c <= 32767) << x;
        ASSERT_EQ(c, fx_cos_norm(131072 - x)) << x;  // even
        if (x <= 65536) { ASSERT_EQ(c, -fx_cos_norm(x + 65536)) << x; }  // half-turn antisymmetry
        if (x > 0 && x <= 65536 && c > fx_cos_norm(x - 1)) ++increases;
        worst.add(x, c - std::cos(2 * PI * x / 131072.0) * 32768.0);
    }
    EXPECT_EQ(increases, 0) << "cos must not increase over the first half turn";
    EXPECT_LE(worst.error, COS_Q15_TOL) << "at " << worst.at;
    // Periodic over the whole int32 range.
    std::mt19937 gen(99);
    for (int i = 0; i < 100000; ++i) {
        const int32_t x = static_cast<int32_t>(gen());
        ASSERT_EQ(fx_cos_norm(x), fx_cos_norm(static_cast<int32_t>(static_cast<uint32_t>(x) & 0x1ffffu))) << x;
    }
}

// The polynomial is within 5.25 Q13 units of 8192 cos on [0, pi/2]; with
// x2 <= 2.47 in Q13 the rounded square and products carry 0.50, 1.76 and
// 5.08 units; above pi/2 the reflection about 25736 (pi + 0.073 units) adds
// 0.07: 10.40.
constexpr double COS_Q13_TOL = 5.25 + 5.08 + 0.07;

TEST(Elementary, CosQ13ForEveryInput) {
    WorstError worst;
    for (int32_t x = 0; x <= 25736; ++x) {
        const int16_t c = fx_cos_q13(static_cast<int16_t>(x));
        ASSERT_TRUE(c >= -8192 && c <= 8192) << x;
        worst.add(x, c - std::cos(x / 8192.0) * 8192.0);
    }
    EXPECT_LE(worst.error, COS_Q13_TOL) << "at " << worst.at;
}

// --- exponentials ----------------------------------------------------------

// The fraction is exact in Q14; the quadratic-in-f polynomial is within
// 0.000624 relative of 2^f in real arithmetic, its three floored products
// take off at most 3 Q14 units of a value of at least 16384 (0.000183), and
// the final right shift floors (one unit).
constexpr double EXP2_REL_HIGH = 0.000624;
constexpr double EXP2_REL_LOW = 0.000624 + 3.0 / 16384;

TEST(Elementary, Exp2ForEveryInput) {
    WorstError worst;
    for (int32_t x = -32768; x <= 32767; ++x) {
        const int32_t r = fx_exp2(static_cast<int16_t>(x));
        if (x > -32768) { ASSERT_GE(r, fx_exp2(static_cast<int16_t>(x - 1))) << x; }  // non-decreasing
        ASSERT_EQ(r == 0x7fffffff, x >= 30720) << x;
        ASSERT_EQ(r == 0, x < -30720) << x;
        if (x >= 30720 || x < -30720) continue;
        const double t = std::exp2(x / 2048.0) * 65536.0;
        if (r > t * (1 + EXP2_REL_HIGH) || r < t * (1 - EXP2_REL_LOW) - 1) worst.add(x, r - t);
    }
    EXPECT_EQ(worst.error, 0.0) << "at " << worst.at;
}

// The argument goes to base 2 as round(x * 23637 / 2^14) in Q11: half a Q11
// unit plus |x| * 7.05e-6 (23637 / 2^14 against 1 / ln 2) is at most 3.18e-4
// in the exponent, a factor within 1 +- 2.2e-4, on top of exp2's error.
constexpr double EXP_REL = 0.00022 + EXP2_REL_LOW + 0.00001;

TEST(Elementary, ExpForEveryInput) {
    WorstError worst;
    for (int32_t x = -32768; x <= 32767; ++x) {
        const int32_t r = fx_exp(static_cast<int16_t>(x));
        if (x > -32768) { ASSERT_GE(r, fx_exp(static_cast<int16_t>(x - 1))) << x; }
        if (x > 21290) { ASSERT_EQ(r, 0x7fffffff) << x; continue; }
        if (x < -21290) { ASSERT_EQ(r, 0) << x; continue; }
        const double t = std::exp(x / 2048.0) * 65536.0;
        if (std::fabs(r - t) > t * EXP_REL + 1) worst.add(x, r - t);
    }
    EXPECT_EQ(worst.error, 0.0) << "at " << worst.at;
}

// --- pinned bits -----------------------------------------------------------

// The tolerances above cannot see a lost low bit or a changed rounding; these
// digests of every output over each domain (dense samples for int32
// arguments) pin every bit, and hold the host and ARM builds to the same
// results. They were taken from this implementation, which reproduces every
// example above.
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(int64_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= static_cast<uint64_t>(v >> (16 * i)) & 0xffffu;
            h *= 0x100000001b3ull;
        }
    }
};

TEST(Elementary, PinnedDigestsOverTheDomains) {
    Digest sqrt_d, atan01_d, atan_d, cos_quarter_d, cos_norm_d, cos_q13_d, exp2_d, exp_d, div_d;
    for (int64_t x = 0; x < (int64_t{1} << 30); x += x < (1 << 20) ? 1 : (x >> 12) + 1) {
        sqrt_d.add(fx_sqrt(static_cast<int32_t>(x)));
    }
    for (int32_t x = 0; x <= 32767; ++x) atan01_d.add(fx_atan01(static_cast<int16_t>(x)));
    for (int64_t x = 0; x <= INT32_MAX; x += x < (1 << 20) ? 1 : (x >> 12) + 1) {
        atan_d.add(fx_atan(static_cast<int32_t>(x)));
    }
    for (int32_t x = -32767; x <= 32767; ++x) cos_quarter_d.add(fx_cos_quarter(static_cast<int16_t>(x)));
    for (int32_t x = 0; x < 131072; ++x) cos_norm_d.add(fx_cos_norm(x));
    for (int32_t x = 0; x <= 25736; ++x) cos_q13_d.add(fx_cos_q13(static_cast<int16_t>(x)));
    for (int32_t x = -32768; x <= 32767; ++x) {
        exp2_d.add(fx_exp2(static_cast<int16_t>(x)));
        exp_d.add(fx_exp(static_cast<int16_t>(x)));
    }
    for_division_inputs([&](int32_t a, int32_t b) {
        div_d.add(fx_div_q8(a, b));
        div_d.add(fx_div_q15(a, b));
    });
    EXPECT_EQ(sqrt_d.h, 0x9457d18bc2b47384ull) << "fx_sqrt " << std::hex << sqrt_d.h;
    EXPECT_EQ(atan01_d.h, 0x962240f993f43173ull) << "fx_atan01 " << std::hex << atan01_d.h;
    EXPECT_EQ(atan_d.h, 0x6dac5a6bc258b3d0ull) << "fx_atan " << std::hex << atan_d.h;
    EXPECT_EQ(cos_quarter_d.h, 0xc1d8d6a7e996802aull) << "fx_cos_quarter " << std::hex << cos_quarter_d.h;
    EXPECT_EQ(cos_norm_d.h, 0x3cd6d2ed8062cf00ull) << "fx_cos_norm " << std::hex << cos_norm_d.h;
    EXPECT_EQ(cos_q13_d.h, 0xb65da4f8bec3fa09ull) << "fx_cos_q13 " << std::hex << cos_q13_d.h;
    EXPECT_EQ(exp2_d.h, 0x05f7a870fb2268ebull) << "fx_exp2 " << std::hex << exp2_d.h;
    EXPECT_EQ(exp_d.h, 0xcc8d7287cd3a81f0ull) << "fx_exp " << std::hex << exp_d.h;
    EXPECT_EQ(div_d.h, 0x9b1af824fc8975cdull) << "fx_div_q8/q15 " << std::hex << div_d.h;
}

}  // namespace
