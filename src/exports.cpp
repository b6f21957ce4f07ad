// The library's boundary: the exported C symbols, each forwarding to the
// function of its role. Nothing else in the library is visible outside it.
#define QZAEC_NO_ROLE_NAMES
#include "qzAECKernel.h"

extern "C" {
}
