// The user's path exclusions: read, add, remove.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h). Only the
// user's list (kind 7) is reachable; the cloud's lists are not. The
// settings store decides who may see or change the list (ExclusionActions)
// and its refusal is the operation's error. After a change the scan plugin
// re-applies its settings, which drops real-time protection's cached
// verdicts so files already judged are judged again.
#pragma once

#include "tavro/agent/handler.h"
#include "tavro/services/schema/security_context.h"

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
  services::SecurityContext Caller(const services::RequestContext& ctx) const;

  HandlerDeps deps_;
};

}  // namespace tavro::agent
