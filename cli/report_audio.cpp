/*
 * Encodes a mono signal to Ogg Opus in memory and hands it out as a data URI for the page's
 * players. libsndfile does the encoding and believes it writes a file; the callbacks below map its
 * reads, writes and seeks to a byte buffer with a position. Samples go in through add() in pieces
 * of any size, resampled first if Opus does not take their rate. data_uri() ends the stream, and
 * samples added after it are dropped.
 */
#include "report_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_io.h"

namespace qz_tool {

namespace {

using Buffer = EncodedTrack::Buffer;

sf_count_t buffer_length(void* user) { return static_cast<sf_count_t>(static_cast<Buffer*>(user)->bytes.size()); }

// Limited only from below: a position past the end is allowed, and buffer_write then fills the gap
// with zero bytes.
sf_count_t buffer_seek(sf_count_t offset, int whence, void* user) {
    auto* b = static_cast<Buffer*>(user);
    const sf_count_t base = whence == SEEK_CUR ? b->position : (whence == SEEK_END ? buffer_length(user) : 0);
    b->position = std::max<sf_count_t>(0, base + offset);
    return b->position;
}

sf_count_t buffer_read(void* ptr, sf_count_t count, void* user) {
    auto* b = static_cast<Buffer*>(user);
    const auto size = static_cast<sf_count_t>(b->bytes.size());
    const sf_count_t n = std::clamp<sf_count_t>(size - b->position, 0, count);
    std::memcpy(ptr, b->bytes.data() + b->position, static_cast<std::size_t>(n));
    b->position += n;
    return n;
}

// Overwrites in place and grows the buffer only when needed, so going back to patch earlier bytes
// keeps the rest. At position 100 of 120 bytes, writing 50 extends it to 150.
sf_count_t buffer_write(const void* ptr, sf_count_t count, void* user) {
    auto* b = static_cast<Buffer*>(user);
    const auto end = static_cast<std::size_t>(b->position + count);
    if (b->bytes.size() < end) b->bytes.resize(end);
    std::memcpy(b->bytes.data() + b->position, ptr, static_cast<std::size_t>(count));
    b->position += count;
    return count;
}

sf_count_t buffer_tell(void* user) { return static_cast<Buffer*>(user)->position; }

SF_VIRTUAL_IO buffer_io = {buffer_length, buffer_seek, buffer_read, buffer_write, buffer_tell};

// Picks the lowest Opus rate that loses no bandwidth: 11025 becomes 12000 and 44100 becomes 48000.
// Rates above 48000 are reduced to it.
int opus_rate(int rate) {
    for (int r : {8000, 12000, 16000, 24000}) {
        if (rate <= r) return r;
    }
    return 48000;
}

std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Missing bytes at the end read as 0, and '=' marks them below: "Ma" gives "TWE=". The
        // unsigned cast stops bytes from 0x80 up from spilling sign bits into their neighbours.
        const auto byte = [&](std::size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0u; };
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < in.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

}  // namespace

EncodedTrack::EncodedTrack(int rate) : rate_(rate), encoded_rate_(opus_rate(rate)) {
    if (encoded_rate_ != rate_) {
        resampler_ = std::make_unique<qzaec::Resampler>(rate_, encoded_rate_, qzaec::ResamplerQuality::fastest);
        // Room for the output of 4096 input samples plus what the resampler holds back. encode()
        // must keep to that block size.
        scratch_.resize(static_cast<std::size_t>(std::ceil(4096 * resampler_->ratio())) + resampler_->held_back() + 64);
    }
    SF_INFO info{};
    info.samplerate = encoded_rate_;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
    // libsndfile keeps the address of buffer_, so the track must not move while the file is open.
    file_ = sf_open_virtual(&buffer_io, SFM_WRITE, &info, &buffer_);
    if (!file_) throw ToolError(std::string("cannot encode the report's audio: ") + sf_strerror(nullptr));
    // Speech-grade: the compression level sets the Opus bit rate (1: the lowest).
    double level = 0.96;
    sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
}

EncodedTrack::~EncodedTrack() {
    // Covers a track whose data_uri() was never called; after that call file_ is null and is not
    // closed twice.
    if (file_) sf_close(file_);
}

void EncodedTrack::encode(std::span<const float> samples) {
    if (!file_ || samples.empty()) return;
    if (!resampler_) {
        sf_write_float(file_, samples.data(), static_cast<sf_count_t>(samples.size()));
        return;
    }
    for (std::size_t at = 0; at < samples.size();) {
        const std::size_t n = std::min<std::size_t>(4096, samples.size() - at);
        for (std::size_t done = 0; done < n;) {
            // The resampler may take only part of its input, so the loop advances by what it
            // reports as consumed.
            const auto step = resampler_->process(samples.subspan(at + done, n - done), scratch_);
            sf_write_float(file_, scratch_.data(), static_cast<sf_count_t>(step.produced));
            done += step.consumed;
        }
        at += n;
    }
}

void EncodedTrack::add(std::span<const float> samples) { encode(samples); }

void EncodedTrack::add(std::span<const int16_t> samples) {
    converted_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) converted_[i] = float(samples[i]) / 32768.0f;
    encode(converted_);
}

std::string EncodedTrack::data_uri() {
    if (file_) {
        // The order matters: flush the resampler's tail, close so that libsndfile writes its last
        // data, and only then read the buffer. A second call skips this and returns the same text.
        if (resampler_) sf_write_float(file_, scratch_.data(), static_cast<sf_count_t>(resampler_->flush(scratch_)));
        sf_close(file_);
        file_ = nullptr;
    }
    return "data:audio/ogg;base64," + base64(buffer_.bytes);
}

}  // namespace qz_tool
