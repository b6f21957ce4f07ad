// Objects share nothing: several threads, each with its own canceller and
// linked suppressor, run the pinned chain on one shared input at the same
// time and each gives exactly the single-threaded output. On the host this
// program is built with ThreadSanitizer (library sources included), which
// fails it on any data race. A plain program (no test framework), so that
// it links statically for the emulator.
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kernel_api.h"

namespace {

constexpr int32_t L = 128;
constexpr int32_t THREADS = 4;

struct Input {
    std::vector<int16_t> far, mic;
    Input() : far(static_cast<size_t>(qz_test::PINNED_CHAIN_FRAMES * L)), mic(far.size()) {
        qz_test::ChainSignals signals;
        for (size_t t = 0; t < far.size(); ++t) signals.sample(static_cast<int64_t>(t), &far[t], &mic[t]);
    }
};

qz_test::ChainChecksums run_chain(const Input& input) {
    const qz_test::KernelApi api = qz_test::role_functions();
    qz_test::Block<CancellerState> canceller_block;
    qz_test::Block<SuppressorState> suppressor_block;
    CancellerState* canceller = canceller_block.get();
    SuppressorState* suppressor = suppressor_block.get();
    api.canceller_init(canceller, L, 1024);
    api.suppressor_init(suppressor, L, 16000);
    api.suppressor_control(suppressor, SUPPRESSOR_LINK_CANCELLER, canceller);
    int32_t on = 1;
    api.suppressor_control(suppressor, SUPPRESSOR_SET_SPEECH_DETECTION, &on);
    qz_test::ChainChecksums sums;
    int16_t out[L];
    for (size_t at = 0; at < input.far.size(); at += L) {
        api.canceller_process(canceller, &input.mic[at], &input.far[at], out);
        for (int16_t v : out) sums.cancelled = qz_test::fnv1a16(sums.cancelled, static_cast<uint16_t>(v));
        const int32_t flag = api.suppressor_run(suppressor, out);
        sums.speech_frames += flag;
        for (int16_t v : out) sums.chain = qz_test::fnv1a16(sums.chain, static_cast<uint16_t>(v));
        sums.chain = qz_test::fnv1a16(sums.chain, static_cast<uint32_t>(flag));
    }
    return sums;
}

}  // namespace

int main() {
    const Input input;
    const qz_test::ChainChecksums alone = run_chain(input);
    int failures = 0;
    if (!(alone == qz_test::PINNED_CHAIN)) {
        printf("single thread: %08x %08x %d, pinned %08x %08x %d\n", alone.cancelled, alone.chain,
               alone.speech_frames, qz_test::PINNED_CHAIN.cancelled, qz_test::PINNED_CHAIN.chain,
               qz_test::PINNED_CHAIN.speech_frames);
        ++failures;
    }

    std::vector<qz_test::ChainChecksums> results(THREADS);
    std::atomic<int32_t> waiting{THREADS};
    std::vector<std::thread> threads;
    for (int32_t k = 0; k < THREADS; ++k) {
        threads.emplace_back([&, k] {
            // All start together, so the runs overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            results[static_cast<size_t>(k)] = run_chain(input);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int32_t k = 0; k < THREADS; ++k) {
        const qz_test::ChainChecksums& r = results[static_cast<size_t>(k)];
        if (!(r == alone)) {
            printf("thread %d: %08x %08x %d, alone %08x %08x %d\n", static_cast<int>(k), r.cancelled, r.chain,
                   r.speech_frames, alone.cancelled, alone.chain, alone.speech_frames);
            ++failures;
        }
    }
    printf("%d threads, %d frames each: %s\n", static_cast<int>(THREADS),
           static_cast<int>(qz_test::PINNED_CHAIN_FRAMES), failures ? "FAILED" : "all equal to the pinned run");
    return failures ? 1 : 0;
}
