// The client's table from work type to work. Each work family registers its
// types here.
#pragma once

#include "tavro/cloud/work/lifecycle_work.h"
#include "tavro/cloud/work.h"

namespace tavro::cloud {

// `gateway_tls`: the gateway is reached over TLS (software updates need it).
WorkTable DefaultWorkTable(const LifecycleOptions& lifecycle = {}, bool gateway_tls = false);

}  // namespace tavro::cloud
