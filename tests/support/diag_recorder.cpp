/*
 * Implements the library's diagnostic hooks by appending a record of each call to one shared log,
 * which tests count by exact text and clear between checks. The hooks only record: even diag_fatal
 * returns to its caller.
 */
#include "diag_recorder.h"

#include "diag_hooks.h"

namespace qz_test {

std::vector<DiagRecord>& diag_log() {
    // Built on first use, so a hook called during static initialisation already finds a log.
    static std::vector<DiagRecord> log;
    return log;
}

void diag_clear() { diag_log().clear(); }

int diag_count(const std::string& text) {
    int n = 0;
    for (const auto& r : diag_log()) n += r.text == text ? 1 : 0;
    return n;
}

}  // namespace qz_test

namespace qz {

void diag_warning(const char* text) {
    qz_test::diag_log().push_back({qz_test::DiagKind::warning, text, 0, ""});
}

void diag_warning_int(const char* text, int32_t value) {
    qz_test::diag_log().push_back({qz_test::DiagKind::warning_int, text, value, ""});
}

void diag_fatal(const char* text, const char* module, int32_t line) {
    qz_test::diag_log().push_back({qz_test::DiagKind::fatal, text, line, module});
}

// Returns nullptr after recording the size, so it supplies no memory.
void* alloc_hook(int32_t byte_count) {
    qz_test::diag_log().push_back({qz_test::DiagKind::alloc, "", byte_count, ""});
    return nullptr;
}

}  // namespace qz
