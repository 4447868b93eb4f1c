#include "tavro/agent/detection_handler.h"

namespace tavro::agent {

#define TAVRO_HANDLER_CLASS DetectionHandler
TAVRO_DETECTION_OPERATIONS(TAVRO_HANDLER_PLACEHOLDER_UNARY, TAVRO_HANDLER_PLACEHOLDER_STREAM)
#undef TAVRO_HANDLER_CLASS

}  // namespace tavro::agent
