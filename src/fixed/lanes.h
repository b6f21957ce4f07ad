// The 16-bit lane operations of the Armv6 register forms: two int16 values
// (or the parts of a Complex16, real part low) in one 32-bit word, the first
// in the low half. On ARMv6 and later they are the lane instructions
// (SADD16, SASX, SMLSD, SMLADX, ...), which wrap each lane and form a
// complex product's part in one instruction; elsewhere they are emulated, so
// the Armv6 forms run, and are compared, on the host too.
#pragma once

#include <stdint.h>

#include "fixed/forms.h"
#include "fixed/primitives.h"

namespace qz {
namespace lanes16 {

// The word of two int16 values at p (a Complex16 or a PseudoFloat too), by
// one 32-bit access: the 16-bit arrays of the state records are only 2-byte
// aligned, and the word may alias them.
typedef uint32_t __attribute__((may_alias, aligned(2))) Word16x2;
inline uint32_t load16x2(const void* p) { return *static_cast<const Word16x2*>(p); }
inline void store16x2(void* p, uint32_t x) { *static_cast<Word16x2*>(p) = x; }

#if QZ_ISA_ARMV6
// PKHBT / PKHTB, which GCC does not form from the shifts and masks itself.
inline uint32_t lanes_pack(int32_t lo, int32_t hi) {
    uint32_t r;
    __asm__("pkhbt %0, %1, %2, lsl #16" : "=r"(r) : "r"(lo), "r"(hi));
    return r;
}
// Two words from a word-aligned place in one LDRD, which GCC does not pair
// itself.
inline void lanes_load_pair(const uint32_t* p, uint32_t* a, uint32_t* b) {
    __asm__("ldrd %0, %1, %2" : "=r"(*a), "=r"(*b) : "m"(*reinterpret_cast<const uint64_t*>(p)));
}
// The lower half of lo and the upper half of hi (PKHBT without a shift).
inline uint32_t lanes_merge(uint32_t lo, uint32_t hi) {
    uint32_t r;
    __asm__("pkhbt %0, %1, %2" : "=r"(r) : "r"(lo), "r"(hi));
    return r;
}
// The low 16 bits of lo >> S and of hi >> S (arithmetic, 1 <= S <= 31), in
// two instructions: hi brought to bits 16 ... 31, then PKHTB.
template <int S>
inline uint32_t lanes_pack_shifted(int32_t lo, int32_t hi) {
    static_assert(S >= 1 && S <= 31, "a shift PKHTB takes");
    int32_t top;
    if constexpr (S < 16)
        top = static_cast<int32_t>(static_cast<uint32_t>(hi) << (16 - S));
    else
        top = hi >> (S - 16);
    uint32_t r;
    __asm__("pkhtb %0, %1, %2, asr %3" : "=r"(r) : "r"(top), "r"(lo), "i"(S));
    return r;
}
inline uint32_t lanes_add(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_sadd16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_sub(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_ssub16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_ssax(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_ssax(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_sasx(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_sasx(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_halving_add(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_shadd16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
inline uint32_t lanes_halving_sub(uint32_t a, uint32_t b) { return static_cast<uint32_t>(__builtin_arm_shsub16(static_cast<int32_t>(a), static_cast<int32_t>(b))); }
// SMUSD / SMUADX where nothing is added.
inline int32_t lanes_smlsd(uint32_t a, uint32_t b, int32_t c) {
    if (__builtin_constant_p(c) && c == 0) return __builtin_arm_smusd(static_cast<int32_t>(a), static_cast<int32_t>(b));
    return __builtin_arm_smlsd(static_cast<int32_t>(a), static_cast<int32_t>(b), c);
}
inline int32_t lanes_smladx(uint32_t a, uint32_t b, int32_t c) {
    if (__builtin_constant_p(c) && c == 0) return __builtin_arm_smuadx(static_cast<int32_t>(a), static_cast<int32_t>(b));
    return __builtin_arm_smladx(static_cast<int32_t>(a), static_cast<int32_t>(b), c);
}
inline int32_t lanes_smlad(uint32_t a, uint32_t b, int32_t c) { return __builtin_arm_smlad(static_cast<int32_t>(a), static_cast<int32_t>(b), c); }
inline int32_t lanes_smlsdx(uint32_t a, uint32_t b, int32_t c) { return __builtin_arm_smlsdx(static_cast<int32_t>(a), static_cast<int32_t>(b), c); }
// The upper lanes of a and b as one word (PKHTB): lo = hi(a), hi = hi(b).
inline uint32_t lanes_pack_high(uint32_t a, uint32_t b) {
    uint32_t r;
    __asm__("pkhtb %0, %1, %2, asr #16" : "=r"(r) : "r"(b), "r"(a));
    return r;
}
// lo(a) k + c and hi(a) k + c
inline int32_t lanes_smlabb(uint32_t a, int16_t k, int32_t c) { return __builtin_arm_smlabb(static_cast<int32_t>(a), k, c); }
inline int32_t lanes_smlatb(uint32_t a, int16_t k, int32_t c) { return __builtin_arm_smlatb(static_cast<int32_t>(a), k, c); }
// The larger and the smaller of each lane: SSUB16 sets a lane's GE bits
// where its difference (taken exactly) is not negative, SEL picks by them.
inline uint32_t lanes_max(uint32_t a, uint32_t b) {
    (void)__builtin_arm_ssub16(static_cast<int32_t>(a), static_cast<int32_t>(b));
    return static_cast<uint32_t>(__builtin_arm_sel(static_cast<int32_t>(a), static_cast<int32_t>(b)));
}
inline uint32_t lanes_min(uint32_t a, uint32_t b) {
    (void)__builtin_arm_ssub16(static_cast<int32_t>(b), static_cast<int32_t>(a));
    return static_cast<uint32_t>(__builtin_arm_sel(static_cast<int32_t>(a), static_cast<int32_t>(b)));
}
#else
inline int32_t lane_lo(uint32_t a) { return narrow16(to_signed(a)); }
inline int32_t lane_hi(uint32_t a) { return to_signed(a) >> 16; }
inline uint32_t lanes(int32_t lo, int32_t hi) { return (static_cast<uint32_t>(lo) & 0xffffu) | (static_cast<uint32_t>(hi) << 16); }
inline uint32_t lanes_pack(int32_t lo, int32_t hi) { return lanes(lo, hi); }
inline uint32_t lanes_merge(uint32_t lo, uint32_t hi) { return (lo & 0xffffu) | (hi & 0xffff0000u); }
inline void lanes_load_pair(const uint32_t* p, uint32_t* a, uint32_t* b) {
    *a = p[0];
    *b = p[1];
}
template <int S>
inline uint32_t lanes_pack_shifted(int32_t lo, int32_t hi) {
    return lanes(lo >> S, hi >> S);
}
inline uint32_t lanes_add(uint32_t a, uint32_t b) { return lanes(lane_lo(a) + lane_lo(b), lane_hi(a) + lane_hi(b)); }
inline uint32_t lanes_sub(uint32_t a, uint32_t b) { return lanes(lane_lo(a) - lane_lo(b), lane_hi(a) - lane_hi(b)); }
// lo: a.lo + b.hi, hi: a.hi - b.lo
inline uint32_t lanes_ssax(uint32_t a, uint32_t b) { return lanes(lane_lo(a) + lane_hi(b), lane_hi(a) - lane_lo(b)); }
// lo: a.lo - b.hi, hi: a.hi + b.lo
inline uint32_t lanes_sasx(uint32_t a, uint32_t b) { return lanes(lane_lo(a) - lane_hi(b), lane_hi(a) + lane_lo(b)); }
inline uint32_t lanes_halving_add(uint32_t a, uint32_t b) {
    return lanes((lane_lo(a) + lane_lo(b)) >> 1, (lane_hi(a) + lane_hi(b)) >> 1);
}
inline uint32_t lanes_halving_sub(uint32_t a, uint32_t b) {
    return lanes((lane_lo(a) - lane_lo(b)) >> 1, (lane_hi(a) - lane_hi(b)) >> 1);
}
inline int32_t lanes_smlsd(uint32_t a, uint32_t b, int32_t c) {
    return wrap_add(wrap_sub(lane_lo(a) * lane_lo(b), lane_hi(a) * lane_hi(b)), c);
}
inline int32_t lanes_smladx(uint32_t a, uint32_t b, int32_t c) {
    return wrap_add(wrap_add(lane_lo(a) * lane_hi(b), lane_hi(a) * lane_lo(b)), c);
}
inline int32_t lanes_smlad(uint32_t a, uint32_t b, int32_t c) {
    return wrap_add(wrap_add(lane_lo(a) * lane_lo(b), lane_hi(a) * lane_hi(b)), c);
}
inline int32_t lanes_smlsdx(uint32_t a, uint32_t b, int32_t c) {
    return wrap_add(wrap_sub(lane_lo(a) * lane_hi(b), lane_hi(a) * lane_lo(b)), c);
}
inline uint32_t lanes_pack_high(uint32_t a, uint32_t b) { return lanes(lane_hi(a), lane_hi(b)); }
inline int32_t lanes_smlabb(uint32_t a, int16_t k, int32_t c) { return wrap_add(lane_lo(a) * k, c); }
inline int32_t lanes_smlatb(uint32_t a, int16_t k, int32_t c) { return wrap_add(lane_hi(a) * k, c); }
inline uint32_t lanes_max(uint32_t a, uint32_t b) { return lanes(max32(lane_lo(a), lane_lo(b)), max32(lane_hi(a), lane_hi(b))); }
inline uint32_t lanes_min(uint32_t a, uint32_t b) { return lanes(min32(lane_lo(a), lane_lo(b)), min32(lane_hi(a), lane_hi(b))); }
#endif

}  // namespace lanes16
}  // namespace qz
