/*
 * Builds the agent's own context, the one place where internal_ becomes true.
 */
#include "tavro/services/rpc/request_context.h"

#include "tavro/services/schema/package.h"

namespace tavro::services {

RequestContext RequestContext::Local(base::Context done) {
  RequestContext ctx(AclLocalId(), std::move(done));
  ctx.internal_ = true;
  return ctx;
}

}  // namespace tavro::services
