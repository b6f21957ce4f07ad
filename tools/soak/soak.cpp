// Soak run of the whole chain: a canceller (128-sample frames, 1024-tap
// filter) and a linked suppressor with speech detection on, at 16 kHz, on
// an hour (by default) of generated audio. The audio is a cycle of scenes;
// each scene is a disturbance (speech-like far end, double talk, silence,
// full-scale clipping, DC steps, tones, sweeps, white and pink noise, echo
// path changes, an echo path that vanishes) followed by a probe stretch: a
// pink-noise far end through the current echo path with only a faint
// near-end noise. Invariants, checked as it runs:
//   - in every probe the canceller's echo reduction (microphone over output
//     energy, per second) comes back above FLOOR_DB within RECOVERY_SECONDS
//     and is above it in the probe's last second;
//   - every speech flag is 0 or 1, the speech probability and every applied
//     gain lie in 0 ... 32767 (Q15);
//   - the divergence reset fires only in scenes whose echo path changed;
// and the FNV-1a checksum of both outputs and the flags, identical on every
// build, is printed (and compared with --expect).
//
//   soak [--seconds N] [--expect HEX] [--verbose] [--dump FILE]
//
// --dump writes each frame's loudspeaker, microphone and output samples
// (int16, native order) to FILE, to find where two builds part.
//
// All signals are integer arithmetic, so host and ARM make the same input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <memory>

#include "canceller/canceller.h"
#include "diag_hooks.h"
#include "suppressor/suppressor.h"

namespace {

constexpr int32_t RATE = 16000;
constexpr int32_t L = 128;
constexpr int32_t FILTER = 1024;
constexpr int32_t FRAMES_PER_SECOND = RATE / L;  // 125
constexpr int32_t PROBE_SECONDS = 12;
constexpr double FLOOR_DB = 15.0;
constexpr int32_t RECOVERY_SECONDS = 4;
constexpr int32_t PATH_TAPS = 256;
constexpr int32_t MAX_DELAY = 600;

const char* const RESET_TEXT =
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.";

int64_t resets_reported = 0;

}  // namespace

// The soak counts the divergence resets; every other report is ignored.
namespace qz {
void diag_warning(const char* text) {
    if (strcmp(text, RESET_TEXT) == 0) ++resets_reported;
}
void diag_warning_int(const char*, int32_t) {}
void diag_fatal(const char* text, const char* module, int32_t line) {
    fprintf(stderr, "soak: transform precondition broken: %s (%s:%d)\n", text, module, static_cast<int>(line));
    exit(2);
}
void* alloc_hook(int32_t) { return nullptr; }
}  // namespace qz

namespace {

int16_t clamp16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

struct Rng {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    // Uniform in [-2^(bits-1), 2^(bits-1)).
    int32_t uniform(int bits) { return static_cast<int32_t>(next() >> (32 - bits)) - (1 << (bits - 1)); }
    int32_t below(int32_t n) { return static_cast<int32_t>((uint64_t{next()} * static_cast<uint32_t>(n)) >> 32); }
};

// sin(2 pi phase / 2^32) in Q15, a corrected parabola (error below 0.1 %).
int32_t sine(uint32_t phase) {
    const int32_t h = static_cast<int32_t>((phase >> 17) & 0x7fff);  // position in the half turn, Q15
    const int32_t p = static_cast<int32_t>((int64_t{4} * h * (32768 - h)) >> 15);
    const int32_t y = p + static_cast<int32_t>(((int64_t{p} * p >> 15) - p) * 7373 >> 15);
    return (phase & 0x80000000u) ? -y : y;
}

// White noise, pink noise (Voss-McCartney, eight rows), speech-like
// syllables (a pulse train of a wandering pitch through two resonances,
// under a syllable envelope with pauses), tones and sweeps; each with its
// own state, level in Q0 (peak about the level).
class Voice {
public:
    explicit Voice(uint32_t seed) : rng_{seed} {}

    int32_t white(int32_t level) { return static_cast<int32_t>((int64_t{rng_.uniform(16)} * level) >> 15); }

    int32_t pink(int32_t level) {
        ++count_;
        const uint32_t changed = count_ & (~count_ + 1u);  // lowest set bit picks the row
        for (int r = 0; r < 8; ++r) {
            if (changed & (1u << r)) {
                sum_ -= rows_[r];
                rows_[r] = rng_.uniform(13);
                sum_ += rows_[r];
            }
        }
        return static_cast<int32_t>((int64_t{sum_ + rng_.uniform(13)} * level) >> 15);
    }

    int32_t speech(int32_t level) {
        // Syllables of 150 ... 300 ms, pauses of 50 ... 500 ms.
        if (--left_ <= 0) {
            voiced_ = !voiced_;
            left_ = voiced_ ? 2400 + rng_.below(2400) : 800 + rng_.below(7200);
            f1_ = 300 + rng_.below(600);
            f2_ = 900 + rng_.below(1600);
        }
        env_ += ((voiced_ ? 32767 : 0) - env_) >> 7;
        // Pitch 100 ... 220 Hz, wandering.
        pitch_phase_ += static_cast<uint32_t>((160 + (sine(pitch_wander_ += 9000) >> 9)) * 268435);
        const int32_t pulse = pitch_phase_ < last_pitch_ ? 24000 : 0;
        last_pitch_ = pitch_phase_;
        const int32_t excitation = pulse + (rng_.uniform(16) >> 4);
        const int32_t a = resonate(r1_, excitation, f1_);
        const int32_t b = resonate(r2_, excitation, f2_);
        const int64_t v = (int64_t{a + (b >> 1)} * env_) >> 15;
        return static_cast<int32_t>((v * level) >> 14);
    }

    int32_t tone(int32_t level, int32_t hz) {
        tone_phase_ += static_cast<uint32_t>(hz) * 268435u;  // 2^32 / 16000 per Hz
        return static_cast<int32_t>((int64_t{sine(tone_phase_)} * level) >> 15);
    }

    // A sweep from 100 Hz to 7 kHz and back over `period` samples.
    int32_t sweep(int32_t level, int32_t period) {
        sweep_t_ = (sweep_t_ + 1) % period;
        const int32_t half = period / 2;
        const int32_t pos = sweep_t_ < half ? sweep_t_ : period - sweep_t_;
        const int32_t hz = 100 + static_cast<int32_t>(int64_t{6900} * pos / half);
        return tone(level, hz);
    }

private:
    struct Resonator {
        int32_t y1 = 0, y2 = 0;
    };
    // Two-pole resonance at hz, pole radius 0.97, gain about unity at the peak.
    static int32_t resonate(Resonator& r, int32_t x, int32_t hz) {
        const int32_t c = sine(static_cast<uint32_t>(hz) * 268435u + 0x40000000u);  // cos, Q15
        const int64_t y = (int64_t{x} * 983 >> 15) + ((int64_t{2 * 31785} * c >> 15) * r.y1 >> 15) -
                          (int64_t{31522} * r.y2 >> 15);
        r.y2 = r.y1;
        r.y1 = static_cast<int32_t>(y > 4000000 ? 4000000 : (y < -4000000 ? -4000000 : y));
        return r.y1;
    }

    Rng rng_;
    uint32_t count_ = 0;
    int32_t rows_[8] = {}, sum_ = 0;
    int32_t left_ = 0, env_ = 0, f1_ = 500, f2_ = 1500;
    bool voiced_ = false;
    uint32_t pitch_phase_ = 0, last_pitch_ = 0, pitch_wander_ = 0, tone_phase_ = 0;
    int32_t sweep_t_ = 0;
    Resonator r1_, r2_;
};

// The loudspeaker-to-microphone path: a delay and a decaying random
// response, Q15 taps.
struct EchoPath {
    int32_t delay = 0;
    int32_t taps[PATH_TAPS] = {};
    bool silent = false;

    static EchoPath make(Rng& rng, int32_t delay, int32_t gain_q15) {
        EchoPath p;
        p.delay = delay;
        int32_t decay = gain_q15;
        for (int32_t k = 0; k < PATH_TAPS; ++k) {
            p.taps[k] = static_cast<int32_t>((int64_t{rng.uniform(16)} * decay) >> 15);
            decay = (decay * 32200) >> 15;
        }
        return p;
    }
};

enum class Disturbance {
    speech,        // far-end speech, echo only
    double_talk,   // far and near speech together
    silence,       // nothing at all
    clipping,      // the far end driven into full-scale clipping, the microphone clipping too
    dc_steps,      // the microphone steps between DC offsets
    tone,          // one steady far-end tone
    sweep,         // a far-end sweep
    white,         // white noise at both ends
    pink,          // pink noise at both ends
    near_only,     // near-end speech, far end silent
    path_change,   // far-end speech through a new echo path
    path_vanish,   // the echo path is gone for a while, then a new one
    count
};

const char* name_of(Disturbance d) {
    static const char* const names[] = {"speech", "double-talk", "silence", "clipping", "dc-steps", "tone",
                                        "sweep", "white", "pink", "near-only", "path-change", "path-vanish"};
    return names[static_cast<int>(d)];
}

struct Scene {
    Disturbance kind;
    int32_t seconds;  // of the disturbance; the probe follows
    int32_t far_level, near_level;
};

class Soak {
public:
    Soak()
        : canceller_bytes_(new unsigned char[sizeof(CancellerState)]()),
          suppressor_bytes_(new unsigned char[sizeof(SuppressorState)]()),
          far_voice_(101),
          near_voice_(202),
          probe_voice_(303),
          rng_{404} {
        qz::canceller_init(canceller(), L, FILTER);
        qz::suppressor_init(suppressor(), L, RATE);
        qz::suppressor_control(suppressor(), SUPPRESSOR_LINK_CANCELLER, canceller());
        int32_t on = 1;
        qz::suppressor_control(suppressor(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
        path_ = EchoPath::make(rng_, 200, 9000);
    }

    // Runs scenes until `seconds` of audio have passed; returns the failures.
    int32_t run(int64_t seconds, bool verbose) {
        verbose_ = verbose;
        const int64_t frames = seconds * FRAMES_PER_SECOND;
        for (int64_t cycle = 0; frame_ < frames; ++cycle) {
            for (int k = 0; k < static_cast<int>(Disturbance::count) && frame_ < frames; ++k) {
                const Scene scene = scene_for(static_cast<Disturbance>(k), cycle);
                run_scene(scene, frames);
            }
        }
        return failures_;
    }

    void summary(int64_t seconds) const {
        printf("soak: %lld s of 16 kHz audio, %lld frames, %lld scenes\n", static_cast<long long>(seconds),
               static_cast<long long>(frame_), static_cast<long long>(scenes_));
        printf("soak: echo reduction in the probes: back above %.0f dB after %.0f ... %.0f s (bound %d s), "
               "last second %.1f ... %.1f dB\n",
               FLOOR_DB, worst_recovery_[0], worst_recovery_[1], RECOVERY_SECONDS, last_db_[0], last_db_[1]);
        printf("soak: divergence resets %lld (all in scenes whose echo path changed: %s), speech frames %lld\n",
               static_cast<long long>(resets_reported), unjustified_resets_ == 0 ? "yes" : "NO",
               static_cast<long long>(speech_frames_));
        printf("soak: gains %d ... %d, speech probability %d ... %d\n", gain_range_[0], gain_range_[1],
               probability_range_[0], probability_range_[1]);
        printf("soak: checksum %08x\n", checksum_);
    }

    uint32_t checksum() const { return checksum_; }
    void dump_to(FILE* file) { dump_ = file; }

private:
    CancellerState* canceller() { return reinterpret_cast<CancellerState*>(canceller_bytes_.get()); }
    SuppressorState* suppressor() { return reinterpret_cast<SuppressorState*>(suppressor_bytes_.get()); }

    Scene scene_for(Disturbance kind, int64_t cycle) {
        // Levels and lengths vary from cycle to cycle.
        const int32_t v = static_cast<int32_t>(cycle % 4);
        Scene s{kind, 5 + v, 4000 + 3000 * v, 1500 + 1000 * v};
        if (kind == Disturbance::clipping) s.far_level = 60000 + 20000 * v;
        return s;
    }

    // A new echo path (the draws in a fixed order, so every build makes the same).
    void new_path() {
        const int32_t delay = rng_.below(MAX_DELAY - PATH_TAPS);
        const int32_t gain = 6000 + rng_.below(10000);
        path_ = EchoPath::make(rng_, delay, gain);
    }

    void fail(const char* what, double value) {
        ++failures_;
        if (failures_ <= 20) {
            printf("soak: FAILED at %.1f s (scene %lld, %s): %s (%.2f)\n", static_cast<double>(frame_) / FRAMES_PER_SECOND,
                   static_cast<long long>(scenes_), name_of(kind_), what, value);
        }
    }

    void run_scene(const Scene& scene, int64_t frame_limit) {
        ++scenes_;
        kind_ = scene.kind;
        const int64_t resets_before = resets_reported;
        const bool path_changes = scene.kind == Disturbance::path_change || scene.kind == Disturbance::path_vanish;
        if (path_changes) {
            new_path();
        }
        path_.silent = scene.kind == Disturbance::path_vanish;
        const int32_t disturbance_frames = scene.seconds * FRAMES_PER_SECOND;
        for (int32_t f = 0; f < disturbance_frames && frame_ < frame_limit; ++f) {
            if (scene.kind == Disturbance::path_vanish && f == disturbance_frames / 2) {
                new_path();
            }
            frame(scene, f, nullptr);
        }
        // The probe: pink noise far end, faint near-end noise.
        double first_good = -1.0, last_db = 0.0;
        for (int32_t second = 0; second < PROBE_SECONDS && frame_ < frame_limit; ++second) {
            Energies e;
            for (int32_t f = 0; f < FRAMES_PER_SECOND && frame_ < frame_limit; ++f) frame(Scene{}, -1, &e);
            last_db = 10.0 * std::log10((static_cast<double>(e.mic) + 1.0) / (static_cast<double>(e.out) + 1.0));
            if (first_good < 0.0 && last_db >= FLOOR_DB) first_good = second + 1;
        }
        if (frame_ >= frame_limit) return;  // the run ended inside this probe
        if (verbose_) {
            printf("%8.1f s  %-12s probe: above %.0f dB after %4.0f s, last second %5.1f dB, resets %lld\n",
                   static_cast<double>(frame_) / FRAMES_PER_SECOND, name_of(scene.kind), FLOOR_DB, first_good, last_db,
                   static_cast<long long>(resets_reported - resets_before));
        }
        if (first_good < 0.0 || first_good > RECOVERY_SECONDS) fail("echo reduction did not come back in time", first_good);
        if (last_db < FLOOR_DB) fail("echo reduction below the floor at the end of the probe", last_db);
        if (resets_reported != resets_before && !path_changes) {
            ++unjustified_resets_;
            fail("divergence reset without an echo-path change", static_cast<double>(resets_reported - resets_before));
        }
        note_range(worst_recovery_, first_good);
        note_range(last_db_, last_db);
    }

    template <typename T>
    void note_range(T* range, T v) {
        if (!range_set_[range == worst_recovery_ ? 0 : 1]) {
            range[0] = range[1] = v;
            range_set_[range == worst_recovery_ ? 0 : 1] = true;
        }
        range[0] = v < range[0] ? v : range[0];
        range[1] = v > range[1] ? v : range[1];
    }

    struct Energies {
        int64_t mic = 0, out = 0;
    };

    // One frame of the scene (probe when f < 0): makes the signals, runs the
    // chain, checks the suppressor and folds both outputs into the checksum.
    void frame(const Scene& scene, int32_t f, Energies* energies) {
        int16_t far[L], mic[L], out[L];
        for (int32_t i = 0; i < L; ++i) {
            int32_t x = 0, near = 0;
            const int32_t t = f * L + i;
            if (f < 0) {
                x = probe_voice_.pink(8000);
                near = near_voice_.white(30);
            } else {
                switch (scene.kind) {
                    case Disturbance::speech:
                    case Disturbance::path_change: x = far_voice_.speech(scene.far_level); break;
                    // Steady noise, so that the filter's error stays above the
                    // microphone's long enough for the divergence reset.
                    case Disturbance::path_vanish:
                        x = far_voice_.white(scene.far_level);
                        near = near_voice_.white(30);
                        break;
                    case Disturbance::double_talk:
                        x = far_voice_.speech(scene.far_level);
                        near = near_voice_.speech(scene.near_level * 2);
                        break;
                    case Disturbance::silence: break;
                    case Disturbance::clipping:
                        x = far_voice_.speech(scene.far_level);
                        near = near_voice_.white(2000);
                        break;
                    case Disturbance::dc_steps:
                        x = far_voice_.speech(scene.far_level);
                        near = ((t / 8000) % 3 - 1) * (4000 + scene.near_level);
                        break;
                    case Disturbance::tone: x = far_voice_.tone(scene.far_level, 440 + 200 * (scene.seconds - 5)); break;
                    case Disturbance::sweep: x = far_voice_.sweep(scene.far_level, 3 * RATE); break;
                    case Disturbance::white:
                        x = far_voice_.white(scene.far_level);
                        near = near_voice_.white(scene.near_level);
                        break;
                    case Disturbance::pink:
                        x = far_voice_.pink(scene.far_level);
                        near = near_voice_.pink(scene.near_level);
                        break;
                    case Disturbance::near_only: near = near_voice_.speech(scene.near_level * 3); break;
                    case Disturbance::count: break;
                }
            }
            far[i] = clamp16(x);
            history_[history_at_] = far[i];
            int64_t echo = 0;
            if (!path_.silent) {
                for (int32_t k = 0; k < PATH_TAPS; ++k) {
                    echo += int64_t{path_.taps[k]} * history_[(history_at_ - path_.delay - k) & (HISTORY - 1)];
                }
            }
            history_at_ = (history_at_ + 1) & (HISTORY - 1);
            mic[i] = clamp16((echo >> 15) + near);
            if (energies) energies->mic += int64_t{mic[i]} * mic[i];
        }
        qz::canceller_process(canceller(), mic, far, out);
        if (dump_) {
            fwrite(far, sizeof far, 1, dump_);
            fwrite(mic, sizeof mic, 1, dump_);
            fwrite(out, sizeof out, 1, dump_);
        }
        for (int32_t i = 0; i < L; ++i) {
            checksum_ = fold(checksum_, out[i]);
            if (energies) energies->out += int64_t{out[i]} * out[i];
        }
        const int32_t flag = qz::suppressor_run(suppressor(), out);
        for (int32_t i = 0; i < L; ++i) checksum_ = fold(checksum_, out[i]);
        checksum_ = fold(checksum_, static_cast<int16_t>(flag));
        if (flag != 0 && flag != 1) fail("speech flag out of range", flag);
        speech_frames_ += flag;
        check_suppressor();
        ++frame_;
    }

    void check_suppressor() {
        const SuppressorState* s = suppressor();
        for (int32_t i = 0; i < L; ++i) {
            const int32_t g = s->applied_gain[i];
            if (g < 0) fail("applied gain below zero", g);
            gain_range_[0] = g < gain_range_[0] ? g : gain_range_[0];
            gain_range_[1] = g > gain_range_[1] ? g : gain_range_[1];
        }
        const int32_t p = s->speech_probability;
        if (p < 0) fail("speech probability below zero", p);
        probability_range_[0] = p < probability_range_[0] ? p : probability_range_[0];
        probability_range_[1] = p > probability_range_[1] ? p : probability_range_[1];
    }

    static uint32_t fold(uint32_t hash, int16_t v) {
        const uint16_t bits = static_cast<uint16_t>(v);
        hash = (hash ^ (bits & 0xffu)) * 16777619u;
        return (hash ^ (bits >> 8)) * 16777619u;
    }

    static constexpr int32_t HISTORY = 1024;  // a power of two above MAX_DELAY + PATH_TAPS

    std::unique_ptr<unsigned char[]> canceller_bytes_, suppressor_bytes_;
    Voice far_voice_, near_voice_, probe_voice_;
    Rng rng_;
    EchoPath path_;
    int16_t history_[HISTORY] = {};
    int32_t history_at_ = 0;
    int64_t frame_ = 0, scenes_ = 0, speech_frames_ = 0;
    Disturbance kind_ = Disturbance::speech;
    int32_t failures_ = 0, unjustified_resets_ = 0;
    bool verbose_ = false;
    FILE* dump_ = nullptr;
    uint32_t checksum_ = 2166136261u;
    double worst_recovery_[2] = {0, 0}, last_db_[2] = {0, 0};
    bool range_set_[2] = {false, false};
    int32_t gain_range_[2] = {32767, 0}, probability_range_[2] = {32767, 0};
};

}  // namespace

int main(int argc, char** argv) {
    int64_t seconds = 3600;
    bool verbose = false, check = false;
    FILE* dump = nullptr;
    uint32_t expect = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = strtoll(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
            expect = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 16));
            check = true;
        } else if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            dump = fopen(argv[++i], "wb");
        } else if (strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else {
            fprintf(stderr, "usage: soak [--seconds N] [--expect HEX] [--verbose] [--dump FILE]\n");
            return 2;
        }
    }
    Soak soak;
    soak.dump_to(dump);
    int32_t failures = soak.run(seconds, verbose);
    soak.summary(seconds);
    if (dump) fclose(dump);
    if (check && soak.checksum() != expect) {
        printf("soak: FAILED: checksum %08x, expected %08x\n", soak.checksum(), expect);
        ++failures;
    }
    printf("soak: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
