/*
 * Reads an audio file, raw PCM or standard input as one channel of floats, and writes mono 16-bit
 * WAV, FLAC or raw output so that a failed run leaves an earlier output file in place. AudioInput
 * opens its source through libsndfile, then read pulls blocks, screens them for non-finite values
 * and clips them; rewind starts a second pass with fresh counters. AtomicOutput gives libsndfile
 * callbacks over a temporary file, collects I/O errors in the shared sink, and puts the result in
 * its final place only in commit. Failures surface as ToolError, with kUsageError where the
 * command line is at fault.
 */
#include "audio_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "file_guard.h"

namespace qz_tool {

namespace {

namespace fs = std::filesystem;

std::string shown_name(const std::string& path) { return path == "-" ? "standard input" : "'" + path + "'"; }

// Only s is lowered before comparing, so the suffix must be given in lower case: "CALL.WAV"
// matches ".wav", but no name could match ".WAV".
bool ends_with(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), s.rbegin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// An empty TMPDIR counts as unset and gives /tmp.
std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Copies standard input into a temporary file, so that it can be read twice
// (delay estimation, then processing) without holding it in memory.
std::string spool_stdin(Temporary& guard) {
    std::string name = temp_dir() + "/qzaec-stdin-XXXXXX";
    const int fd = guard.create(name);
    if (fd < 0) throw ToolError("cannot store standard input in " + temp_dir() + ": " + std::strerror(errno));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // close and unlink may change errno, so it is saved before the cleanup and used for
            // the message.
            const int e = errno;
            ::close(fd);
            ::unlink(name.c_str());
            throw ToolError(std::string("cannot read standard input: ") + std::strerror(e));
        }
        // write may take fewer bytes than offered, so the loop goes on from done until the whole
        // chunk is stored.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                const int e = errno;
                ::close(fd);
                ::unlink(name.c_str());
                throw ToolError("cannot store standard input in " + temp_dir() + ": " + std::strerror(e));
            }
            done += w;
        }
    }
    ::close(fd);
    return name;
}

// Gives the sample encoding and byte order as libsndfile format bits, to be combined with
// SF_FORMAT_RAW by the caller. For example, s16 with big yields SF_FORMAT_PCM_16 | SF_ENDIAN_BIG.
// Unknown words, including upper-case ones, are usage errors.
int raw_subtype(const RawFormat& raw) {
    static const std::map<std::string, int> encodings = {
        {"s8", SF_FORMAT_PCM_S8},  {"u8", SF_FORMAT_PCM_U8},  {"s16", SF_FORMAT_PCM_16}, {"s24", SF_FORMAT_PCM_24},
        {"s32", SF_FORMAT_PCM_32}, {"f32", SF_FORMAT_FLOAT}, {"f64", SF_FORMAT_DOUBLE}};
    const auto it = encodings.find(raw.encoding);
    if (it == encodings.end()) {
        throw ToolError("--raw-encoding " + raw.encoding + " is not one of s8, u8, s16, s24, s32, f32, f64", kUsageError);
    }
    if (raw.endian != "little" && raw.endian != "big") {
        throw ToolError("--raw-endian " + raw.endian + " is not little or big", kUsageError);
    }
    return it->second | (raw.endian == "big" ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
}

// Common encodings have fixed wording here; for others libsndfile is asked for its own name, and
// "encoded" is the fallback when it has none.
std::string subtype_name(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return "8-bit PCM";
    case SF_FORMAT_PCM_U8: return "8-bit unsigned PCM";
    case SF_FORMAT_PCM_16: return "16-bit PCM";
    case SF_FORMAT_PCM_24: return "24-bit PCM";
    case SF_FORMAT_PCM_32: return "32-bit PCM";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    return sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name ? info.name : "encoded";
}

// Uses the container's file extension in capitals as its name, so "wav" is shown as "WAV", with
// "audio" when libsndfile knows none.
std::string major_name(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension) {
        std::string e = info.extension;
        std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        return e;
    }
    return "audio";
}

}  // namespace

// Settles the source path, the format and then the channel, throwing at the first problem. The
// destructor does not run when a constructor throws, so the later failure branches close file_ and
// unlink the spooled input themselves. A channel of 0 means that none was chosen.
AudioInput::AudioInput(const std::string& path, const RawFormat& raw, int channel, const std::string& role,
                       const std::string& channel_option)
    : path_(path), role_(role) {
    std::string open_path = path;
    if (path == "-") {
        spool_ = spool_stdin(spool_guard_);
        open_path = spool_;
    } else {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (!fs::exists(status)) throw ToolError(role + " file " + shown_name(path) + " does not exist");
        if (fs::is_directory(status)) throw ToolError(role + " file " + shown_name(path) + " is a directory");
    }
    // The test uses the path as given, not the spooled name, so standard input is taken as raw
    // only when raw.raw is set.
    const bool is_raw = raw.raw || ends_with(path, ".raw") || ends_with(path, ".pcm");
    if (is_raw) {
        if (raw.rate <= 0) {
            throw ToolError(role + " input " + shown_name(path) + " is raw PCM: give its rate with --raw-rate HZ " +
                                "(and --raw-encoding, --raw-channels, --raw-endian if not s16, 1, little)",
                            kUsageError);
        }
        if (raw.channels < 1) throw ToolError("--raw-channels " + std::to_string(raw.channels) + " must be at least 1", kUsageError);
        // Raw PCM has no header, so libsndfile needs rate, channels and format filled in before
        // the open. For other inputs info_ goes in as it was initialised and the open fills it.
        info_.samplerate = raw.rate;
        info_.channels = raw.channels;
        info_.format = SF_FORMAT_RAW | raw_subtype(raw);
    }
    struct stat st{};
    // Only a regular file with a header goes through UntrustedFile, which needs a size and reads
    // at arbitrary offsets. Raw PCM and things such as pipes leave fd_ unset and are opened by
    // libsndfile directly.
    if (!is_raw && ::stat(open_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fd_ = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ >= 0) {
        const int fd = fd_;
        // The callback captures the descriptor by value and uses pread, so it neither depends on
        // nor moves a shared file position. A failed pread is passed on as zero bytes.
        untrusted_ = std::make_unique<UntrustedFile>(
            [fd](std::int64_t offset, void* to, std::int64_t n) -> std::int64_t {
                const ssize_t got = ::pread(fd, to, static_cast<std::size_t>(n), static_cast<off_t>(offset));
                return got < 0 ? 0 : got;
            },
            static_cast<std::int64_t>(st.st_size));
        file_ = untrusted_->open(&info_);
    } else {
        file_ = sf_open(open_path.c_str(), SFM_READ, &info_);  // raw PCM, or not a regular file
    }
    if (file_) {
        // The length the input claims, in frames, for length_note: the reader's own figure if it
        // has one, otherwise the header's. A negative count or SF_COUNT_MAX means unknown and
        // becomes -1.
        claimed_ = untrusted_ && untrusted_->claimed_frames() >= 0 ? untrusted_->claimed_frames()
                   : info_.frames >= 0 && info_.frames < SF_COUNT_MAX ? info_.frames
                                                                       : -1;
    }
    if (!file_) {
        const std::string why = sf_strerror(nullptr);
        if (!spool_.empty()) ::unlink(spool_.c_str());
        throw ToolError(role + " input " + shown_name(path) + " is not audio that libsndfile can read (" + why + ")");
    }
    // Picking a channel silently could process the wrong signal, so a multichannel input without a
    // choice is refused.
    if (info_.channels > 1 && channel == 0) {
        sf_close(file_);
        file_ = nullptr;
        if (!spool_.empty()) ::unlink(spool_.c_str());
        throw ToolError(role + " input " + shown_name(path) + " has " + std::to_string(info_.channels) +
                            " channels: choose one with --channel N (1 ... " + std::to_string(info_.channels) + ")",
                        kUsageError);
    }
    if (info_.channels == 1) channel = 0;  // a channel choice is for multichannel inputs
    // A mono input has had its channel reset to 0 just above and passes here whatever was asked.
    // With two channels, 1 and 2 pass and 3 is refused.
    if (channel > info_.channels || channel < 0) {
        const int n = info_.channels;
        sf_close(file_);
        file_ = nullptr;
        if (!spool_.empty()) ::unlink(spool_.c_str());
        throw ToolError(channel_option + " " + std::to_string(channel) + " is outside 1 ... " + std::to_string(n) + " for the " +
                            role + " input " + shown_name(path),
                        kUsageError);
    }
    // channel_ counts from 1; the 0 left for mono inputs becomes 1.
    channel_ = channel == 0 ? 1 : channel;
}

AudioInput::~AudioInput() {
    if (file_) sf_close(file_);
    if (fd_ >= 0) ::close(fd_);
    if (!spool_.empty()) ::unlink(spool_.c_str());
}

std::string AudioInput::describe() const {
    return std::to_string(info_.samplerate) + " Hz, " + std::to_string(info_.channels) +
           (info_.channels == 1 ? " channel, " : " channels, ") + subtype_name(info_.format) + " " +
           major_name(info_.format);
}

// Fills out with the chosen channel, going through frame_buffer_ in chunks of as many whole frames
// as fit. It returns fewer samples than asked only when the input ends, which also sets ended_;
// read errors and refused samples throw.
std::size_t AudioInput::read(std::span<float> out) {
    const auto channels = static_cast<std::size_t>(info_.channels);
    const std::size_t per_call = sizeof frame_buffer_ / sizeof frame_buffer_[0] / channels;
    std::size_t made = 0;
    while (made < out.size()) {
        const std::size_t want = std::min(per_call, out.size() - made);
        const sf_count_t got = sf_readf_float(file_, frame_buffer_, static_cast<sf_count_t>(want));
        if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
            throw ToolError("cannot read the " + role_ + " input " + shown_name(path_) + ": " + sf_strerror(file_));
        }
        // Frames are interleaved, so sample i of the channel sits at i * channels + c. For channel
        // 2 of a stereo input c is 1, and entries 1, 3, 5 and so on are taken.
        const auto c = static_cast<std::size_t>(channel_ - 1);
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) out[made + i] = frame_buffer_[i * channels + c];
        // Must come before the clipping below: a NaN fails both range comparisons and would
        // otherwise turn into -1.0, and an infinity would pass as an ordinary clipped sample.
        screen(out.subspan(made, static_cast<std::size_t>(got)));
        for (sf_count_t i = 0; i < got; ++i) {
            float& v = out[made + static_cast<std::size_t>(i)];
            // Counts and limits samples outside -1 ... 1, so 1.5 becomes 1.0; exactly 1.0 is kept
            // and not counted.
            if (!(v >= -1.0f && v <= 1.0f)) {  // beyond full scale
                ++clipped_;
                v = v > 0.0f ? 1.0f : -1.0f;
            }
        }
        made += static_cast<std::size_t>(got);
        // A short read is taken as the end of the input. This flag is what allows length_note to
        // compare lengths.
        if (static_cast<std::size_t>(got) < want) {
            ended_ = true;
            break;
        }
    }
    return made;
}

// Throws on the first NaN or infinity, or sets it to 0 and counts it when replace_nonfinite_ is
// on. position_ holds the samples screened before this chunk, so chunks must come in order, each
// once, for the reported time and the final length to be right.
void AudioInput::screen(std::span<float> chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (std::isfinite(chunk[i])) continue;
        if (!replace_nonfinite_) {
            const std::int64_t at = position_ + static_cast<std::int64_t>(i);
            // The parenthesis opened in this text is closed after the channel number in the
            // message below. At 48000 Hz, sample 24000 is shown as 0.500 s.
            char when[64];
            std::snprintf(when, sizeof when, "%.3f s (sample %lld", double(at) / info_.samplerate,
                          static_cast<long long>(at));
            throw ToolError("the " + role_ + " input " + shown_name(path_) + " holds " +
                            (std::isnan(chunk[i]) ? "NaN" : "an infinite value") + " at " + when + " of channel " +
                            std::to_string(channel_) + "): samples must be finite numbers (they would come out "
                            "as loud noise); --replace-nonfinite reads such samples as 0");
        }
        chunk[i] = 0.0f;
        ++replaced_;
    }
    position_ += static_cast<std::int64_t>(chunk.size());
}

// Goes back to the first sample for another pass. The counters are cleared as well, so that
// clipped, replaced and read samples are not counted twice over two passes.
void AudioInput::rewind() {
    if (untrusted_) {  // opened again: seeking a FLAC stream of unknown length may fail
        sf_close(file_);
        const SF_INFO was = info_;
        // libsndfile expects a cleared SF_INFO when it opens a file with a header. The old values
        // are kept to check that the reopened input still has the same rate and channel count, on
        // which the caller's processing rests.
        info_ = SF_INFO{};
        file_ = untrusted_->open(&info_);
        if (!file_ || info_.samplerate != was.samplerate || info_.channels != was.channels) {
            if (file_) sf_close(file_);
            // Cleared so that the destructor does not close the handle a second time.
            file_ = nullptr;
            throw ToolError("cannot read the " + role_ + " input " + shown_name(path_) + " again");
        }
    } else if (sf_seek(file_, 0, SEEK_SET) < 0) {
        throw ToolError("cannot rewind the " + role_ + " input " + shown_name(path_));
    }
    ended_ = false;
    clipped_ = 0;
    replaced_ = 0;
    position_ = 0;
}

// Empty unless a read has reached the end, the claimed length is known and the two differ. With
// 48000 frames claimed at 48000 Hz and 24000 read, it says the input ends after 0.500 s, before
// the 1.000 s of the header. A very long path is cut to fit the buffer.
std::string AudioInput::length_note() const {
    if (!ended_ || claimed_ < 0 || claimed_ == position_) return {};
    char text[200];
    std::snprintf(text, sizeof text, "the %s input %s ends after %.3f s, %s the %.3f s its header gives", role_.c_str(),
                  shown_name(path_).c_str(), double(position_) / info_.samplerate,
                  position_ < claimed_ ? "before" : "beyond", double(claimed_) / info_.samplerate);
    return text;
}

// ---------------------------------------------------------------------------

namespace {

using Sink = AtomicOutput::Sink;

sf_count_t sink_length(void* user) { return static_cast<Sink*>(user)->length; }

// Only moves the stored position, since reads and writes pass explicit offsets to the descriptor.
// With a length of 1000, SEEK_END and -44 give 956; a result below zero is held at 0.
sf_count_t sink_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<Sink*>(user);
    const sf_count_t base = whence == SEEK_CUR ? s->position : (whence == SEEK_END ? s->length : 0);
    s->position = std::max<sf_count_t>(0, base + offset);
    return s->position;
}

sf_count_t sink_read(void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    const ssize_t n = ::pread(s->fd, ptr, static_cast<size_t>(count), s->position);
    if (n < 0) {
        if (!s->error) s->error = errno;
        return 0;
    }
    s->position += n;
    return n;
}

// Returns the bytes actually stored, so libsndfile sees a short count on failure. The first errno
// is kept in the sink, where write and commit look for the system's reason.
sf_count_t sink_write(const void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    const auto* p = static_cast<const char*>(ptr);
    sf_count_t done = 0;
    while (done < count) {
        sf_count_t want = count - done;
        if (s->limit >= 0) {
            want = std::min(want, s->limit - s->position);
            if (want <= 0) {
                if (!s->error) s->error = ENOSPC;
                break;
            }
        }
        // position stays put until the loop ends, so done has to be added to the offset after a
        // partial write.
        const ssize_t n = ::pwrite(s->fd, p + done, static_cast<size_t>(want), s->position + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!s->error) s->error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    s->position += done;
    // Going back to rewrite a header must not shrink the file: 44 bytes written at offset 0 of
    // 1000 leave the length at 1000.
    s->length = std::max(s->length, s->position);
    return done;
}

sf_count_t sink_tell(void* user) { return static_cast<Sink*>(user)->position; }

SF_VIRTUAL_IO sink_io = {sink_length, sink_seek, sink_read, sink_write, sink_tell};

std::string where(const std::string& path) { return path == "-" ? "standard output" : "'" + path + "'"; }

}  // namespace

// An explicit request wins over the extension and must be in lower case. Without one, standard
// output gets WAV, and a path with no known extension is a usage error rather than a guess.
OutputFormat output_format_for(const std::string& path, const std::string& requested) {
    if (requested == "wav") return OutputFormat::wav;
    if (requested == "flac") return OutputFormat::flac;
    if (requested == "raw") return OutputFormat::raw;
    if (!requested.empty()) throw ToolError("--out-format " + requested + " is not wav, flac or raw", kUsageError);
    if (path == "-" || ends_with(path, ".wav")) return OutputFormat::wav;
    if (ends_with(path, ".flac")) return OutputFormat::flac;
    if (ends_with(path, ".raw") || ends_with(path, ".pcm")) return OutputFormat::raw;
    throw ToolError("cannot tell the output format from " + where(path) +
                        ": name it .wav, .flac or .raw, or give --out-format wav|flac|raw",
                    kUsageError);
}

// Creates the temporary file and opens a libsndfile writer over it. libsndfile keeps the address
// of sink_, so the object must stay where it is while file_ is open.
AtomicOutput::AtomicOutput(const std::string& path, int rate, OutputFormat format)
    : path_(path), to_stdout_(path == "-") {
    std::string dir;
    if (to_stdout_) {
        dir = temp_dir();
        temp_ = dir + "/qzaec-out-XXXXXX";
    } else {
        std::error_code ec;
        if (fs::is_directory(path, ec)) throw ToolError("cannot write " + where(path) + ": it is a directory");
        const fs::path p(path);
        // The temporary file sits beside the target because rename cannot cross file systems. For
        // "out.wav" the directory is "." and the name starts "./.out.wav.qzaec-".
        dir = p.has_parent_path() ? p.parent_path().string() : ".";
        temp_ = dir + "/." + p.filename().string() + ".qzaec-XXXXXX";
    }
    sink_.fd = temp_guard_.create(temp_);
    if (sink_.fd < 0) {
        const int e = errno;
        temp_.clear();
        throw ToolError("cannot write " + where(path) + ": " + std::strerror(e) + " (in directory '" + dir + "')");
    }
    // The umask can only be read by setting it, so it is put back at once. The file then gets the
    // usual permissions of a new file: with a umask of 022, 0666 becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(sink_.fd, 0666 & ~mask);
    if (const char* limit = std::getenv("QZAEC_TEST_WRITE_LIMIT")) sink_.limit = std::atoll(limit);

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = (format == OutputFormat::flac ? SF_FORMAT_FLAC
                   : format == OutputFormat::raw ? SF_FORMAT_RAW | SF_ENDIAN_LITTLE
                                                 : SF_FORMAT_WAV) |
                  SF_FORMAT_PCM_16;
    file_ = sf_open_virtual(&sink_io, SFM_WRITE, &info, &sink_);
    if (!file_) fail(std::string("cannot write ") + where(path) + ": " + sf_strerror(nullptr));
}

// Without a commit the temporary file is dropped and the target path is never touched.
AtomicOutput::~AtomicOutput() {
    if (committed_) return;
    if (file_) sf_close(file_);
    if (sink_.fd >= 0) ::close(sink_.fd);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Never returns. It does the whole cleanup itself, because it may be called from the constructor,
// where no destructor follows, and sets committed_ so that the destructor does not repeat it.
// Callers build the message first, while errno and file_ are still valid.
void AtomicOutput::fail(const std::string& what) {
    if (file_) sf_close(file_);
    file_ = nullptr;
    if (sink_.fd >= 0) ::close(sink_.fd);
    sink_.fd = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    committed_ = true;  // nothing left to clean up
    throw ToolError(what + (to_stdout_ || !std::filesystem::exists(path_)
                                ? std::string()
                                : "; the earlier " + where(path_) + " is left as it was"));
}

void AtomicOutput::write(std::span<const int16_t> samples) {
    if (samples.empty()) return;
    const sf_count_t n = sf_write_short(file_, samples.data(), static_cast<sf_count_t>(samples.size()));
    // The sink's error is checked as well as the count, so an I/O failure is noticed even if
    // libsndfile reports all samples as taken.
    if (n != static_cast<sf_count_t>(samples.size()) || sink_.error) {
        fail("cannot write " + where(path_) + ": " +
             (sink_.error ? std::strerror(sink_.error) : sf_strerror(file_)));
    }
}

// Closes the writer first, since that flushes data and completes the header, then syncs, and only
// then publishes the file. It must be the last call: file_ is null afterwards, so write cannot
// follow.
void AtomicOutput::commit() {
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0 || sink_.error) {
        fail("cannot write " + where(path_) + ": " + (sink_.error ? std::strerror(sink_.error) : sf_error_number(closed)));
    }
    // EINVAL means that this kind of file does not support syncing, which is not a lost write.
    if (::fsync(sink_.fd) != 0 && errno != EINVAL) fail("cannot write " + where(path_) + ": " + std::strerror(errno));
    if (to_stdout_) {
        char buffer[65536];
        // Standard output receives bytes only once the file is complete, so an encoding failure
        // sends nothing. pread with its own offset starts at 0 wherever the writer stopped.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(sink_.fd, buffer, sizeof buffer, at);
            if (n < 0) fail(std::string("cannot copy the output to standard output: ") + std::strerror(errno));
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(1, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) fail(std::string("cannot write standard output: ") + std::strerror(errno));
                done += w;
            }
            at += n;
        }
        ::close(sink_.fd);
        ::unlink(temp_.c_str());
    } else {
        if (::close(sink_.fd) != 0) {
            // The descriptor is given up even when close reports an error, so fail must not close
            // it again.
            sink_.fd = -1;
            fail("cannot write " + where(path_) + ": " + std::strerror(errno));
        }
        sink_.fd = -1;
        // rename replaces an existing target in one step, so a reader of that path finds either
        // the earlier file or the complete new one.
        if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot write " + where(path_) + ": " + std::strerror(errno));
    }
    committed_ = true;
}

}  // namespace qz_tool
