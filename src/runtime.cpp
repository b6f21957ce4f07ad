// The little run-time support a library linked without libc needs.
//
// The compiler may turn a block copy or clear into a call to memcpy/memset,
// and the ARM integer-division helpers call __aeabi_idiv0 on a zero divisor.
// These definitions keep the library self-contained; the version script
// (exports.map) keeps them local, as it does every symbol but the fifteen (a
// visibility attribute would be ignored: memcpy, memmove and memset are
// already declared by the compiler as built-ins). The library never divides
// by zero; should it ever, the quotient is 0 instead of a signal.
#include <stddef.h>

extern "C" {

__attribute__((used)) void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
    return dst;
}

__attribute__((used)) void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return dst;
}

__attribute__((used)) void* memset(void* dst, int value, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(value);
    return dst;
}

#if defined(__arm__)
__attribute__((visibility("hidden"), used)) int __aeabi_idiv0(int) { return 0; }
__attribute__((visibility("hidden"), used)) long long __aeabi_ldiv0(long long) { return 0; }
#endif
}
