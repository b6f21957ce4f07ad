/*
 * Discards each report and returns, so callers carry on even after diag_fatal.
 */
#include "diag_hooks.h"

namespace qz {

void diag_warning(const char*) {}
void diag_warning_int(const char*, int32_t) {}
void diag_fatal(const char*, const char*, int32_t) {}
void* alloc_hook(int32_t) { return nullptr; }

}  // namespace qz
