/*
 * Holds the process-wide table that turns the id carried by a callback back into its source.
 */
#include "core/ap/registry.h"

#include "base/callback_registry.h"
#include "core/ap/sdk_notification_source.h"

namespace tavro::ap {
namespace {

base::CallbackRegistry<SdkNotificationSource>& Sources() {
  static auto* r = new base::CallbackRegistry<SdkNotificationSource>();  // outlives every callback
  return *r;
}

}  // namespace

int32_t ShimNewId() { return Sources().NewId(); }

void ShimRegisterInstance(std::shared_ptr<SdkNotificationSource> source) {
  // Read before the call because arguments are evaluated in no fixed order, and the move could
  // empty source first.
  const int32_t id = source->id();
  Sources().Register(id, std::move(source));
}

std::shared_ptr<SdkNotificationSource> ShimLookupInstance(int32_t id) { return Sources().Lookup(id); }

void ShimUnregisterInstance(int32_t id) { Sources().Unregister(id); }

size_t ShimInstanceCount() { return Sources().Size(); }

}  // namespace tavro::ap
