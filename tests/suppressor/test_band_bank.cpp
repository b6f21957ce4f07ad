// Critical-band filterbank: the scale, the bin-to-band tables and the two
// mappings.
#include <stdint.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixed/primitives.h"
#include "suppressor/band_bank.h"

namespace {

using qz::band_bank_create;
using qz::band_bank_from_spectrum;
using qz::band_bank_to_spectrum;
using qz::critical_band_scale;

constexpr int32_t BANDS = 24;

CriticalBandBank make_bank(int32_t bands, int32_t rate, int32_t bins) {
    CriticalBandBank bank{};
    band_bank_create(&bank, bands, rate, bins);
    return bank;
}

// The invariants every created bank keeps, bin by bin, plus the ordering that
// follows from a nondecreasing scale: (lower_band, upper_weight) never goes
// down from one bin to the next.
::testing::AssertionResult bank_is_sound(const CriticalBandBank& bank, int32_t bands, int32_t rate, int32_t bins) {
    const auto fail = [&](int32_t i, const char* what) {
        return ::testing::AssertionFailure()
               << what << " at bin " << i << " (B " << bands << ", rate " << rate << ", L " << bins
               << "): lower " << bank.lower_band[i] << " upper " << bank.upper_band[i] << " weights "
               << bank.lower_weight[i] << "/" << bank.upper_weight[i];
    };
    if (bank.band_count != bands || bank.bin_count != bins) {
        return ::testing::AssertionFailure() << "counts not stored (rate " << rate << ", L " << bins << ")";
    }
    if (bank.lower_band[0] != 0 || bank.upper_weight[0] != 0) return fail(0, "bin 0 not wholly in band 0");
    for (int32_t i = 0; i < bins; ++i) {
        if (bank.lower_band[i] < 0 || bank.lower_band[i] > bands - 2) return fail(i, "lower band out of range");
        if (bank.upper_band[i] != bank.lower_band[i] + 1) return fail(i, "bands not adjacent");
        if (bank.upper_weight[i] < 0) return fail(i, "negative upper weight");
        if (bank.lower_weight[i] + bank.upper_weight[i] != 32767) return fail(i, "weights do not add to 32767");
        if (i > 0 && (bank.lower_band[i] < bank.lower_band[i - 1] ||
                      (bank.lower_band[i] == bank.lower_band[i - 1] &&
                       bank.upper_weight[i] < bank.upper_weight[i - 1]))) {
            return fail(i, "position went down");
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(CriticalBandScale, MatchesTheExampleValues) {
    EXPECT_EQ(critical_band_scale(0), 0);
    EXPECT_EQ(critical_band_scale(31), 10164880);
    EXPECT_EQ(critical_band_scale(4000), 582519313);
}

// Strictly increasing over every non-negative frequency, and within a small
// fraction of a band of 13.1 atan(0.00074 f) + 2.24 atan(1.85e-8 f^2) + 0.0001 f.
TEST(CriticalBandScale, IncreasesAndFollowsTheBarkCurve) {
    int32_t previous = critical_band_scale(0);
    double worst = 0.0;
    for (int32_t f = 1; f <= 32767; ++f) {
        const int32_t z = critical_band_scale(static_cast<int16_t>(f));
        ASSERT_GT(z, previous) << "f = " << f;
        previous = z;
        const double model = 13.1 * std::atan(0.00074 * f) + 2.24 * std::atan(1.85e-8 * f * f) + 0.0001 * f;
        worst = std::fmax(worst, std::fabs(z / 33554432.0 - model));
    }
    EXPECT_LT(worst, 0.02);
}

TEST(BandBankCreate, EightKilohertzExample) {
    const CriticalBandBank bank = make_bank(BANDS, 8000, 128);
    EXPECT_EQ(bank.band_count, 24);
    EXPECT_EQ(bank.bin_count, 128);
    // Bin 0 (0 Hz) lies on band 0; bin 1 (31 Hz) between bands 0 and 1.
    EXPECT_EQ(bank.lower_band[0], 0);
    EXPECT_EQ(bank.upper_band[0], 1);
    EXPECT_EQ(bank.lower_weight[0], 32767);
    EXPECT_EQ(bank.upper_weight[0], 0);
    EXPECT_EQ(bank.lower_band[1], 0);
    EXPECT_EQ(bank.upper_band[1], 1);
    EXPECT_EQ(bank.lower_weight[1], 19618);
    EXPECT_EQ(bank.upper_weight[1], 13149);
    EXPECT_TRUE(bank_is_sound(bank, BANDS, 8000, 128));
}

TEST(BandBankCreate, OnlyTheBinsItIsGivenAreWritten) {
    CriticalBandBank bank;
    for (int32_t i = 0; i < 128; ++i) {
        bank.lower_band[i] = bank.upper_band[i] = -7;
        bank.lower_weight[i] = bank.upper_weight[i] = -7;
    }
    band_bank_create(&bank, BANDS, 16000, 80);
    for (int32_t i = 80; i < 128; ++i) {
        ASSERT_EQ(bank.lower_band[i], -7);
        ASSERT_EQ(bank.upper_band[i], -7);
        ASSERT_EQ(bank.lower_weight[i], -7);
        ASSERT_EQ(bank.upper_weight[i], -7);
    }
}

// Configurations where the rounded band spacing is a hair small, so that a
// bin just below a band centre has a fractional position of 32768 or more. It
// is held at 32767: the bin goes wholly to the upper band.
TEST(BandBankCreate, FractionJustBelowACentreIsHeldAtOne) {
    struct Case {
        int32_t rate;
        std::vector<int32_t> bins;
    };
    const Case cases[] = {
        {16000, {91, 94, 100, 113}},
        {22050, {28, 56, 84, 99, 112}},
        {44100, {26, 32, 64, 96, 128}},
    };
    for (const Case& c : cases) {
        for (int32_t bins : c.bins) {
            const CriticalBandBank bank = make_bank(BANDS, c.rate, bins);
            EXPECT_TRUE(bank_is_sound(bank, BANDS, c.rate, bins));
            bool held = false;
            for (int32_t i = 0; i < bins; ++i) {
                held = held || (bank.upper_weight[i] == 32767 && bank.lower_band[i] < BANDS - 2);
            }
            EXPECT_TRUE(held) << "rate " << c.rate << ", L " << bins;
        }
    }
    const CriticalBandBank bank = make_bank(BANDS, 16000, 100);
    EXPECT_EQ(bank.upper_weight[37], 32767);
    EXPECT_EQ(bank.lower_weight[37], 0);
    EXPECT_LT(bank.lower_band[37], BANDS - 2);
}

// At 1 Hz the band spacing is 0; at 2 and 3 Hz it is 14144 scale units,
// whose Q15-rounded size is 0. Neither divides: at 1 Hz every bin lies on
// band 0, and at 2 or 3 Hz a bin at 1 Hz (scale value 325303, 14135 above
// the centre of band 22) goes wholly to the top band, as a bin held at one.
TEST(BandBankCreate, SampleRatesOfAFewHertzDoNotDivideByZero) {
    struct Case {
        int32_t rate, bins, bin, lower_band, upper_weight;
    };
    const Case cases[] = {
        {1, 2, 1, 0, 0},   {1, 128, 127, 0, 0},  {2, 2, 0, 0, 0},     {2, 2, 1, 22, 32767},
        {3, 4, 1, 0, 0},   {3, 4, 2, 22, 32767}, {2, 128, 63, 0, 0},  {2, 128, 64, 22, 32767},
    };
    for (const Case& c : cases) {
        const CriticalBandBank bank = make_bank(BANDS, c.rate, c.bins);
        EXPECT_EQ(bank.lower_band[c.bin], c.lower_band) << "rate " << c.rate << ", L " << c.bins << ", bin " << c.bin;
        EXPECT_EQ(bank.upper_weight[c.bin], c.upper_weight) << "rate " << c.rate << ", L " << c.bins << ", bin " << c.bin;
    }
    EXPECT_EQ(critical_band_scale(1), 325303);
}

// Every bin count with every sample rate up to 255 Hz (spacings of a few
// scale units, down to none at all), the common rates, the top of the range,
// and a dense stride through the rest.
TEST(BandBankCreate, InvariantsHoldOverRatesAndBinCounts) {
    std::vector<int32_t> rates;
    for (int32_t rate = 1; rate < 256; ++rate) rates.push_back(rate);
    for (int32_t rate = 256; rate < 65280; rate += 89) rates.push_back(rate);
    for (int32_t rate = 65280; rate <= 65535; rate += 5) rates.push_back(rate);
    for (int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 65535}) {
        rates.push_back(rate);
    }
    for (int32_t rate : rates) {
        for (int32_t bins = 1; bins <= 128; ++bins) {
            const CriticalBandBank bank = make_bank(BANDS, rate, bins);
            ASSERT_TRUE(bank_is_sound(bank, BANDS, rate, bins));
        }
    }
}

TEST(BandBankCreate, InvariantsHoldForOtherBandCounts) {
    for (int32_t bands : {2, 3, 5, 16, 32, 64}) {
        for (int32_t rate : {1, 2, 3, 50, 8000, 16000, 22050, 44100, 48000, 65535}) {
            for (int32_t bins = 1; bins <= 128; bins += 3) {
                const CriticalBandBank bank = make_bank(bands, rate, bins);
                ASSERT_TRUE(bank_is_sound(bank, bands, rate, bins));
            }
        }
    }
}

TEST(BandBankFromSpectrum, ZeroBinsGiveZeroBands) {
    const CriticalBandBank bank = make_bank(BANDS, 16000, 128);
    const std::vector<int32_t> bins(128, 0);
    std::vector<int32_t> bands(BANDS + 1, 99);
    band_bank_from_spectrum(&bank, bins.data(), bands.data());
    for (int32_t b = 0; b < BANDS; ++b) EXPECT_EQ(bands[b], 0) << b;
    EXPECT_EQ(bands[BANDS], 99);
}

// A single nonzero bin changes only its own two bands, which share its value
// (scaled by 32767/32768) in the proportion of its weights.
TEST(BandBankFromSpectrum, SingleBinFeedsOnlyItsTwoBands) {
    for (int32_t bins : {100, 128}) {
        const CriticalBandBank bank = make_bank(BANDS, 16000, bins);
        for (int32_t i = 0; i < bins; ++i) {
            std::vector<int32_t> x(static_cast<size_t>(bins), 0);
            const int32_t value = 1000003 + 7 * i;
            x[static_cast<size_t>(i)] = value;
            std::vector<int32_t> y(BANDS + 1, 99);
            band_bank_from_spectrum(&bank, x.data(), y.data());
            const int32_t lo = bank.lower_band[i];
            for (int32_t b = 0; b < BANDS; ++b) {
                if (b != lo && b != lo + 1) { ASSERT_EQ(y[b], 0) << "bin " << i << " band " << b; }
            }
            EXPECT_EQ(y[BANDS], 99);
            const double scale = value / 32768.0;
            EXPECT_NEAR(y[lo], bank.lower_weight[i] * scale, 1.0) << "bin " << i;
            EXPECT_NEAR(y[lo + 1], bank.upper_weight[i] * scale, 1.0) << "bin " << i;
        }
    }
}

// Every bin count (so every split between four-bin registers and the tail)
// against the per-bin definition, on full-range bins whose sums wrap.
TEST(BandBankFromSpectrum, MatchesItsPerBinDefinitionOnFullRangeBins) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX), coin(0, 3);
    const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -1073709057, -32768, -1, 0, 1, 32767, 0x40000000, INT32_MAX};
    for (int32_t rate : {8000, 16000, 48000}) {
        for (int32_t bins = 1; bins <= 128; ++bins) {
            const CriticalBandBank bank = make_bank(BANDS, rate, bins);
            std::vector<int32_t> x(static_cast<size_t>(bins));
            for (auto& v : x) v = coin(rng) == 0 ? edges[static_cast<size_t>(coin(rng) * 3) % std::size(edges)] : any(rng);
            std::vector<int32_t> got(BANDS), want(BANDS, 0);
            band_bank_from_spectrum(&bank, x.data(), got.data());
            for (int32_t i = 0; i < bins; ++i) {
                want[bank.lower_band[i]] = qz::wrap_add(want[bank.lower_band[i]], qz::mul16x32_r15(bank.lower_weight[i], x[i]));
                want[bank.upper_band[i]] = qz::wrap_add(want[bank.upper_band[i]], qz::mul16x32_r15(bank.upper_weight[i], x[i]));
            }
            ASSERT_EQ(got, want) << rate << " " << bins;
        }
    }
}

// Constant bands come back as g for g <= 16384 and g - 1 above, whatever
// the weights (they add up to 32767), in every bin.
TEST(BandBankToSpectrum, ConstantBandsSpreadToEveryBin) {
    struct Spread {
        int16_t band_value, bin_value;
    };
    const Spread spreads[] = {{32767, 32766}, {16385, 16384}, {16384, 16384}, {1, 1}, {0, 0}};
    struct Config {
        int32_t bands, rate, bins;
    };
    const Config configs[] = {{24, 8000, 128}, {24, 16000, 100}, {24, 44100, 128}, {24, 16000, 1}, {2, 48000, 64}};
    for (const Config& c : configs) {
        const CriticalBandBank bank = make_bank(c.bands, c.rate, c.bins);
        for (const Spread& s : spreads) {
            const std::vector<int16_t> y(static_cast<size_t>(c.bands), s.band_value);
            std::vector<int16_t> x(static_cast<size_t>(c.bins) + 1, -9);
            band_bank_to_spectrum(&bank, y.data(), x.data());
            for (int32_t i = 0; i < c.bins; ++i) {
                ASSERT_EQ(x[static_cast<size_t>(i)], s.bin_value)
                    << "band value " << s.band_value << ", bin " << i << ", rate " << c.rate << ", L " << c.bins;
            }
            EXPECT_EQ(x[static_cast<size_t>(c.bins)], -9);
        }
    }
}

// Between two bands a bin's value is the weighted mean of the two.
TEST(BandBankToSpectrum, InterpolatesBetweenItsTwoBands) {
    const CriticalBandBank bank = make_bank(BANDS, 16000, 128);
    std::vector<int16_t> y(BANDS);
    for (int32_t b = 0; b < BANDS; ++b) y[static_cast<size_t>(b)] = static_cast<int16_t>(b % 2 == 0 ? 30000 : -20000);
    std::vector<int16_t> x(128);
    band_bank_to_spectrum(&bank, y.data(), x.data());
    for (int32_t i = 0; i < 128; ++i) {
        const int32_t lo = bank.lower_band[i];
        const double mean =
            (y[static_cast<size_t>(lo)] * bank.lower_weight[i] + y[static_cast<size_t>(lo + 1)] * bank.upper_weight[i]) /
            32768.0;
        EXPECT_NEAR(x[static_cast<size_t>(i)], mean, 0.5) << "bin " << i;
    }
}

}  // namespace
