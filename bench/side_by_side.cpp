// Side by side on this machine, in one run: the benchmark signal
// (bench_signal.h) through the chain (canceller + linked suppressor, the
// shipped library) and through the peer library (peer.h: its full echo
// canceller + noise suppression, and its mobile one + noise suppression, in
// 10 ms frames), interleaved a second of audio at a time so that both see the
// same machine load. Prints the CPU time per second of audio of each (median
// over the rounds) and the chain's cost over the peer's (median of the
// rounds' ratios), and how much each reduced the microphone's energy.
//
//   side_by_side [ROUNDS]     (default 20)
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_signal.h"
#include "peer.h"
#include "qzAECKernel.h"

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Something that processes the signal in frames of its own length.
struct Contender {
    std::string name;
    const BenchSignal* signal;
    int32_t length;
    std::function<void(const int16_t*, const int16_t*, int16_t*)> frame;
    int64_t index = 0;
    std::vector<int16_t> far, mic, out;
    std::vector<double> ms_per_s;

    Contender(std::string contender_name, const BenchSignal* s, int32_t frame_length,
              std::function<void(const int16_t*, const int16_t*, int16_t*)> process)
        : name(std::move(contender_name)),
          signal(s),
          length(frame_length),
          frame(std::move(process)),
          far(static_cast<size_t>(frame_length)),
          mic(far.size()),
          out(far.size()) {}

    // Goes on for two seconds, untimed, and returns how much the output's
    // energy is below the microphone's, in dB: shows that each does its work.
    double reduction_db() {
        double mic_energy = 0, out_energy = 0;
            for (int64_t k = 0; k < 2 * signal->rate / length; ++k) {
            bench_signal_frame(signal, index++, length, far.data(), mic.data());
            frame(far.data(), mic.data(), out.data());
            for (size_t i = 0; i < out.size(); ++i) {
                mic_energy += static_cast<double>(mic[i]) * mic[i];
                out_energy += static_cast<double>(out[i]) * out[i];
            }
        }
        return 10.0 * std::log10(mic_energy / (out_energy + 1.0));
    }

    // Processes the frames that make up the given number of seconds (whole
    // frames) and returns the CPU seconds per second of audio (cutting the
    // frames from the loop included: well under 1 % for every contender).
    double run(double seconds) {
        const int64_t frames = static_cast<int64_t>(seconds * signal->rate / length + 0.5);
        const double start = thread_seconds();
        for (int64_t k = 0; k < frames; ++k) {
            bench_signal_frame(signal, index++, length, far.data(), mic.data());
            frame(far.data(), mic.data(), out.data());
        }
        return (thread_seconds() - start) / (static_cast<double>(frames * length) / signal->rate);
    }
};

struct OurChain {
    std::unique_ptr<CancellerState> canceller = std::make_unique<CancellerState>();
    std::unique_ptr<SuppressorState> suppressor = std::make_unique<SuppressorState>();
    OurChain(int32_t length, int32_t filter, int32_t rate) {
        canceller_init(canceller.get(), length, filter);
        canceller_control(canceller.get(), CANCELLER_SET_SAMPLE_RATE, &rate);
        suppressor_init(suppressor.get(), length, rate);
        suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    }
    void process(const int16_t* far, const int16_t* mic, int16_t* out) {
        canceller_process(canceller.get(), mic, far, out);
        (void)suppressor_run(suppressor.get(), out);
    }
};

struct Comparison {
    const char* title;
    int32_t length, filter, rate;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
        if (rounds < 1) throw std::invalid_argument("rounds");
        const Comparison comparisons[] = {{"16 kHz, L = 128, 1024 taps", 128, 1024, 16000},
                                          {"8 kHz, L = 80, 640 taps", 80, 640, 8000},
                                          {"16 kHz, L = 64, 256 taps", 64, 256, 16000}};
        std::printf("CPU time per second of audio (median of %d interleaved rounds of 1 s), and the chain's cost\n"
                    "over the peer's (median of the rounds' ratios); the peer runs 10 ms frames.\n\n",
                    rounds);
        std::printf("| configuration | chain ms/s | peer AEC+NS ms/s | ratio | peer AECM+NS ms/s | ratio |"
                    " reduction dB (chain / AEC / AECM) |\n");
        std::printf("| --- | --- | --- | --- | --- | --- | --- |\n");
        for (const Comparison& c : comparisons) {
            auto signal = std::make_unique<BenchSignal>();
            bench_signal_make(signal.get(), c.rate);
            OurChain chain(c.length, c.filter, c.rate);
            qzbench::Peer aec(qzbench::PeerMode::aec_ns, c.rate), aecm(qzbench::PeerMode::aecm_ns, c.rate);
            using namespace std::placeholders;
            std::vector<Contender> contenders;
            contenders.emplace_back("chain", signal.get(), c.length, std::bind(&OurChain::process, &chain, _1, _2, _3));
            contenders.emplace_back("aec", signal.get(), aec.frame_length(),
                                    std::bind(&qzbench::Peer::process, &aec, _1, _2, _3));
            contenders.emplace_back("aecm", signal.get(), aecm.frame_length(),
                                    std::bind(&qzbench::Peer::process, &aecm, _1, _2, _3));
            for (Contender& k : contenders) k.run(4.0);  // adapt
            std::vector<double> ratio_aec, ratio_aecm;
            for (int r = 0; r < rounds; ++r) {
                for (Contender& k : contenders) k.ms_per_s.push_back(1e3 * k.run(1.0));
                ratio_aec.push_back(contenders[0].ms_per_s.back() / contenders[1].ms_per_s.back());
                ratio_aecm.push_back(contenders[0].ms_per_s.back() / contenders[2].ms_per_s.back());
            }
            std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f / %.0f |\n", c.title,
                        median(contenders[0].ms_per_s), median(contenders[1].ms_per_s), median(ratio_aec),
                        median(contenders[2].ms_per_s), median(ratio_aecm), contenders[0].reduction_db(),
                        contenders[1].reduction_db(), contenders[2].reduction_db());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "side_by_side: %s\n", e.what());
        return 1;
    }
    return 0;
}
