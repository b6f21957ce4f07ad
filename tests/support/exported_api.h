// The fifteen operations of the library as a table of function pointers, and
// the symbols a shipped build exports them under, so that one program drives
// the static libraries (tests/support/kernel_api.h) or any build of the
// shared library loaded at run time (the tests, bench/side_by_side). Needs
// only the public header and the C library's dlsym.
#pragma once

#include <dlfcn.h>
#include <stdint.h>

#include "qzAECKernel.h"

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

// The table of the library loaded as `handle` (dlopen). Returns the number of
// symbols found; the slots of those missing are null.
inline int load_exported_api(void* handle, KernelApi& api) {
    static_assert(sizeof(KernelApi) == 15 * sizeof(void*));
    void** slots = reinterpret_cast<void**>(&api);
    int found = 0;
    for (int i = 0; i < 15; ++i) {
        slots[i] = dlsym(handle, EXPORTED_SYMBOLS[i]);
        found += slots[i] != nullptr;
    }
    return found;
}

}  // namespace qz_test
