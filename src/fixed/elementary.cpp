#include "fixed/elementary.h"
