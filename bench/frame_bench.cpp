// Cost per frame of the canceller, the linked suppressor and the whole chain
// (canceller + linked suppressor) in the adapted steady state, on the
// benchmark signal (bench_signal.h), through the shipped library:
//   (L, filter length, rate) = (128, 1024, 16 kHz), (80, 640, 8 kHz), (64, 256, 16 kHz).
// Each benchmark first runs four seconds of frames, so the canceller has
// adapted. The suppressor's time excludes the canceller call that feeds it
// (timed by hand, in thread CPU time). Time is per frame; on a loaded machine
// read the CPU column (for the suppressor, the Time column is its CPU time).
// Times frames_per_s, it gives the cost per second of audio.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <time.h>

#include <memory>
#include <vector>

#include "bench_signal.h"
#include "qzAECKernel.h"

namespace {

struct Chain {
    std::unique_ptr<BenchSignal> signal = std::make_unique<BenchSignal>();
    std::unique_ptr<CancellerState> canceller = std::make_unique<CancellerState>();
    std::unique_ptr<SuppressorState> suppressor = std::make_unique<SuppressorState>();
    int32_t length, rate;
    int64_t index = 0;
    std::vector<int16_t> far, mic, out;

    Chain(int32_t frame_length, int32_t filter_length, int32_t sample_rate)
        : length(frame_length),
          rate(sample_rate),
          far(static_cast<size_t>(frame_length)),
          mic(far.size()),
          out(far.size()) {
        bench_signal_make(signal.get(), rate);
        canceller_init(canceller.get(), length, filter_length);
        canceller_control(canceller.get(), CANCELLER_SET_SAMPLE_RATE, &rate);
        suppressor_init(suppressor.get(), length, rate);
        suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
        for (int64_t t = 0; t < 4 * rate; t += length) {
            next_frame();
            cancel();
            suppress();
        }
    }
    void next_frame() { bench_signal_frame(signal.get(), index++, length, far.data(), mic.data()); }
    void cancel() { canceller_process(canceller.get(), mic.data(), far.data(), out.data()); }
    void suppress() { benchmark::DoNotOptimize(suppressor_run(suppressor.get(), out.data())); }
};

// CPU time of this thread, so that a loaded machine's preemptions do not count.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void set_counters(benchmark::State& state, const Chain& chain) {
    state.counters["adapted"] = chain.canceller->adapted_flag;
    state.counters["frames_per_s"] = static_cast<double>(chain.rate) / chain.length;
}

Chain make_chain(const benchmark::State& state) {
    return Chain(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                 static_cast<int32_t>(state.range(2)));
}

void BM_canceller(benchmark::State& state) {
    Chain chain = make_chain(state);
    for (auto _ : state) {
        chain.next_frame();
        chain.cancel();
        benchmark::ClobberMemory();
    }
    set_counters(state, chain);
}

void BM_suppressor(benchmark::State& state) {
    Chain chain = make_chain(state);
    for (auto _ : state) {
        chain.next_frame();
        chain.cancel();
        const double start = thread_seconds();
        chain.suppress();
        benchmark::ClobberMemory();
        state.SetIterationTime(thread_seconds() - start);
    }
    set_counters(state, chain);
}

void BM_chain(benchmark::State& state) {
    Chain chain = make_chain(state);
    for (auto _ : state) {
        chain.next_frame();
        chain.cancel();
        chain.suppress();
        benchmark::ClobberMemory();
    }
    set_counters(state, chain);
}

void configurations(benchmark::internal::Benchmark* b) {
    b->ArgNames({"L", "filter", "rate"})->Args({128, 1024, 16000})->Args({80, 640, 8000})->Args({64, 256, 16000});
}

BENCHMARK(BM_canceller)->Apply(configurations);
BENCHMARK(BM_suppressor)->Apply(configurations)->UseManualTime();
BENCHMARK(BM_chain)->Apply(configurations);

}  // namespace

BENCHMARK_MAIN();
