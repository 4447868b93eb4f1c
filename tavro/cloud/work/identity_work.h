// SET_AGENT_UUID and SET_SITE_UUID: the gateway reassigns one field of the
// agent identity; the rest of the identity stays. An empty agent UUID makes
// the next step register again.
#pragma once

#include "tavro/cloud/work.h"

namespace tavro::cloud {

void RegisterIdentityWork(WorkTable& table);

}  // namespace tavro::cloud
