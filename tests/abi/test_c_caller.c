/* A plain C99 caller of the library: reserves both blocks, references every
 * exported function under its symbol and its role name, and runs a short
 * chain of frames through them, whose outputs and flags must give the pinned
 * checksum below on every build. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qzAECKernel.h"

/* Drives a canceller and a suppressor from plain C and folds their outputs into one checksum. main
   initialises both static blocks, links the canceller to the suppressor and runs 20 frames of 128
   samples. State carries over between frames, so a change in one call also shifts later output.
   Failed checks are counted rather than ending the run, and a nonzero count makes the exit status
   1. */
static CancellerState canceller;
static SuppressorState suppressor;

typedef void (*AnyFunction)(void);

/* FNV-1a over the 16-bit outputs and the speech flags of every call. */
#define PINNED_CHECKSUM 0xa9d0e4c7u

/* Hashes a 16-bit unit per step where the usual FNV-1a takes a byte; the product is unsigned, so
   it wraps modulo 2^32. */
static uint32_t fnv1a16(uint32_t hash, uint32_t value16) { return (hash ^ (value16 & 0xffffu)) * 16777619u; }

static uint32_t add_frame(uint32_t hash, const int16_t* out) {
    int i;
    for (i = 0; i < 128; ++i) hash = fnv1a16(hash, (uint16_t)out[i]);
    return hash;
}

int main(void) {
    /* Taking the addresses makes the link fail if a symbol is absent; nothing is called through
       this array. */
    const AnyFunction exported[15] = {
        (AnyFunction)Aec13D36F36_7D17_49e4_8BBC_2DAC1A193358, (AnyFunction)Aec1EC1F32A_DB50_4f55_9C56_362302F79241,
        (AnyFunction)Aec9823A372_1DAB_44b0_A1B5_4BC12C0BEFBF, (AnyFunction)AecF1BA9A9B_64C2_4d98_96E9_CE230CF7D9B0,
        (AnyFunction)Aec5957A695_DC17_4eb3_9BF2_108662375625, (AnyFunction)AecA037AC7B_6C93_4701_91B2_EEDD8EE4C42B,
        (AnyFunction)Aec77287933_B38C_4011_91CA_9A6284AF717C, (AnyFunction)AecD8A87830_69E3_44a3_82B8_678A27BA8DF5,
        (AnyFunction)Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9, (AnyFunction)Aec21DCDE94_9353_47fc_BD34_B24607F7CD78,
        (AnyFunction)Aec42A19A6C_D74B_46cd_B600_62192D6C74DF, (AnyFunction)Aec244D5657_4D33_40ad_A468_ED8359340CA5,
        (AnyFunction)Aec0E3E4A52_068F_45fa_95EF_B67F33F3AC43, (AnyFunction)AecED606F05_32EA_4b4e_BEB2_980F377C87B0,
        (AnyFunction)Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE};
    int16_t mic[128], far[128], out[128];
    int32_t value = 0;
    int i, frame;
    int failures = 0;
    uint32_t checksum = 2166136261u;

    (void)exported;
    canceller_init(&canceller, 128, 1024);
    canceller_init_multi(&canceller, 128, 1024, 1, 1);
    canceller_reset(&canceller);
    suppressor_init(&suppressor, 128, 16000);
    if (canceller_control(&canceller, CANCELLER_GET_FRAME_LENGTH, &value) != 0 || value != 128) ++failures;
    if (canceller_control(&canceller, 4, &value) != -1) ++failures;
    /* Must follow suppressor_init, which clears the link. */
    if (suppressor_control(&suppressor, SUPPRESSOR_LINK_CANCELLER, &canceller) != 0) ++failures;
    if (suppressor_control(&suppressor, 2, &value) != -1) ++failures;

    for (frame = 0; frame < 20; ++frame) {
        for (i = 0; i < 128; ++i) {
            /* The product peaks at 2559 * 7919 = 20264721, within a 32-bit int, and samples span
               -4000 to 3999. Sample 1 of frame 0 is 7919 - 4000 = 3919, and its microphone value
               3919 / 4 truncates to 979. */
            far[i] = (int16_t)(((frame * 128 + i) * 7919) % 8000 - 4000);
            mic[i] = (int16_t)(far[i] / 4);
        }
        if (frame % 2 == 0) {
            canceller_process(&canceller, mic, far, out);
            /* Hashed before the suppressor runs, because that rewrites out in place. Speech
               detection is off after init, so the flag hashed next is 1. */
            checksum = add_frame(checksum, out);
            checksum = fnv1a16(checksum, (uint32_t)suppressor_run(&suppressor, out));
        } else {
            canceller_cancel_legacy(&canceller, mic, far, out);
            checksum = add_frame(checksum, out);
            checksum = fnv1a16(checksum, (uint32_t)suppressor_run_legacy(&suppressor, out, NULL));
        }
        checksum = add_frame(checksum, out);
        /* Leaves out unchanged; what it stores reaches the checksum through the next frame's
           suppressor_run. */
        suppressor_update_estimates(&suppressor, out);
        canceller_playback(&canceller, far);
        canceller_capture(&canceller, mic, out);
        checksum = add_frame(checksum, out);
    }
    canceller_destroy(&canceller);
    suppressor_destroy(&suppressor);

    if (checksum != PINNED_CHECKSUM) {
        fprintf(stderr, "checksum %08x, pinned %08x\n", (unsigned)checksum, (unsigned)PINNED_CHECKSUM);
        ++failures;
    }
    if (failures != 0) {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    printf("C caller: 15 functions linked, %u + %u byte blocks\n", (unsigned)sizeof(CancellerState),
           (unsigned)sizeof(SuppressorState));
    return 0;
}
