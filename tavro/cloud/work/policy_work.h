// UPDATE_POLICY: the gateway's policy, mapped onto the local settings and
// applied through the local service (tavro/cloud/policy).
#pragma once

#include "tavro/cloud/policy.h"
#include "tavro/cloud/work.h"

namespace tavro::cloud {

// `draw` picks the scan start shift; unset: DrawJitter.
void RegisterPolicyWork(WorkTable& table, JitterDraw draw = {});

}  // namespace tavro::cloud
