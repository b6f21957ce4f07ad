// Every text the library reports through the diagnostic hooks (diag_hooks.h),
// defined once here for the library and for the tests that check its reports.
// The texts are the library's own words, kept exactly (trailing newlines and
// spaces included); a *_INT text is followed by a value.
#pragma once

namespace qz {

// Playback queue (canceller/playback_queue.cpp).
inline constexpr char DIAG_FIRST_PLAYBACK_DISCARDED[] = "discarded first playback frame";
inline constexpr char DIAG_PLAYBACK_QUEUE_FULL[] =
    "Had to discard a playback frame (your application is buggy and/or got xruns)";
inline constexpr char DIAG_PLAYBACK_AUTO_FILL[] =
    "Auto-filling the buffer (your application is buggy and/or got xruns)";
inline constexpr char DIAG_NO_PLAYBACK_FRAME[] =
    "No playback frame available (your application is buggy and/or got xruns)";

// Canceller (canceller/adaptation.cpp, canceller/canceller_state.cpp).
inline constexpr char DIAG_CANCELLER_RESET[] =
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.";
inline constexpr char DIAG_UNSUPPORTED_RATE_INT[] = "Unsupported sample rate: ";
inline constexpr char DIAG_UNKNOWN_CANCELLER_REQUEST_INT[] = "Unknown tovic_echo_ctl request: ";

// Suppressor (suppressor/suppressor_state.cpp).
inline constexpr char DIAG_SPEECH_DETECTION_SET[] = "The VAD has been replaced by a hack pending a complete rewrite";
inline constexpr char DIAG_UNKNOWN_SUPPRESSOR_REQUEST_INT[] = "Unknown tovic_preprocess_ctl request: ";

// Pseudo-floats (fixed/pseudo_float.cpp).
inline constexpr char DIAG_PSEUDO_FLOAT_DIVISION_INT[] = "Attempted to divide by";

// Transforms (fft/): the fatal reports carry a module name and a line.
inline constexpr char DIAG_FFT_RADIX_TOO_LARGE[] = "KissFFT: max radix supported is 17";
inline constexpr char DIAG_FFT_IN_PLACE[] = "In-place FFT not supported";
inline constexpr char DIAG_REAL_FFT_DIRECTION[] = "kiss fft usage error: improper alloc\n";
inline constexpr char DIAG_REAL_FFT_ODD[] = "Real FFT optimization must be even.\n";
inline constexpr char DIAG_MODULE_FFT[] = "kiss_fft";
inline constexpr char DIAG_MODULE_REAL_FFT[] = "kiss_fftr";

// Every report text, for checks that a report is one of the library's.
inline constexpr const char* DIAG_TEXTS[] = {
    DIAG_FIRST_PLAYBACK_DISCARDED, DIAG_PLAYBACK_QUEUE_FULL,  DIAG_PLAYBACK_AUTO_FILL,
    DIAG_NO_PLAYBACK_FRAME,        DIAG_CANCELLER_RESET,      DIAG_UNSUPPORTED_RATE_INT,
    DIAG_UNKNOWN_CANCELLER_REQUEST_INT, DIAG_SPEECH_DETECTION_SET, DIAG_UNKNOWN_SUPPRESSOR_REQUEST_INT,
    DIAG_PSEUDO_FLOAT_DIVISION_INT, DIAG_FFT_RADIX_TOO_LARGE, DIAG_FFT_IN_PLACE,
    DIAG_REAL_FFT_DIRECTION,       DIAG_REAL_FFT_ODD,
};

}  // namespace qz
