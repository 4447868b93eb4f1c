// Application package updates and the immediate definitions update.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Operations not filled in yet answer as the
// placeholder service does ("<operation> not implemented").
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::agent {

#define TAVRO_UPDATE_OPERATIONS(UNARY, STREAM) \
  UNARY(GetPackageUpdates, Empty, PackageUpdatesResponse)            \
  UNARY(GetPackageUpdate, PackageUpdateInfoRequest, PackageUpdate)   \
  UNARY(HandlePackageUpdate, PackageUpdateRequest, Empty)            \
  UNARY(UpdateDefinitions, Empty, Empty)

class UpdateHandler {
 public:
  explicit UpdateHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_UPDATE_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)

 private:
  HandlerDeps deps_;
};

}  // namespace tavro::agent
