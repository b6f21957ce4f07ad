// Wrap census: the library's sources compiled with QZ_WRAP_CENSUS, so that
// every primitive of src/fixed/primitives.h that wraps or saturates reports
// its call site here. Runs the standard configurations (a canceller and a
// linked suppressor with speech detection at 128/1024/16 kHz, 80/640/8 kHz
// and 64/256/16 kHz) on a speech-like call, on noise and on full-scale
// signals, and lists each site with its count per signal and its source
// line.
//
//   census [--seconds N]     (default 10 s of each signal and configuration)
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "canceller/canceller.h"
#include "diag_hooks.h"
#include "signals.h"
#include "suppressor/suppressor.h"

namespace {

constexpr int SIGNALS = 4;
const char* const SIGNAL_NAMES[SIGNALS] = {"speech", "noise", "full-scale", "full-noise"};

struct Site {
    std::string file;
    int line;
    std::string primitive;
    bool operator<(const Site& o) const { return std::tie(file, line, primitive) < std::tie(o.file, o.line, o.primitive); }
};

std::map<Site, std::array<int64_t, SIGNALS>>& census() {
    static std::map<Site, std::array<int64_t, SIGNALS>> sites;
    return sites;
}
int current_signal = 0;

// The path from src/ on.
std::string relative(const char* file) {
    const char* at = std::strstr(file, "/src/");
    return at ? std::string(at + 1) : std::string(file);
}

}  // namespace

namespace qz {

void census_count(const char* primitive, const char* file, int line) {
    auto [it, fresh] = census().try_emplace(Site{relative(file), line, primitive});
    if (fresh) it->second.fill(0);
    ++it->second[static_cast<size_t>(current_signal)];
}

void diag_warning(const char*) {}
void diag_warning_int(const char*, int32_t) {}
void diag_fatal(const char*, const char*, int32_t) {}
void* alloc_hook(int32_t) { return nullptr; }

}  // namespace qz

namespace {

struct Config {
    int32_t frame_length, filter_length, sample_rate;
};

int16_t clamp16(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// Loudspeaker and microphone of one signal class at one rate.
void make_signal(int kind, int32_t rate, int32_t seconds, std::vector<int16_t>& far, std::vector<int16_t>& mic) {
    const size_t count = static_cast<size_t>(rate) * static_cast<size_t>(seconds);
    std::mt19937 rng(1234u + static_cast<uint32_t>(kind));
    far.assign(count, 0);
    mic.assign(count, 0);
    if (kind == 0 || kind == 2) {
        // A call: far-end speech through a room, near-end noise and talk;
        // for full scale, the same driven eight times over into clipping.
        const qz_signals::Scene scene = qz_signals::make_scene(rate, seconds, 77u);
        const double gain = kind == 2 ? 8.0 : 1.0;
        for (size_t i = 0; i < count && i < scene.speaker.size(); ++i) {
            far[i] = clamp16(gain * scene.speaker[i]);
            mic[i] = clamp16(gain * scene.microphone[i]);
        }
        return;
    }
    if (kind == 1) {
        // Gaussian noise far end through a room, near-end noise 30 dB down.
        std::normal_distribution<double> gauss(0.0, 4000.0), quiet(0.0, 120.0);
        std::vector<double> x(count);
        for (double& v : x) v = gauss(rng);
        const std::vector<double> echo = qz_signals::through(qz_signals::make_room(rate, 20.0, 5u), x);
        for (size_t i = 0; i < count; ++i) {
            far[i] = clamp16(x[i]);
            mic[i] = clamp16(echo[i] + quiet(rng));
        }
        return;
    }
    // Uniform noise over the whole 16-bit range at both ends, independent,
    // with full-scale square bursts every other second.
    std::uniform_int_distribution<int32_t> any(-32768, 32767);
    for (size_t i = 0; i < count; ++i) {
        const bool square = (i / static_cast<size_t>(rate)) % 2 == 1;
        far[i] = square ? static_cast<int16_t>((i / 40) % 2 ? 32767 : -32768) : static_cast<int16_t>(any(rng));
        mic[i] = square ? static_cast<int16_t>((i / 13) % 2 ? -32768 : 32767) : static_cast<int16_t>(any(rng));
    }
}

void run(const Config& c, const std::vector<int16_t>& far, const std::vector<int16_t>& mic) {
    std::unique_ptr<unsigned char[]> cb(new unsigned char[sizeof(CancellerState)]());
    std::unique_ptr<unsigned char[]> sb(new unsigned char[sizeof(SuppressorState)]());
    auto* canceller = reinterpret_cast<CancellerState*>(cb.get());
    auto* suppressor = reinterpret_cast<SuppressorState*>(sb.get());
    qz::canceller_init(canceller, c.frame_length, c.filter_length);
    int32_t rate = c.sample_rate;
    qz::canceller_control(canceller, CANCELLER_SET_SAMPLE_RATE, &rate);
    qz::suppressor_init(suppressor, c.frame_length, c.sample_rate);
    qz::suppressor_control(suppressor, SUPPRESSOR_LINK_CANCELLER, canceller);
    int32_t on = 1;
    qz::suppressor_control(suppressor, SUPPRESSOR_SET_SPEECH_DETECTION, &on);
    const size_t l = static_cast<size_t>(c.frame_length);
    std::vector<int16_t> out(l);
    for (size_t at = 0; at + l <= far.size(); at += l) {
        qz::canceller_process(canceller, &mic[at], &far[at], out.data());
        qz::suppressor_run(suppressor, out.data());
    }
}

std::string source_line(const std::string& root, const Site& site) {
    std::ifstream in(root + "/" + site.file);
    std::string text;
    for (int i = 0; i < site.line && std::getline(in, text); ++i) {
    }
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start);
}

}  // namespace

int main(int argc, char** argv) {
    int32_t seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: census [--seconds N]\n");
            return 2;
        }
    }
    const Config configs[] = {{128, 1024, 16000}, {80, 640, 8000}, {64, 256, 16000}};
    for (current_signal = 0; current_signal < SIGNALS; ++current_signal) {
        for (const Config& c : configs) {
            std::vector<int16_t> far, mic;
            make_signal(current_signal, c.sample_rate, seconds, far, mic);
            run(c, far, mic);
        }
    }
    std::printf("wrap census: configurations 128/1024/16 kHz, 80/640/8 kHz, 64/256/16 kHz, %d s of each signal\n",
                static_cast<int>(seconds));
    std::printf("%-40s %-12s", "site", "primitive");
    for (const char* name : SIGNAL_NAMES) std::printf(" %11s", name);
    std::printf("\n");
    for (const auto& [site, counts] : census()) {
        std::printf("%-40s %-12s", (site.file + ":" + std::to_string(site.line)).c_str(), site.primitive.c_str());
        for (int64_t n : counts) std::printf(" %11lld", static_cast<long long>(n));
        std::printf("\n    %s\n", source_line(QZ_SOURCE_ROOT, site).c_str());
    }
    std::printf("%zu sites wrapped or saturated\n", census().size());
    return 0;
}
