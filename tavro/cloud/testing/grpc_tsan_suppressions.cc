// Test programs that talk to a gateway over real gRPC link this file, so that
// run on their own (not through scripts/test) they leave out the same
// reports as the agent.
#if defined(__SANITIZE_THREAD__)
#include "base/tsan_suppressions.h"

extern "C" const char* __tsan_default_suppressions() { return tavro::base::kTsanSuppressions; }
#endif
