// Diagnostic and allocation hooks. Every condition the library reports goes
// through these; the shipped versions do nothing, so no behaviour depends on
// them. They are separate link-time definitions so that test programs can
// link recording versions instead.
#pragma once

#include <stdint.h>

namespace qz {

void diag_warning(const char* text);
void diag_warning_int(const char* text, int32_t value);
void diag_fatal(const char* text, const char* module, int32_t line);

// Memory for a transform plan that was given none: always null.
void* alloc_hook(int32_t byte_count);

}  // namespace qz
