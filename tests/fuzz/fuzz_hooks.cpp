// Diagnostic hooks of the fuzz targets: every report must be one of the
// library's texts (src/diag_texts.h; src/diag_hooks.h lists the hooks), and no report of a
// broken transform precondition may come from an admissible configuration.
// Anything else stops the run as a finding.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diag_hooks.h"
#include "diag_texts.h"

namespace {

const char* const WARNINGS[] = {
    qz::DIAG_NO_PLAYBACK_FRAME,  qz::DIAG_FIRST_PLAYBACK_DISCARDED, qz::DIAG_PLAYBACK_AUTO_FILL,
    qz::DIAG_PLAYBACK_QUEUE_FULL, qz::DIAG_CANCELLER_RESET,         qz::DIAG_SPEECH_DETECTION_SET,
};
const char* const WARNINGS_INT[] = {
    qz::DIAG_UNKNOWN_CANCELLER_REQUEST_INT, qz::DIAG_UNKNOWN_SUPPRESSOR_REQUEST_INT,
    qz::DIAG_PSEUDO_FLOAT_DIVISION_INT,     qz::DIAG_UNSUPPORTED_RATE_INT,
};

template <size_t N>
void expect_listed(const char* text, const char* const (&list)[N]) {
    for (const char* known : list) {
        if (strcmp(text, known) == 0) return;
    }
    fprintf(stderr, "unlisted report: \"%s\"\n", text);
    abort();
}

}  // namespace

namespace qz {

void diag_warning(const char* text) { expect_listed(text, WARNINGS); }
void diag_warning_int(const char* text, int32_t) { expect_listed(text, WARNINGS_INT); }
void diag_fatal(const char* text, const char* module, int32_t line) {
    fprintf(stderr, "transform precondition broken: \"%s\" (%s:%d)\n", text, module, static_cast<int>(line));
    abort();
}
void* alloc_hook(int32_t) { return nullptr; }

}  // namespace qz
