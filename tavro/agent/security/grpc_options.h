// The local service's listening options from the agent's endpoint section,
// with the TLS material the agent keeps in its home.
//
// The three PEM items live in the folder "tls" of the agent home:
//   com.tavro.macos.agent.crt  the server certificate, issued by the CA
//   com.tavro.macos.agent.key  its private key (mode 0600)
//   com.tavro.macos.crt        the CA that issues server and client
//                              certificates; clients must chain to it
// They are installation data, made per machine, never part of a build.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/agent/config.h"
#include "tavro/services/rpc/rpc_server.h"

namespace tavro::agent::security {

inline constexpr std::string_view kTlsFolder = "tls";
inline constexpr std::string_view kServerCertItem = "com.tavro.macos.agent.crt";
inline constexpr std::string_view kServerKeyItem = "com.tavro.macos.agent.key";
inline constexpr std::string_view kCaCertItem = "com.tavro.macos.crt";

// The folder of the three items under `home`.
std::string TlsFolder(const std::string& home);

// With `ssl` on: reads the key, then the server certificate, then the CA
// (a read error is returned unchanged: "open /x: no such file or
// directory"), checks that key and certificate parse and belong together
// ("invalid server key pair: ...") and that the CA item holds at least one
// certificate ("failed to build cert pool"). With `ssl` off on "tcp" it
// logs a warning: nothing then tells local callers apart.
base::Result<services::RpcServerOptions> NewGrpcOptions(const EndpointConfig& endpoint, const std::string& home,
                                                        const log::Logger& logger);

}  // namespace tavro::agent::security
