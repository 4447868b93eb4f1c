/*
 * Builds the local agent service and carries it through start, stop and close. NewTavroAgent
 * checks its inputs, turns the endpoint into server options, settles which monitor judges
 * detections, then builds the front from the handlers' dependencies and the RPC server on top of
 * the front. An error after the Agent object exists destroys it half built, so the destructor's
 * path through Stop and Close has to accept members that are still null. The container is
 * borrowed, and closing uses it again, so it must outlive an agent that owns its AP manager.
 */
#include "tavro/agent/agent.h"

#include "core/log/service.h"
#include "base/path.h"
#include "tavro/agent/proc_exposure.h"
#include "tavro/agent/remediation.h"
#include "tavro/agent/security/grpc_options.h"
#include "tavro/services/settings_manager.h"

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
  // The logger is captured by value, so the callback holds no pointer to the Agent.
  options->on_listener_event = [logger = a->logger_](const std::string& what) { logger.Warn(what); };

  a->container_ = container;
  // A manager is created and owned only when the caller brings no monitor. Otherwise ap_manager_
  // stays null, which tells Close that there is nothing to detach.
  if (ap_monitor == nullptr) {
    ApManagerOptions ap;
    if (endpoint->ap.suppress.count() > 0) ap.suppress = endpoint->ap.suppress;
    ap.exclude_bundles = endpoint->ap.exclude_bundles;
    // No installed application is listed with its executable yet, so no
    // process is vouched for as an excluded bundle: a bundle id a process
    // claims for itself is never trusted.
    base::Result<std::unique_ptr<ApManager>> m = ApManager::New(container, std::move(ap));
    if (!m.ok()) return m.error();
    a->ap_manager_ = std::move(*m);
    ap_monitor = a->ap_manager_.get();
  }

  HandlerDeps deps{container, a->logger_};
  deps.ap_monitor = ap_monitor;
  deps.max_suspend_timeout = endpoint->max_suspend_timeout;
  deps.disinfect_file = FileDisinfector(container);
  // Root's own scratch space for the copies DisinfectRestore cleans.
  if (!home.empty()) deps.private_temp_folder = base::path::Join(home, "private");
  // Wiring comes before the front is constructed, because the front is built from deps as it
  // stands then. Without a supervisor, deps keeps just what was set above.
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
  if (container_ != nullptr && container_->Settings() != nullptr) {
    const ::services::GeneralOptions o = container_->Settings()->GetGeneralOptions();
    if (o.has_proxy() && !o.proxy().password().empty() && ProcShowsOtherUsersCommandLines()) {
      logger_.Warn(kProxyPasswordExposedWarning);
    }
  }
  logger_.Debug("serving grpc requests");
  return {};
}

void Agent::Stop() {
  // The null check covers an Agent whose construction failed before the server was made, and a
  // Stop that follows Close.
  if (stopped_ || server_ == nullptr) return;
  stopped_ = true;
  logger_.Info("stopping");
  server_->Stop();
}

base::Error Agent::Close() {
  // The server removes the socket file it made.
  server_.reset();
  if (ap_manager_ != nullptr) {
    // The scan plugin outlives this object: it must stop calling the
    // manager before the manager goes.
    if (container_ != nullptr && container_->Scan() != nullptr) {
      // A failure here is only logged, so that the manager is still closed below.
      if (base::Error err = container_->Scan()->ApStop(); err) logger_.Debug("ap stop on close", {err});
    }
    // The manager is closed but not freed: the front was built with a pointer to it and lives
    // until the Agent is destroyed.
    ap_manager_->Close();
  }
  return {};
}

}  // namespace tavro::agent
