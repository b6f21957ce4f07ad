// The fifteen operations of the library as a table of function pointers, so
// that one test drives either the static libraries (the role functions) or a
// shipped library loaded at run time (its exported symbols), and the pinned
// whole-chain run that every build must reproduce bit for bit.
#pragma once

#include <stdint.h>

#include "canceller/canceller.h"
#include "qzAECKernel.h"
#include "suppressor/suppressor.h"
#include "test_support.h"

namespace qz_test {

struct KernelApi {
    void (*canceller_init)(CancellerState*, int32_t, int32_t);
    void (*canceller_init_multi)(CancellerState*, int32_t, int32_t, int32_t, int32_t);
    void (*canceller_reset)(CancellerState*);
    void (*canceller_destroy)(CancellerState*);
    void (*canceller_capture)(CancellerState*, const int16_t*, int16_t*);
    void (*canceller_playback)(CancellerState*, const int16_t*);
    void (*canceller_cancel_legacy)(CancellerState*, const int16_t*, const int16_t*, int16_t*);
    void (*canceller_process)(CancellerState*, const int16_t*, const int16_t*, int16_t*);
    int32_t (*canceller_control)(CancellerState*, int32_t, int32_t*);
    void (*suppressor_init)(SuppressorState*, int32_t, int32_t);
    void (*suppressor_destroy)(SuppressorState*);
    int32_t (*suppressor_run_legacy)(SuppressorState*, int16_t*, void*);
    int32_t (*suppressor_run)(SuppressorState*, int16_t*);
    void (*suppressor_update_estimates)(SuppressorState*, int16_t*);
    int32_t (*suppressor_control)(SuppressorState*, int32_t, void*);
};

// The role functions of the static libraries.
inline KernelApi role_functions() {
    return {qz::canceller_init,    qz::canceller_init_multi,    qz::canceller_reset,
            qz::canceller_destroy, qz::canceller_capture,       qz::canceller_playback,
            qz::canceller_cancel_legacy, qz::canceller_process, qz::canceller_control,
            qz::suppressor_init,   qz::suppressor_destroy,      qz::suppressor_run_legacy,
            qz::suppressor_run,    qz::suppressor_update_estimates, qz::suppressor_control};
}

// The exported symbols, in the order of the fields of KernelApi.
inline constexpr const char* EXPORTED_SYMBOLS[15] = {
    "Aec13D36F36_7D17_49e4_8BBC_2DAC1A193358", "Aec1EC1F32A_DB50_4f55_9C56_362302F79241",
    "Aec9823A372_1DAB_44b0_A1B5_4BC12C0BEFBF", "AecF1BA9A9B_64C2_4d98_96E9_CE230CF7D9B0",
    "Aec5957A695_DC17_4eb3_9BF2_108662375625", "AecA037AC7B_6C93_4701_91B2_EEDD8EE4C42B",
    "Aec77287933_B38C_4011_91CA_9A6284AF717C", "AecD8A87830_69E3_44a3_82B8_678A27BA8DF5",
    "Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9", "Aec21DCDE94_9353_47fc_BD34_B24607F7CD78",
    "Aec42A19A6C_D74B_46cd_B600_62192D6C74DF", "Aec244D5657_4D33_40ad_A468_ED8359340CA5",
    "Aec0E3E4A52_068F_45fa_95EF_B67F33F3AC43", "AecED606F05_32EA_4b4e_BEB2_980F377C87B0",
    "Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE"};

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
