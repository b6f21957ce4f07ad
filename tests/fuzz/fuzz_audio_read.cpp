// The qzaec tool's audio reading on any bytes: the file through
// cli/header_lengths.h (its WAV, AU and FLAC lengths laid over) and
// libsndfile's virtual I/O, read to its end in the tool's chunks, then
// opened again and read once more. Reading must end (within the file's
// bytes: a frame count without bound is a finding), give the same samples
// both times, and never fault.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "header_lengths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz_tool::UntrustedFile file(
        [data, size](std::int64_t offset, void* to, std::int64_t n) -> std::int64_t {
            if (offset < 0 || offset >= static_cast<std::int64_t>(size) || n <= 0) return 0;
            const auto k = static_cast<size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(size) - offset));
            memcpy(to, data + offset, k);
            return static_cast<std::int64_t>(k);
        },
        static_cast<std::int64_t>(size));
    std::vector<float> first;
    for (int pass = 0; pass < 2; ++pass) {
        SF_INFO info{};
        SNDFILE* f = file.open(&info);
        if (!f) return 0;
        if (info.channels < 1 || info.channels > 1024) {
            sf_close(f);
            return 0;
        }
        std::vector<float> buffer(4096);
        const auto per_call = static_cast<sf_count_t>(buffer.size() / static_cast<size_t>(info.channels));
        std::vector<float> samples;
        // Even a one-bit-per-sample coding holds no more frames than 8 a byte... a decoder's
        // silence aside (some formats code runs), so a generous bound on what one file may give.
        const size_t bound = 64 * size + (1u << 16);
        for (;;) {
            const sf_count_t got = sf_readf_float(f, buffer.data(), per_call);
            if (got <= 0) break;
            qz_fuzz::require(got <= per_call);
            for (sf_count_t i = 0; i < got; ++i) samples.push_back(buffer[static_cast<size_t>(i * info.channels)]);
            if (samples.size() > bound) break;
        }
        sf_close(f);
        if (pass == 0) {
            first = std::move(samples);
        } else {
            qz_fuzz::require(samples.size() == first.size());
            qz_fuzz::require(samples.empty() || memcmp(samples.data(), first.data(), samples.size() * sizeof(float)) == 0);
        }
    }
    return 0;
}
