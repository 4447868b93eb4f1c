/* Compiles the shared header as C so its layout checks hold for C callers. */
#include "engine/include/qxscan.h"

static fnThreatScanner_ScanObject const qxscan_abi_check_scan_object = ThreatScanner_ScanObject;
int32_t qxscan_abi_check(void) { return qxscan_abi_check_scan_object != 0; }
