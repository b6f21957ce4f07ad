#include "fixed/pseudo_float.h"
