// Real-time detections: history, pending remediation and remediation.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Operations not filled in yet answer as the
// placeholder service does ("<operation> not implemented").
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::agent {

#define TAVRO_DETECTION_OPERATIONS(UNARY, STREAM) \
  STREAM(ApHistory, Empty, ApEvent)                                 \
  STREAM(ApPendingRemediation, Empty, ApEvent)                      \
  UNARY(ApRemediate, ApRemediationRequest, ApRemediationResponse)

class DetectionHandler {
 public:
  explicit DetectionHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_DETECTION_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)
  TAVRO_HANDLER_DECLARE_ENTRY(ApRemediate, ApRemediationRequest)

 private:
  HandlerDeps deps_;
};

}  // namespace tavro::agent
