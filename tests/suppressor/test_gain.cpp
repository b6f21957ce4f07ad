// Gain function, speech likelihood curve and gain floors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "suppressor/gain.h"
#include "suppressor_fixture.h"

namespace {

using qz::SUPPRESSOR_GAIN_TABLE;
using qz_test::Block;
using qz_test::Lcg;

// ---- gain_from_table ------------------------------------------------------

TEST(GainFromTable, ExactValues) {
    struct Case {
        int32_t v;
        int32_t gain;
    };
    const Case cases[] = {
        {-1, 32767},         {-1024, 32767}, {INT32_MIN, 32767},
        {20480, 33191},      // 1 + 0.1296 / 10
        {40960, 32767 + 212},
    };
    for (const Case& c : cases) EXPECT_EQ(qz::gain_from_table(c.v), c.gain) << "v = " << c.v;
}

// The interpolated table divided by sqrt(v + 0.0001), over every table input.
TEST(GainFromTable, FollowsTheInterpolatedTable) {
    for (int32_t v = 0; v < 20480; ++v) {
        const double position = v / 1024.0;
        const int k = static_cast<int>(position);
        const double fraction = position - k;
        const double table = ((1.0 - fraction) * SUPPRESSOR_GAIN_TABLE[k] + fraction * SUPPRESSOR_GAIN_TABLE[k + 1]) / 8192.0;
        const double expected = 32768.0 * table / std::sqrt(v / 2048.0 + 0.0001);
        // The root is an integer (Q13) and the quotient is taken in Q8.
        const double root = std::sqrt(v * 32768.0 + 6711.0);
        ASSERT_NEAR(qz::gain_from_table(v), expected, 130.0 + expected * (0.002 + 1.0 / root)) << "v = " << v;
    }
}

// ---- presence_curve -------------------------------------------------------

TEST(PresenceCurve, ExactValues) {
    struct Case {
        int16_t x;
        int16_t curve;
    };
    const Case cases[] = {{-32768, 831}, {-5, 831}, {0, 831}, {1, 831}, {38, 16303}, {256, 28531}, {25600, 32767}};
    for (const Case& c : cases) EXPECT_EQ(qz::presence_curve(c.x), c.curve) << "x = " << c.x;
}

TEST(PresenceCurve, FollowsOneOverOnePlusPointFifteenOverX) {
    for (int32_t x = 1; x <= 32767; ++x) {
        const double expected = 32767.0 / (1.0 + 0.15 * 256.0 / x);
        // Two truncations of the Q7 term 0.6 / x, each worth curve^2 / 16776704.
        ASSERT_NEAR(qz::presence_curve(static_cast<int16_t>(x)), expected, 2.0 + 2.0 * expected * expected / 16776704.0)
            << "x = " << x;
    }
}

// ---- floor_gain_compute ---------------------------------------------------

// sqrt((noise 10^(Ln/10) + echo 10^(Le/10)) / (noise + echo + 1)) in Q15,
// noise given in noise_power units.
TEST(FloorGain, MixesTheTwoLimitsByPower) {
    const int32_t limits[][2] = {{-15, -40}, {-40, -15}, {-15, -15}, {-25, -30}, {0, -20}, {-6, 0}};
    const int32_t noise[] = {128 * 1000, 128 * 200000, 128 * 1000, 128 * 1000, 128 * 3000, 0, 128 * 15000000};
    const int32_t echo[] = {0, 0, 1000, 30000, 300000, 20000, 100000};
    constexpr int32_t count = sizeof(noise) / sizeof(noise[0]);
    for (const auto& limit : limits) {
        int16_t floor[count];
        qz::floor_gain_compute(limit[0], limit[1], noise, echo, floor, count);
        for (int32_t i = 0; i < count; ++i) {
            const double np = std::floor((noise[i] + 64) / 128.0);
            const double power = np * std::pow(10.0, limit[0] / 10.0) + echo[i] * std::pow(10.0, limit[1] / 10.0);
            const double expected = 32768.0 * std::sqrt(power / (np + echo[i] + 1.0));
            // Within the accuracy of the Q11 exponents, the Q15 ratio and the root.
            EXPECT_NEAR(floor[i], expected, 3.0 + 0.025 * expected)
                << "limits " << limit[0] << ", " << limit[1] << " noise " << noise[i] << " echo " << echo[i];
        }
    }
}

TEST(FloorGain, NoiseAloneGivesTheNoiseLimit) {
    const int32_t noise[1] = {128 * 100000};
    const int32_t echo[1] = {0};
    int16_t floor[1];
    qz::floor_gain_compute(-15, -40, noise, echo, floor, 1);
    EXPECT_NEAR(floor[0], 32768.0 * std::pow(10.0, -15.0 / 20.0), 30.0);  // about 5827
}

}  // namespace
