// suppressor_run per frame (N = 128 at 16 kHz, N = 80 at 8 kHz, unlinked and
// linked to a canceller of the same frame length) and the whole chain
// (canceller (128, 1024) plus a linked suppressor). Time is per frame; the
// counter rtf is the processing time over the frame's duration.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <memory>
#include <vector>

#include "canceller/canceller.h"
#include "suppressor/suppressor.h"

namespace {

template <typename Record>
struct Block {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[sizeof(Record)]()};
    Record* get() { return reinterpret_cast<Record*>(bytes.get()); }
};

// A loop of frames: a far end of gated noise, its echo (delayed, halved)
// plus a little near-end noise at the microphone.
struct Frames {
    static constexpr int COUNT = 256;
    int32_t length;
    std::vector<int16_t> far, mic;

    explicit Frames(int32_t frame_length)
        : length(frame_length),
          far(static_cast<size_t>(COUNT * frame_length)),
          mic(static_cast<size_t>(COUNT * frame_length)) {
        uint32_t seed = 12345u;
        const auto uniform = [&seed](int shift) {
            seed = seed * 1664525u + 1013904223u;
            return (static_cast<int32_t>(seed >> 16) - 32768) >> shift;
        };
        const size_t count = far.size();
        for (size_t t = 0; t < count; ++t) {
            const bool talking = (t / 4000) % 4 != 3;
            far[t] = static_cast<int16_t>(talking ? uniform(2) : uniform(8));
            const int32_t echo = t >= 40 ? far[t - 40] / 2 : 0;
            mic[t] = static_cast<int16_t>(echo + uniform(6));
        }
    }
    const int16_t* far_frame(int64_t k) const { return &far[static_cast<size_t>(k % COUNT * length)]; }
    const int16_t* mic_frame(int64_t k) const { return &mic[static_cast<size_t>(k % COUNT * length)]; }
};

void set_frame_counters(benchmark::State& state, int32_t frame_length, int32_t rate) {
    const double frame_seconds = static_cast<double>(frame_length) / rate;
    state.counters["rtf"] =
        benchmark::Counter(frame_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Args: frame length, sample rate, linked (0 or 1).
void BM_suppressor_run(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const int32_t rate = static_cast<int32_t>(state.range(1));
    const bool linked = state.range(2) != 0;
    const Frames frames(n);
    Block<CancellerState> canceller;
    Block<SuppressorState> suppressor;
    qz::suppressor_init(suppressor.get(), n, rate);
    std::vector<int16_t> out(static_cast<size_t>(n));
    if (linked) {
        // A canceller that has seen some echo, so that its residual is not trivial.
        qz::canceller_init(canceller.get(), n, 8 * n);
        for (int64_t k = 0; k < Frames::COUNT; ++k) {
            qz::canceller_process(canceller.get(), frames.mic_frame(k), frames.far_frame(k), out.data());
        }
        qz::suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    }
    int64_t k = 0;
    for (auto _ : state) {
        const int16_t* mic = frames.mic_frame(k++);
        for (int32_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = mic[i];
        benchmark::DoNotOptimize(qz::suppressor_run(suppressor.get(), out.data()));
        benchmark::ClobberMemory();
    }
    set_frame_counters(state, n, rate);
}
BENCHMARK(BM_suppressor_run)
    ->ArgNames({"N", "rate", "linked"})
    ->Args({128, 16000, 0})
    ->Args({128, 16000, 1})
    ->Args({80, 8000, 0})
    ->Args({80, 8000, 1});

// One canceller call and one linked suppressor call per frame.
void BM_whole_chain(benchmark::State& state) {
    constexpr int32_t L = 128;
    const Frames frames(L);
    Block<CancellerState> canceller;
    Block<SuppressorState> suppressor;
    qz::canceller_init(canceller.get(), L, 1024);
    qz::suppressor_init(suppressor.get(), L, 16000);
    qz::suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    std::vector<int16_t> out(L);
    int64_t k = 0;
    for (auto _ : state) {
        qz::canceller_process(canceller.get(), frames.mic_frame(k), frames.far_frame(k), out.data());
        benchmark::DoNotOptimize(qz::suppressor_run(suppressor.get(), out.data()));
        benchmark::ClobberMemory();
        ++k;
    }
    set_frame_counters(state, L, 16000);
}
BENCHMARK(BM_whole_chain);

}  // namespace

BENCHMARK_MAIN();
