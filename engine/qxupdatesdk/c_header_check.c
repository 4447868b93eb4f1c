/* Compiles the interface header as C, so it stays usable from C callers. */
#include "engine/include/qxupdatesdk.h"

typedef char qxupdatesdk_c_header_check[sizeof(QXUpdSdkCallback) == sizeof(void*) ? 1 : -1];
