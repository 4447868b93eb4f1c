// The local service object: the TavroAgent front (tavro_agent.h) with its
// handlers wired to the supervisor, and the gRPC server that serves it on
// the configured endpoint.
//
//   auto a = NewTavroAgent(container, supervisor, config.agent, home);
//   container.SetAgent(&(*a)->Service());   // in-process callers
//   supervisor->Start();
//   (*a)->Start();
//   ...
//   (*a)->Stop(); supervisor->Stop(); supervisor->Close(); (*a)->Close();
//
// Access: with `ssl` on a client must present a certificate that chains to
// the agent's CA, or the handshake fails; a unix socket without TLS is made
// mode 0600 before it accepts calls; TCP without TLS is served with a
// warning at start. The listener is made (and the TLS material checked)
// here, so that a bad endpoint fails the agent's creation.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/agent/ap_manager.h"
#include "tavro/agent/config.h"
#include "tavro/agent/supervisor.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/ap_activity_monitor.h"
#include "tavro/services/core_services.h"
#include "tavro/services/rpc/rpc_server.h"

namespace tavro::agent {

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The implementation of the service, for in-process callers.
  services::TavroAgentServer& Service() { return *front_; }
  // What a client dials ("unix:/path" or "host:port").
  std::string Target() const;

  // Serving starts; always succeeds. A server already stopped or closed
  // cannot serve: "grpc serve failed" is logged.
  base::Error Start();
  // Ends every call in flight and stops serving; a stopped server is not
  // started again.
  void Stop();
  // Removes the unix socket file.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Agent>> NewTavroAgent(services::CoreServices*, Supervisor*,
                                                            const EndpointConfig*, const std::string&,
                                                            services::ApActivityMonitor*);
  Agent() = default;

  log::Logger logger_;
  EndpointConfig endpoint_;
  services::CoreServices* container_ = nullptr;
  // The judge of real-time detections when the caller gave none; outlives
  // the front that hands it to the scan plugin.
  std::unique_ptr<ApManager> ap_manager_;
  std::unique_ptr<TavroAgent> front_;
  // Declared after the front it serves: stopped and released first.
  std::unique_ptr<services::RpcServer> server_;
  bool started_ = false;
  bool stopped_ = false;
};

// The AP manager's settings from the "ap" table of the agent section: the
// suppression window (the manager's floor of one second applies), the
// excluded bundles, and who vouches for a process's bundle: the application
// table, for executables inside the install folder; nobody without one.
ApManagerOptions ApManagerOptionsFor(const ApManagerConfig& config);

// Builds the service object. Errors: "invalid parameter" without an
// endpoint; the "agent" logger's; the TLS material's (read from the "tls"
// folder of `home`); the listener's; the AP manager's. `ap_monitor` judges
// real-time detections once protection is switched on; null: the agent's
// own AP manager, configured by the endpoint's "ap" section.
base::Result<std::unique_ptr<Agent>> NewTavroAgent(services::CoreServices* container, Supervisor* supervisor,
                                                   const EndpointConfig* endpoint, const std::string& home,
                                                   services::ApActivityMonitor* ap_monitor = nullptr);

}  // namespace tavro::agent
