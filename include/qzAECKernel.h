/*
 * libqzAECKernel: acoustic echo cancellation and noise suppression in
 * bit-exact 16/32-bit integer arithmetic.
 *
 * Valid C99 and C++. The library allocates nothing and keeps no global
 * state: each object lives in a block of the caller's memory, at least
 * sizeof(record) bytes aligned to at least alignof(record). The block must
 * not be moved or copied after creation (the transform record inside it
 * holds addresses of its own plans); to move an object, create it again.
 *
 * Record sizes and alignments are part of the ABI (pinned by the tests):
 *
 *                      ARMv7-A hard-float (32-bit)   x86-64 (64-bit)
 *   CancellerState     size 31396, align 4           size 31416, align 8
 *   SuppressorState    size 14680, align 4           size 14712, align 8
 *
 * Typical use, one canceller and one suppressor at 16 kHz, 8 ms frames:
 *
 *   static CancellerState canceller;     // zero-filled
 *   static SuppressorState suppressor;
 *   canceller_init(&canceller, 128, 1024);
 *   suppressor_init(&suppressor, 128, 16000);
 *   suppressor_control(&suppressor, SUPPRESSOR_LINK_CANCELLER, &canceller);
 *   for each frame:
 *       canceller_process(&canceller, mic, speaker, out);
 *       speech = suppressor_run(&suppressor, out);    // in place
 *
 * The short role names used above are inline aliases of the exported
 * symbols; define QZAEC_NO_ROLE_NAMES before including this header to get
 * the exported symbols only.
 */
#ifndef QZAEC_KERNEL_H
#define QZAEC_KERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QZAEC_EXPORT __attribute__((visibility("default")))
#define QZAEC_POINTER_ALIGNED __attribute__((aligned(sizeof(void*))))
#else
#define QZAEC_EXPORT
#define QZAEC_POINTER_ALIGNED
#endif

/* ---- capacities --------------------------------------------------------- */

/* Every array of the records below is sized from these. */
enum {
    CANCELLER_MAX_FRAME_LENGTH = 128,   /* L */
    CANCELLER_MAX_BLOCKS = 8,           /* M: filter_length <= 8 L */
    CANCELLER_MAX_WINDOW_LENGTH = 2 * CANCELLER_MAX_FRAME_LENGTH, /* N = 2 L */
    CANCELLER_MAX_BINS = CANCELLER_MAX_FRAME_LENGTH + 1,          /* L + 1 */
    SUPPRESSOR_MAX_FRAME_LENGTH = 128,  /* N: bins of the half spectrum */
    SUPPRESSOR_BAND_COUNT = 24,         /* M */
    /* bins-and-bands arrays: N bin values, then M band values */
    SUPPRESSOR_MAX_BINS_AND_BANDS = SUPPRESSOR_MAX_FRAME_LENGTH + SUPPRESSOR_BAND_COUNT,
    BAND_BANK_MAX_BINS = 128,
    QZAEC_TRANSFORM_MEMORY_BYTES = 4096, /* forward plan slot, then inverse plan slot */
    QZAEC_PLAN_SLOT_BYTES = QZAEC_TRANSFORM_MEMORY_BYTES / 2
};

/* ---- control requests --------------------------------------------------- */

/* canceller_control: the value points to int32_t storage. */
enum {
    CANCELLER_GET_FRAME_LENGTH = 3,
    CANCELLER_SET_SAMPLE_RATE = 24,
    CANCELLER_GET_SAMPLE_RATE = 25,
    CANCELLER_GET_RESPONSE_LENGTH = 27,
    CANCELLER_GET_RESPONSE = 29 /* writes L*M values */
};

/* suppressor_control: the argument points to int32_t storage, except for
 * SUPPRESSOR_LINK_CANCELLER (the CancellerState* itself, null unlinks) and
 * SUPPRESSOR_GET_LINKED_CANCELLER (a CancellerState**). Probabilities are in
 * percent, attenuations in dB (stored as negative magnitudes). */
enum {
    SUPPRESSOR_SET_NOISE_REDUCTION = 0,
    SUPPRESSOR_GET_NOISE_REDUCTION = 1,
    SUPPRESSOR_SET_SPEECH_DETECTION = 4,
    SUPPRESSOR_GET_SPEECH_DETECTION = 5,
    SUPPRESSOR_SET_REVERB_REDUCTION = 8,
    SUPPRESSOR_GET_REVERB_REDUCTION = 9,
    SUPPRESSOR_SET_ONSET_PROBABILITY = 14,
    SUPPRESSOR_GET_ONSET_PROBABILITY = 15,
    SUPPRESSOR_SET_HOLD_PROBABILITY = 16,
    SUPPRESSOR_GET_HOLD_PROBABILITY = 17,
    SUPPRESSOR_SET_NOISE_ATTENUATION = 18,
    SUPPRESSOR_GET_NOISE_ATTENUATION = 19,
    SUPPRESSOR_SET_ECHO_ATTENUATION = 20,
    SUPPRESSOR_GET_ECHO_ATTENUATION = 21,
    SUPPRESSOR_SET_ECHO_ATTENUATION_TALK = 22,
    SUPPRESSOR_GET_ECHO_ATTENUATION_TALK = 23,
    SUPPRESSOR_LINK_CANCELLER = 24,
    SUPPRESSOR_GET_LINKED_CANCELLER = 25,
    SUPPRESSOR_GET_POWER_LENGTH = 37,
    SUPPRESSOR_GET_POWER_SPECTRUM = 39,
    SUPPRESSOR_GET_NOISE_LENGTH = 41,
    SUPPRESSOR_GET_NOISE_SPECTRUM = 43,
    SUPPRESSOR_GET_SPEECH_PROBABILITY = 45
};

/* ---- records ------------------------------------------------------------ */

/* mantissa * 2^exponent; normalised when 16384 <= |mantissa| <= 32767. */
typedef struct PseudoFloat {
    int16_t mantissa;
    int16_t exponent;
} PseudoFloat;

/* Opaque: a real-FFT plan laid out inside a state block's transform memory. */
typedef struct RealFftPlan RealFftPlan;

/* The N-point block-scaled real transform of a state block. */
typedef struct ScaledFft {
    RealFftPlan* forward_plan;
    RealFftPlan* inverse_plan;
    int32_t transform_size;
} ScaledFft;

/* Mapping between up to BAND_BANK_MAX_BINS spectrum bins and critical bands:
 * each bin feeds bands lower_band[i] and lower_band[i] + 1 with Q15 weights
 * adding to 32767. */
typedef struct CriticalBandBank {
    int32_t lower_band[BAND_BANK_MAX_BINS];
    int32_t upper_band[BAND_BANK_MAX_BINS];
    int16_t lower_weight[BAND_BANK_MAX_BINS];
    int16_t upper_weight[BAND_BANK_MAX_BINS];
    int32_t band_count;
    int32_t bin_count;
} CriticalBandBank;

/* Echo canceller. L = frame_length (1..128), N = 2L, M = block_count (1..8),
 * one microphone and one loudspeaker channel. Create on a zero-filled block
 * (or call canceller_reset right after creation).
 *
 * Formats: Qn holds v as v * 2^n (Q15 one is 32767); samples are Q0.
 * Spectra are packed half spectra of N values (DC, re/im of bins 1..L-1,
 * Nyquist), each the DFT of the samples divided by N. Power units are the
 * squares of spectrum values (|X_k / N|^2); energy units are frame sums of
 * sample^2 / 64. */
typedef struct CancellerState {
    int32_t frame_length;
    int32_t window_length;
    int32_t block_count;
    int32_t frame_counter;
    int32_t adapted_flag;
    int32_t saturation_hold;
    int32_t divergence_count;
    int32_t mic_count;
    int32_t speaker_count;
    int32_t sample_rate;
    int16_t spectrum_smoothing;   /* Q15 */
    int16_t beta_base;            /* Q15 */
    int16_t beta_ceiling;         /* Q15 */
    int32_t adaptation_sum;       /* sum of the Q15 initial steps, held at INT32_MAX */
    int16_t leak_ratio;           /* Q15 */
    int16_t error_time[CANCELLER_MAX_WINDOW_LENGTH];     /* Q0 */
    int16_t far_time[CANCELLER_MAX_WINDOW_LENGTH];       /* Q0, previous and current frame */
    /* M + 1 spectra of far_time, newest first */
    int16_t far_spectra[(CANCELLER_MAX_BLOCKS + 1) * CANCELLER_MAX_WINDOW_LENGTH];
    int16_t near_frame[CANCELLER_MAX_FRAME_LENGTH];      /* Q0, conditioned microphone */
    int16_t echo_time[CANCELLER_MAX_WINDOW_LENGTH];      /* Q0 */
    int16_t last_echo_time[CANCELLER_MAX_WINDOW_LENGTH]; /* Q0, echo removed */
    int16_t echo_spectrum[CANCELLER_MAX_WINDOW_LENGTH];  /* spectrum */
    int16_t error_spectrum[CANCELLER_MAX_WINDOW_LENGTH]; /* spectrum */
    int32_t gradient[CANCELLER_MAX_WINDOW_LENGTH];       /* Q27, one block's weight change */
    /* background filter, Q27: a foreground (Q11) weight in the upper 16 bits */
    int32_t adaptive_weights[CANCELLER_MAX_BLOCKS * CANCELLER_MAX_WINDOW_LENGTH];
    /* foreground filter, Q11 */
    int16_t fixed_weights[CANCELLER_MAX_BLOCKS * CANCELLER_MAX_WINDOW_LENGTH];
    int32_t diff_avg_fast;        /* energy units */
    int32_t diff_avg_slow;        /* energy units */
    PseudoFloat diff_var_fast;    /* energy units squared */
    PseudoFloat diff_var_slow;    /* energy units squared */
    int32_t far_power[CANCELLER_MAX_BINS];               /* power units */
    /* per-bin step over the far power, times 2^27: with the block share and
     * error * conj(far) it makes the Q27 weight change */
    PseudoFloat inv_far_power[CANCELLER_MAX_BINS];
    int16_t scratch_a[CANCELLER_MAX_WINDOW_LENGTH];
    int16_t scratch_b[CANCELLER_MAX_WINDOW_LENGTH];
    int32_t err_psd[CANCELLER_MAX_BINS];                 /* power units */
    int32_t echo_psd[CANCELLER_MAX_BINS];                /* power units */
    int32_t far_psd[CANCELLER_MAX_BINS];                 /* power units */
    int32_t err_psd_smooth[CANCELLER_MAX_BINS];          /* power units */
    int32_t echo_psd_smooth[CANCELLER_MAX_BINS];         /* power units */
    PseudoFloat corr_err_echo;    /* power units */
    PseudoFloat echo_energy;      /* power units */
    int16_t frame_window[CANCELLER_MAX_WINDOW_LENGTH];   /* Q15 */
    int16_t block_weights[CANCELLER_MAX_BLOCKS];         /* Q15 */
    ScaledFft transform;
    int16_t far_preemph_mem[1];   /* Q0 */
    int16_t near_preemph_mem[1];  /* Q0 */
    int16_t err_deemph_mem[1];    /* Q0 */
    int16_t preemph_coef;         /* Q15 */
    int16_t dc_pole_radius;       /* Q15 */
    int32_t dc_filter_state[2];   /* Q15: samples times 2^15 */
    unsigned char transform_memory[QZAEC_TRANSFORM_MEMORY_BYTES] QZAEC_POINTER_ALIGNED;
    int16_t playback_queue[3 * CANCELLER_MAX_FRAME_LENGTH]; /* Q0 */
    int32_t playback_fill;
    int32_t capture_started;
} CancellerState;

/* Noise and residual-echo suppressor, frame length N (even, up to 128).
 * Bins-and-bands arrays hold N bin values, then SUPPRESSOR_BAND_COUNT band
 * values. Power units are |X_k|^2 of the packed spectrum of the windowed
 * frame at its input scale; Q8 ratios have 256 for one. */
typedef struct SuppressorState {
    int32_t frame_length;
    int32_t bin_count;
    int32_t sample_rate;
    int32_t band_count;
    CriticalBandBank bands;
    int32_t noise_reduction_on;
    int32_t speech_detection_on;
    int32_t reverb_reduction_on;
    int16_t onset_probability;    /* Q15 */
    int16_t hold_probability;     /* Q15 */
    int32_t noise_attenuation_db; /* dB, <= 0 */
    int32_t echo_attenuation_db;  /* dB, <= 0 */
    int32_t echo_attenuation_talk_db; /* dB, <= 0 */
    CancellerState* linked_canceller;
    int16_t speech_probability;   /* Q15 */
    int16_t work_frame[2 * SUPPRESSOR_MAX_FRAME_LENGTH];     /* Q0, times 2^normalise_shift */
    int16_t work_spectrum[2 * SUPPRESSOR_MAX_FRAME_LENGTH];  /* packed spectrum of work_frame */
    int32_t frame_power[SUPPRESSOR_MAX_BINS_AND_BANDS];      /* power units */
    /* Q15 gain; from the band gains until the bin gains it holds the speech
     * presence probability (Q15) of each band, then of each bin */
    int16_t applied_gain[SUPPRESSOR_MAX_BINS_AND_BANDS];
    int16_t floor_gain[SUPPRESSOR_MAX_BINS_AND_BANDS];       /* Q15 */
    int16_t analysis_window[2 * SUPPRESSOR_MAX_FRAME_LENGTH]; /* Q15 */
    int32_t noise_power[SUPPRESSOR_MAX_BINS_AND_BANDS];      /* 128 times the power units */
    int32_t prev_clean_power[SUPPRESSOR_MAX_BINS_AND_BANDS]; /* power units */
    int16_t speech_gain[SUPPRESSOR_MAX_BINS_AND_BANDS];      /* Q15 */
    int16_t prior_snr[SUPPRESSOR_MAX_BINS_AND_BANDS];        /* Q8 */
    int16_t post_snr[SUPPRESSOR_MAX_BINS_AND_BANDS];         /* Q8, ratio minus one */
    int32_t smooth_power[SUPPRESSOR_MAX_FRAME_LENGTH];       /* power units */
    int32_t power_minimum[SUPPRESSOR_MAX_FRAME_LENGTH];      /* power units */
    int32_t minimum_candidate[SUPPRESSOR_MAX_FRAME_LENGTH];  /* power units */
    int32_t speech_presence[SUPPRESSOR_MAX_FRAME_LENGTH];    /* 0 or 1 */
    int16_t smooth_prior_snr[SUPPRESSOR_MAX_BINS_AND_BANDS]; /* Q8 */
    int32_t echo_power[SUPPRESSOR_MAX_BINS_AND_BANDS];       /* power units */
    int32_t echo_residual[SUPPRESSOR_MAX_BINS_AND_BANDS];    /* power units */
    int16_t analysis_history[SUPPRESSOR_MAX_FRAME_LENGTH];   /* Q0 */
    int16_t synthesis_overlap[SUPPRESSOR_MAX_FRAME_LENGTH];  /* Q0 */
    unsigned char transform_memory[QZAEC_TRANSFORM_MEMORY_BYTES] QZAEC_POINTER_ALIGNED;
    int32_t adapt_count;
    int32_t last_speech_flag;
    int32_t minimum_age;
    ScaledFft transform;
    int32_t normalise_shift;      /* left shift of work_frame */
} SuppressorState;

/* ---- exported functions ------------------------------------------------- */

/* Canceller. Frames hold exactly frame_length samples. */
QZAEC_EXPORT void Aec13D36F36_7D17_49e4_8BBC_2DAC1A193358(CancellerState* state, int32_t frame_length,
                                                          int32_t filter_length);
QZAEC_EXPORT void Aec1EC1F32A_DB50_4f55_9C56_362302F79241(CancellerState* state, int32_t frame_length,
                                                          int32_t filter_length, int32_t mic_count,
                                                          int32_t speaker_count);
QZAEC_EXPORT void Aec9823A372_1DAB_44b0_A1B5_4BC12C0BEFBF(CancellerState* state);
QZAEC_EXPORT void AecF1BA9A9B_64C2_4d98_96E9_CE230CF7D9B0(CancellerState* state);
QZAEC_EXPORT void Aec5957A695_DC17_4eb3_9BF2_108662375625(CancellerState* state, const int16_t* microphone,
                                                          int16_t* output);
QZAEC_EXPORT void AecA037AC7B_6C93_4701_91B2_EEDD8EE4C42B(CancellerState* state, const int16_t* loudspeaker);
QZAEC_EXPORT void Aec77287933_B38C_4011_91CA_9A6284AF717C(CancellerState* state, const int16_t* microphone,
                                                          const int16_t* loudspeaker, int16_t* output);
QZAEC_EXPORT void AecD8A87830_69E3_44a3_82B8_678A27BA8DF5(CancellerState* state, const int16_t* microphone,
                                                          const int16_t* loudspeaker, int16_t* output);
QZAEC_EXPORT int32_t Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(CancellerState* state, int32_t request,
                                                             int32_t* value);

/* Suppressor. Frames hold exactly the frame length given at creation. */
QZAEC_EXPORT void Aec21DCDE94_9353_47fc_BD34_B24607F7CD78(SuppressorState* state, int32_t frame_length,
                                                          int32_t sample_rate);
QZAEC_EXPORT void Aec42A19A6C_D74B_46cd_B600_62192D6C74DF(SuppressorState* state);
QZAEC_EXPORT int32_t Aec244D5657_4D33_40ad_A468_ED8359340CA5(SuppressorState* state, int16_t* frame,
                                                             void* unused);
QZAEC_EXPORT int32_t Aec0E3E4A52_068F_45fa_95EF_B67F33F3AC43(SuppressorState* state, int16_t* frame);
QZAEC_EXPORT void AecED606F05_32EA_4b4e_BEB2_980F377C87B0(SuppressorState* state, int16_t* frame);
QZAEC_EXPORT int32_t Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE(SuppressorState* state, int32_t request,
                                                             void* argument);

/* ---- role names --------------------------------------------------------- */

#ifndef QZAEC_NO_ROLE_NAMES

/* Creates a canceller for frames of frame_length samples and an echo path of
 * filter_length samples (at most 8 frames). Sample rate 16000 Hz. */
static inline void canceller_init(CancellerState* state, int32_t frame_length, int32_t filter_length) {
    Aec13D36F36_7D17_49e4_8BBC_2DAC1A193358(state, frame_length, filter_length);
}
/* As canceller_init; mic_count and speaker_count must be 1. */
static inline void canceller_init_multi(CancellerState* state, int32_t frame_length, int32_t filter_length,
                                        int32_t mic_count, int32_t speaker_count) {
    Aec1EC1F32A_DB50_4f55_9C56_362302F79241(state, frame_length, filter_length, mic_count, speaker_count);
}
/* Forgets everything adapted; keeps the configuration. */
static inline void canceller_reset(CancellerState* state) { Aec9823A372_1DAB_44b0_A1B5_4BC12C0BEFBF(state); }
/* Does nothing; the block is the caller's. */
static inline void canceller_destroy(CancellerState* state) { AecF1BA9A9B_64C2_4d98_96E9_CE230CF7D9B0(state); }
/* Buffered mode: cancels echo from a microphone frame against the oldest
 * loudspeaker frame queued by canceller_playback. */
static inline void canceller_capture(CancellerState* state, const int16_t* microphone, int16_t* output) {
    Aec5957A695_DC17_4eb3_9BF2_108662375625(state, microphone, output);
}
/* Buffered mode: queues the loudspeaker frame just played. */
static inline void canceller_playback(CancellerState* state, const int16_t* loudspeaker) {
    AecA037AC7B_6C93_4701_91B2_EEDD8EE4C42B(state, loudspeaker);
}
/* Same as canceller_process. */
static inline void canceller_cancel_legacy(CancellerState* state, const int16_t* microphone,
                                           const int16_t* loudspeaker, int16_t* output) {
    Aec77287933_B38C_4011_91CA_9A6284AF717C(state, microphone, loudspeaker, output);
}
/* Removes the echo of loudspeaker (played with the microphone frame) from
 * microphone, writing output. output may alias microphone. */
static inline void canceller_process(CancellerState* state, const int16_t* microphone,
                                     const int16_t* loudspeaker, int16_t* output) {
    AecD8A87830_69E3_44a3_82B8_678A27BA8DF5(state, microphone, loudspeaker, output);
}
/* Returns 0, or -1 for an unknown request. */
static inline int32_t canceller_control(CancellerState* state, int32_t request, int32_t* value) {
    return Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(state, request, value);
}
/* Creates a suppressor for frames of frame_length samples at sample_rate Hz. */
static inline void suppressor_init(SuppressorState* state, int32_t frame_length, int32_t sample_rate) {
    Aec21DCDE94_9353_47fc_BD34_B24607F7CD78(state, frame_length, sample_rate);
}
/* Does nothing; the block is the caller's. */
static inline void suppressor_destroy(SuppressorState* state) { Aec42A19A6C_D74B_46cd_B600_62192D6C74DF(state); }
/* Same as suppressor_run; the third argument is not read. */
static inline int32_t suppressor_run_legacy(SuppressorState* state, int16_t* frame, void* unused) {
    return Aec244D5657_4D33_40ad_A468_ED8359340CA5(state, frame, unused);
}
/* Enhances frame in place (the output lags the input by one frame) and
 * returns the speech flag (always 1 unless speech detection is on). */
static inline int32_t suppressor_run(SuppressorState* state, int16_t* frame) {
    return Aec0E3E4A52_068F_45fa_95EF_B67F33F3AC43(state, frame);
}
/* Updates the noise estimate from frame without changing it. */
static inline void suppressor_update_estimates(SuppressorState* state, int16_t* frame) {
    AecED606F05_32EA_4b4e_BEB2_980F377C87B0(state, frame);
}
/* Returns 0, or -1 for an unknown request. */
static inline int32_t suppressor_control(SuppressorState* state, int32_t request, void* argument) {
    return Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE(state, request, argument);
}

#endif /* QZAEC_NO_ROLE_NAMES */

/* ---- checking path ------------------------------------------------------ */

/* The functions above check nothing: a configuration outside the record's
 * capacities writes outside the block. These inline checks (nothing of them
 * is in the library) say whether a configuration fits, before creation:
 *
 *   int32_t code = qzaec_check_canceller(frame_length, filter_length, 16000);
 *   if (code != QZAEC_CHECK_OK) { fprintf(stderr, "%s\n", qzaec_check_message(code)); return -1; }
 *
 * Each check returns QZAEC_CHECK_OK (0) or the code of the first limit that
 * the arguments break, in the order of the arguments. */
enum {
    QZAEC_CHECK_OK = 0,
    QZAEC_CHECK_CANCELLER_FRAME_LENGTH = 1,         /* not 1 ... 128 */
    QZAEC_CHECK_CANCELLER_FRAME_FACTORS = 2,        /* a prime factor above 17 */
    QZAEC_CHECK_CANCELLER_FILTER_LENGTH = 3,        /* not 1 ... 8 frames */
    QZAEC_CHECK_CANCELLER_MIC_COUNT = 4,            /* not 1 */
    QZAEC_CHECK_CANCELLER_SPEAKER_COUNT = 5,        /* not 1 */
    QZAEC_CHECK_CANCELLER_SAMPLE_RATE = 6,          /* not 1 ... 32767 */
    QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH = 7,        /* not 2 ... 128 */
    QZAEC_CHECK_SUPPRESSOR_FRAME_ODD = 8,           /* odd */
    QZAEC_CHECK_SUPPRESSOR_FRAME_FACTORS = 9,       /* a prime factor above 17 */
    QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE = 10,        /* not 1 ... 65535 */
    QZAEC_CHECK_LINK_FRAME_LENGTH = 11,             /* frame lengths differ */
    QZAEC_CANCELLER_MAX_SAMPLE_RATE = 32767,
    QZAEC_SUPPRESSOR_MAX_SAMPLE_RATE = 65535,
    QZAEC_MAX_RADIX = 17
};

/* 1 when n >= 1 has no prime factor above 17 (the transforms' largest
 * radix), else 0. */
static inline int32_t qzaec_small_factors(int32_t n) {
    int32_t p;
    if (n < 1) return 0;
    for (p = 2; p <= QZAEC_MAX_RADIX; ++p) {
        while (n % p == 0) n /= p;
    }
    return n == 1;
}

/* A canceller made by canceller_init_multi(state, frame_length,
 * filter_length, mic_count, speaker_count) and run at sample_rate Hz (16000
 * unless CANCELLER_SET_SAMPLE_RATE sets another). */
static inline int32_t qzaec_check_canceller_multi(int32_t frame_length, int32_t filter_length, int32_t mic_count,
                                                  int32_t speaker_count, int32_t sample_rate) {
    if (frame_length < 1 || frame_length > CANCELLER_MAX_FRAME_LENGTH) return QZAEC_CHECK_CANCELLER_FRAME_LENGTH;
    if (!qzaec_small_factors(frame_length)) return QZAEC_CHECK_CANCELLER_FRAME_FACTORS;
    if (filter_length < 1 || filter_length > CANCELLER_MAX_BLOCKS * frame_length) {
        return QZAEC_CHECK_CANCELLER_FILTER_LENGTH;
    }
    if (mic_count != 1) return QZAEC_CHECK_CANCELLER_MIC_COUNT;
    if (speaker_count != 1) return QZAEC_CHECK_CANCELLER_SPEAKER_COUNT;
    if (sample_rate < 1 || sample_rate > QZAEC_CANCELLER_MAX_SAMPLE_RATE) return QZAEC_CHECK_CANCELLER_SAMPLE_RATE;
    return QZAEC_CHECK_OK;
}

/* A canceller made by canceller_init(state, frame_length, filter_length). */
static inline int32_t qzaec_check_canceller(int32_t frame_length, int32_t filter_length, int32_t sample_rate) {
    return qzaec_check_canceller_multi(frame_length, filter_length, 1, 1, sample_rate);
}

/* A suppressor made by suppressor_init(state, frame_length, sample_rate). */
static inline int32_t qzaec_check_suppressor(int32_t frame_length, int32_t sample_rate) {
    if (frame_length < 2 || frame_length > SUPPRESSOR_MAX_FRAME_LENGTH) return QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH;
    if (frame_length % 2 != 0) return QZAEC_CHECK_SUPPRESSOR_FRAME_ODD;
    if (!qzaec_small_factors(frame_length)) return QZAEC_CHECK_SUPPRESSOR_FRAME_FACTORS;
    if (sample_rate < 1 || sample_rate > QZAEC_SUPPRESSOR_MAX_SAMPLE_RATE) return QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE;
    return QZAEC_CHECK_OK;
}

/* SUPPRESSOR_LINK_CANCELLER between a suppressor and a canceller of these
 * frame lengths: the residual echo lines up bin for bin only when equal. */
static inline int32_t qzaec_check_link(int32_t suppressor_frame_length, int32_t canceller_frame_length) {
    return suppressor_frame_length == canceller_frame_length ? QZAEC_CHECK_OK : QZAEC_CHECK_LINK_FRAME_LENGTH;
}

/* The parameter, its limit and the allowed range, for a check's code. */
static inline const char* qzaec_check_message(int32_t code) {
    switch (code) {
        case QZAEC_CHECK_OK:
            return "configuration fits";
        case QZAEC_CHECK_CANCELLER_FRAME_LENGTH:
            return "canceller frame_length out of range: allowed 1 to 128 samples";
        case QZAEC_CHECK_CANCELLER_FRAME_FACTORS:
            return "canceller frame_length has a prime factor above 17: allowed 1 to 128 samples "
                   "with prime factors of at most 17";
        case QZAEC_CHECK_CANCELLER_FILTER_LENGTH:
            return "canceller filter_length out of range: allowed 1 to 8 * frame_length samples";
        case QZAEC_CHECK_CANCELLER_MIC_COUNT:
            return "canceller mic_count out of range: allowed 1 (one microphone)";
        case QZAEC_CHECK_CANCELLER_SPEAKER_COUNT:
            return "canceller speaker_count out of range: allowed 1 (one loudspeaker)";
        case QZAEC_CHECK_CANCELLER_SAMPLE_RATE:
            return "canceller sample_rate out of range: allowed 1 to 32767 Hz";
        case QZAEC_CHECK_SUPPRESSOR_FRAME_LENGTH:
            return "suppressor frame_length out of range: allowed 2 to 128 samples";
        case QZAEC_CHECK_SUPPRESSOR_FRAME_ODD:
            return "suppressor frame_length is odd: allowed even lengths from 2 to 128 samples";
        case QZAEC_CHECK_SUPPRESSOR_FRAME_FACTORS:
            return "suppressor frame_length has a prime factor above 17: allowed even lengths from 2 to 128 "
                   "samples with prime factors of at most 17";
        case QZAEC_CHECK_SUPPRESSOR_SAMPLE_RATE:
            return "suppressor sample_rate out of range: allowed 1 to 65535 Hz";
        case QZAEC_CHECK_LINK_FRAME_LENGTH:
            return "linked canceller frame_length differs from the suppressor's: allowed only the same frame length";
        default:
            return "unknown check code";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* QZAEC_KERNEL_H */
