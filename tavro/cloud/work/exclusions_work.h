// UPDATE_EXCLUSIONS: the gateway's path and file-name exclusions replace
// the cloud's own lists (never the user's), and the real-time protection
// verdict cache is flushed so later accesses are judged by the new lists.
//
// Only absolute paths are handed on: a relative path would be resolved
// against the agent's working folder, which means nothing to the gateway.
// It counts as a path the settings refused.
#pragma once

#include "tavro/cloud/work.h"

namespace tavro::cloud {

void RegisterExclusionsWork(WorkTable& table);

}  // namespace tavro::cloud
