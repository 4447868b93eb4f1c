// The gateway schema's generated messages and client stub, reached from the
// cloud client as `gw::RegisterRequest`, `gw::AgentService::StubInterface`.
#pragma once

#include "tavro/cloud/AgentGateway.grpc.pb.h"
#include "tavro/cloud/AgentGateway.pb.h"

namespace tavro::cloud {
namespace gw = ::com::tavro::tcloud::gateway::agent::grpc;
}  // namespace tavro::cloud
