// qzaec: runs the echo canceller and the suppressor on recordings.
//
//   qzaec process --mic MIC.wav --speaker SPK.wav --out OUT.wav [options]
//   qzaec demo [--out-dir DIR]     synthesises a call, cleans it, reports
//
// Recordings are mono 16-bit PCM at one sample rate; the speaker file holds
// what the loudspeaker played, time-aligned with the microphone capture.
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qzAECKernel.h"
#include "signals.h"

namespace {

// The canceller and the suppressor run on the same frames.
constexpr int MAX_FRAME_LENGTH = CANCELLER_MAX_FRAME_LENGTH < SUPPRESSOR_MAX_FRAME_LENGTH
                                     ? CANCELLER_MAX_FRAME_LENGTH
                                     : SUPPRESSOR_MAX_FRAME_LENGTH;

// Both subcommands fill the same set of values. run_demo builds one by position, so inserting or
// reordering a field here changes what that initialiser sets.
struct Settings {
    int frame_length = 128;
    int filter_length = 1024;
    bool suppress = true;
    bool speech_detection = false;
    int noise_db = -15;
    int echo_db = -40;
    int echo_talk_db = -15;
};

// output has exactly as many samples as the microphone signal; frames also counts a last frame
// that was padded with zeros.
struct Result {
    std::vector<int16_t> output;
    int speech_frames = 0;
    int frames = 0;
};

// One canceller and one linked suppressor, frame by frame. The blocks are
// heap-allocated, zero-filled and stay where they are for the whole run.
Result clean(const std::vector<int16_t>& mic, const std::vector<int16_t>& speaker, int sample_rate,
             const Settings& s) {
    auto canceller = std::make_unique<CancellerState>();
    auto suppressor = std::make_unique<SuppressorState>();
    canceller_init(canceller.get(), s.frame_length, s.filter_length);
    // Control calls take their argument by pointer to int32_t, so the parameter is copied into a
    // variable of that type first.
    int32_t rate = sample_rate;
    canceller_control(canceller.get(), CANCELLER_SET_SAMPLE_RATE, &rate);
    suppressor_init(suppressor.get(), s.frame_length, sample_rate);
    // The link hands over the canceller's address, so the canceller must outlive the suppressor's
    // last run. Declared first, it is also destroyed last.
    suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    // One variable carries four settings in turn, which relies on each control call reading it
    // before returning.
    int32_t value = s.speech_detection ? 1 : 0;
    suppressor_control(suppressor.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &value);
    value = s.noise_db;
    suppressor_control(suppressor.get(), SUPPRESSOR_SET_NOISE_ATTENUATION, &value);
    value = s.echo_db;
    suppressor_control(suppressor.get(), SUPPRESSOR_SET_ECHO_ATTENUATION, &value);
    value = s.echo_talk_db;
    suppressor_control(suppressor.get(), SUPPRESSOR_SET_ECHO_ATTENUATION_TALK, &value);

    const size_t frame = static_cast<size_t>(s.frame_length);
    // Rounds up so that a partial last frame is still processed: 1000 samples in frames of 128
    // give 1127 / 128 = 8 frames, or 1024 samples. An empty recording gives 0 frames and an empty
    // output.
    const size_t frames = (mic.size() + frame - 1) / frame;
    Result r;
    r.output.assign(frames * frame, 0);
    std::vector<int16_t> m(frame), p(frame), o(frame);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < frame; ++i) {
            const size_t k = f * frame + i;
            // Past the end of either signal the frame is filled with silence. A speaker file
            // shorter than the microphone's therefore counts as a quiet loudspeaker, and the tail
            // of a longer one is ignored.
            m[i] = k < mic.size() ? mic[k] : 0;
            p[i] = k < speaker.size() ? speaker[k] : 0;
        }
        // The canceller must run first on each frame: the suppressor then works in place on its
        // output and is linked to its state for that same frame.
        canceller_process(canceller.get(), m.data(), p.data(), o.data());
        // The comparison turns the flag into 0 or 1 before it is added. With suppression off the
        // suppressor never runs, so the speech count stays 0 even when detection is on. Suppressed
        // output comes one frame later than the canceller's.
        if (s.suppress) r.speech_frames += suppressor_run(suppressor.get(), o.data()) != 0;
        std::copy(o.begin(), o.end(), r.output.begin() + static_cast<std::ptrdiff_t>(f * frame));
        ++r.frames;
    }
    // Cuts off the padding of the last frame, 24 samples in the example of 1000.
    r.output.resize(mic.size());
    return r;
}

// Reads a whole mono file into samples and sets rate. On failure it prints the reason, returns
// false and leaves rate untouched.
bool read_wav(const std::string& path, std::vector<int16_t>& samples, int& rate) {
    // libsndfile expects the format field to be zero when it opens an ordinary file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        // With no handle to ask, a null argument fetches the error of the failed open.
        std::fprintf(stderr, "qzaec: cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    if (info.channels != 1) {
        std::fprintf(stderr, "qzaec: %s has %d channels; the library takes mono\n", path.c_str(), info.channels);
        sf_close(f);
        return false;
    }
    samples.resize(static_cast<size_t>(info.frames));
    // This call counts single samples, not frames; the two are equal only because files with more
    // than one channel were turned away above.
    const sf_count_t got = sf_read_short(f, samples.data(), info.frames);
    // A read that ends early shortens the vector, so no zeros are left at its end posing as
    // signal.
    samples.resize(static_cast<size_t>(got));
    rate = info.samplerate;
    sf_close(f);
    return true;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
    // Opening for writing needs rate, channels and format filled in beforehand. An existing file
    // at the path is replaced.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "qzaec: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return true;
}

// Binds the options to s by reference, so s must still exist when the command line is parsed. An
// option that is not given leaves its default in place.
void add_settings(CLI::App* app, Settings& s) {
    // The range check covers only the bounds; evenness is left to valid().
    app->add_option("--frame-length", s.frame_length,
                    "samples per frame (even, at most " + std::to_string(MAX_FRAME_LENGTH) + ")")
        ->check(CLI::Range(2, MAX_FRAME_LENGTH));
    app->add_option("--filter-length", s.filter_length,
                    "echo path length in samples (at most " + std::to_string(CANCELLER_MAX_BLOCKS) + " frames)")
        ->check(CLI::PositiveNumber);
    // The leading exclamation mark makes the flag store false, so giving --no-suppress clears
    // suppress.
    app->add_flag("!--no-suppress", s.suppress, "canceller only, no noise/residual-echo suppression");
    app->add_flag("--speech-detection", s.speech_detection, "count speech frames");
    app->add_option("--noise-db", s.noise_db, "maximum noise attenuation, dB");
    app->add_option("--echo-db", s.echo_db, "maximum residual-echo attenuation, dB");
    app->add_option("--echo-talk-db", s.echo_talk_db, "the same during near-end speech, dB");
}

// Holds the checks the option parser cannot make on one value alone. The filter limit scales with
// the frame length, so it can be tested only after both are known; a frame length of 127 passes
// the parser's lower bound but fails here for being odd.
bool valid(const Settings& s) {
    if (s.frame_length % 2 != 0 || s.filter_length > CANCELLER_MAX_BLOCKS * s.frame_length) {
        std::fprintf(stderr, "qzaec: frame length must be even and the filter at most %d frames long\n",
                     CANCELLER_MAX_BLOCKS);
        return false;
    }
    return true;
}

// Returns the exit status: 0 on success, 1 after any failure, whose message has already been
// printed.
int run_process(const std::string& mic_path, const std::string& speaker_path, const std::string& out_path,
                const Settings& s) {
    std::vector<int16_t> mic, speaker;
    int mic_rate = 0, speaker_rate = 0;
    // Evaluation stops at the first failure, so bad settings are reported before either file is
    // opened.
    if (!valid(s) || !read_wav(mic_path, mic, mic_rate) || !read_wav(speaker_path, speaker, speaker_rate)) return 1;
    // Nothing here resamples, and the canceller pairs the two signals sample by sample, so their
    // rates must match. Their lengths may differ.
    if (mic_rate != speaker_rate) {
        std::fprintf(stderr, "qzaec: sample rates differ (%d and %d Hz)\n", mic_rate, speaker_rate);
        return 1;
    }
    // Checking one rate is enough once both are known to be equal. The upper bound turns away
    // 44100 and 48000 Hz recordings.
    if (mic_rate < 1 || mic_rate > 32767) {
        std::fprintf(stderr, "qzaec: sample rate %d Hz is outside 1 ... 32767\n", mic_rate);
        return 1;
    }
    const Result r = clean(mic, speaker, mic_rate, s);
    if (!write_wav(out_path, r.output, mic_rate)) return 1;
    std::printf("%s: %d frames of %d samples at %d Hz", out_path.c_str(), r.frames, s.frame_length, mic_rate);
    if (s.speech_detection) std::printf(", speech in %d", r.speech_frames);
    std::printf("\n");
    return 0;
}

// Cleans one synthetic call twice, by the canceller alone and by the whole chain, so the report
// can show what each stage removes. Each pass starts from fresh state because clean() allocates
// its own blocks.
int run_demo(const std::string& dir, double seconds, const Settings& s) {
    if (!valid(s)) return 1;
    const int rate = 16000;
    const qz_tool::Scene scene = qz_tool::make_scene(rate, seconds, 2026);
    // The first false skips the suppressor's runs, so the zero attenuations after it have no
    // effect on this output.
    const Result cancelled = clean(scene.microphone, scene.speaker, rate, Settings{s.frame_length, s.filter_length,
                                                                                   false, false, 0, 0, 0});
    const Result cleaned = clean(scene.microphone, scene.speaker, rate, s);

    // At 16 kHz this is 32000 samples. The far-end figures cover settle up to talk and leave out
    // the start, where the echo path is still being learned.
    const int settle = 2 * rate;                  // let the filter converge
    const int talk = scene.double_talk_start;     // near-end speech from here on
    const int end = static_cast<int>(scene.microphone.size());
    const double mic_db = qz_tool::energy_db(scene.microphone, settle, talk);
    const double echo_db = qz_tool::energy_db(scene.echo, settle, talk);
    const double noise_db = qz_tool::energy_db(scene.noise, settle, talk);
    const double cancelled_db = qz_tool::energy_db(cancelled.output, settle, talk);
    // Measured over the same sample range as the microphone, although the suppressor's output is
    // one frame late (8 ms for 128 samples at 16 kHz).
    const double cleaned_db = qz_tool::energy_db(cleaned.output, settle, talk);
    const double talk_in_db = qz_tool::energy_db(scene.near_talk, talk, end);
    const double talk_out_db = qz_tool::energy_db(cleaned.output, talk, end);

    std::printf("qzaec demo: %.1f s synthetic call at %d Hz, frames of %d, echo filter %d taps\n", seconds, rate,
                s.frame_length, s.filter_length);
    std::printf("  far end only (%.1f-%.1f s): microphone %.1f dB (echo %.1f dB, noise %.1f dB)\n",
                settle / double(rate), talk / double(rate), mic_db, echo_db, noise_db);
    // A difference of two levels in dB, so a positive figure means the output is quieter than the
    // microphone.
    std::printf("    after the canceller:            %.1f dB  (%.1f dB removed)\n", cancelled_db, mic_db - cancelled_db);
    std::printf("    after canceller + suppressor:   %.1f dB  (%.1f dB removed)\n", cleaned_db, mic_db - cleaned_db);
    std::printf("  double talk (%.1f-%.1f s): near-end speech %.1f dB in, output %.1f dB\n", talk / double(rate),
                end / double(rate), talk_in_db, talk_out_db);

    // Without a directory the demo only prints its report.
    if (!dir.empty()) {
        std::filesystem::create_directories(dir);
        // Writing stops at the first file that fails; files written before it stay on disk.
        const bool ok = write_wav(dir + "/microphone.wav", scene.microphone, rate) &&
                        write_wav(dir + "/speaker.wav", scene.speaker, rate) &&
                        write_wav(dir + "/cancelled.wav", cancelled.output, rate) &&
                        write_wav(dir + "/cleaned.wav", cleaned.output, rate);
        if (!ok) return 1;
        std::printf("  wrote microphone.wav, speaker.wav, cancelled.wav, cleaned.wav to %s\n", dir.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"qzaec: echo cancellation and noise suppression for 16-bit mono recordings"};
    // Exactly one subcommand is required, which is why the end of main can treat anything other
    // than process as demo.
    app.require_subcommand(1);

    Settings settings;
    std::string mic, speaker, out;
    auto* process = app.add_subcommand("process", "clean a microphone recording given what the speaker played");
    process->add_option("--mic", mic, "microphone recording (WAV, mono, 16-bit)")->required()->check(CLI::ExistingFile);
    process->add_option("--speaker", speaker, "loudspeaker signal, time-aligned")->required()->check(CLI::ExistingFile);
    process->add_option("--out", out, "cleaned output (WAV)")->required();
    add_settings(process, settings);

    std::string dir;
    double seconds = 8.0;
    auto* demo = app.add_subcommand("demo", "synthesise a call with echo and noise, clean it and report");
    demo->add_option("--out-dir", dir, "also write the signals as WAV files here");
    demo->add_option("--seconds", seconds, "length of the call")->check(CLI::Range(4.0, 60.0));
    add_settings(demo, settings);

    // On a bad command line, or when help is asked for, this macro prints the message and returns
    // from main, so the settings below it are fully parsed.
    CLI11_PARSE(app, argc, argv);
    // A subcommand converts to true when it was given on the command line.
    if (*process) return run_process(mic, speaker, out, settings);
    return run_demo(dir, seconds, settings);
}
