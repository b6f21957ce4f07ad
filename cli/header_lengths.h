// Lengths in audio file headers are not trusted. A WAV's data chunk, an
// AU's data size and a FLAC's sample count are often wrong: 0 or all ones
// when written to a pipe (sox ... -t flac - > f.flac leaves total_samples
// 0, which libsndfile reports as 2^63 - 1 frames), too short when a writer
// was cut off before it went back to fix them, too long when the file was
// cut. libsndfile believes a short length and stops there, so the data
// after it is lost.
//
// UntrustedFile hands libsndfile a file (through its virtual I/O) whose
// lengths are laid over with "unknown", or with what the file holds, so
// that it decodes to the end of the data; the length the header claimed is
// kept, only as a hint (progress, a warning when the data ends early).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace qz_tool {

class UntrustedFile {
public:
    // Up to n bytes at offset into to; the count read (0 at the end).
    using ReadAt = std::function<std::int64_t(std::int64_t offset, void* to, std::int64_t n)>;

    UntrustedFile(ReadAt read_at, std::int64_t size);
    UntrustedFile(const UntrustedFile&) = delete;
    UntrustedFile& operator=(const UntrustedFile&) = delete;

    // sf_open_virtual over the laid-over bytes, from the start (one open
    // SNDFILE at a time: close it before opening again). info as for sf_open.
    SNDFILE* open(SF_INFO* info);

    // The frames the header claims: -1 when it gives none (streamed) or
    // the format is not one whose lengths are looked at (WAV, AU, FLAC).
    std::int64_t claimed_frames() const { return claimed_; }
    // The header's lengths were laid over (the file is read past them).
    bool patched() const { return !patches_.empty(); }

private:
    struct Patch {
        std::int64_t offset;
        std::vector<unsigned char> bytes;
    };
    void look_at_header();
    std::int64_t read_patched(void* to, std::int64_t n);

    static sf_count_t length(void* self);
    static sf_count_t seek(sf_count_t offset, int whence, void* self);
    static sf_count_t read(void* to, sf_count_t n, void* self);
    static sf_count_t write(const void*, sf_count_t, void*);
    static sf_count_t tell(void* self);

    ReadAt read_at_;
    std::int64_t size_ = 0, position_ = 0, claimed_ = -1;
    std::vector<Patch> patches_;
};

}  // namespace qz_tool
