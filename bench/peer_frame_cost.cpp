// The peer's counterpart of frame_cost, for instruction counting under
// qemu-arm (scripts/arm_insn_count): the benchmark signal through the peer
// library (peer.h) in 10 ms frames.
//
//   peer_frame_cost aec|aecm RATE FRAMES
#include <stdint.h>
#include <stdio.h>

#include <exception>
#include <string>

#include "bench_signal.h"
#include "loaded_segments.h"
#include "peer.h"

namespace {
// Static storage keeps the two sample arrays, 256000 bytes together, off the stack.
BenchSignal signal_loop;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: peer_frame_cost aec|aecm RATE FRAMES\n");
        return 2;
    }
    try {
        const int rate = std::stoi(argv[2]);
        const int frames = std::stoi(argv[3]);
        // Must precede bench_signal_make, whose arrays, like the frame buffers below, are sized
        // for the maximum rate. The throw lands in the handler at the end and exits with 1, as
        // does a non-numeric argument rejected by stoi.
        if (rate < 8000 || rate > BENCH_SIGNAL_MAX_RATE) throw std::invalid_argument("rate");
        bench_signal_make(&signal_loop, rate);
        qzbench::Peer peer(qzbench::peer_mode(argv[1]), rate);
        const int n = peer.frame_length();
        // Sized for 10 ms at the highest rate, 320 samples; at 16000 Hz only the first 160 are
        // used.
        int16_t far[BENCH_SIGNAL_MAX_RATE / 100], mic[BENCH_SIGNAL_MAX_RATE / 100], out[BENCH_SIGNAL_MAX_RATE / 100];
        uint32_t checksum = 2166136261u;
        for (int f = 0; f < frames; ++f) {
            bench_signal_frame(&signal_loop, f, n, far, mic);
            peer.process(far, mic, out);
            // The cast stops sign extension, so -1 enters as 65535 and alters only the low 16 bits
            // before the multiply. The result depends on sample order as well as values.
            for (int i = 0; i < n; ++i) checksum = (checksum ^ static_cast<uint16_t>(out[i])) * 16777619u;
        }
        bench_list_segments();
        // The checksum is only printed, not compared with a pinned value as in frame_cost.
        printf("peer %s rate=%d frames=%d checksum=%08x\n", argv[1], rate, frames, checksum);
    } catch (const std::exception& e) {
        fprintf(stderr, "peer_frame_cost: %s\n", e.what());
        return 1;
    }
    return 0;
}
