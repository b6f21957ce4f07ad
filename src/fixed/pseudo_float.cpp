#include "fixed/pseudo_float.h"

#include "diag_hooks.h"

namespace qz {

PseudoFloat pf_divu(PseudoFloat a, PseudoFloat b) {
    const int16_t mb = b.mantissa;
    if (mb <= 0) {
        diag_warning_int("Attempted to divide by", mb);
        return PF_ONE;
    }
    // Halve |ma| until it is below the divisor: the count (at most 15) keeps
    // the shifted numerator's quotient within 16 bits. -32768 stays -32768.
    int16_t v = abs16(a.mantissa);
    int32_t count = 0;
    while (v >= mb) {
        count += 1;
        v = narrow16(v >> 1);
    }
    const int32_t n = wrap_shl(a.mantissa, 15 - count);
    return PseudoFloat{narrow16(div32(n, mb)), narrow16(a.exponent - b.exponent + count - 15)};
}

}  // namespace qz
