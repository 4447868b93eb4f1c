#include "tavro/agent/scheduled_scan_handler.h"

namespace tavro::agent {

#define TAVRO_HANDLER_CLASS ScheduledScanHandler
TAVRO_SCHEDULED_SCAN_OPERATIONS(TAVRO_HANDLER_PLACEHOLDER_UNARY, TAVRO_HANDLER_PLACEHOLDER_STREAM)
#undef TAVRO_HANDLER_CLASS

}  // namespace tavro::agent
