/*
 * Tells whether two paths mean one file, and keeps a static table of temporary file names that a
 * signal handler can unlink. Temporary::create() fills a slot of the table and release() clears
 * it, both in ordinary code; on_signal() walks the same slots from inside a signal, so an atomic
 * flag per slot says whether its path may be read. The handlers have to be installed before the
 * first temporary is created, or a signal in between leaves that file behind.
 */
#include "file_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "audio_io.h"

namespace qz_tool {

namespace {

namespace fs = std::filesystem;

struct Identity {
    std::string resolved;           // weakly canonical path
    std::optional<std::pair<dev_t, ino_t>> inode;  // when the file exists
};

// Works for a file that does not exist yet too: weakly_canonical resolves the part of the path
// that exists and keeps the rest, so two spellings of a new output still compare equal. The inode
// stays empty when stat fails.
Identity identify(const std::string& path) {
    Identity id;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path resolved = fs::weakly_canonical(ec ? fs::path(path) : absolute, ec);
    id.resolved = (ec ? absolute : resolved).lexically_normal().string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) id.inode = std::make_pair(st.st_dev, st.st_ino);
    return id;
}

// The inodes catch hard links, which have different resolved paths; the paths decide when either
// file is missing, as for two outputs not yet written.
bool same(const Identity& a, const Identity& b) {
    if (a.inode && b.inode) return *a.inode == *b.inode;
    return a.resolved == b.resolved;
}

// Slots of the temporary files, read by the signal handler: a path is
// written, then its slot marked used; the handler only reads.
constexpr int kSlots = 8;
struct Slot {
    std::atomic<int> used{0};
    char path[PATH_MAX + 1];
};
Slot slots[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction earlier[sizeof kSignals / sizeof kSignals[0]];

extern "C" void on_signal(int sig) {
    for (Slot& s : slots) {
        if (s.used.load(std::memory_order_acquire)) ::unlink(s.path);
    }
    // The signal's own ending: the earlier disposition back, and raised again
    // (blocked while the handler runs, delivered when it returns).
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        if (kSignals[i] == sig) {
            struct sigaction back = earlier[i];
            back.sa_handler = SIG_DFL;
            ::sigaction(sig, &back, nullptr);
        }
    }
    ::raise(sig);
}

sigset_t guarded() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

void refuse_shared_files(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    std::vector<std::pair<const NamedPath*, Identity>> in, out;
    for (const NamedPath& p : inputs) {
        if (p.path != "-" && !p.path.empty()) in.emplace_back(&p, identify(p.path));
    }
    for (const NamedPath& p : outputs) {
        if (p.path != "-" && !p.path.empty()) out.emplace_back(&p, identify(p.path));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [named, id] : in) {
            if (same(out[i].second, id)) {
                throw ToolError(out[i].first->option + " " + out[i].first->path + " is the " + named->option + " input " +
                                    named->path + (out[i].first->path == named->path ? "" : " (" + id.resolved + ")") +
                                    ": it would be overwritten; write the output to another file",
                                kUsageError);
            }
        }
        // Only earlier outputs are compared, so each pair is looked at once and no output is
        // compared with itself.
        for (std::size_t j = 0; j < i; ++j) {
            if (same(out[i].second, out[j].second)) {
                throw ToolError(out[i].first->option + " " + out[i].first->path + " and " + out[j].first->option + " " +
                                    out[j].first->path + " are the same file: give each output a name of its own",
                                kUsageError);
            }
        }
    }
}

void remove_temporaries_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        ::sigaction(kSignals[i], nullptr, &earlier[i]);
        if (earlier[i].sa_handler == SIG_IGN) continue;  // nohup, or a caller's ignored SIGPIPE: left so
        ::sigaction(kSignals[i], &action, nullptr);
    }
}

Temporary::~Temporary() { release(); }

int Temporary::create(std::string& pattern) {
    // Gives up a slot still held, so one object never occupies two.
    release();
    const sigset_t set = guarded();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &set, &before);
    const int fd = ::mkstemp(pattern.data());
    // Kept because the calls that follow may change errno, which the caller reads when the
    // descriptor is -1.
    const int error = errno;
    // The length test leaves room for the terminating zero in Slot::path. With all slots taken
    // slot_ stays -1 and the descriptor is returned all the same.
    if (fd >= 0 && pattern.size() <= PATH_MAX) {
        for (int i = 0; i < kSlots; ++i) {
            if (slots[i].used.load(std::memory_order_relaxed)) continue;
            std::memcpy(slots[i].path, pattern.c_str(), pattern.size() + 1);
            slots[i].used.store(1, std::memory_order_release);
            slot_ = i;
            break;
        }
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return fd;
}

// Clears only the slot's flag. A second call finds slot_ at -1 and does nothing, which lets the
// destructor follow an explicit release.
void Temporary::release() {
    if (slot_ < 0) return;
    slots[slot_].used.store(0, std::memory_order_release);
    slot_ = -1;
}

}  // namespace qz_tool
