// The stream processor's cost, the whole chain at the processing rate, with
// and without the residual-echo post-filter: CPU time per second of audio
// (the "per_second" counter, in seconds of CPU per second of audio) on a
// spoken call through a saturating loudspeaker (far alone, near alone,
// double talk), in 10 ms blocks as a sound server passes them.
//
//   stream_bench --benchmark_filter=chain
//
// The post-filter's share is the ratio of the two runs at one rate.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "calls.h"
#include "qzaec/stream.hpp"

namespace {

const qz_signals::Call& call_at(int rate) {
    static const auto make = [](int r) {
        qz_signals::CallSetup setup;
        setup.sample_rate = r;
        setup.seconds = 6.0;
        setup.seed = 5;
        setup.late_ms = 8.0;
        setup.saturation = 6.0;
        setup.far_talk = {{0.0, 2.0}, {3.0, 6.0}};
        setup.near_talk = {{2.0, 5.0}};
        return qz_signals::make_call(setup);
    };
    static const qz_signals::Call c8 = make(8000), c16 = make(16000);
    return rate == 8000 ? c8 : c16;
}

// state.range(0): the rate; range(1): the post-filter on (1) or off (0).
void chain(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const qz_signals::Call& call = call_at(rate);
    qzaec::StreamConfig c;
    c.stream_rate = c.processing_rate = rate;
    c.delay_mode = qzaec::DelayMode::fixed;
    c.echo_delay_ms = call.setup.late_ms;
    c.residual_echo = state.range(1) != 0;
    const std::size_t block = static_cast<std::size_t>(rate / 100), n = call.size() / block * block;
    std::vector<int16_t> out(n);
    for (auto _ : state) {
        state.PauseTiming();
        qzaec::StreamProcessor p(c);
        state.ResumeTiming();
        for (std::size_t at = 0; at < n; at += block) {
            p.process(std::span<const int16_t>(call.mic).subspan(at, block),
                      std::span<const int16_t>(call.speaker).subspan(at, block),
                      std::span<int16_t>(out).subspan(at, block));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_second"] = benchmark::Counter(double(n) / rate, benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(chain)->ArgNames({"rate", "residual_echo"})->ArgsProduct({{8000, 16000}, {0, 1}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
