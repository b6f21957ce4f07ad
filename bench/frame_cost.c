/* Runs a fixed number of frames of the benchmark signal (bench_signal.h)
 * through the library, for instruction counting under qemu-arm
 * (scripts/arm_insn_count): the cost of one frame is the difference between
 * two runs of different lengths, divided by the difference, so start-up,
 * creation and adaptation cancel out.
 *
 *   frame_cost canceller|chain L FILTER RATE FRAMES
 *
 * chain is the canceller plus a linked suppressor. On stderr it lists the
 * executable segments of every loaded object (loaded_segments.h). */
#define _GNU_SOURCE /* dl_iterate_phdr */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_signal.h"
#include "loaded_segments.h"
#include "qzAECKernel.h"

/* The checksums of the runs scripts/arm_insn_count makes, pinned: a change
 * that moves one is not a speed change. Other runs print theirs unchecked. */
static const struct {
    const char* mode;
    int length, filter, rate, frames;
    uint32_t checksum;
} PINNED[] = {
    {"canceller", 128, 1024, 16000, 256, 0xe791577cu}, {"canceller", 128, 1024, 16000, 512, 0xa0dcb6d0u},
    {"canceller", 80, 640, 8000, 256, 0xee099d1au},    {"canceller", 80, 640, 8000, 512, 0x24f1422fu},
    {"canceller", 64, 256, 16000, 256, 0xf6023f92u},   {"canceller", 64, 256, 16000, 512, 0xc3b4cb51u},
    {"chain", 128, 1024, 16000, 256, 0x529e252eu},     {"chain", 128, 1024, 16000, 512, 0x38f14281u},
    {"chain", 80, 640, 8000, 256, 0x122d3edfu},        {"chain", 80, 640, 8000, 512, 0x7e591f94u},
    {"chain", 64, 256, 16000, 256, 0x193df74bu},       {"chain", 64, 256, 16000, 512, 0xf692c48bu},
};

static CancellerState canceller;
static SuppressorState suppressor;
static BenchSignal signal_loop;

int main(int argc, char** argv) {
    int16_t mic[128], far[128], out[128];
    int i, chain, length, filter, rate, frames, f;
    uint32_t checksum = 2166136261u;
    if (argc != 6 || (strcmp(argv[1], "canceller") != 0 && strcmp(argv[1], "chain") != 0)) {
        fprintf(stderr, "usage: frame_cost canceller|chain L FILTER RATE FRAMES\n");
        return 2;
    }
    chain = strcmp(argv[1], "chain") == 0;
    length = atoi(argv[2]);
    filter = atoi(argv[3]);
    rate = atoi(argv[4]);
    frames = atoi(argv[5]);
    if (length < 2 || length > 128 || rate < 8000 || rate > BENCH_SIGNAL_MAX_RATE) return 2;
    bench_signal_make(&signal_loop, rate);
    canceller_init(&canceller, length, filter);
    canceller_control(&canceller, CANCELLER_SET_SAMPLE_RATE, &rate);
    if (chain) {
        suppressor_init(&suppressor, length, rate);
        suppressor_control(&suppressor, SUPPRESSOR_LINK_CANCELLER, &canceller);
    }
    for (f = 0; f < frames; ++f) {
        bench_signal_frame(&signal_loop, f, length, far, mic);
        canceller_process(&canceller, mic, far, out);
        if (chain) (void)suppressor_run(&suppressor, out);
        for (i = 0; i < length; ++i) checksum = (checksum ^ (uint16_t)out[i]) * 16777619u;
    }
    bench_list_segments();
    printf("%s L=%d filter=%d rate=%d frames=%d adapted=%d checksum=%08x\n", argv[1], length, filter, rate, frames,
           (int)canceller.adapted_flag, checksum);
    for (i = 0; i < (int)(sizeof PINNED / sizeof PINNED[0]); ++i) {
        if (strcmp(PINNED[i].mode, argv[1]) == 0 && PINNED[i].length == length && PINNED[i].filter == filter &&
            PINNED[i].rate == rate && PINNED[i].frames == frames && PINNED[i].checksum != checksum) {
            fprintf(stderr, "checksum %08x, pinned %08x: the output has changed\n", checksum, PINNED[i].checksum);
            return 3;
        }
    }
    return 0;
}
