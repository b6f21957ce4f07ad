/*
 * Reads the header of a FLAC, AU or WAV once, in the constructor, and notes two things: the frame
 * count it claims and the header bytes to replace. open() then gives libsndfile callbacks that
 * serve the file through read_at_, and read_patched() writes the replacement bytes over each block
 * that covers them, so the file itself is not changed. The callbacks share position_, and
 * libsndfile keeps a pointer to the object, which must therefore outlive the SNDFILE.
 */
#include "header_lengths.h"

#include <algorithm>
#include <cstring>

namespace qz_tool {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
std::vector<unsigned char> as_le32(std::uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}

// Four printable characters: a chunk name.
bool chunk_name(const unsigned char* p) {
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// Bytes of one sample of an AU encoding; 0 for those not counted here.
int au_sample_bytes(std::uint32_t encoding) {
    switch (encoding) {
    case 1: case 2: case 27: return 1;  // mu-law, 8-bit, A-law
    case 3: return 2;
    case 4: return 3;
    case 5: case 6: return 4;
    case 7: return 8;
    default: return 0;
    }
}

}  // namespace

UntrustedFile::UntrustedFile(ReadAt read_at, std::int64_t size) : read_at_(std::move(read_at)), size_(size) {
    look_at_header();
}

void UntrustedFile::look_at_header() {
    unsigned char h[64] = {};
    const std::int64_t got = read_at_(0, h, sizeof h);
    if (got >= 26 && !std::memcmp(h, "fLaC", 4) && (h[4] & 0x7f) == 0) {
        // STREAMINFO first: the sample count is the low 36 bits of bytes 18 ... 25.
        const std::uint64_t total = std::uint64_t(h[21] & 0x0f) << 32 | be32(h + 22);
        // A count of 0 is FLAC's own mark for unknown, so it needs no patch. Otherwise the patch
        // zeroes the 36 bits and keeps the high half of byte 21, which belongs to the sample size.
        claimed_ = total ? static_cast<std::int64_t>(total) : -1;
        if (total) patches_.push_back({21, {static_cast<unsigned char>(h[21] & 0xf0), 0, 0, 0, 0}});
        return;
    }
    if (got >= 24 && !std::memcmp(h, ".snd", 4)) {
        const std::uint32_t offset = be32(h + 4), bytes = be32(h + 8), channels = be32(h + 20);
        const int width = au_sample_bytes(be32(h + 12));
        if (bytes != 0xffffffffu && width && channels >= 1 && channels <= 1024) {
            // For 16-bit stereo, 96000 bytes / (2 * 2) give 24000 frames.
            claimed_ = bytes / (std::int64_t(width) * channels);
        }
        // The data runs to the end of the file, whatever the header says.
        if (std::int64_t(offset) + bytes != size_ && bytes != 0xffffffffu) patches_.push_back({8, {0xff, 0xff, 0xff, 0xff}});
        return;
    }
    if (got < 12 || std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVE", 4)) return;
    // Chunk by chunk to the data (a bounded walk: each step moves on by at least 8 bytes).
    std::int64_t at = 12;
    std::uint32_t block_align = 0;
    for (int chunks = 0; chunks < 4096 && at + 8 <= size_; ++chunks) {
        unsigned char c[8 + 16];
        const std::int64_t n = read_at_(at, c, sizeof c);
        if (n < 8) return;
        const std::uint32_t length = le32(c + 4);
        if (!std::memcmp(c, "fmt ", 4) && n >= 8 + 14) block_align = c[8 + 12] | c[8 + 13] << 8;
        if (!std::memcmp(c, "data", 4)) {
            const std::int64_t start = at + 8, rest = size_ - start;
            // 192000 bytes with a block of 4 give 48000 frames; without a fmt chunk ahead of the
            // data the claim stays -1.
            if (block_align && length != 0 && length != 0xffffffffu) claimed_ = length / block_align;
            bool to_end = length == 0 || length == 0xffffffffu || start + length > size_;
            if (!to_end && start + length + 8 <= size_) {
                // Short of the end: another chunk follows, or the length is short.
                unsigned char next[9];
                const std::int64_t m = read_at_(start + length, next, sizeof next);
                const bool chunk_here = m >= 8 && chunk_name(next) && start + length + 8 + le32(next + 4) <= size_;
                const bool chunk_after_pad = m >= 9 && (length & 1) && chunk_name(next + 1) &&
                                             start + length + 9 + le32(next + 5) <= size_;
                // A stated length with room for a chunk after it is believed only when a plausible
                // one is there, at once or after the pad byte of an odd length: a printable name
                // and a length that fits in the file.
                to_end = !chunk_here && !chunk_after_pad;
            }
            if (to_end && rest > 0 && rest != length) {
                // With 1044 bytes and the data starting at 44, a length of 0 becomes 1000 and the
                // RIFF size 1036. The caps keep larger files within the 32-bit fields.
                patches_.push_back({at + 4, as_le32(static_cast<std::uint32_t>(std::min<std::int64_t>(rest, 0xfffffff0)))});
                patches_.push_back({4, as_le32(static_cast<std::uint32_t>(std::min<std::int64_t>(size_ - 8, 0xfffffff8)))});
            }
            return;
        }
        at += 8 + std::int64_t(length) + (length & 1);
    }
}

SNDFILE* UntrustedFile::open(SF_INFO* info) {
    position_ = 0;
    static SF_VIRTUAL_IO io = {&UntrustedFile::length, &UntrustedFile::seek, &UntrustedFile::read,
                               &UntrustedFile::write, &UntrustedFile::tell};
    return sf_open_virtual(&io, SFM_READ, info, this);
}

std::int64_t UntrustedFile::read_patched(void* to, std::int64_t n) {
    n = std::max<std::int64_t>(0, std::min(n, size_ - position_));
    std::int64_t got = 0;
    while (got < n) {
        // read_at_ may return less than asked; the loop goes on until n is reached or a read gives
        // 0 or an error.
        const std::int64_t r = read_at_(position_ + got, static_cast<char*>(to) + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    for (const Patch& p : patches_) {
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            // A patch may straddle two reads: of four bytes at 40, a read of 42 bytes from 0 takes
            // the first two, and the next read, from 42, the others.
            const std::int64_t at = p.offset + std::int64_t(i) - position_;
            if (at >= 0 && at < got) static_cast<unsigned char*>(to)[at] = p.bytes[i];
        }
    }
    position_ += got;
    return got;
}

sf_count_t UntrustedFile::length(void* self) { return static_cast<UntrustedFile*>(self)->size_; }

sf_count_t UntrustedFile::seek(sf_count_t offset, int whence, void* self) {
    auto* f = static_cast<UntrustedFile*>(self);
    const std::int64_t base = whence == SEEK_CUR ? f->position_ : whence == SEEK_END ? f->size_ : 0;
    // Wrapping sums: an offset from the file may be anything.
    const auto to = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(offset));
    // A place before the start is refused with position_ unchanged; one past the end is accepted,
    // and reads there return 0 bytes.
    if (to < 0) return -1;
    f->position_ = to;
    return to;
}

sf_count_t UntrustedFile::read(void* to, sf_count_t n, void* self) {
    return static_cast<UntrustedFile*>(self)->read_patched(to, n);
}

sf_count_t UntrustedFile::write(const void*, sf_count_t, void*) { return 0; }

sf_count_t UntrustedFile::tell(void* self) { return static_cast<UntrustedFile*>(self)->position_; }

}  // namespace qz_tool
