/* Runs a fixed number of frames through the library, for instruction
 * counting (scripts/arm_insn_count): the cost of one frame is the difference
 * between two runs of different lengths, divided by the difference.
 *
 *   frame_cost canceller  L FILTER FRAMES
 *   frame_cost suppressor L RATE   FRAMES     (unlinked)
 *   frame_cost chain      L FILTER FRAMES     (canceller + linked suppressor)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qzAECKernel.h"

static CancellerState canceller;
static SuppressorState suppressor;

static uint32_t seed = 12345u;
static int16_t noise(void) {
    seed = seed * 1664525u + 1013904223u;
    return (int16_t)((int32_t)(seed >> 16) - 32768) / 4;
}

int main(int argc, char** argv) {
    int16_t mic[128], far[128], out[128], history[64] = {0};
    int i, f, mode, length, param, frames;
    uint32_t checksum = 2166136261u;
    if (argc != 5) {
        fprintf(stderr, "usage: frame_cost canceller|suppressor|chain L FILTER|RATE FRAMES\n");
        return 2;
    }
    mode = strcmp(argv[1], "canceller") == 0 ? 0 : strcmp(argv[1], "suppressor") == 0 ? 1 : 2;
    length = atoi(argv[2]);
    param = atoi(argv[3]);
    frames = atoi(argv[4]);
    if (length < 2 || length > 128) return 2;
    if (mode != 1) canceller_init(&canceller, length, param);
    suppressor_init(&suppressor, length, mode == 1 ? param : 16000);
    if (mode == 2) suppressor_control(&suppressor, SUPPRESSOR_LINK_CANCELLER, &canceller);
    for (f = 0; f < frames; ++f) {
        for (i = 0; i < length; ++i) {
            /* far end: noise; microphone: a short echo of it plus a little noise */
            far[i] = noise();
            mic[i] = (int16_t)((history[(f * length + i) % 64] >> 1) + (noise() >> 5));
            history[(f * length + i) % 64] = far[i];
        }
        if (mode == 1) {
            (void)suppressor_run(&suppressor, mic);
            memcpy(out, mic, sizeof(int16_t) * (size_t)length);
        } else {
            canceller_process(&canceller, mic, far, out);
            if (mode == 2) (void)suppressor_run(&suppressor, out);
        }
        for (i = 0; i < length; ++i) checksum = (checksum ^ (uint16_t)out[i]) * 16777619u;
    }
    printf("%s L=%d param=%d frames=%d checksum=%08x\n", argv[1], length, param, frames, checksum);
    return 0;
}
