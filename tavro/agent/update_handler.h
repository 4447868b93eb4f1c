// Application package updates and the immediate definitions update.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Package operations go to the container's
// application-update plugin and wait for the update tool. A definitions
// update is only requested here: a once-task "UpdateDefsNow" on the
// supervisor's scheduler and an evaluation pass at once; it runs on a
// scheduler worker and reports through the activity stream.
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::services {
class AppUpdatePlugin;
}  // namespace tavro::services

namespace tavro::agent {

// The id of the once-task a client's definitions update runs as; a request
// replaces one not evaluated yet.
inline constexpr char kUpdateDefsNowTask[] = "UpdateDefsNow";

#define TAVRO_UPDATE_OPERATIONS(UNARY, STREAM) \
  UNARY(GetPackageUpdates, Empty, PackageUpdatesResponse)            \
  UNARY(GetPackageUpdate, PackageUpdateInfoRequest, PackageUpdate)   \
  UNARY(HandlePackageUpdate, PackageUpdateRequest, Empty)            \
  UNARY(UpdateDefinitions, Empty, Empty)

class UpdateHandler {
 public:
  explicit UpdateHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_UPDATE_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)
  TAVRO_HANDLER_DECLARE_ENTRY(HandlePackageUpdate, PackageUpdateRequest)
  TAVRO_HANDLER_DECLARE_ENTRY(UpdateDefinitions, Empty)

 private:
  services::AppUpdatePlugin* AppUpdate() const;

  HandlerDeps deps_;
};

}  // namespace tavro::agent
