// The agent's process lifecycle: the signal loop on the main thread and one
// generation of the service stack at a time on its own worker.
//
// Hand-offs between them:
// - stop request: the signal loop waits until the generation takes it;
// - heartbeat request: a coalesced flag the signal loop never waits on, so
//   a SIGUSR2 cannot hold up a later stop request; a stop request also
//   cancels a heartbeat step that is still waiting to be taken;
// - generation counter: the signal loop waits on it until the generation's
//   orderly stop has finished.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/wait_group.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "tavro/agent/config.h"
#include "tavro/agent/profiler.h"
#include "tavro/cloud/config.h"
#include "tavro/flags.h"
#include "tavro/services/core_services.h"
#include "tavro/signals.h"

namespace tavro::main {

class Handoffs {
 public:
  struct Event {
    enum Kind { kStop, kHeartbeat } kind;
    int signal;
  };

  // Signal loop: hands `sig` over as the stop request and returns once the
  // generation took it.
  void RequestStop(int sig);
  // Signal loop: asks for one heartbeat step; never waits. Requests made
  // before the generation takes the pending one join it.
  void RequestHeartbeat();
  // Signal loop, before each generation starts: a fresh stop context.
  void NewGeneration();

  // Generation: the next request; a waiting stop request comes first.
  Event Wait();
  // Cancelled once a stop request is waiting; blocking calls of the wait
  // loop watch it.
  base::Context StopPending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> stop_;
  bool stop_taken_ = false;
  bool heartbeat_ = false;
  base::Context stop_ctx_;
};

// Clean-ups of a generation, run in reverse order of registration.
class Cleanups {
 public:
  ~Cleanups() { Run(); }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }
  // Drops every clean-up unrun: a start failure ends the process without
  // the orderly stop.
  void Abandon() { fns_.clear(); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The cloud client as the wait loop sees it.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  // cloud.Agent.Start: the loop begins once `supervisor_state` reports
  // ready (2).
  virtual base::Error Start(std::function<int()> supervisor_state) { return {}; }
  // One registration-or-heartbeat request; returns once the client's loop
  // took it, or when `stop` is cancelled first.
  virtual void Heartbeat(const base::Context& stop) = 0;
  virtual base::Error Close() = 0;
};

// What one generation needs from outside.
struct GenerationEnv {
  const Options* opts = nullptr;
  // agent.LoadDefaultConfig.
  std::function<base::Result<std::shared_ptr<agent::Config>>()> load_config;
  // cloud.LoadDefaultConfig.
  std::function<base::Result<cloud::Config>()> load_cloud;
  // agent.NewProfiler; unset: no endpoint even when asked for.
  std::function<std::unique_ptr<agent::Profiler>(const std::string&)> make_profiler;
  // Where the logging service writes besides files; tests capture it.
  log::Environment log_env;
  // Start failure: the message is written as it is (no line end added) and
  // the process ends with status 1. Returns only in tests.
  std::function<void(const std::string&)> fail;
  // Standard output, for the plain start logger.
  std::function<void(std::string_view)> out;
  // The agent's home: the local service's TLS material is in its "tls"
  // folder.
  std::string agent_home;
  // cloud.NewAgent, called when the machine is managed; unset: no client.
  std::function<base::Result<std::unique_ptr<CloudClient>>(const cloud::Config&, services::CoreServices&)>
      make_cloud;
};

class CoreServicesImpl;

// The cloud management client over the gateway (cloud.NewAgent), with the
// restart program of the agent configuration.
base::Result<std::unique_ptr<CloudClient>> NewCloudClient(const cloud::Config& config, services::CoreServices& core,
                                                          const std::string& restart_program);

// main.logStart: writes "tavro starting", "gateway configuration" (managed
// only) and "started profiler" (with a profiler address) on the "default"
// logger and returns it; without a "default" logger it writes nothing and
// returns a plain logger on `out`.
log::Logger LogStart(const CoreServicesImpl& container, const cloud::Config& cloud, const Options& opts,
                     const std::function<void(std::string_view)>& out);

// One generation (main.run): builds the stack, waits for requests, stops
// in reverse order and finally marks itself finished on `generations`.
void RunGeneration(const GenerationEnv& env, Handoffs& handoffs, base::WaitGroup& generations);

// The signal loop with its generation worker.
class Lifecycle {
 public:
  using Generation = std::function<void(Handoffs&, base::WaitGroup&)>;
  Lifecycle(SignalSource& signals, Generation run) : signals_(signals), run_(std::move(run)) {}
  ~Lifecycle();

  // Starts the first generation and handles signals until interrupt;
  // returns 0 once the last generation's orderly stop has finished.
  int Run();

  // For tests: generations started so far.
  int started() const { return started_; }

 private:
  void StartGeneration();
  void JoinGeneration();

  SignalSource& signals_;
  Generation run_;
  Handoffs handoffs_;
  base::WaitGroup generations_;
  std::thread worker_;
  int started_ = 0;
};

}  // namespace tavro::main
