// canceller_process per frame for (L, filter length) = (128, 1024), (80, 640)
// and (64, 256) at 16 kHz, on an adapted canceller: a noise far end through
// a fixed echo path of 200 taps with a little microphone noise, looped.
// Counters: ns_per_frame, and rtf, the processing time over the frame's
// duration (below 1 is faster than real time).
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <memory>
#include <vector>

#include "canceller/canceller.h"

namespace {

constexpr int32_t SAMPLE_RATE = 16000;
constexpr int32_t LOOP_SAMPLES = 2 * SAMPLE_RATE;

struct EchoLoop {
    std::vector<int16_t> far, mic;
    int32_t frame_length;
    int32_t frame_count;

    explicit EchoLoop(int32_t length) : frame_length(length), frame_count(LOOP_SAMPLES / length) {
        uint32_t seed = 2718281u;
        const auto next = [&seed]() {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int32_t>(seed >> 16) - 32768;
        };
        // Decaying random path after a 24-sample delay, Q15.
        std::vector<int32_t> path(224, 0);
        int32_t decay = 6000;
        for (size_t k = 24; k < path.size(); ++k) {
            path[k] = next() * decay >> 15;
            decay = decay * 32440 >> 15;
        }
        far.resize(static_cast<size_t>(frame_count * length));
        mic.resize(far.size());
        for (auto& x : far) x = static_cast<int16_t>(next() >> 3);
        for (size_t i = 0; i < far.size(); ++i) {
            int64_t echo = 0;
            for (size_t k = 0; k < path.size() && k <= i; ++k) echo += static_cast<int64_t>(path[k]) * far[i - k];
            mic[i] = static_cast<int16_t>((echo >> 15) + (next() >> 10));
        }
    }
    const int16_t* far_frame(int64_t k) const { return &far[static_cast<size_t>(k % frame_count * frame_length)]; }
    const int16_t* mic_frame(int64_t k) const { return &mic[static_cast<size_t>(k % frame_count * frame_length)]; }
};

// Args: frame length, filter length.
void BM_canceller_process(benchmark::State& state) {
    const int32_t frame_length = static_cast<int32_t>(state.range(0));
    const int32_t filter_length = static_cast<int32_t>(state.range(1));
    const EchoLoop loop(frame_length);
    auto canceller = std::make_unique<CancellerState>();
    qz::canceller_init(canceller.get(), frame_length, filter_length);
    std::vector<int16_t> out(static_cast<size_t>(frame_length));
    // Two seconds to adapt, so that the timed frames take the adapted path.
    for (int64_t k = 0; k < loop.frame_count; ++k) {
        qz::canceller_process(canceller.get(), loop.mic_frame(k), loop.far_frame(k), out.data());
    }
    int64_t k = 0;
    for (auto _ : state) {
        qz::canceller_process(canceller.get(), loop.mic_frame(k), loop.far_frame(k), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        ++k;
    }
    const double frame_seconds = static_cast<double>(frame_length) / SAMPLE_RATE;
    using benchmark::Counter;
    state.counters["ns_per_frame"] = Counter(1e-9, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["rtf"] = Counter(frame_seconds, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["adapted"] = canceller->adapted_flag;
}
BENCHMARK(BM_canceller_process)->ArgNames({"L", "filter"})->Args({128, 1024})->Args({80, 640})->Args({64, 256});

}  // namespace

BENCHMARK_MAIN();
