// FFTW helpers shared by the adapters that transform (the delay estimator,
// the residual-echo post-filter): buffers FFTW aligns and frees, and the
// one lock its planner needs. Internal to the adapters library.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace qzaec::fftw {

// FFTW's planner is not reentrant; plans are made and destroyed under this
// lock (construction only: executing a plan is thread-safe).
inline std::mutex& planner_lock() {
    static std::mutex lock;
    return lock;
}

template <class T>
struct Deleter {
    void operator()(T* p) const { fftwf_free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], Deleter<T>>;

inline Buffer<float> alloc_real(std::size_t n) {
    auto* p = fftwf_alloc_real(n);
    if (!p) throw std::bad_alloc();
    std::fill(p, p + n, 0.0f);
    return Buffer<float>(p);
}

inline Buffer<fftwf_complex> alloc_complex(std::size_t n) {
    auto* p = fftwf_alloc_complex(n);
    if (!p) throw std::bad_alloc();
    std::fill(&p[0][0], &p[0][0] + 2 * n, 0.0f);
    return Buffer<fftwf_complex>(p);
}

}  // namespace qzaec::fftw
