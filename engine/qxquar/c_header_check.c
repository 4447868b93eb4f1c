/* Compiles the interface header as C, so its layout asserts hold for C
 * callers too. */
#include "engine/include/qxquar.h"

typedef char qxquar_c_header_check[sizeof(QuarData) == 128 ? 1 : -1];
