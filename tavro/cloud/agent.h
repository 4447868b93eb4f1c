// cloud.Agent: the cloud management client of a managed agent. It keeps the
// agent registered with the gateway, sends a heartbeat on a timer, runs the
// work items that come back, and runs the event synchronisations on a
// second timer, all on one loop thread that starts once the supervisor
// reports the agent ready.
//
// Every gateway call carries a deadline (see GatewayClient); Close cancels
// what is in flight and ends the loop. Intervals that are zero or negative
// keep the interval in use (the built-in one at first) with a warning, so
// the loop never stops. Heartbeat requests coalesce: at most one waits.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/cloud/config.h"
#include "tavro/cloud/gateway_client.h"
#include "tavro/cloud/agent_state.h"
#include "tavro/cloud/work.h"
#include "tavro/services/core_services.h"

namespace tavro::cloud {

// The supervisor's state: 2 is ready.
using ReadinessProbe = std::function<int()>;
inline constexpr int kSupervisorReady = 2;

// Builds one run of an event synchronisation.
using EventSyncFactory = std::function<base::Result<std::unique_ptr<Work>>(const log::Logger& logger)>;

struct AgentOptions {
  // Work type -> work; the entry hands over DefaultWorkTable
  // (tavro/cloud/work/work_table.h).
  WorkTable work;
  // The event synchronisations, run in turn on their own timer.
  std::map<SyncType, EventSyncFactory> event_sync;
  // Null: the process-wide device identity.
  DeviceIdentityCache* device = nullptr;
  // Null: the system clock (state time stamps).
  base::Clock* clock = nullptr;
  // The machine's hardware UUID for registrations; unset: the platform's.
  std::function<std::string()> hardware_id;
  // Unset: the core services' "tcloud" logger.
  std::optional<log::Logger> logger;
  std::chrono::nanoseconds readiness_poll = std::chrono::seconds(1);
};

class Agent {
 public:
  // cloud.NewAgent: dials the gateway (nothing waits for the connection),
  // reads the stored state over `config` and gives first-run permissions.
  static base::Result<std::unique_ptr<Agent>> New(const Config& config, services::CoreServices& core,
                                                  AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the loop; it polls `ready` every second until it reports 2.
  base::Error Start(ReadinessProbe ready);
  // Asks for one registration-or-heartbeat step and returns once the loop
  // took it, or at once when `stop` is cancelled or the client closed. A
  // request made while another waits joins it.
  void Heartbeat(const base::Context& stop = base::Context());
  // Cancels the gateway calls in flight, ends the loop (after the step it
  // is in) and saves the state once more. A second call does nothing.
  base::Error Close();

  // Runs one step on the calling thread; only while the loop is not
  // started (tools and benchmarks).
  void StepNow() { Step(); }

  AgentState& state() { return *state_; }
  // The gateway connection, shared with the activity monitor.
  GatewayClient& client() { return *client_; }
  const log::Logger& logger() const { return logger_; }

 private:
  Agent(services::CoreServices& core, AgentOptions options, log::Logger logger);

  void Loop(ReadinessProbe ready);
  // Waits until `until`, a step request or Close; false on Close.
  enum class Wake { kClosed, kRequest, kTimeout };
  Wake WaitFor(std::chrono::steady_clock::time_point until);
  void Step();
  base::Error DoRegister();
  base::Error DoHeartbeat();
  void HandleUnauthorized();
  void DoEventSync();
  void FirstRunPermissions();
  bool PermissionsEverSet() const;

  services::CoreServices& core_;
  AgentOptions options_;
  log::Logger logger_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<GatewayClient> client_;
  std::unique_ptr<AgentState> state_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool request_pending_ = false;
  uint64_t requests_taken_ = 0;
  bool started_ = false;
  base::Context closing_;  // cancelled by Close
  std::thread loop_;  // last: joined before the rest goes
};

}  // namespace tavro::cloud
