// Test-side diagnostic hooks: every report the library makes is recorded
// here, in order, so tests can assert on texts, values, modules and lines.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace qz_test {

enum class DiagKind { warning, warning_int, fatal, alloc };

struct DiagRecord {
    DiagKind kind;
    std::string text;    // report text (empty for alloc)
    int32_t value;       // value of warning_int, line of fatal, bytes of alloc
    std::string module;  // module of fatal
};

// The reports since the last clear.
std::vector<DiagRecord>& diag_log();
void diag_clear();

// Number of recorded reports with this text.
int diag_count(const std::string& text);

}  // namespace qz_test
