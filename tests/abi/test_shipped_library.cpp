// The uninstrumented shared library that users get (each of its builds:
// the baseline and those for cores with more), loaded as a user loads it
// (dlopen, then its exported symbols): the pinned whole-chain run gives
// the pinned checksums, and a long run through all fifteen entry points
// gives, call for call, the outputs and results of the static libraries
// that the other tests check.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdint.h>
#if defined(QZ_SHIPPED_LIBRARY_NEEDS_NEON)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <memory>
#include <vector>

#include "kernel_api.h"

namespace {

using qz_test::KernelApi;

#ifndef QZ_SHIPPED_LIBRARY
#error "QZ_SHIPPED_LIBRARY names the shipped library to load"
#endif

// A build for cores with more than the baseline (QZ_SHIPPED_LIBRARY_NEEDS
// names what it needs) runs only where the core has it.
bool core_runs_it() {
#if defined(QZ_SHIPPED_LIBRARY_NEEDS_X86_64_V3)
    // All four features must be present, because loading the library succeeds on a lesser core and
    // the process would die only at the first instruction the core does not know.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("movbe");
#elif defined(QZ_SHIPPED_LIBRARY_NEEDS_NEON)
    // The kernel reports the core's features in the auxiliary vector, so the answer comes without
    // executing a NEON instruction.
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
    return true;
#endif
}

// The library is loaded once, on the first call, and both tests share the table. The handle is
// never closed, so the function pointers stay valid until the process ends. A failed load is
// reported only in the test that calls first; later callers just get the empty table and have to
// check it with loaded().
const KernelApi& shipped() {
    static const KernelApi api = [] {
        KernelApi table{};
        // RTLD_NOW resolves every symbol here, so an unresolved one fails the load and not some
        // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
        // loaded afterwards.
        void* handle = dlopen(QZ_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << "dlopen " << QZ_SHIPPED_LIBRARY << ": " << dlerror();
            return table;
        }
        EXPECT_EQ(qz_test::load_exported_api(handle, table), 15) << QZ_SHIPPED_LIBRARY;
        return table;
    }();
    return api;
}

// Reads the table as an array of fifteen pointers, so KernelApi has to start with fifteen
// pointer-sized slots and nothing between them. A new entry point changes this count and the one
// expected in shipped().
bool loaded(const KernelApi& api) {
    const void* const* slots = reinterpret_cast<const void* const*>(&api);
    for (int i = 0; i < 15; ++i) {
        if (slots[i] == nullptr) return false;
    }
    return true;
}

TEST(ShippedLibrary, PinnedChainThroughTheExportedSymbols) {
    if (!core_runs_it()) GTEST_SKIP() << "this core cannot run " << QZ_SHIPPED_LIBRARY;
    const KernelApi& api = shipped();
    // Has to come before any call through the table, since an empty slot would be a call through a
    // null pointer.
    ASSERT_TRUE(loaded(api));
    // Both passes are held to the same pinned sums, so the legacy entry points must give the same
    // bits as the others.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy entry points" : "entry points");
        qz_test::Block<CancellerState> canceller;
        qz_test::Block<SuppressorState> suppressor;
        const qz_test::ChainChecksums sums = qz_test::run_pinned_chain(api, canceller.get(), suppressor.get(), legacy);
        EXPECT_EQ(sums.cancelled, qz_test::PINNED_CHAIN.cancelled) << std::hex << sums.cancelled;
        EXPECT_EQ(sums.chain, qz_test::PINNED_CHAIN.chain) << std::hex << sums.chain;
        EXPECT_EQ(sums.speech_frames, qz_test::PINNED_CHAIN.speech_frames);
    }
}

// Everything a call hands back, folded into one hash.
struct Trace {
    uint32_t hash = qz_test::FNV1A_OFFSET;
    int64_t values = 0;
    void add(int32_t v) {
        // The second step takes the upper half. The cast to unsigned makes the shift bring in
        // zeros, so -1 contributes 0xFFFF there and not a sign-extended word.
        hash = qz_test::fnv1a16(qz_test::fnv1a16(hash, static_cast<uint32_t>(v)), static_cast<uint32_t>(v) >> 16);
        ++values;
    }
    void add(const int16_t* x, int32_t n) {
        for (int32_t i = 0; i < n; ++i) add(x[i]);
    }
    void add(const int32_t* x, int32_t n) {
        for (int32_t i = 0; i < n; ++i) add(x[i]);
    }
};

struct Setting {
    int32_t frame_length, filter_length, sample_rate;
};

// One long session per setting that uses every entry point: creation both
// ways, frames by process, legacy and the buffered pair (with the queue
// running short and over), resets, every suppressor run form, every
// control request that reads or writes, and re-creation on used blocks.
Trace session(const KernelApi& api, const Setting& s) {
    qz_test::Block<CancellerState> canceller_block;
    qz_test::Block<SuppressorState> suppressor_block;
    CancellerState* canceller = canceller_block.get();
    SuppressorState* suppressor = suppressor_block.get();
    const int32_t L = s.frame_length;
    // Filter length in whole frames, rounded up: 200 taps at L = 64 give (200 + 63) / 64 = 4, so
    // the response buffer holds 256 values, not 200.
    const int32_t M = (s.filter_length + L - 1) / L;
    Trace trace;

    qz_test::ChainSignals signals;
    std::vector<int16_t> far(static_cast<size_t>(L)), mic(far), out(far);
    std::vector<int32_t> response(static_cast<size_t>(L * M)), spectrum(static_cast<size_t>(L));
    // Runs on across the rounds, so a re-created canceller meets new signal and not the start of
    // the old one.
    int64_t t = 0;
    for (int32_t round = 0; round < 3; ++round) {
        if (round == 0) {
            api.canceller_init(canceller, L, s.filter_length);
        } else {
            api.canceller_init_multi(canceller, L, s.filter_length, 1, 1);
            api.canceller_reset(canceller);
        }
        api.suppressor_init(suppressor, L, s.sample_rate);
        int32_t value = s.sample_rate;
        trace.add(api.canceller_control(canceller, CANCELLER_SET_SAMPLE_RATE, &value));
        // Must follow suppressor_init, which clears the link. The canceller pointer is itself the
        // argument, not the address of a variable.
        trace.add(api.suppressor_control(suppressor, SUPPRESSOR_LINK_CANCELLER, canceller));
        for (int32_t request : {SUPPRESSOR_SET_SPEECH_DETECTION, SUPPRESSOR_SET_ONSET_PROBABILITY,
                                SUPPRESSOR_SET_NOISE_ATTENUATION, SUPPRESSOR_SET_ECHO_ATTENUATION_TALK}) {
            // The rounds use 20, 50 and 80. The attenuations are stored negated, so 20 becomes -20
            // dB.
            value = request == SUPPRESSOR_SET_SPEECH_DETECTION ? 1 : 20 + 30 * round;
            trace.add(api.suppressor_control(suppressor, request, &value));
            // The probability setter writes the clamped percentage back, so the value after the
            // call is an output too.
            trace.add(value);
        }
        for (int32_t frame = 0; frame < 700; ++frame, t += L) {
            for (int32_t i = 0; i < L; ++i) signals.sample(t + i, &far[static_cast<size_t>(i)], &mic[static_cast<size_t>(i)]);
            // Each way of calling lasts 50 frames, and the round shifts the start: round 0 begins
            // with process, round 1 with legacy.
            switch ((frame / 50 + round) % 4) {
                case 0: api.canceller_process(canceller, mic.data(), far.data(), out.data()); break;
                case 1: api.canceller_cancel_legacy(canceller, mic.data(), far.data(), out.data()); break;
                case 2:
                    api.canceller_playback(canceller, far.data());
                    // The extra playback on every seventh frame and the capture left out on every
                    // eleventh put more far-end frames in than are taken out.
                    if (frame % 7 == 0) api.canceller_playback(canceller, far.data());
                    // When the capture is skipped, out still holds the previous frame as the
                    // suppressor left it, and that goes through the suppressor again.
                    if (frame % 11 != 0) api.canceller_capture(canceller, mic.data(), out.data());
                    break;
                default:
                    // Every fifth frame is captured without a playback, so the queue runs short.
                    if (frame % 5 != 0) api.canceller_playback(canceller, far.data());
                    api.canceller_capture(canceller, mic.data(), out.data());
                    break;
            }
            trace.add(out.data(), L);
            // The two run forms change out in place, so the canceller's output has to be traced
            // before this and the suppressor's after it.
            switch (frame % 3) {
                case 0: trace.add(api.suppressor_run(suppressor, out.data())); break;
                case 1: trace.add(api.suppressor_run_legacy(suppressor, out.data(), nullptr)); break;
                default: api.suppressor_update_estimates(suppressor, out.data()); break;
            }
            trace.add(out.data(), L);
            // Reads the state back at frames 96, 193 and so on to 678, seven times a round.
            if (frame % 97 == 96) {
                trace.add(api.canceller_control(canceller, CANCELLER_GET_RESPONSE, response.data()));
                trace.add(response.data(), L * M);
                for (int32_t request : {CANCELLER_GET_FRAME_LENGTH, CANCELLER_GET_SAMPLE_RATE,
                                        CANCELLER_GET_RESPONSE_LENGTH}) {
                    trace.add(api.canceller_control(canceller, request, &value));
                    trace.add(value);
                }
                for (int32_t request : {SUPPRESSOR_GET_POWER_SPECTRUM, SUPPRESSOR_GET_NOISE_SPECTRUM}) {
                    trace.add(api.suppressor_control(suppressor, request, spectrum.data()));
                    trace.add(spectrum.data(), L);
                }
                for (int32_t request : {SUPPRESSOR_GET_SPEECH_PROBABILITY, SUPPRESSOR_GET_NOISE_ATTENUATION,
                                        SUPPRESSOR_GET_ONSET_PROBABILITY, SUPPRESSOR_GET_POWER_LENGTH}) {
                    trace.add(api.suppressor_control(suppressor, request, &value));
                    trace.add(value);
                }
            }
            // The last 299 frames of the round run on a reset canceller while the suppressor keeps
            // its estimates and its link.
            if (frame == 400) api.canceller_reset(canceller);
        }
        trace.add(api.canceller_control(canceller, 4, &value));
        trace.add(api.suppressor_control(suppressor, 2, &value));
        api.canceller_destroy(canceller);
        api.suppressor_destroy(suppressor);
    }
    return trace;
}

TEST(ShippedLibrary, EveryEntryPointGivesTheBitsOfTheStaticLibraries) {
    if (!core_runs_it()) GTEST_SKIP() << "this core cannot run " << QZ_SHIPPED_LIBRARY;
    const KernelApi& api = shipped();
    ASSERT_TRUE(loaded(api));
    // 200 is no multiple of 64, which exercises the rounding up to whole frames, and 30 is a frame
    // length that is no power of two.
    const Setting settings[] = {{128, 1024, 16000}, {80, 640, 8000}, {64, 200, 16000}, {30, 240, 24000}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(testing::Message() << "L " << s.frame_length << ", filter " << s.filter_length);
        const Trace from_library = session(api, s);
        const Trace from_roles = session(qz_test::role_functions(), s);
        // Three rounds of 700 frames make 2100, each tracing L samples twice: over 537600 values
        // at L = 128. This keeps two sessions that were both cut short from passing as equal.
        EXPECT_GT(from_library.values, 2 * 2100 * s.frame_length);
        EXPECT_EQ(from_library.values, from_roles.values);
        EXPECT_EQ(from_library.hash, from_roles.hash);
    }
}

}  // namespace
