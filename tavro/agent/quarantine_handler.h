// The quarantine: list entries, restore or remove them.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Operations not filled in yet answer as the
// placeholder service does ("<operation> not implemented").
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::agent {

#define TAVRO_QUARANTINE_OPERATIONS(UNARY, STREAM) \
  STREAM(ListQuarantine, Empty, QuarantineEntry)                               \
  UNARY(UpdateQuarantine, QuarantineUpdateRequest, QuarantineUpdateResponse)

class QuarantineHandler {
 public:
  explicit QuarantineHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_QUARANTINE_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)

 private:
  HandlerDeps deps_;
};

}  // namespace tavro::agent
