// Test helper: initialises the services package once per test process.
#pragma once

#include "tavro/services/schema/package.h"

namespace tavro::services::testing {

// True once the package is initialised; the first call initialises it.
inline bool EnsurePackage() {
  static const bool ok = !InitPackage() || PackageInitialised();
  return ok && PackageInitialised();
}

}  // namespace tavro::services::testing
