#include "tavro/agent/quarantine_handler.h"

namespace tavro::agent {

#define TAVRO_HANDLER_CLASS QuarantineHandler
TAVRO_QUARANTINE_OPERATIONS(TAVRO_HANDLER_PLACEHOLDER_UNARY, TAVRO_HANDLER_PLACEHOLDER_STREAM)
#undef TAVRO_HANDLER_CLASS

}  // namespace tavro::agent
