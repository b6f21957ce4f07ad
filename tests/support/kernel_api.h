// The fifteen operations of the library (exported_api.h) on the static
// libraries (the role functions), and the pinned whole-chain run that every
// build must reproduce bit for bit.
#pragma once

#include <stdint.h>

#include "canceller/canceller.h"
#include "exported_api.h"
#include "qzAECKernel.h"
#include "suppressor/suppressor.h"
#include "test_support.h"

namespace qz_test {

// The role functions of the static libraries.
inline KernelApi role_functions() {
    return {qz::canceller_init,    qz::canceller_init_multi,    qz::canceller_reset,
            qz::canceller_destroy, qz::canceller_capture,       qz::canceller_playback,
            qz::canceller_cancel_legacy, qz::canceller_process, qz::canceller_control,
            qz::suppressor_init,   qz::suppressor_destroy,      qz::suppressor_run_legacy,
            qz::suppressor_run,    qz::suppressor_update_estimates, qz::suppressor_control};
}

// Integer-only signals, so that host and ARM make the same samples: a
// syllable-gated, low-passed far end; its echo through a 256-tap response
// with a 64-sample delay; near-end noise; near-end bursts from second 8 on.
struct ChainSignals {
    Lcg lcg{12345u};
    int32_t uniform(int bits) { return lcg.uniform(bits); }

    int32_t taps[320] = {};
    int32_t far_lp = 0, near_lp = 0;
    int16_t far_history[320] = {};

    ChainSignals() {
        int32_t decay = 32767;
        for (int k = 0; k < 256; ++k) {
            taps[64 + k] = (uniform(12) * decay) >> 14;  // Q15
            decay = (decay * 32440) >> 15;
        }
    }
    static int16_t clamp(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
    // A triangle envelope of period 2^p samples, 0 ... 256, silent in its last eighth.
    static int32_t envelope(int64_t t, int p) {
        const int32_t phase = static_cast<int32_t>(t & ((int64_t{1} << p) - 1));
        const int32_t period = 1 << p;
        if (phase >= period - period / 8) return 0;
        const int32_t half = (period - period / 8) / 2;
        return (phase < half ? phase : 2 * half - phase) * 256 / half;
    }
    void sample(int64_t t, int16_t* far, int16_t* mic) {
        far_lp += (uniform(16) - far_lp) >> 2;
        const int16_t f = clamp((int64_t{far_lp} * 2 * envelope(t, 12)) >> 8);
        for (int k = 319; k > 0; --k) far_history[k] = far_history[k - 1];
        far_history[0] = f;
        int64_t echo = 0;
        for (int k = 0; k < 320; ++k) echo += int64_t{taps[k]} * far_history[k];
        near_lp += (uniform(16) - near_lp) >> 3;
        const int64_t near = t >= 8 * 16000 ? (int64_t{near_lp} * 2 * envelope(t + 3000, 13)) >> 8 : 0;
        *far = f;
        *mic = clamp((echo >> 15) + near + (uniform(16) >> 9));
    }
};

struct ChainChecksums {
    uint32_t cancelled = FNV1A_OFFSET;  // the canceller's output
    uint32_t chain = FNV1A_OFFSET;      // the suppressor's output and flags
    int32_t speech_frames = 0;
    bool operator==(const ChainChecksums&) const = default;
};

// Canceller (128, 1024) and a linked suppressor with speech detection on,
// 12 s at 16 kHz (1500 frames): the pinned result below.
constexpr int32_t PINNED_CHAIN_FRAMES = 1500;
constexpr ChainChecksums PINNED_CHAIN{0x32f2867fu, 0x7cac41a8u, 1469};

// Runs the pinned chain on the two blocks (zero-filled, of at least the
// records' sizes) through `api`; legacy selects the legacy entry points.
inline ChainChecksums run_pinned_chain(const KernelApi& api, CancellerState* canceller, SuppressorState* suppressor,
                                       bool legacy = false) {
    constexpr int32_t L = 128;
    api.canceller_init(canceller, L, 1024);
    api.suppressor_init(suppressor, L, 16000);
    api.suppressor_control(suppressor, SUPPRESSOR_LINK_CANCELLER, canceller);
    int32_t on = 1;
    api.suppressor_control(suppressor, SUPPRESSOR_SET_SPEECH_DETECTION, &on);

    ChainSignals signals;
    ChainChecksums sums;
    for (int64_t f = 0; f < PINNED_CHAIN_FRAMES; ++f) {
        int16_t far[L], mic[L], out[L];
        for (int32_t i = 0; i < L; ++i) signals.sample(f * L + i, &far[i], &mic[i]);
        (legacy ? api.canceller_cancel_legacy : api.canceller_process)(canceller, mic, far, out);
        for (int16_t v : out) sums.cancelled = fnv1a16(sums.cancelled, static_cast<uint16_t>(v));
        const int32_t flag = legacy ? api.suppressor_run_legacy(suppressor, out, &on) : api.suppressor_run(suppressor, out);
        sums.speech_frames += flag;
        for (int16_t v : out) sums.chain = fnv1a16(sums.chain, static_cast<uint16_t>(v));
        sums.chain = fnv1a16(sums.chain, static_cast<uint32_t>(flag));
    }
    return sums;
}

}  // namespace qz_test
