// Side by side on this machine, in one run: the benchmark signal
// (bench_signal.h) through the chain (canceller + linked suppressor) and
// through the peer library (peer.h: its full echo canceller + noise
// suppression, and its mobile one + noise suppression, in 10 ms frames),
// interleaved a second of audio at a time so that all see the same machine
// load. The chain runs on the build of the shipped library that the dynamic
// loader picks for this program on this machine (it is linked with it, as a
// user's program is), and on the baseline build beside it where that is
// another one (src/glibc-hwcaps/...). Prints the CPU time per second of audio
// of each (median over the rounds) and each chain's cost over the peer's
// (median of the rounds' ratios), and how much each reduced the
// microphone's energy.
//
//   side_by_side [ROUNDS]     (default 20)
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_signal.h"
#include "exported_api.h"
#include "peer.h"
#include "qzAECKernel.h"

#ifndef QZ_BASELINE_LIBRARY
#error "QZ_BASELINE_LIBRARY names the baseline build of the shipped library"
#endif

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

// A build of the shipped library: its file and its exported functions.
struct Build {
    std::string label, file;
    qz_test::KernelApi api{};
};

std::string real_path(const char* path) {
    char* real = realpath(path, nullptr);
    if (real == nullptr) throw std::runtime_error(std::string("no such library: ") + path);
    std::string result(real);
    free(real);
    return result;
}

Build load_build(std::string label, const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    Build b{std::move(label), real_path(path)};
    if (qz_test::load_exported_api(handle, b.api) != 15) throw std::runtime_error("missing symbols in " + b.file);
    return b;
}

// The build this program was given by the loader, then the baseline if
// that is another file (a second copy, loaded by its path).
std::vector<Build> builds() {
    Dl_info info{};
    if (dladdr(dlsym(RTLD_DEFAULT, qz_test::EXPORTED_SYMBOLS[0]), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("the linked library is not found");
    std::vector<Build> result;
    result.push_back(load_build("loader's pick", info.dli_fname));
    if (result[0].file != real_path(QZ_BASELINE_LIBRARY)) result.push_back(load_build("baseline", QZ_BASELINE_LIBRARY));
    return result;
}

struct OurChain {
    const qz_test::KernelApi& api;
    std::unique_ptr<CancellerState> canceller = std::make_unique<CancellerState>();
    std::unique_ptr<SuppressorState> suppressor = std::make_unique<SuppressorState>();
    OurChain(const qz_test::KernelApi& kernel, int32_t length, int32_t filter, int32_t rate) : api(kernel) {
        api.canceller_init(canceller.get(), length, filter);
        api.canceller_control(canceller.get(), CANCELLER_SET_SAMPLE_RATE, &rate);
        api.suppressor_init(suppressor.get(), length, rate);
        api.suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    }
    void process(const int16_t* far, const int16_t* mic, int16_t* out) {
        api.canceller_process(canceller.get(), mic, far, out);
        (void)api.suppressor_run(suppressor.get(), out);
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
        const std::vector<Build> chains = builds();
        for (const Build& b : chains) std::printf("chain, %s: %s\n", b.label.c_str(), b.file.c_str());
        std::printf("\nCPU time per second of audio (median of %d interleaved rounds of 1 s), and the chain's cost\n"
                    "over the peer's (median of the rounds' ratios); the peer runs 10 ms frames.\n\n",
                    rounds);
        std::printf("| configuration | chain build | chain ms/s | peer AEC+NS ms/s | ratio | peer AECM+NS ms/s | ratio |"
                    " reduction dB (chain / AEC / AECM) |\n");
        std::printf("| --- | --- | --- | --- | --- | --- | --- | --- |\n");
        for (const Comparison& c : comparisons) {
            auto signal = std::make_unique<BenchSignal>();
            bench_signal_make(signal.get(), c.rate);
            std::vector<std::unique_ptr<OurChain>> ours;
            for (const Build& b : chains) ours.push_back(std::make_unique<OurChain>(b.api, c.length, c.filter, c.rate));
            qzbench::Peer aec(qzbench::PeerMode::aec_ns, c.rate), aecm(qzbench::PeerMode::aecm_ns, c.rate);
            using namespace std::placeholders;
            // The peer's two modes first, then each build's chain.
            std::vector<Contender> contenders;
            contenders.emplace_back("aec", signal.get(), aec.frame_length(),
                                    std::bind(&qzbench::Peer::process, &aec, _1, _2, _3));
            contenders.emplace_back("aecm", signal.get(), aecm.frame_length(),
                                    std::bind(&qzbench::Peer::process, &aecm, _1, _2, _3));
            for (size_t i = 0; i < chains.size(); ++i)
                contenders.emplace_back(chains[i].label, signal.get(), c.length,
                                        std::bind(&OurChain::process, ours[i].get(), _1, _2, _3));
            for (Contender& k : contenders) k.run(4.0);  // adapt
            std::vector<std::vector<double>> ratio_aec(chains.size()), ratio_aecm(chains.size());
            for (int r = 0; r < rounds; ++r) {
                for (Contender& k : contenders) k.ms_per_s.push_back(1e3 * k.run(1.0));
                for (size_t i = 0; i < chains.size(); ++i) {
                    ratio_aec[i].push_back(contenders[2 + i].ms_per_s.back() / contenders[0].ms_per_s.back());
                    ratio_aecm[i].push_back(contenders[2 + i].ms_per_s.back() / contenders[1].ms_per_s.back());
                }
            }
            const double aec_db = contenders[0].reduction_db(), aecm_db = contenders[1].reduction_db();
            for (size_t i = 0; i < chains.size(); ++i) {
                Contender& chain = contenders[2 + i];
                std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f / %.0f |\n", c.title,
                            chain.name.c_str(), median(chain.ms_per_s), median(contenders[0].ms_per_s),
                            median(ratio_aec[i]), median(contenders[1].ms_per_s), median(ratio_aecm[i]),
                            chain.reduction_db(), aec_db, aecm_db);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "side_by_side: %s\n", e.what());
        return 1;
    }
    return 0;
}
