// The client's table from work type to work. Each work family registers its
// types here; the next families (policy, exclusions, quarantine, updates,
// scans) add one line each to DefaultWorkTable.
#pragma once

#include "tavro/cloud/work/lifecycle_work.h"
#include "tavro/cloud/work.h"

namespace tavro::cloud {

WorkTable DefaultWorkTable(const LifecycleOptions& lifecycle = {});

}  // namespace tavro::cloud
