// Reconciles real-time protection with the stored ActiveProtection status
// after events that can change whether protection can run (new definitions,
// a cloud registration): a feature the user turned on but that is marked
// failed is started again; a feature switched off loses a leftover error.
// Whether the feature is switched on is never changed here.
#pragma once

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/services/core_services.h"
#include "tavro/services/rpc/request_context.h"

namespace tavro::services {

// Fails only with "get status failed" when the settings hold no
// ActiveProtection status; every other problem is logged on `logger`.
base::Error ApResetState(const RequestContext& ctx, CoreServices& core, const log::Logger& logger);

}  // namespace tavro::services
