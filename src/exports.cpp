// The library's boundary: the fifteen exported C symbols, each forwarding to
// the function of its role. Nothing else in the library is visible outside.
#ifndef QZAEC_NO_ROLE_NAMES
#define QZAEC_NO_ROLE_NAMES
#endif
#include "qzAECKernel.h"

#include "canceller/canceller.h"
#include "suppressor/suppressor.h"

extern "C" {

// The caller passes in the state rather than receiving one, and no status is returned.
void Aec13D36F36_7D17_49e4_8BBC_2DAC1A193358(CancellerState* state, int32_t frame_length, int32_t filter_length) {
    qz::canceller_init(state, frame_length, filter_length);
}

// Adds the microphone and speaker counts; C linkage rules out overloading, so this form needs its
// own symbol.
void Aec1EC1F32A_DB50_4f55_9C56_362302F79241(CancellerState* state, int32_t frame_length, int32_t filter_length,
                                             int32_t mic_count, int32_t speaker_count) {
    qz::canceller_init_multi(state, frame_length, filter_length, mic_count, speaker_count);
}

void Aec9823A372_1DAB_44b0_A1B5_4BC12C0BEFBF(CancellerState* state) { qz::canceller_reset(state); }

void AecF1BA9A9B_64C2_4d98_96E9_CE230CF7D9B0(CancellerState* state) { qz::canceller_destroy(state); }

// Takes only the microphone frame; the loudspeaker frame goes in separately through the playback
// entry below.
void Aec5957A695_DC17_4eb3_9BF2_108662375625(CancellerState* state, const int16_t* microphone, int16_t* output) {
    qz::canceller_capture(state, microphone, output);
}

void AecA037AC7B_6C93_4701_91B2_EEDD8EE4C42B(CancellerState* state, const int16_t* loudspeaker) {
    qz::canceller_playback(state, loudspeaker);
}

// Has the same signature as the next entry but a different target, so confusing the two symbols
// still compiles and links.
void Aec77287933_B38C_4011_91CA_9A6284AF717C(CancellerState* state, const int16_t* microphone,
                                             const int16_t* loudspeaker, int16_t* output) {
    qz::canceller_cancel_legacy(state, microphone, loudspeaker, output);
}

// Both inputs have the same type, so swapping microphone and loudspeaker would compile unnoticed.
void AecD8A87830_69E3_44a3_82B8_678A27BA8DF5(CancellerState* state, const int16_t* microphone,
                                             const int16_t* loudspeaker, int16_t* output) {
    qz::canceller_process(state, microphone, loudspeaker, output);
}

// The callee's result is handed back unchanged.
int32_t Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(CancellerState* state, int32_t request, int32_t* value) {
    return qz::canceller_control(state, request, value);
}

void Aec21DCDE94_9353_47fc_BD34_B24607F7CD78(SuppressorState* state, int32_t frame_length, int32_t sample_rate) {
    qz::suppressor_init(state, frame_length, sample_rate);
}

void Aec42A19A6C_D74B_46cd_B600_62192D6C74DF(SuppressorState* state) { qz::suppressor_destroy(state); }

// C callers must supply the third argument, which is passed on as it came.
int32_t Aec244D5657_4D33_40ad_A468_ED8359340CA5(SuppressorState* state, int16_t* frame, void* unused) {
    return qz::suppressor_run_legacy(state, frame, unused);
}

// There is no output pointer and frame is not const, so the callee can overwrite the caller's
// samples.
int32_t Aec0E3E4A52_068F_45fa_95EF_B67F33F3AC43(SuppressorState* state, int16_t* frame) {
    return qz::suppressor_run(state, frame);
}

// Unlike the run entries, this gives the caller no result.
void AecED606F05_32EA_4b4e_BEB2_980F377C87B0(SuppressorState* state, int16_t* frame) {
    qz::suppressor_update_estimates(state, frame);
}

// The argument is untyped, so the compiler cannot check that it points to what the request
// expects.
int32_t Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE(SuppressorState* state, int32_t request, void* argument) {
    return qz::suppressor_control(state, request, argument);
}
}
