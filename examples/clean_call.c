/* Use it from C: one canceller and one linked suppressor on a synthetic call
 * (loudspeaker noise, its echo 2.5 ms later at half level, a near-end tone
 * in the last second), 10 ms frames at 8000 Hz and a 64 ms echo tail.
 * Prints how much echo is removed; exits 1 unless it is at least 10 dB. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <qzAECKernel.h>

enum { RATE = 8000, FRAME = 80, TAIL = 512, SECONDS = 5, DELAY = 20 };

static uint32_t seed = 1;
static int16_t noise(void) { /* uniform in about -8192 ... 8191 */
    seed = seed * 1664525u + 1013904223u;
    return (int16_t)((int32_t)(seed >> 18) - 8192);
}

int main(void) {
    /* The library checks nothing; the header's checks do, before creation. */
    int32_t code = qzaec_check_canceller(160, 1280, 16000); /* 10 ms at 16 kHz: too long */
    printf("160-sample frames: %s\n", qzaec_check_message(code));
    code = qzaec_check_canceller(FRAME, TAIL, RATE);
    if (code == QZAEC_CHECK_OK) code = qzaec_check_suppressor(FRAME, RATE);
    if (code != QZAEC_CHECK_OK) {
        fprintf(stderr, "%s\n", qzaec_check_message(code));
        return 1;
    }

    /* Zero-filled blocks that stay where they are while in use. */
    CancellerState* canceller = calloc(1, sizeof *canceller);
    SuppressorState* suppressor = calloc(1, sizeof *suppressor);
    if (!canceller || !suppressor) return 1;
    canceller_init(canceller, FRAME, TAIL);
    int32_t rate = RATE;
    canceller_control(canceller, CANCELLER_SET_SAMPLE_RATE, &rate);
    suppressor_init(suppressor, FRAME, RATE);
    suppressor_control(suppressor, SUPPRESSOR_LINK_CANCELLER, canceller);

    int16_t history[DELAY] = {0};
    int16_t speaker[FRAME], mic[FRAME], out[FRAME];
    double echo_in = 0, echo_out = 0;
    int speech_frames = 0;
    const int frames = SECONDS * RATE / FRAME;
    for (int f = 0; f < frames; ++f) {
        const int near_end = f >= frames - RATE / FRAME; /* the last second */
        for (int i = 0; i < FRAME; ++i) {
            const int t = f * FRAME + i;
            speaker[i] = noise();
            const int16_t echo = (int16_t)(history[t % DELAY] / 2);
            history[t % DELAY] = speaker[i];
            const int16_t talk = near_end ? (int16_t)(3000 * sin(2 * 3.14159265 * 440 * t / RATE)) : 0;
            mic[i] = (int16_t)(echo + talk);
        }
        canceller_process(canceller, mic, speaker, out);
        speech_frames += suppressor_run(suppressor, out) != 0; /* in place */
        if (f >= frames - 2 * RATE / FRAME && !near_end) { /* the second before the talk */
            for (int i = 0; i < FRAME; ++i) {
                echo_in += (double)mic[i] * mic[i];
                echo_out += (double)out[i] * out[i];
            }
        }
    }
    const double removed_db = 10 * log10(echo_in / (echo_out + 1));
    printf("echo removed: %.1f dB over %d frames (speech flag set in %d)\n", removed_db, frames, speech_frames);
    free(suppressor); /* the suppressor first: it points at the canceller */
    free(canceller);
    return removed_db >= 10 ? 0 : 1;
}
