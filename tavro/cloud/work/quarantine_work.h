// UN_QUARANTINE and DELETE_QUARANTINE: one quarantine entry restored or
// deleted through the local service's UpdateQuarantine, as a user's request
// would. The local service refuses only whole requests; an entry it could
// not act on comes back in the response, and that is a failure of the work
// too, never reported as done.
#pragma once

#include "tavro/cloud/work.h"

namespace tavro::cloud {

void RegisterQuarantineWork(WorkTable& table);

}  // namespace tavro::cloud
