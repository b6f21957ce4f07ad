/* The one test signal of every benchmark (valid C99 and C++), so that the
 * host benchmarks, the ARM instruction counts and the side-by-side runs
 * against the peer library all process the same material.
 *
 * A loop of two seconds: the far end is noise in talk spurts (three quarter
 * seconds on, one nearly silent), the microphone hears it through a decaying
 * echo path of 200 taps after a 24-sample delay, plus a little near-end
 * noise. Frames of any length are cut from the loop in order. */
#ifndef QZ_BENCH_SIGNAL_H
#define QZ_BENCH_SIGNAL_H

#include <stdint.h>

enum { BENCH_SIGNAL_MAX_RATE = 32000, BENCH_SIGNAL_PATH = 224, BENCH_SIGNAL_DELAY = 24 };

typedef struct BenchSignal {
    int32_t rate;
    int32_t length; /* samples in the loop: two seconds */
    int16_t far[2 * BENCH_SIGNAL_MAX_RATE];
    int16_t mic[2 * BENCH_SIGNAL_MAX_RATE];
} BenchSignal;

static inline int32_t bench_signal_uniform(uint32_t* seed) {
    *seed = *seed * 1664525u + 1013904223u;
    return (int32_t)(*seed >> 16) - 32768;
}

/* rate: 8000 ... 32000 Hz. */
static inline void bench_signal_make(BenchSignal* s, int32_t rate) {
    int32_t path[BENCH_SIGNAL_PATH];
    int32_t decay = 6000, k, t;
    uint32_t seed = 2718281u;
    s->rate = rate;
    s->length = 2 * rate;
    for (k = 0; k < BENCH_SIGNAL_PATH; ++k) {
        path[k] = 0;
        if (k >= BENCH_SIGNAL_DELAY) {
            path[k] = bench_signal_uniform(&seed) * decay / 32768;
            decay = decay * 32440 / 32768;
        }
    }
    for (t = 0; t < s->length; ++t) {
        const int talking = (t / (rate / 4)) % 4 != 3;
        const int32_t u = bench_signal_uniform(&seed);
        s->far[t] = (int16_t)(talking ? u / 4 : u / 256);
    }
    for (t = 0; t < s->length; ++t) {
        int64_t echo = 0;
        for (k = 0; k < BENCH_SIGNAL_PATH; ++k) {
            /* the loop repeats, so the echo wraps around it too */
            echo += (int64_t)path[k] * s->far[(t - k + s->length) % s->length];
        }
        echo = echo / 32768 + bench_signal_uniform(&seed) / 1024;
        s->mic[t] = (int16_t)(echo > 32767 ? 32767 : echo < -32768 ? -32768 : echo);
    }
}

/* Frame number index of n samples (n divides nothing in particular: the frame
 * may run across the loop's end). */
static inline void bench_signal_frame(const BenchSignal* s, int64_t index, int32_t n, int16_t* far, int16_t* mic) {
    int32_t t = (int32_t)((index * n) % s->length), i;
    for (i = 0; i < n; ++i) {
        far[i] = s->far[t];
        mic[i] = s->mic[t];
        if (++t == s->length) t = 0;
    }
}

#endif /* QZ_BENCH_SIGNAL_H */
