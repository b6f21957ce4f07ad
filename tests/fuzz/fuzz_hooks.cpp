// Diagnostic hooks of the fuzz targets: every report must be one of the
// library's texts (src/diag_hooks.h lists the hooks), and no report of a
// broken transform precondition may come from an admissible configuration.
// Anything else stops the run as a finding.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diag_hooks.h"

namespace {

const char* const WARNINGS[] = {
    "No playback frame available (your application is buggy and/or got xruns)",
    "discarded first playback frame",
    "Auto-filling the buffer (your application is buggy and/or got xruns)",
    "Had to discard a playback frame (your application is buggy and/or got xruns)",
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.",
    "The VAD has been replaced by a hack pending a complete rewrite",
};
const char* const WARNINGS_INT[] = {
    "Unknown tovic_echo_ctl request: ",
    "Unknown tovic_preprocess_ctl request: ",
    "Attempted to divide by",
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
