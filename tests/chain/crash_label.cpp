// The label of the running configuration, printed when a sanitizer reports
// an error or a fatal signal arrives, so that a crash names the case.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "chain_fixture.h"

namespace qz_chain {

CrashLabel& crash_label() {
    static CrashLabel label;
    return label;
}

namespace {

void print_label() {
    const CrashLabel& label = crash_label();
    if (label.config == nullptr) return;
    char text[640];
    const int n = std::snprintf(text, sizeof text, "\n*** while running: %s; %s, frame %d, op %c\n", label.config,
                                label.segment ? label.segment : "setup", label.frame, label.op ? label.op : '-');
    if (n <= 0) return;
    const size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    const ssize_t ignored = write(2, text, length);
    (void)ignored;
}

#if !QZ_CHAIN_ASAN
void on_fatal_signal(int signal_number) {
    print_label();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Under the sanitizers their own signal handlers stay in place.
struct Install {
    Install() {
        for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(s, on_fatal_signal);
    }
} install;
#endif

}  // namespace
}  // namespace qz_chain

#if QZ_CHAIN_ASAN
// AddressSanitizer and UBSan end every report with its one-line summary
// through this hook (the runtime's own definition is weak); the label
// follows the summary.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
    const ssize_t ignored = write(2, summary, std::strlen(summary));
    (void)ignored;
    const ssize_t newline = write(2, "\n", 1);
    (void)newline;
    qz_chain::print_label();
}

// UBSan prints its summary only when asked.
extern "C" const char* __ubsan_default_options() { return "print_summary=1"; }
#endif
