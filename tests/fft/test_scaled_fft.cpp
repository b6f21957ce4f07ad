// Block-scaled transform: the N = 8 table, exact restoration of the input,
// the normalisation shift and the rounding back.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "fft/kiss_fftr.h"
#include "fft/scaled_fft.h"

namespace {

using Block = std::vector<int16_t>;

struct Plans {
    alignas(8) unsigned char memory[2 * 2048];
    ScaledFft fft;
    explicit Plans(int32_t n) { qz::scaled_fft_init(&fft, n, memory, 2048); }
};

struct ScaledRow {
    Block time;
    int32_t shift;
    Block scaled_spectrum;  // before rounding back
    Block spectrum;
};

TEST(ScaledFft, EightPointTable) {
    const Block all16000(8, 16000), all32767(8, 32767);
    const ScaledRow rows[] = {
        {{1000, 0, 0, 0, 0, 0, 0, 0}, 5, {4000, 4000, 0, 4000, 0, 4000, 0, 4000}, {125, 125, 0, 125, 0, 125, 0, 125}},
        {{100, 200, 300, 400, 500, 600, 700, 800}, 5, {14400, -1600, 3863, -1600, 1600, -1600, 663, -1600},
         {450, -50, 121, -50, 50, -50, 21, -50}},
        {{3, -3, 3, -3, 3, -3, 3, -3}, 13, {0, 0, 0, 0, 0, 0, 0, 24574}, {0, 0, 0, 0, 0, 0, 0, 3}},
        {all16000, 1, {31998, 0, 0, 0, 0, 0, 0, 0}, {15999, 0, 0, 0, 0, 0, 0, 0}},
        {Block(8, 0), 0, Block(8, 0), Block(8, 0)},
        {all32767, 0, {-32766, 0, 0, 0, 0, 0, 0, 0}, {-32766, 0, 0, 0, 0, 0, 0, 0}},
        {{-32768, 0, 0, 0, 0, 0, 0, 0}, 0, {-4096, -4096, 0, -4096, 0, -4096, 0, -4096},
         {-4096, -4096, 0, -4096, 0, -4096, 0, -4096}},
    };
    Plans plans(8);
    for (const ScaledRow& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.time));
        Block scaled(8);
        EXPECT_EQ(qz::block_normalise(row.time.data(), scaled.data(), qz::SCALED_FFT_PEAK_BOUND, 8), row.shift);
        Block spectrum(8);
        qz::real_fft_forward_packed(plans.fft.forward_plan, scaled.data(), spectrum.data());
        EXPECT_EQ(spectrum, row.scaled_spectrum);

        Block time = row.time;
        qz::scaled_fft_forward(&plans.fft, time.data(), spectrum.data());
        EXPECT_EQ(spectrum, row.spectrum);
        EXPECT_EQ(time, row.time);
    }
}

TEST(ScaledFft, InverseOfTheTableSpectra) {
    Plans plans(8);
    const Block spectra[] = {{125, 125, 0, 125, 0, 125, 0, 125},
                             {450, -50, 121, -50, 50, -50, 21, -50},
                             {0, 0, 0, 0, 0, 0, 0, 3},
                             {15999, 0, 0, 0, 0, 0, 0, 0}};
    const Block times[] = {{1000, 0, 0, 0, 0, 0, 0, 0},
                           {100, 200, 300, 400, 500, 600, 700, 800},
                           {3, -3, 3, -3, 3, -3, 3, -3},
                           Block(8, 15999)};
    for (int i = 0; i < 4; ++i) {
        Block time(8);
        qz::scaled_fft_inverse(&plans.fft, spectra[i].data(), time.data());
        EXPECT_EQ(time, times[i]);
    }
}

}  // namespace
