// Transform cost at the sizes the system uses: N = 2 x frame length for the
// real and block-scaled transforms (the complex FFT runs at n = N / 2), and
// N = 210 (n = 105 = 3 x 5 x 7) for the radix-3, radix-5 and generic stages.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "fft/kiss_fft.h"
#include "fft/kiss_fftr.h"
#include "fft/scaled_fft.h"

namespace {

// Seeding with n makes every benchmark of one size start from the same block, so their times
// compare on equal input. The recursion settles at a standard deviation of about 3000 / sqrt(1 -
// 0.81), or 6900.
std::vector<int16_t> speech_like_block(int32_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::normal_distribution<double> d(0.0, 3000.0);
    std::vector<int16_t> x(static_cast<size_t>(n));
    double state = 0;
    for (auto& v : x) {
        state = 0.9 * state + d(rng);  // low-pass noise, peak well inside the range
        // Clamping comes before the cast because converting an out-of-range double to int16_t is
        // undefined. The filter state itself stays unclamped: 31000 is stored as 30000, but the
        // next step still starts from 27900.
        v = static_cast<int16_t>(state > 30000 ? 30000 : (state < -30000 ? -30000 : state));
    }
    return x;
}

// Keeps the buffer handed to scaled_fft_init beside the transform, so both live as long as the
// benchmark that owns them.
struct ScaledPair {
    alignas(8) unsigned char memory[2 * 2048];
    ScaledFft fft;
    explicit ScaledPair(int32_t n) { qz::scaled_fft_init(&fft, n, memory, 2048); }
};

void scaled_forward(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ScaledPair pair(n);
    std::vector<int16_t> time = speech_like_block(n), spectrum(static_cast<size_t>(n));
    for (auto _ : state) {
        qz::scaled_fft_forward(&pair.fft, time.data(), spectrum.data());
        // Exposing the buffer's address and then clobbering memory makes each iteration's writes
        // count as observed; otherwise the compiler could drop repeated work.
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
}

void scaled_inverse(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ScaledPair pair(n);
    std::vector<int16_t> time = speech_like_block(n), spectrum(static_cast<size_t>(n));
    // Run once ahead of the timed loop, so the inverse gets a real spectrum and the forward cost
    // is not counted. The time buffer is its input here and becomes the output below.
    qz::scaled_fft_forward(&pair.fft, time.data(), spectrum.data());
    for (auto _ : state) {
        qz::scaled_fft_inverse(&pair.fft, spectrum.data(), time.data());
        benchmark::DoNotOptimize(time.data());
        benchmark::ClobberMemory();
    }
}

void real_forward_packed(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ScaledPair pair(n);
    std::vector<int16_t> time = speech_like_block(n), spectrum(static_cast<size_t>(n));
    for (auto _ : state) {
        // Calls the real transform directly with the scaled transform's own forward plan, on the
        // same input as scaled_forward at that N.
        qz::real_fft_forward_packed(pair.fft.forward_plan, time.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
}

void complex_forward(benchmark::State& state) {
    // The argument is the real length N, so 256 runs 128 complex points and 210 runs 105. Sizes
    // must therefore be even.
    const int32_t n = static_cast<int32_t>(state.range(0)) / 2;
    std::vector<unsigned char> memory(static_cast<size_t>(qz::fft_plan_bytes(n)));
    int32_t bytes = static_cast<int32_t>(memory.size());
    const FftPlan* plan = qz::fft_plan_create(n, 0, memory.data(), &bytes);
    const std::vector<int16_t> time = speech_like_block(2 * n);
    std::vector<qz::Complex16> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    // Consecutive samples become the two fields of one complex value, so n = 128 consumes the same
    // 256-sample block that the real transforms get for N = 256.
    for (int32_t i = 0; i < n; ++i) in[static_cast<size_t>(i)] = {time[static_cast<size_t>(2 * i)], time[static_cast<size_t>(2 * i + 1)]};
    for (auto _ : state) {
        qz::fft_transform(plan, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {256, 160, 128, 64, 210}) b->Arg(n);
}

BENCHMARK(scaled_forward)->Apply(sizes);
BENCHMARK(scaled_inverse)->Apply(sizes);
BENCHMARK(real_forward_packed)->Apply(sizes);
BENCHMARK(complex_forward)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
