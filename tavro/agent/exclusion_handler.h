// The user's path exclusions: read, add, remove.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Operations not filled in yet answer as the
// placeholder service does ("<operation> not implemented").
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::agent {

#define TAVRO_EXCLUSION_OPERATIONS(UNARY, STREAM) \
  UNARY(GetExcludedPaths, Empty, ExcludedPaths)      \
  UNARY(AddExcludedPaths, ExcludedPaths, Empty)      \
  UNARY(RemoveExcludedPaths, ExcludedPaths, Empty)

class ExclusionHandler {
 public:
  explicit ExclusionHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_EXCLUSION_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)

 private:
  HandlerDeps deps_;
};

}  // namespace tavro::agent
