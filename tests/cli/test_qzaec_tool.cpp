// The qzaec tool end to end, run as a user runs it: exactly the C calls'
// output with --delay 8 (the echo where the filter's lead puts it); the delay found and the echo removed as well as
// with aligned recordings; every input format giving the same output as the
// 16-bit WAV of the same samples; refusals with their message and status
// that leave no partial file and no clobbered earlier file.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <qzAECKernel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "calls.h"
#include "measure.h"
#include "signals.h"

namespace fs = std::filesystem;

namespace {

using Samples = std::vector<int16_t>;
// At this rate a 128-sample frame lasts 8 ms and one second of 16-bit mono takes 32000 bytes. The
// exact comparisons with c_calls use recordings at this rate, so no conversion comes between the
// samples and the processing.
constexpr int kRate = 16000;

// A scratch directory for one test, emptied on construction and deleted with all its contents on
// destruction. The path holds the process id and the test's name, so test processes running side
// by side do not meet. It must be built inside a running test, because current_test_info() is null
// elsewhere.
struct Dir {
    fs::path path;
    Dir() {
        path = fs::temp_directory_path() / ("qzaec-tool-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process that had the same id would otherwise bring its
        // old files into this test.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Dir() { fs::remove_all(path); }
    // Returns a string, not a path, so that it can stand in the middle of a command line: / binds
    // tighter than +, and " --mic " + d / "mic.wav" + " --out " needs no brackets. The name is
    // appended as given, with "sub/.." left in place.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A status of -1 means that the command did not end by an ordinary exit, so a test that expects 0,
// 1 or 2 fails on it.
struct Result {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs the tool with args (a shell word list), optionally with standard input
// from a file and standard output to one.
Result tool(const std::string& args, const std::string& in = "", const std::string& out = "",
            const std::string& env = "") {
    // The name depends on the process alone, so calls to tool() within one process must follow one
    // another. Each call deletes its log before it returns.
    const std::string log = fs::temp_directory_path() / ("qzaec-tool-log-" + std::to_string(::getpid()));
    // QZAEC_TOOL is a string literal joined to its neighbours at compile time. An env such as
    // NAME=value stands before the command, where the shell sets it for this one run only.
    std::string cmd = env + " " QZAEC_TOOL " " + args;
    if (!in.empty()) cmd += " < '" + in + "'";
    // Without an out file both streams go to the log. With one, standard output goes there
    // untouched and the log gets standard error alone, so messages cannot mix with audio bytes. In
    // the first form 2>&1 has to come after the redirection to the log, or errors would still go
    // to the terminal.
    cmd += out.empty() ? " > '" + log + "' 2>&1" : " > '" + out + "' 2> '" + log + "'";
    const int raw = std::system(cmd.c_str());
    Result r;
    // std::system gives a wait status, not an exit code: on Linux an exit with 2 arrives as 512,
    // from which WEXITSTATUS takes 2. A failed system() call gives -1, which WIFEXITED rejects.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    r.output = s.str();
    fs::remove(log);
    return r;
}

// Writes x, interleaved when there are several channels, in any libsndfile format; x.size() /
// channels is the number of frames. The return type is void because ASSERT_NE needs it, and a
// failure there leaves only this function, not the test that called it.
void write_file(const std::string& path, const Samples& x, int format, int rate = kRate, int channels = 1,
                int shift = 0) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        std::vector<float> v(x.size());
        // Exact for every 16-bit value: dividing by a power of two changes only the exponent, and
        // a float's mantissa holds 16 bits with room to spare. -32768 becomes -1.0.
        for (std::size_t i = 0; i < x.size(); ++i) v[i] = float(x[i]) / 32768.0f;
        sf_writef_float(f, v.data(), static_cast<sf_count_t>(x.size() / static_cast<std::size_t>(channels)));
    } else {
        std::vector<int> v(x.size());
        // libsndfile takes an int as a full-scale 32-bit sample, so the 16 bits move to the top:
        // 0x1234 becomes 0x12340000. The product of the smallest sample, -32768, is exactly the
        // smallest int, so nothing overflows. The two shifts then clear the lowest shift bits; 0
        // leaves the value alone.
        for (std::size_t i = 0; i < x.size(); ++i) v[i] = int(x[i]) * 65536 >> shift << shift;
        sf_writef_int(f, v.data(), static_cast<sf_count_t>(x.size() / static_cast<std::size_t>(channels)));
    }
    sf_close(f);
}

void write_wav(const std::string& path, const Samples& x, int rate = kRate) {
    write_file(path, x, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate);
}

// A float stereo WAV: x on channel 2 (silence on 1) with NaN at sample at.
void write_nan_stereo(const std::string& path, const Samples& x, std::size_t at) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The zero fill is the silence of channel 1; the loop below writes the odd places only, which
    // are channel 2.
    std::vector<float> v(2 * x.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) v[2 * i + 1] = float(x[i]) / 32768.0f;
    // Frame at of channel 2 lies at index 2 * at + 1. The file has to be a float one, as integer
    // samples have no way to hold a NaN.
    v[2 * at + 1] = std::nanf("");
    sf_writef_float(f, v.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

// Reads a mono file of any format libsndfile recognises as 16-bit samples. sf_read_short counts
// single samples, so the buffer of info.frames fits one channel only. A file that cannot be opened
// gives an empty result, which the callers' size or equality checks then catch.
Samples read_wav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    Samples x(static_cast<std::size_t>(info.frames));
    sf_read_short(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

// The C calls frame by frame over the microphone and two frames of silence
// after it, at the tool's defaults (128-sample frames, 1024 taps, the
// suppressor linked, speech detection on).
Samples c_calls(const Samples& mic, const Samples& far) {
    constexpr std::size_t L = 128;
    auto canceller = std::make_unique<CancellerState>();
    auto suppressor = std::make_unique<SuppressorState>();
    canceller_init(canceller.get(), L, 1024);
    suppressor_init(suppressor.get(), L, kRate);
    suppressor_control(suppressor.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    int32_t on = 1;
    suppressor_control(suppressor.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &on);
    // Rounds up to whole frames after adding the two silent ones: 64000 samples give (64000 + 256
    // + 127) / 128 = 502 frames, and 64001 give 503. The output is therefore longer than the
    // microphone by at least 256 samples, which lets a caller read it one frame ahead.
    const std::size_t frames = (mic.size() + 2 * L + L - 1) / L;
    Samples out(frames * L), m(L), f(L);
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::size_t i = 0; i < L; ++i) {
            const std::size_t n = k * L + i;
            // Past its end each signal reads as silence, on its own, so the two may differ in
            // length.
            m[i] = n < mic.size() ? mic[n] : 0;
            f[i] = n < far.size() ? far[n] : 0;
        }
        // The canceller writes its frame straight into out and the suppressor then works on that
        // same frame in place, so this order is fixed. Both keep state from frame to frame, which
        // is why frames must go through in sequence.
        canceller_process(canceller.get(), m.data(), f.data(), out.data() + k * L);
        suppressor_run(suppressor.get(), out.data() + k * L);
    }
    return out;
}

// How many dB quieter the output is than the microphone while only the far end talks. The window
// runs from 3 s, leaving out the time in which the adaptive filter is still settling, to the start
// of double talk, where near-end speech would count as echo left over. It counts in samples at
// kRate, so it does not fit scenes at other rates.
double far_only_reduction(const qz_signals::Scene& s, const Samples& out) {
    const int from = 3 * kRate, to = s.double_talk_start;
    return qz_signals::energy_db(s.microphone, from, to) - qz_signals::energy_db(out, from, to);
}

// An echo 8 ms late sits at the filter's lead: neither signal is delayed.
TEST(QzaecProcess, EchoAtTheLeadIsExactlyTheCCallsLinedUpWithTheMicrophone) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 4.0, 11);
    write_wav(d / "mic.wav", s.microphone);
    write_wav(d / "spk.wav", s.speaker);
    const Result r = tool("process --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav" + " --out " + d / "out.wav" +
                          " --delay 8");
    ASSERT_EQ(r.status, 0) << r.output;
    const Samples out = read_wav(d / "out.wav"), ref = c_calls(s.microphone, s.speaker);
    ASSERT_EQ(out.size(), s.microphone.size());  // no sample lost at the end
    // The C calls' output comes one frame late, and the tool takes that frame off again. Sample 0
    // of the file is thus sample 128 of the reference, and the extra silent frames keep ref[n +
    // 128] in range up to the last n.
    for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], ref[n + 128]) << n;  // the suppressor's frame
}

TEST(QzaecProcess, AutoFindsTheDelayAndRemovesAsMuchEchoAsAlignedRecordings) {
    Dir d;
    const qz_signals::Scene aligned = qz_signals::make_scene(kRate, 10.0, 12);
    // The same seed, 12, with 120 ms of extra delay. The test relies on both scenes having the
    // same speaker signal, since the one spk.wav serves both runs.
    const qz_signals::Scene late = qz_signals::make_scene(kRate, 10.0, 12, 120.0);
    write_wav(d / "mic0.wav", aligned.microphone);
    write_wav(d / "mic1.wav", late.microphone);
    write_wav(d / "spk.wav", aligned.speaker);
    const Result a = tool("process --mic " + d / "mic0.wav" + " --speaker " + d / "spk.wav" + " --out " +
                          d / "out0.wav" + " --delay 8");
    const Result b = tool("process --mic " + d / "mic1.wav" + " --speaker " + d / "spk.wav" + " --out " +
                          d / "out1.wav" + " --delay auto");
    // The delay command measures the aligned pair, because run a was given its delay and has none
    // to find. Run b reports the delay it found itself.
    const Result e0 = tool("delay " + d / "mic0.wav" + " " + d / "spk.wav");
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    ASSERT_EQ(e0.status, 0) << e0.output;
    // The room's own arrival, seen on the aligned pair, plus the 120 ms.
    std::smatch m0, m1;
    ASSERT_TRUE(std::regex_search(e0.output, m0, std::regex("echo ([0-9.]+) ms late"))) << e0.output;
    ASSERT_TRUE(std::regex_search(b.output, m1, std::regex("echo ([0-9.]+) ms late"))) << b.output;
    // Taking the difference removes the room's own delay, which both figures contain, so only the
    // added 120 ms remains to be compared, within 1 ms.
    EXPECT_NEAR(std::stod(m1[1]) - std::stod(m0[1]), 120.0, 1.0);
    const double ra = far_only_reduction(aligned, read_wav(d / "out0.wav"));
    const double rb = far_only_reduction(late, read_wav(d / "out1.wav"));
    std::printf("  aligned %.2f dB, 120 ms late with --delay auto %.2f dB\n", ra, rb);
    // The near end's measured share of the call against the near talk's own
    // (windows of 0.1 s within 30 dB of its loudest).
    std::vector<double> talk;
    // Whole windows of 1600 samples, 0.1 s at 16 kHz; a shorter rest at the end is dropped.
    for (std::size_t at = 0; at + 1600 <= late.near_talk.size(); at += 1600) {
        talk.push_back(qz_signals::energy_db(late.near_talk, int(at), int(at + 1600)));
    }
    const double loudest = *std::max_element(talk.begin(), talk.end());
    // A window counts as talk when it is less than 30 dB below the loudest one, that is, when it
    // has more than a thousandth of its energy. The result is a percentage, like the figure the
    // tool prints.
    const double truth = 100.0 * double(std::count_if(talk.begin(), talk.end(), [&](double v) { return v > loudest - 30; })) /
                         double(talk.size());
    std::smatch near;
    ASSERT_TRUE(std::regex_search(b.output, near, std::regex("talk: near end ([0-9]+) % of the call"))) << b.output;
    std::printf("  near end: %s %% of the call measured, %.0f %% talking\n", near[1].str().c_str(), truth);
    EXPECT_NEAR(std::stod(near[1]), truth, 10.0);
    // The late recording may not differ by more than 1 dB from the aligned one either way. The
    // check below it is needed as well, since two runs that both removed nothing would also agree.
    EXPECT_NEAR(rb, ra, 1.0);
    EXPECT_GT(ra, 20.0);
}

// --residual-echo on: a saturating loudspeaker's echo, which the canceller
// leaves, removed; the near end kept in double talk; the output still lined
// up with the microphone.
TEST(QzaecProcess, ResidualEchoOptionRemovesTheDistortedEcho) {
    Dir d;
    qz_signals::CallSetup setup;
    setup.seconds = 8.0;
    setup.late_ms = 8.0;
    setup.saturation = 6.0;
    // The far end talks for all 8 s and the near end from 5 s on. That gives echo alone up to 5 s
    // and double talk after it, and the echo is measured from 2 to 5 s, within the first part.
    setup.far_talk = {{0.0, 8.0}};
    setup.near_talk = {{5.0, 8.0}};
    const qz_signals::Call call = qz_signals::make_call(setup);
    write_wav(d / "mic.wav", call.mic);
    write_wav(d / "spk.wav", call.speaker);
    double echo[2], near[2];
    // Both passes read the same two files and differ only in the option, so index 0 is the
    // baseline that index 1 is judged against.
    for (int on = 0; on < 2; ++on) {
        const std::string out = d / ("out" + std::to_string(on) + ".wav");
        const Result r = tool("process --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav" + " --out " + out +
                              " --delay 0 --residual-echo " + (on ? "on" : "off"));
        ASSERT_EQ(r.status, 0) << r.output;
        const Samples o = read_wav(out);
        ASSERT_EQ(o.size(), call.mic.size());
        const qz_signals::Meter m(call, o, 0);
        echo[on] = m.echo_reduction_db({2.0, 5.0});
        near[on] = m.near_kept_db(qz_signals::Talk::double_talk);
    }
    std::printf("  echo removed %.1f -> %.1f dB, near end kept in double talk %.1f -> %.1f dB\n", echo[0], echo[1],
                near[0], near[1]);
    // The gain is required relative to the run without the option: if that run removed 10 dB, this
    // one has to remove more than 35 dB. A fixed threshold would not show that the option made the
    // difference.
    EXPECT_GT(echo[1], echo[0] + 25.0);
    EXPECT_GT(near[1], -3.0);
}

// 48 kHz recordings are processed at 16 kHz and come back at 48 kHz, in time
// with the microphone, the echo removed.
TEST(QzaecProcess, ConvertsOtherRatesAndBack) {
    Dir d;
    constexpr int rate = 48000;
    const qz_signals::Scene s = qz_signals::make_scene(rate, 8.0, 15, 40.0);
    write_wav(d / "mic.wav", s.microphone, rate);
    write_wav(d / "spk.wav", s.speaker, rate);
    const Result r = tool("process --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav" + " --out " + d / "out.wav");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("processing at 16000 Hz: the input is converted from 48000 Hz"), std::string::npos)
        << r.output;
    // Frames counted at the processing rate: 8 s of 8 ms frames.
    EXPECT_NE(r.output.find("1000 frames of 128 samples (8.00 ms) at 16000 Hz"), std::string::npos) << r.output;
    const Samples out = read_wav(d / "out.wav");
    ASSERT_EQ(out.size(), s.microphone.size());
    // Samples at 48 kHz here, so 3 s is index 144000. This is why the reduction is worked out in
    // place and not by far_only_reduction, which counts at 16 kHz.
    const int from = 3 * rate, to = s.double_talk_start;
    const double removed = qz_signals::energy_db(s.microphone, from, to) - qz_signals::energy_db(out, from, to);
    // Near-end talk passes in time: the output follows it sample for sample.
    double cross = 0, mic = 0, o = 0;
    // The normalised correlation of the near talk and the output, from the start of double talk to
    // the end. Dividing by the square root of both energies takes out the level, so 1.0 means the
    // same waveform at any gain. An output shifted in time, or with much echo left in it, falls
    // below the limit.
    for (std::size_t i = static_cast<std::size_t>(to); i < out.size(); ++i) {
        const double a = s.near_talk[i], b = out[i];
        cross += a * b, mic += a * a, o += b * b;
    }
    std::printf("  48 kHz: %.1f dB removed, near-end correlation %.2f\n", removed, cross / std::sqrt(mic * o));
    EXPECT_GT(removed, 20.0);
    EXPECT_GT(cross / std::sqrt(mic * o), 0.8);
}

// Full-band calls at 44.1 and 48 kHz with the defaults: the near end's
// band above 8 kHz kept, the far end's echo there removed.
TEST(QzaecProcess, TheWholeBandAt44And48kHz) {
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        // Each pass has the same test name and so the same path. The directory of the first rate
        // is deleted at the end of its pass, before the next one is created.
        Dir d;
        qz_signals::CallSetup setup;
        setup.sample_rate = rate;
        setup.seconds = 10.0;
        setup.full_band = true;
        setup.late_ms = 60.0;
        qz_signals::standard_layout(setup);
        const qz_signals::Call call = qz_signals::make_call(setup);
        write_wav(d / "mic.wav", call.mic, rate);
        write_wav(d / "spk.wav", call.speaker, rate);
        const Result r = tool("process --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav" + " --out " + d / "out.wav");
        ASSERT_EQ(r.status, 0) << r.output;
        const Samples out = read_wav(d / "out.wav");
        // The band starts at 8 kHz, the highest frequency that 16 kHz processing can hold, so what
        // is measured here lies wholly above that. Its end at 20 kHz stays below half of 44100 Hz
        // and thus fits both rates.
        const qz_signals::Meter upper(call, out, 0, {8000.0, 20000.0});
        const double first = double(call.first_far_only()) / rate;
        // The measurement starts 2 s after the far end is first heard alone, to leave time to
        // adapt; 1e30 stands for no end.
        const double removed = upper.echo_reduction_db({first + 2.0, 1e30});
        const double kept = upper.level_db(qz_signals::Talk::near_only);
        std::printf("  %d Hz, 8 ... 20 kHz: echo removed %.1f dB, near end alone %.1f dB\n", rate, removed, kept);
        EXPECT_GT(removed, 25.0);
        EXPECT_GT(kept, -3.0);
    }
}

TEST(QzaecProcess, EveryInputFormatGivesTheOutputOfThe16BitWav) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 3.0, 13);
    // 8-bit files hold the top byte only: that case starts from such samples.
    Samples mic8 = s.microphone, spk8 = s.speaker;
    for (auto* x : {&mic8, &spk8}) {
        // Clears the low byte: 0x1234 becomes 0x1200, and -1 becomes -256. An 8-bit file can then
        // hold the samples without loss, and any difference in the output comes from how the tool
        // reads the format.
        for (auto& v : *x) v = static_cast<int16_t>(v & ~0xff);
    }
    write_wav(d / "mic.wav", s.microphone);
    write_wav(d / "spk.wav", s.speaker);
    write_wav(d / "mic8ref.wav", mic8);
    write_wav(d / "spk8ref.wav", spk8);
    // Runs the tool once and returns the samples it wrote, read from out_file when standard output
    // was redirected there and from out otherwise. The delay is fixed at 0, so the runs cannot
    // differ through delay finding. It uses EXPECT because a lambda that returns a value cannot
    // use ASSERT.
    auto run = [&](const std::string& mic, const std::string& spk, const std::string& extra, const std::string& out,
                   const std::string& in = "", const std::string& out_file = "") {
        const Result r = tool("process --quiet --delay 0 --mic " + mic + " --speaker " + spk + " --out " + out + " " + extra,
                              in, out_file);
        EXPECT_EQ(r.status, 0) << r.output;
        return read_wav(out_file.empty() ? out : out_file);
    };
    const Samples want = run(d / "mic.wav", d / "spk.wav", "", d / "want.wav");
    // The samples with their low bytes cleared are a different signal with a different output, so
    // the 8-bit case needs a reference of its own.
    const Samples want8 = run(d / "mic8ref.wav", d / "spk8ref.wav", "", d / "want8.wav");
    ASSERT_EQ(want.size(), s.microphone.size());

    struct Case {
        const char* name;
        int format;
        int shift;  // low bits the format cannot hold
        bool eight;
    } cases[] = {{"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, false},
                 {"24-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0, false},
                 {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, false},
                 {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ext = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? ".flac" : ".wav";
        write_file(d / ("m" + ext), c.eight ? mic8 : s.microphone, c.format);
        write_file(d / ("s" + ext), c.eight ? spk8 : s.speaker, c.format);
        EXPECT_EQ(run(d / ("m" + ext), d / ("s" + ext), "", d / "o.wav"), c.eight ? want8 : want);
    }
    {
        SCOPED_TRACE("raw s16, big-endian");
        for (const auto& [name, x] : {std::pair{"m.raw", &s.microphone}, std::pair{"s.raw", &s.speaker}}) {
            std::ofstream f(d / name, std::ios::binary);
            for (int16_t v : *x) {
                // High byte first: -2 is 0xfffe and is written as ff fe. The mask drops the sign
                // bits that the right shift of a negative value brings in.
                const char b[2] = {char((v >> 8) & 0xff), char(v & 0xff)};
                f.write(b, 2);
            }
        }
        // A raw file has no header, so its rate and byte order can only come from the options.
        EXPECT_EQ(run(d / "m.raw", d / "s.raw", "--raw-rate 16000 --raw-endian big", d / "o.wav"), want);
    }
    {
        SCOPED_TRACE("one stereo file: speaker on channel 1, microphone on 2");
        Samples stereo(2 * s.microphone.size());
        for (std::size_t i = 0; i < s.microphone.size(); ++i) {
            stereo[2 * i] = s.speaker[i];
            stereo[2 * i + 1] = s.microphone[i];
        }
        write_file(d / "stereo.wav", stereo, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2);
        // The microphone file has two channels and the speaker file one, and --channel 2 has to
        // work with that pair. When the microphone is mono too, the same option is refused, which
        // the test of refusals checks.
        EXPECT_EQ(run(d / "stereo.wav", d / "spk.wav", "--channel 2", d / "o.wav"), want);
        // One file serves as both inputs, so the tool has to open it twice and read each channel
        // on its own.
        EXPECT_EQ(run(d / "stereo.wav", d / "stereo.wav", "--mic-channel 2 --speaker-channel 1", d / "o.wav"), want);
    }
    {
        SCOPED_TRACE("standard input and output");
        // The - for --out sends the audio to standard output, which the shell stores in
        // stdout.wav; run() then reads that file back. --quiet in run() goes with this use as with
        // the others.
        EXPECT_EQ(run("-", d / "spk.wav", "", "-", d / "mic.wav", d / "stdout.wav"), want);
    }
    {
        SCOPED_TRACE("raw output");
        // The result of run() is ignored, since without a header the file has to be read by hand
        // below. It is read in the host's byte order, which the comparison takes the raw output to
        // be in.
        run(d / "mic.wav", d / "spk.wav", "", d / "o.raw");
        std::ifstream f(d / "o.raw", std::ios::binary);
        Samples raw(want.size());
        f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
        EXPECT_EQ(raw, want);
    }
}

TEST(QzaecProcess, RefusalsNameTheirCauseAndLeaveEveryFileAsItWas) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 2.0, 14);
    write_wav(d / "mic.wav", s.microphone);
    write_wav(d / "spk.wav", s.speaker);
    write_wav(d / "spk8k.wav", s.speaker, 8000);
    write_file(d / "stereo.wav", Samples(2 * s.microphone.size(), 100), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2);
    std::ofstream(d / "notes.txt") << "not a recording\n";
    // The content does not matter: the missing rate has to be reported whatever the file holds.
    std::ofstream(d / "m.raw") << "raw";
    std::ofstream(d / "s.raw") << "raw";
    // Sample 20000 at 16 kHz lies at 20000 / 16000 = 1.250 s, the time that the message in the NaN
    // case has to name.
    write_nan_stereo(d / "nan.wav", s.microphone, 20000);

    // A small file system that fills up, where the machine lets the test
    // mount one; else the same failure injected into the writes.
    const std::string full = d / "full";
    fs::create_directories(full);
    // Mounting needs privileges that a test often lacks. Either limit is below the output's size:
    // 2 s of 16-bit mono at 16 kHz take 64000 bytes, against 49152 bytes of file system or 40000
    // injected, so the write must fail partway.
    const bool mounted = ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=48k") == 0;
    const std::string full_env = mounted ? "" : "QZAEC_TEST_WRITE_LIMIT=40000";
    if (!mounted) std::printf("  no tmpfs mount here: the full disk is an injected short write\n");
    const std::string earlier = "an earlier file that must survive\n";

    const std::string io = " --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav";
    // One refused command line each: out is both the target and the file that has to survive, and
    // message is a part of the text the tool must print. Status 1 goes with files that cannot be
    // read, written or used, status 2 with options that are wrong or missing.
    struct Case {
        const char* name;
        std::string args, env, out;
        int status;
        std::string message;
    } cases[] = {
        {"missing file", "--mic " + d / "nope.wav" + " --speaker " + d / "spk.wav", "", d / "o1.wav", 1, "does not exist"},
        {"not audio", "--mic " + d / "notes.txt" + " --speaker " + d / "spk.wav", "", d / "o2.wav", 1,
         "is not audio that libsndfile can read"},
        {"different rates", "--mic " + d / "mic.wav" + " --speaker " + d / "spk8k.wav", "", d / "o3.wav", 2,
         "add --rate HZ"},
        {"multichannel without --channel", "--mic " + d / "stereo.wav" + " --speaker " + d / "spk.wav", "",
         d / "o4.wav", 2, "choose one with --channel N (1 ... 2)"},
        {"unwritable output", io, "", d / "no/such/dir/o5.wav", 1, "cannot write"},
        {"full file system", io, full_env, full + "/o6.wav", 1, "No space left on device"},
        {"prime factor above 17", io + " --frame-length 38", "", d / "o7.wav", 2, "no prime factor above 17; nearest"},
        {"tail too long for the frame", io + " --tail-ms 128", "", d / "o8.wav", 2, "at most 8 frames"},
        {"10 ms frames", io + " --frame-ms 10", "", d / "o9.wav", 2, "nearest that fits: 128 samples (8 ms"},
        {"short frames, the default tail given", io + " --frame-ms 5 --tail-ms 64", "", d / "o9b.wav", 2,
         "try --tail-ms 40"},
        {"positive attenuation", io + " --noise-db 15", "", d / "o10.wav", 2, "--noise-db 15 is outside -60 ... 0"},
        {"bad delay", io + " --delay soon", "", d / "o11.wav", 2, "--delay soon is not auto, track"},
        // Tool options, each with its range; a suggestion is a value that works (checked below).
        {"processing rate 0", io + " --rate 0", "", d / "o12.wav", 2, "--rate: 0 is outside 1000 ... 32767 Hz"},
        {"channel 0", io + " --channel 0", "", d / "o13.wav", 2, "--channel: 0 is outside 1 ... 1024"},
        {"channel 2 of mono files", io + " --channel 2", "", d / "o14.wav", 2,
         "--channel 2 is outside 1 ... 1: the microphone input '" + d / "mic.wav" + "' has 1 channel"},
        {"channel 3 of a stereo file", "--mic " + d / "stereo.wav" + " --speaker " + d / "spk.wav" + " --mic-channel 3",
         "", d / "o15.wav", 2, "--mic-channel 3 is outside 1 ... 2"},
        {"attenuation below -60 dB", io + " --noise-db -100", "", d / "o16.wav", 2, "the strongest is --noise-db -60"},
        {"positive attenuation's fix", io + " --echo-db 30", "", d / "o17.wav", 2, "did you mean --echo-db -30?"},
        {"negative tail", io + " --tail-ms -5", "", d / "o18.wav", 2, "--tail-ms: -5 is not a number of ms above 0\n"},
        {"negative raw rate", io + " --raw-rate -5", "", d / "o19.wav", 2, "--raw-rate: -5 is outside 1000 ... 768000 Hz"},
        {"raw without channels", io + " --raw-channels 0", "", d / "o20.wav", 2,
         "--raw-channels: 0 is outside 1 ... 1024 channels"},
        {"raw without a rate", "--mic " + d / "m.raw" + " --speaker " + d / "s.raw", "", d / "o21.wav", 2,
         "give its rate with --raw-rate HZ"},
        {"NaN in the microphone", "--mic " + d / "nan.wav" + " --speaker " + d / "spk.wav" + " --channel 2", "", d / "o22.wav", 1,
         "the microphone input '" + d / "nan.wav" + "' holds NaN at 1.250 s (sample 20000 of channel 2)"},
        // Settings through the C++ layer's table, named as options.
        {"delay line nan", io + " --max-delay nan", "", d / "o23.wav", 2,
         "--max-delay nan is not a finite number (allowed 0 ... 2000 ms)"},
        {"delay line 1e12", io + " --max-delay 1e12", "", d / "o24.wav", 2, "--max-delay 1e+12 is outside 0 ... 2000 ms"},
        {"tail nan", io + " --tail-ms nan", "", d / "o25.wav", 2, "--tail-ms: nan is not a number of ms above 0"},
        {"frame inf", io + " --frame-ms inf", "", d / "o26.wav", 2, "--frame-ms: inf is not a number of ms above 0"},
        {"rate below 1 kHz", io + " --rate 100", "", d / "o27.wav", 2, "--rate: 100 is outside 1000 ... 32767 Hz"},
        {"fractional rate", io + " --rate 44100.7", "", d / "o28.wav", 2, "--rate"},
        {"delay nan", io + " --delay nan", "", d / "o29.wav", 2, "--delay nan is not auto, track"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // That case's directory does not exist, so no earlier file can be put there.
        const bool has_earlier = std::string(c.name) != "unwritable output";
        if (has_earlier) std::ofstream(c.out) << earlier;
        const Result r = tool("process " + c.args + " --out " + c.out, "", "", c.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("00000000"), std::string::npos) << r.output;  // no bound printed as DBL_MAX
        // A suggested value works: the same run with it succeeds.
        std::smatch fix;
        // Takes the option and the value out of a message that suggests one. "did you mean
        // --echo-db -30?" gives --echo-db and -30, and the arguments are then rewritten from
        // --echo-db 30 to --echo-db -30. Messages worded otherwise, such as those with "nearest",
        // do not match and are not run again.
        if (std::regex_search(r.output, fix, std::regex("(did you mean|the strongest is|try) (--[a-z-]+) (-?[0-9.]+)"))) {
            const std::string args = std::regex_replace(c.args, std::regex(fix[2].str() + " -?[0-9.]+"),
                                                        fix[2].str() + " " + fix[3].str());
            // Unchanged arguments mean that the replacement found nothing, so the user was told to
            // change an option that was not on the command line.
            EXPECT_NE(args, c.args) << "the suggestion is for an option not given: " << fix[0];
            // The repeated run writes to a file of its own, as success would otherwise replace the
            // earlier file that is compared next.
            const Result again = tool("process --quiet " + args + " --out " + d / "fixed.wav");
            EXPECT_EQ(again.status, 0) << args << "\n" << again.output;
        }
        if (has_earlier) {
            std::ifstream f(c.out);
            std::stringstream text;
            text << f.rdbuf();
            EXPECT_EQ(text.str(), earlier);
        }
        // A refused run must leave no file with .qzaec- in its name beside its target, so the
        // target's own directory is listed, which for the full file system is the mounted one.
        const fs::path dir = fs::path(c.out).parent_path();
        if (!fs::exists(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename().string().find(".qzaec-"), std::string::npos) << entry.path();
        }
    }
    // This has to come before d is destroyed, because a directory that is still a mount point
    // cannot be removed.
    if (mounted) ::umount(full.c_str());
}

// Numbers of the tool's own options: NaN (which CLI11's ranges let through)
// and windows that would loop forever or allocate without bound are refused.
TEST(QzaecOptions, NonNumbersAndUnboundedLengthsAreRefused) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 2.0, 15);
    write_wav(d / "mic.wav", s.microphone);
    write_wav(d / "spk.wav", s.speaker);
    const std::string pair = " " + d / "mic.wav" + " " + d / "spk.wav";
    // NaN compares false with every bound, so a check of the form "below the minimum or above the
    // maximum" lets it pass. That is why it is tried on options of demo, bench and delay
    // separately. Each message has to name the option and repeat the value as it was typed.
    const std::pair<std::string, const char*> cases[] = {
        {"demo --quiet --seconds nan", "--seconds: nan is not a number within 4 ... 3600"},
        {"demo --quiet --delay-ms nan", "--delay-ms: nan is not a number within 0 ... 400"},
        {"demo --quiet --drift-ppm inf", "--drift-ppm: inf is not a number within -1000 ... 1000"},
        {"demo --quiet --require-db nan", "--require-db: nan"},
        {"bench --seconds nan", "--seconds: nan"},
        {"delay" + pair + " --window 0.00001", "--window: 0.00001 is not a number within 1 ... 60"},
        {"delay" + pair + " --window 1e12", "--window: 1e12 is not a number within 1 ... 60"},
        {"delay" + pair + " --window nan", "--window: nan"},
        {"delay" + pair + " --max-delay nan", "--max-delay: nan is not a number within 0 ... 2000"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        const Result r = tool(args);
        // Status 2 shows that the value was refused as a usage error, and not that a run was
        // started and then failed.
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    }
}

}  // namespace

namespace {

// The whole file as bytes, with no change to line ends or zeros. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Names in dir that look like the tool's temporary files.
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Two patterns: .qzaec- anywhere in the name, or qzaec- at its very start, for which rfind
        // at position 0 is a prefix test. So mic.wav.qzaec-1 and qzaec-1 match, and my-qzaec-1
        // does not. Subdirectories are not searched.
        if (name.find(".qzaec-") != std::string::npos || name.rfind("qzaec-", 0) == 0) found.push_back(name);
    }
    return found;
}

}  // namespace

// An output that is an input, or another output, is refused (status 2)
// before anything is read: the text file as the microphone would be
// refused as "not audio" if it were read first.
TEST(QzaecProcess, OutputsThatAreInputsOrEachOtherAreRefusedBeforeAnythingIsRead) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 2.0, 16);
    write_wav(d / "spk.wav", s.speaker);
    std::ofstream(d / "mic.txt") << "not audio, and not to be overwritten\n";
    // The directory has to exist, or the system could not resolve paths of the form sub/../spk.wav
    // in the cases below.
    fs::create_directories(d / "sub");
    fs::create_symlink(d / "mic.txt", d / "link.wav");
    // A hard link has no target to follow: it is a second name for the same file. Comparing
    // resolved paths would miss it, so this case passes only if the files themselves are compared.
    fs::create_hard_link(d / "spk.wav", d / "hard.wav");
    const std::string in = " --mic " + d / "mic.txt" + " --speaker " + d / "spk.wav";
    struct Case {
        const char* name;
        std::string outputs, message;
    } cases[] = {
        {"output is the microphone", "--out " + d / "mic.txt" + " --out-format wav", "--out " + d / "mic.txt" + " is the --mic input"},
        {"through a symbolic link", "--out " + d / "link.wav", "is the --mic input " + d / "mic.txt"},
        {"through a hard link", "--out " + d / "hard.wav", "is the --speaker input"},
        {"report is the speaker, by another path", "--out " + d / "o.wav" + " --report " + d / "sub/../spk.wav",
         "--report " + d / "sub/../spk.wav" + " is the --speaker input"},
        {"report is the output", "--out " + d / "sub/../o.wav" + " --report " + d / "o.wav",
         "are the same file: give each output a name of its own"},
    };
    const std::string mic_before = contents(d / "mic.txt"), spk_before = contents(d / "spk.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tool("process" + in + " " + c.outputs);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not audio"), std::string::npos) << r.output;
        EXPECT_EQ(contents(d / "mic.txt"), mic_before);
        EXPECT_EQ(contents(d / "spk.wav"), spk_before);
        // The cases that name o.wav as an output are refused before it is created, so not even an
        // empty file may be there.
        EXPECT_FALSE(fs::exists(d / "o.wav"));
        EXPECT_TRUE(temporaries(d.path.string()).empty());
    }
}

// A NaN is refused naming the file, its time and channel (above); with
// --replace-nonfinite it reads as 0, with a warning: the output is that
// of the same file with a 0 there.
TEST(QzaecProcess, ReplacedNonFiniteSamplesReadAsZero) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 3.0, 17);
    write_wav(d / "spk.wav", s.speaker);
    write_nan_stereo(d / "nan.wav", s.microphone, 30000);
    Samples zeroed = s.microphone;
    // The reference has its 0 at the very sample where the other file has its NaN. Channel, format
    // and all other samples are the same, so equal outputs show that the NaN was read as 0 and
    // nothing else changed.
    zeroed[30000] = 0;
    Samples stereo(2 * zeroed.size(), 0);
    for (std::size_t i = 0; i < zeroed.size(); ++i) stereo[2 * i + 1] = zeroed[i];
    write_file(d / "zero.wav", stereo, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2);
    // Ends with --out and a space, so it must come last in the command, followed directly by the
    // file name.
    const std::string common = " --speaker " + d / "spk.wav" + " --channel 2 --delay 0 --out ";
    const Result a = tool("process --replace-nonfinite --mic " + d / "nan.wav" + common + d / "a.wav");
    const Result b = tool("process --mic " + d / "zero.wav" + common + d / "b.wav");
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_NE(a.output.find("warning: 1 samples of " + d / "nan.wav" + " were not finite numbers"), std::string::npos)
        << a.output;
    EXPECT_EQ(read_wav(d / "a.wav"), read_wav(d / "b.wav"));
}

// Ended by a signal, the tool leaves no temporary file (beside the target,
// of standard input or of standard output) and ends with the signal.
TEST(QzaecProcess, SignalsLeaveNoTemporaryFile) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 30.0, 18);
    write_wav(d / "mic.wav", s.microphone);
    write_wav(d / "spk.wav", s.speaker);
    std::ofstream(d / "clean.wav") << "earlier\n";
    // stdin_held gives the tool the start of a recording on a pipe that then stays open, so it
    // waits for more. stdout_closed takes away the only reader of its output. In the SIGTERM case
    // nobody reads the pipe either, but it stays open, so the tool blocks once the pipe is full.
    struct Case {
        const char* name;
        int sig;
        std::string args;
        bool stdin_held, stdout_closed;
    } cases[] = {
        {"SIGINT while writing beside the target", SIGINT, "--out " + d / "clean.wav", false, false},
        {"SIGTERM while standard output is full", SIGTERM, "--out -", false, false},
        {"SIGHUP while standard input is stored", SIGHUP, "--out " + d / "clean.wav", true, false},
        {"SIGPIPE: standard output closed", SIGPIPE, "--out -", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        const std::string mic = c.stdin_held ? "-" : d / "mic.wav";
        const std::string cmd = std::string(QZAEC_TOOL) + " process --quiet --delay track --mic " + mic + " --speaker " +
                                d / "spk.wav" + " " + c.args;
        // The child takes the pipes as its standard streams and the test's directory as TMPDIR, so
        // temporary files of every kind appear where temporaries() looks. The shell's exec
        // replaces the shell by the tool, so pid is the tool itself: kill() reaches it, and
        // waitpid() reports how it ended. _exit is reached only if the shell cannot be started.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("TMPDIR", d.path.c_str(), 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " 2>/dev/null").c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child has closed its own copy of this end, so after this no reader is left, and a
        // write by the tool raises SIGPIPE without any kill().
        if (c.stdout_closed) ::close(out[0]);
        if (c.stdin_held) {
            // 4096 bytes fit into an empty pipe, so the write cannot block. in[1] stays open until
            // the tool has ended: closing it now would mean end of input, and the tool would go on
            // instead of waiting.
            const std::string wav = contents(d / "mic.wav").substr(0, 4096);  // a start, then nothing more
            ASSERT_EQ(::write(in[1], wav.data(), wav.size()), static_cast<ssize_t>(wav.size()));
        }
        int status = 0;
        // The wait lasts about 10 s at most, 20000 steps of 0.5 ms. Signalling before a temporary
        // file exists would prove nothing about its removal, hence the check after the loop.
        if (c.sig != SIGPIPE) {
            // Signalled once a temporary file exists (the run takes far longer than the wait).
            for (int k = 0; k < 20000 && temporaries(d.path.string()).empty(); ++k) ::usleep(500);
            EXPECT_FALSE(temporaries(d.path.string()).empty());
            ::kill(pid, c.sig);
        }
        ::waitpid(pid, &status, 0);
        ::close(in[1]);
        if (!c.stdout_closed) ::close(out[0]);
        // Requires death by the signal itself. Cleaning up and then leaving through a normal exit,
        // even with a code such as 130, fails here, because a calling shell could not tell that
        // the run was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_EQ(temporaries(d.path.string()), std::vector<std::string>{});
        EXPECT_EQ(contents(d / "clean.wav"), "earlier\n");
    }
}

namespace {

// Decodes standard base64 by collecting six bits per digit in v and giving out a byte whenever
// eight are there. For "TWFu", T and W are 19 and 22: v is 1238 with 12 bits, the top eight are
// 77, the letter M, and four bits wait for the next digit. It stops at padding or at the first
// foreign character.
std::string unbase64(const std::string& in) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char ch : in) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(digits, ch);
        // The test for a zero character is needed because strchr finds the string's end mark too,
        // which would count as digit 64.
        if (ch == '=' || !at || !ch) break;
        // Old bits move out at the top of v, which is well defined for an unsigned value. At most
        // 13 bits are in use at a time, seven or fewer left over and six new.
        v = v << 6 | static_cast<unsigned>(at - digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(v >> bits & 0xff);
        }
    }
    return out;
}

// A rate of 0 with no samples means that the bytes could not be opened as audio.
struct Decoded {
    int rate = 0;
    std::vector<float> samples;
};

// An Ogg file in memory, through libsndfile.
Decoded decode(const std::string& bytes) {
    // The read position and the bytes behind libsndfile's virtual file. It points to the caller's
    // string and lives on the stack, which suffices because the file is closed before decode()
    // returns.
    struct Reader {
        const std::string* b;
        sf_count_t at = 0;
    } reader{&bytes};
    // libsndfile wants plain C function pointers, so none of these lambdas may capture anything;
    // each gets its state through the void pointer given to sf_open_virtual.
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return sf_count_t(static_cast<Reader*>(u)->b->size()); };
    io.seek = [](sf_count_t o, int whence, void* u) {
        auto* r = static_cast<Reader*>(u);
        r->at = (whence == SEEK_CUR ? r->at : whence == SEEK_END ? sf_count_t(r->b->size()) : 0) + o;
        return r->at;
    };
    io.read = [](void* p, sf_count_t n, void* u) {
        auto* r = static_cast<Reader*>(u);
        // Cuts the request to what is left. After a seek beyond the end the rest would be
        // negative, and the outer max makes it 0, which libsndfile sees as end of file.
        n = std::max<sf_count_t>(0, std::min<sf_count_t>(n, sf_count_t(r->b->size()) - r->at));
        std::memcpy(p, r->b->data() + r->at, static_cast<std::size_t>(n));
        r->at += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t(0); };
    io.tell = [](void* u) { return static_cast<Reader*>(u)->at; };
    SF_INFO info{};
    Decoded d;
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &reader);
    if (!f) return d;
    d.rate = info.samplerate;
    float block[4096];
    // Reads until a call returns 0, so the length comes from what was decoded and not from
    // info.frames.
    for (sf_count_t n; (n = sf_read_float(f, block, 4096)) > 0;) d.samples.insert(d.samples.end(), block, block + n);
    sf_close(f);
    return d;
}

// Level from sample from to the end, where 0 dBFS is an RMS of 1.0. Ten times the logarithm of the
// mean square equals twenty times that of the RMS: a constant 0.1 gives -20. from must be below
// x.size(), and pure silence gives minus infinity.
double rms_dbfs(const std::vector<float>& x, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return 10 * std::log10(sum / double(x.size() - from));
}

// Overwrites four bytes that must already be there, lowest first: 16000, or 0x3e80, becomes 80 3e
// 00 00.
void put_le32(std::string& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

std::string le16_samples(const Samples& x) {
    std::string b(2 * x.size(), '\0');
    for (std::size_t i = 0; i < x.size(); ++i) {
        b[2 * i] = static_cast<char>(x[i] & 0xff);
        b[2 * i + 1] = static_cast<char>((x[i] >> 8) & 0xff);
    }
    return b;
}

// A 16-bit mono WAV whose data chunk claims data_length bytes, with extra
// chunks before it.
std::string wav_bytes(const Samples& x, uint32_t data_length, const std::string& before = "") {
    // The lengths are given because the literals contain zero bytes, at which a plain C string
    // would end. These 12 bytes are followed by the rate at offset 12 and the bytes per second at
    // 16, both filled in below, then by 2 bytes per frame and 16 bits per sample.
    std::string fmt("fmt \x10\0\0\0\x01\0\x01\0", 12);
    fmt += std::string(4, '\0') + std::string(4, '\0') + std::string("\x02\0\x10\0", 4);
    put_le32(fmt, 12, kRate);
    put_le32(fmt, 16, 2 * kRate);
    std::string data = "data" + std::string(4, '\0') + le16_samples(x);
    // Only this field repeats the claim. The RIFF length further down is the true one, so the data
    // chunk is the one place where the file contradicts itself.
    put_le32(data, 4, data_length);
    std::string b = "RIFF" + std::string(4, '\0') + "WAVE" + fmt + before + data;
    put_le32(b, 4, static_cast<uint32_t>(b.size() - 8));
    return b;
}

std::string au_bytes(const Samples& x, uint32_t data_length) {
    std::string b(24, '\0');
    // The six header fields of an AU file, each 32 bits with the highest byte first: the mark, the
    // offset of the data, its claimed length, the sample format, the rate and the channel count.
    // The offset is 24, the size of the header itself, so samples follow at once, also high byte
    // first.
    const uint32_t fields[] = {0x2e736e64u, 24, data_length, 3, kRate, 1};
    for (int f = 0; f < 6; ++f) {
        for (int i = 0; i < 4; ++i) b[std::size_t(4 * f + i)] = static_cast<char>(fields[f] >> (24 - 8 * i));
    }
    for (const int16_t v : x) b += static_cast<char>((v >> 8) & 0xff), b += static_cast<char>(v & 0xff);
    return b;
}

// A FLAC of x whose STREAMINFO claims total samples.
std::string flac_bytes(const std::string& scratch, const Samples& x, uint64_t total) {
    write_file(scratch, x, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string b = contents(scratch);
    // The sample count in STREAMINFO has 36 bits: the low half of byte 21 and all of bytes 22 to
    // 25. The high half of byte 21 belongs to the sample width and must be kept, or the file would
    // no longer decode. A claim of 16000 gives 0 and then 00 00 3e 80; a count of 0 means unknown
    // in FLAC.
    b[21] = static_cast<char>((b[21] & 0xf0) | ((total >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i) b[std::size_t(22 + i)] = static_cast<char>(total >> (24 - 8 * i));
    return b;
}

}  // namespace

// The report's players hold the whole call, at the level it has (at
// 44.1 kHz, converted to a rate Opus takes), and its noise spectrum is in
// dBFS: a noise at -45 dBFS reads its share below 8 kHz, the band the
// suppressor sees at 16 kHz.
TEST(QzaecReport, PlayersHoldTheCallAndTheNoiseIsInDbfs) {
    Dir d;
    constexpr int rate = 44100;
    std::mt19937 random(3);
    // Noise mostly below 1 kHz (a one-pole low-pass), -45 dBFS RMS.
    constexpr double pole = 0.9;
    // The filter y = pole * y + x raises the variance by 1 / (1 - pole * pole), so the input is
    // made smaller by the root of that. -45 dBFS is an RMS of about 184, and with a pole of 0.9
    // the input gets 184 * 0.436, about 80.
    std::normal_distribution<double> normal(0.0, std::pow(10.0, -45.0 / 20.0) * 32768.0 * std::sqrt(1 - pole * pole));
    Samples noise(8 * rate), silence(8 * rate, 0);
    double y = 0;
    // y keeps its unrounded value between samples; only the stored copy is rounded.
    for (auto& v : noise) v = static_cast<int16_t>(std::lrint(y = pole * y + normal(random)));
    // Its share below 8 kHz, from the filter's response.
    double below = 0, all = 0;
    // Sums the filter's power response in steps of 1 Hz up to half the sample rate. About 95 % of
    // the power lies below 8 kHz, so the level expected in the report is about 0.2 dB under -45
    // dBFS.
    for (int k = 0; k < 22050; ++k) {
        const double h = 1 / (1 + pole * pole - 2 * pole * std::cos(3.14159265358979 * k / 22050.0));
        all += h;
        below += k < 8000 ? h : 0;
    }
    write_wav(d / "mic.wav", noise, rate);
    write_wav(d / "spk.wav", silence, rate);
    const Result r = tool("process --quiet --delay 0 --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav" +
                          " --out " + d / "out.wav" + " --report " + d / "r.html");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string page = contents(d / "r.html");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("the noise over all of them: (-?[0-9.]+) dBFS")));
    EXPECT_NEAR(std::stod(m[1]), -45.0 + 10 * std::log10(below / all), 1.5);

    const std::string uri = "src=\"data:audio/ogg;base64,";  // (std::regex recurses too deep on them)
    std::vector<Decoded> tracks;
    // Collects every embedded Ogg player in page order. at first moves past the prefix, to where
    // the base64 text starts, and the next search goes on from there, so no player is found twice.
    // The text ends at the closing quote.
    for (std::size_t at = page.find(uri); at != std::string::npos; at = page.find(uri, at)) {
        at += uri.size();
        tracks.push_back(decode(unbase64(page.substr(at, page.find('"', at) - at))));
    }
    ASSERT_EQ(tracks.size(), 2u);
    const Samples out = read_wav(d / "out.wav");
    std::vector<float> out_float(out.begin(), out.end());
    for (auto& v : out_float) v /= 32768.0f;
    // The microphone's level is known from how the noise was made, the output's is measured from
    // the WAV the same run wrote. The output is judged on its second half in both the WAV and the
    // player, so a change of level at the start does not count.
    const double want[] = {-45.0, rms_dbfs(out_float, out.size() / 2)};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "microphone" : "output");
        EXPECT_EQ(tracks[k].rate, 48000);
        EXPECT_NEAR(double(tracks[k].samples.size()) / tracks[k].rate, 8.0, 0.05);
        // Opus at a speech bit rate codes a noise a little below its level.
        EXPECT_NEAR(rms_dbfs(tracks[k].samples, tracks[k].samples.size() / 2), want[k], 2.5);
    }
    std::printf("  report of 8 s: %zu bytes; noise %s dBFS; output %.1f dBFS\n", page.size(), m[1].str().c_str(), want[1]);
}

// No length in a header is trusted: files whose lengths are missing (a
// stream), too long or too short give the output of the plain WAV of the
// same samples, lined up with them, in bounded memory; a header that claimed
// another length is told in a warning.
TEST(QzaecProcess, HeadersThatLieAboutTheirLengthLoseNothing) {
    Dir d;
    const qz_signals::Scene s = qz_signals::make_scene(kRate, 3.0, 18);
    const Samples& mic = s.microphone;
    // The true length of the data, 96000 bytes for 3 s, from which the cases make their false
    // claims: four times that would be 12.000 s, half of it 1.500 s. For the largest FLAC claim,
    // (2^36 - 1) / 16000 gives the 4294967.296 s in the expected warning.
    const auto bytes = static_cast<uint32_t>(2 * mic.size());
    write_wav(d / "spk.wav", s.speaker);
    write_wav(d / "mic.wav", mic);
    // The reference has a fixed delay of 0, as have all the runs compared with it, so their
    // outputs can be equal sample for sample.
    ASSERT_EQ(tool("process --mic " + d / "mic.wav" + " --speaker " + d / "spk.wav" + " --delay 0 --out " + d / "plain.wav").status, 0);
    const Samples want = read_wav(d / "plain.wav");
    ASSERT_EQ(want.size(), mic.size());
    // One working file for all FLAC cases: flac_bytes writes it anew on each call and returns the
    // changed bytes, which are then stored under the case's own name.
    const std::string scratch = d / "x.flac";
    struct Case {
        const char* name;
        std::string file;
        // A function and not finished bytes, because each case needs the same false header twice,
        // once around the microphone's samples and once around the speaker's.
        std::function<std::string(const Samples&)> bytes;  // the file of these samples
        const char* warning;  // nullptr: none
    } cases[] = {
        {"streamed FLAC (no length)", "stream.flac", [&](const Samples& x) { return flac_bytes(scratch, x, 0); }, nullptr},
        {"FLAC claiming 2^36 - 1 samples", "inflated.flac",
         [&](const Samples& x) { return flac_bytes(scratch, x, (uint64_t{1} << 36) - 1); },
         "ends after 3.000 s, before the 4294967.296 s its header gives"},
        {"FLAC claiming a second", "deflated.flac", [&](const Samples& x) { return flac_bytes(scratch, x, kRate); },
         "ends after 3.000 s, beyond the 1.000 s its header gives"},
        {"WAV data chunk 4 times too long", "inflated.wav", [&](const Samples& x) { return wav_bytes(x, 4 * bytes); },
         "before the 12.000 s"},
        {"WAV data chunk half as long", "deflated.wav", [&](const Samples& x) { return wav_bytes(x, bytes / 2); },
         "beyond the 1.500 s"},
        {"WAV data chunk of length 0", "zero.wav", [&](const Samples& x) { return wav_bytes(x, 0); }, nullptr},
        {"WAV data chunk of unknown length", "ffff.wav", [&](const Samples& x) { return wav_bytes(x, 0xffffffffu); },
         nullptr},
        {"WAV with an odd chunk before the data", "odd.wav",
         [&](const Samples& x) { return wav_bytes(x, bytes, std::string("LIST\x05\0\0\0abcde\0", 14)); }, nullptr},
        {"AU data 10 times too long", "inflated.au", [&](const Samples& x) { return au_bytes(x, 10 * bytes); },
         "before the 30.000 s"},
        {"AU data half as long", "deflated.au", [&](const Samples& x) { return au_bytes(x, bytes / 2); },
         "beyond the 1.500 s"},
        {"AU data of unknown length", "unknown.au", [&](const Samples& x) { return au_bytes(x, 0xffffffffu); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string crafted_mic = d / ("mic-" + c.file), crafted_spk = d / ("spk-" + c.file);
        std::ofstream(crafted_mic, std::ios::binary) << c.bytes(mic);
        std::ofstream(crafted_spk, std::ios::binary) << c.bytes(s.speaker);
        // As the microphone, then as the speaker: the length is what was read.
        for (const auto& [m, k] : {std::pair{crafted_mic, d / "spk.wav"}, std::pair{d / "mic.wav", crafted_spk}}) {
            const std::string out = d / "out.wav";
            const Result r = tool("process --mic " + m + " --speaker " + k + " --delay 0 --out " + out);
            ASSERT_EQ(r.status, 0) << r.output;
            // Equality with the whole reference covers both a lost end and a shift, such as one
            // caused by header or chunk bytes being read as samples.
            EXPECT_EQ(read_wav(out), want);
            // Both recordings really have the same length, so the tool must not call either one
            // shorter or longer than the other on the strength of a header.
            EXPECT_EQ(r.output.find("shorter"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("longer"), std::string::npos) << r.output;
            if (c.warning) {
                EXPECT_NE(r.output.find(c.warning), std::string::npos) << r.output;
            } else {
                // A length that is missing, zero or marked as unknown makes no claim, so there is
                // nothing to warn about.
                EXPECT_EQ(r.output.find("its header gives"), std::string::npos) << r.output;
            }
        }
    }
    // Memory stays that of a short file (the FLAC claiming 2^36 samples once took 793 MB).
    rusage children{};
    // For child processes ru_maxrss is the peak of the largest one waited for so far, not a sum.
    // It includes runs started by earlier tests in this process, so the limit of 400 MiB holds for
    // them too. Linux counts it in KiB.
    getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LT(children.ru_maxrss, 400 * 1024) << "KiB";
}
