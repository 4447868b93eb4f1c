// Error values of the services package with fixed texts. Callers test for
// the value itself (err.Is(services::EOE())), never for its text.
#pragma once

#include "base/error.h"

namespace tavro::services {

// "access denied": a permission check failed.
const base::Error& ErrAccessDenied();
// "end of enumeration": returned by a history walker's callback to stop the
// walk early; the walk then ends without error.
const base::Error& EOE();
// "scanning not initialized": no scan engine is loaded.
const base::Error& ErrNoScan();
// "kernel extension not available, check privileges".
const base::Error& ErrNoAp();
// "invalid format": a proxy server text with one colon and nothing before
// or after it.
const base::Error& ErrInvalidFormat();

}  // namespace tavro::services
