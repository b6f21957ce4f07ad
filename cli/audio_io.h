// Audio files for the qzaec tool: every format libsndfile reads (float
// scaled to full scale), headerless raw PCM, standard input and output, one
// channel picked out of several, and output that only replaces its target
// once every write has succeeded.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "file_guard.h"
#include "header_lengths.h"

namespace qz_tool {

// A refusal or failure with the exit status it calls for.
struct ToolError : std::runtime_error {
    int status;
    ToolError(const std::string& what, int exit_status = 1) : std::runtime_error(what), status(exit_status) {}
};
constexpr int kUsageError = 2;  // bad option, value or combination
constexpr int kRunError = 1;    // unreadable input, failed write

// Headerless PCM (sox-like): read when the path ends in .raw or .pcm, or
// when raw is set (standard input).
struct RawFormat {
    bool raw = false;
    int rate = 0;                   // Hz; required for raw input
    int channels = 1;
    std::string encoding = "s16";   // s8, u8, s16, s24, s32, f32, f64
    std::string endian = "little";  // little, big
};

// The samples of one channel as float at full scale +-1.
class AudioInput {
public:
    // role names the input in messages ("microphone", "speaker"). channel is
    // 1-based and only read for multichannel inputs, which refuse 0.
    // channel_option names the option that chose channel, in refusals.
    AudioInput(const std::string& path, const RawFormat& raw, int channel, const std::string& role,
               const std::string& channel_option = "--channel");
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    int rate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    // What the header claims, only a hint: -1 when it gives no length (a
    // stream); the samples read may be more or fewer (header_lengths.h).
    std::int64_t frames() const { return claimed_; }
    double seconds() const { return double(claimed_) / info_.samplerate; }
    std::int64_t frames_read() const { return position_; }
    // Once read to its end: "" when the header was right (or gave no
    // length), else what it claimed against what was read.
    std::string length_note() const;
    std::string describe() const;  // "48000 Hz, 2 channels, 24-bit PCM WAV"
    const std::string& path() const { return path_; }

    // Up to out.size() samples of the channel; 0 at the end. Throws on a read error.
    std::size_t read(std::span<float> out);
    void rewind();
    std::uint64_t clipped() const { return clipped_; }  // float samples beyond full scale, clamped

    // Samples that are not finite numbers (NaN, infinity, in float files):
    // by default read() throws ToolError naming the file, the sample's time
    // and the channel; with replace_nonfinite(true) they read as 0, counted.
    void replace_nonfinite(bool on) { replace_nonfinite_ = on; }
    std::uint64_t replaced() const { return replaced_; }

private:
    std::string path_, role_, spool_;
    Temporary spool_guard_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    void screen(std::span<float> chunk);  // the non-finite check on each chunk read

    int channel_ = 0;
    std::uint64_t clipped_ = 0, replaced_ = 0;
    std::int64_t position_ = 0;  // samples read since the start
    bool replace_nonfinite_ = false;
    std::int64_t claimed_ = -1;
    bool ended_ = false;
    int fd_ = -1;
    std::unique_ptr<UntrustedFile> untrusted_;  // regular files but raw PCM
    float frame_buffer_[4096];
};

enum class OutputFormat { wav, flac, raw };

// 16-bit output written to a temporary file beside the target (in the
// temporary directory for standard output) and renamed over it, or copied
// to standard output, only by commit(): a failed write throws and leaves any
// earlier file of that name as it was.
class AtomicOutput {
public:
    // Checks the path (directory writable, not a directory itself) at once.
    AtomicOutput(const std::string& path, int rate, OutputFormat format);
    ~AtomicOutput();  // removes the temporary file unless committed
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void write(std::span<const int16_t> samples);
    void commit();
    const std::string& path() const { return path_; }

    // Fd-level I/O state, for the virtual-I/O callbacks.
    struct Sink {
        int fd = -1;
        std::int64_t position = 0, length = 0;
        std::int64_t limit = -1;  // bytes accepted before writes fail (tests only), -1: none
        int error = 0;            // first errno seen
    };

private:
    void fail(const std::string& what);

    std::string path_, temp_;
    Temporary temp_guard_;
    bool to_stdout_ = false, committed_ = false;
    Sink sink_;
    SNDFILE* file_ = nullptr;
};

// The format for a path: by extension, "-" is WAV; throws on others.
OutputFormat output_format_for(const std::string& path, const std::string& requested);

}  // namespace qz_tool
