// The suppressor's power loops on the build's vector form (NEON, SSE2)
// against the scalar form, bit for bit: bins to bands on the banks of every
// frame length and several rates, minimum tracking in both branches of its
// period and the noise update, on random, extreme and spectrum-like values.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <random>
#include <vector>

#include "fixed/power_lanes.h"
#include "lane_values.h"
#include "suppressor/band_bank.h"
#include "suppressor/analysis.h"
#include "suppressor_fixture.h"

namespace {

using qz::power_lanes::ScalarLanes;
using qz::power_lanes::VectorLanes;
using qz_test::power_value;

TEST(PowerLoops, BinsToBandsMatchesTheScalarForm) {
    std::mt19937 rng(5);
    for (const int32_t rate : {8000, 16000, 32000, 48000}) {
        for (int32_t bins = 1; bins <= 128; ++bins) {
            CriticalBandBank bank{};
            qz::band_bank_create(&bank, bins < 24 ? 2 + bins % 7 : 24, rate, bins);
            for (int rep = 0; rep < 4; ++rep) {
                std::vector<int32_t> in(static_cast<size_t>(bins));
                for (int32_t& x : in) x = power_value(rng);
                std::vector<int32_t> got(static_cast<size_t>(bank.band_count), 7), want(got);
                qz::band_bank_from_spectrum_on<VectorLanes>(&bank, in.data(), got.data());
                qz::band_bank_from_spectrum_on<ScalarLanes>(&bank, in.data(), want.data());
                ASSERT_EQ(got, want) << rate << " Hz, " << bins << " bins";
            }
        }
    }
}

TEST(PowerLoops, BandsToBinsMatchesTheScalarForm) {
    std::mt19937 rng(6);
    for (const int32_t rate : {8000, 16000, 48000}) {
        for (int32_t bins = 1; bins <= 128; ++bins) {
            CriticalBandBank bank{};
            qz::band_bank_create(&bank, bins < 24 ? 2 + bins % 7 : 24, rate, bins);
            for (int rep = 0; rep < 4; ++rep) {
                std::vector<int16_t> in(static_cast<size_t>(bank.band_count));
                for (int16_t& x : in) x = qz_test::int16_value(rng);
                std::vector<int16_t> got(static_cast<size_t>(bins), 7), want(got);
                qz::band_bank_to_spectrum_on<VectorLanes>(&bank, in.data(), got.data());
                qz::band_bank_to_spectrum_on<ScalarLanes>(&bank, in.data(), want.data());
                ASSERT_EQ(got, want) << rate << " Hz, " << bins << " bins";
            }
        }
    }
}

// A suppressor record with random powers, estimates, minima and flags for
// the loops below (they read nothing else but the counters set here).
void randomise(SuppressorState* s, std::mt19937& rng, int32_t bins) {
    s->bin_count = bins;
    s->band_count = 2 + static_cast<int32_t>(rng() % 20);
    qz::band_bank_create(&s->bands, s->band_count, 16000, bins);
    for (int32_t i = 0; i < SUPPRESSOR_MAX_BINS_AND_BANDS; ++i) {
        s->frame_power[i] = power_value(rng);
        s->noise_power[i] = power_value(rng);
    }
    for (int32_t i = 0; i < SUPPRESSOR_MAX_FRAME_LENGTH; ++i) {
        s->smooth_power[i] = power_value(rng);
        s->power_minimum[i] = power_value(rng);
        s->minimum_candidate[i] = power_value(rng);
        s->speech_presence[i] = static_cast<int32_t>(rng() % 2);
    }
    // adapt_count 1 clears the minima; ages on both sides of the period.
    const int32_t counts[] = {1, 2, 99, 500, 5000, 20000};
    s->adapt_count = counts[rng() % std::size(counts)];
    s->minimum_age = static_cast<int32_t>(rng() % 400);
}

TEST(PowerLoops, MinimumTrackingAndNoiseUpdateMatchTheScalarForm) {
    std::mt19937 rng(11);
    qz_test::Block<SuppressorState> a, b;
    for (int32_t bins = 1; bins <= SUPPRESSOR_MAX_FRAME_LENGTH; ++bins) {
        for (int rep = 0; rep < 6; ++rep) {
            randomise(a.get(), rng, bins);
            std::memcpy(b.get(), a.get(), sizeof(SuppressorState));
            qz::minimum_tracking_update_on<VectorLanes>(a.get());
            qz::minimum_tracking_update_on<ScalarLanes>(b.get());
            const int16_t beta = qz_test::INT16_EDGES[rng() % std::size(qz_test::INT16_EDGES)];
            qz::noise_power_update_on<VectorLanes>(a.get(), beta);
            qz::noise_power_update_on<ScalarLanes>(b.get(), beta);
            ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(SuppressorState)), 0) << bins << " bins, beta " << beta;
        }
    }
}

}  // namespace
