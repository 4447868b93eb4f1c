// What the cloud component makes once at start: the registry of the gateway
// schema's names (every message, map entry and enumeration under its full
// name; a nested enumeration joined to its parent by an underscore), the
// component's error values and the key of the uploaded-report filter.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "tavro/cloud/gateway.h"
#include "tavro/services/schema/registry.h"

namespace tavro::cloud {

// The name the schema's descriptor is registered under.
inline constexpr const char* kGatewaySchemaFile = "AgentGateway.proto";
inline constexpr const char* kGatewayPackage = "com.tavro.tcloud.gateway.agent.grpc";

// Checks that the schema is registered under kGatewaySchemaFile with the
// service and builds the registry. Call once before the first gateway call;
// later calls return the first result.
base::Error InitGatewayPackage();
// The registry; builds it on first use.
const services::TypeRegistry& GatewayTypes();

// The text form of an enumeration value: its name, or the decimal number
// for a number the enumeration does not name.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);
inline std::string StatusText(int status) { return EnumText(gw::AgentStatus_descriptor(), status); }
inline std::string WorkTypeText(int type) { return EnumText(gw::AgentWorkType_descriptor(), type); }

// "invalid arguments", "invalid state", "invalid param count",
// "unknown work type": one value each, compared by identity.
const base::Error& ErrInvalidArguments();
const base::Error& ErrInvalidState();
const base::Error& ErrInvalidParamCount();
const base::Error& ErrInvalidWorkType();

// The 32-byte key of the filter of scan reports already uploaded.
const std::array<uint8_t, 32>& HashSeedKey();

}  // namespace tavro::cloud
