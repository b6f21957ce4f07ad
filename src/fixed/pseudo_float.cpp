#include "fixed/pseudo_float.h"

#include "diag_hooks.h"
#include "diag_texts.h"

namespace qz {

PseudoFloat pf_divu(PseudoFloat a, PseudoFloat b) {
    const int16_t mb = b.mantissa;
    if (mb <= 0) {
        diag_warning_int(DIAG_PSEUDO_FLOAT_DIVISION_INT, mb);
        return PF_ONE;
    }
    // Halve |ma| until it is below the divisor, so that the numerator shifted
    // to Q15 above it gives a quotient within 16 bits. |ma| is taken in 32
    // bits: -32768 counts as 32768 (held as -32768 it would skip the halving
    // and the quotient would wrap).
    int32_t v = a.mantissa < 0 ? -static_cast<int32_t>(a.mantissa) : a.mantissa;
    int32_t count = 0;
    while (v >= mb) {
        count += 1;
        v >>= 1;
    }
    // count <= 15, except 16 for -32768 over a divisor of 1.
    const int32_t n = count <= 15 ? wrap_shl(a.mantissa, 15 - count) : a.mantissa >> 1;
    return PseudoFloat{narrow16(div32(n, mb)), narrow16(a.exponent - b.exponent + count - 15)};
}

}  // namespace qz
