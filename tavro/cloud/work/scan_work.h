// Scans ordered by the gateway. QUICK_SCAN and FULL_SCAN register a one-off
// scheduled scan named "Quick Scan (D)" or "Full Scan (D)", which the
// scheduler runs at once and tracks as the current scheduled scan;
// PAUSE_SCAN, RESUME_SCAN and CANCEL_SCAN act on that current scan only (a
// scan a local client started is never theirs). No parameter is read.
#pragma once

#include "tavro/cloud/work.h"

namespace tavro::cloud {

// "Quick Scan (D)", "Full Scan (D)".
std::string GatewayScanName(const char* base);

void RegisterScanWork(WorkTable& table);

}  // namespace tavro::cloud
