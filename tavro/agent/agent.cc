#include "tavro/agent/agent.h"

#include "core/log/service.h"
#include "tavro/agent/security/grpc_options.h"

namespace tavro::agent {

base::Result<std::unique_ptr<Agent>> NewTavroAgent(services::CoreServices* container, Supervisor* supervisor,
                                                   const EndpointConfig* endpoint, const std::string& home,
                                                   services::ApActivityMonitor* ap_monitor) {
  if (endpoint == nullptr || container == nullptr) return base::Error::New("invalid parameter");
  if (container->Log() == nullptr) return base::Error::New("agent not configured");
  base::Result<log::Logger> logger = container->Log()->ServiceLogger("agent");
  if (!logger.ok()) return logger.error();

  std::unique_ptr<Agent> a(new Agent());
  a->logger_ = *logger;
  a->endpoint_ = *endpoint;
  a->logger_.Debug(base::Sprintf("listening on %s - %s (ssl: %s)", endpoint->addr_type.c_str(),
                                 endpoint->address.c_str(), endpoint->ssl ? "true" : "false"));
  base::Result<services::RpcServerOptions> options = security::NewGrpcOptions(*endpoint, home, a->logger_);
  if (!options.ok()) {
    a->logger_.Error("failed to get options", {options.error()});
    return options.error();
  }

  HandlerDeps deps{container, a->logger_};
  deps.ap_monitor = ap_monitor;
  if (supervisor != nullptr) supervisor->Wire(deps);
  a->logger_.Debug("registering agent");
  a->front_ = std::make_unique<TavroAgent>(deps);
  base::Result<std::unique_ptr<services::RpcServer>> server = services::RpcServer::New(*options, a->front_.get());
  if (!server.ok()) return server.error();
  a->server_ = std::move(*server);
  return a;
}

Agent::~Agent() {
  Stop();
  (void)Close();
}

std::string Agent::Target() const { return server_ != nullptr ? server_->Target() : std::string(); }

base::Error Agent::Start() {
  if (started_) return {};
  started_ = true;
  logger_.Info("starting");
  logger_.Debug("serving grpc requests");
  return {};
}

void Agent::Stop() {
  if (stopped_ || server_ == nullptr) return;
  stopped_ = true;
  logger_.Info("stopping");
  server_->Stop();
}

base::Error Agent::Close() {
  // The server removes the socket file it made.
  server_.reset();
  return {};
}

}  // namespace tavro::agent
