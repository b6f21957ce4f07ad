// Cost per quantum of libspa-aec-qzaec, loaded as module-echo-cancel loads
// it (tests/plugins/spa_host.h), on a 48 kHz call: the whole run() — rate
// conversion both ways, framing, the delay line (fixed, or tracking with its
// delay estimator), canceller and suppressor. Time is per quantum; the
// counters give the real-time share (time / quantum duration) and the
// longest single run() seen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "spa_host.h"

namespace {

constexpr int rate = 48000;

struct Call {
    std::vector<float> mic, far;
};

// Ten seconds of far-end noise in bursts (on for 0.75 s of each second)
// and its echo 30 ms later through a short decaying path, plus hiss.
const Call& call() {
    static const Call c = [] {
        const std::size_t n = rate * 10, delay = rate * 30 / 1000;
        Call k{std::vector<float>(n), std::vector<float>(n)};
        uint32_t seed = 1;
        const auto uniform = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        };
        for (std::size_t i = 0; i < n; ++i) k.far[i] = (i % rate) < rate * 3 / 4 ? 0.3f * uniform() : 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float e = 0.0f;
            for (std::size_t t = 0; t < 64 && t + delay <= i; ++t) e += 0.2f * std::exp(-0.1f * t) * k.far[i - delay - t];
            k.mic[i] = e + 0.001f * uniform();
        }
        return k;
    }();
    return c;
}

void run_quanta(benchmark::State& state, const char* delay) {
    static const qz_spa_test::Library library(QZ_SPA_PLUGIN);
    qz_spa_test::Aec aec(library.factory(SPA_NAME_AEC));
    if (aec.init({{"qzaec.delay", delay}}, rate) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    const auto quantum = static_cast<std::size_t>(state.range(0));
    const Call& c = call();
    std::vector<float> out(quantum);
    const std::size_t blocks = c.mic.size() / quantum;
    // One pass over the call first, so the canceller and the tracker are adapted.
    for (std::size_t b = 0; b < blocks; ++b) {
        aec.run(c.mic.data() + b * quantum, c.far.data() + b * quantum, out.data(), static_cast<uint32_t>(quantum));
    }
    std::size_t b = 0;
    double longest = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        aec.run(c.mic.data() + b * quantum, c.far.data() + b * quantum, out.data(), static_cast<uint32_t>(quantum));
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(out.data());
        if (++b == blocks) b = 0;
    }
    const double seconds_per_quantum = double(quantum) / rate;
    state.counters["realtime_share"] = benchmark::Counter(
        double(state.iterations()) * seconds_per_quantum, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["longest_us"] = longest * 1e6;
}

void BM_PluginQuantum48k_FixedDelay(benchmark::State& state) { run_quanta(state, "fixed"); }
void BM_PluginQuantum48k_TrackedDelay(benchmark::State& state) { run_quanta(state, "track"); }

BENCHMARK(BM_PluginQuantum48k_FixedDelay)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PluginQuantum48k_TrackedDelay)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
