// Process-wide registry of driver-backed sources (a base::CallbackRegistry):
// the library hands every callback a 32-bit id, never an object address, and
// the scan callback finds the source by that id here.
#pragma once

#include <cstdint>
#include <memory>

namespace tavro::ap {

class SdkNotificationSource;

// The next id (1, 2, 3 and so on).
int32_t ShimNewId();
// Stores `source` under its id.
void ShimRegisterInstance(std::shared_ptr<SdkNotificationSource> source);
// The source under `id`, or null. The returned reference keeps the source
// alive while a callback runs.
std::shared_ptr<SdkNotificationSource> ShimLookupInstance(int32_t id);
// Removes the entry of a closed source, so late callbacks find nothing.
void ShimUnregisterInstance(int32_t id);
// Number of registered sources.
size_t ShimInstanceCount();

}  // namespace tavro::ap
