#include "tavro/lifecycle.h"

#include <signal.h>
#include <cstdlib>
#include <unistd.h>

#include "tavro/agent/agent.h"
#include "tavro/agent/supervisor.h"
#include "tavro/cloud/agent.h"
#include "tavro/cloud/upload/activity_monitor.h"
#include "tavro/cloud/upload/uploads.h"
#include "tavro/cloud/work/work_table.h"
#include "tavro/core_services.h"
#include "tavro/version/build_info.h"
#include "base/tsan_suppressions.h"

#if defined(__SANITIZE_THREAD__)
// Every program that serves the local service links this file.
extern "C" const char* __tsan_default_suppressions() { return tavro::base::kTsanSuppressions; }
#endif

namespace tavro::main {

void Handoffs::RequestStop(int sig) {
  base::Context ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = sig;
    stop_taken_ = false;
    ctx = stop_ctx_;
  }
  cv_.notify_all();
  ctx.Cancel();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stop_taken_; });
}

void Handoffs::RequestHeartbeat() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    heartbeat_ = true;
  }
  cv_.notify_all();
}

void Handoffs::NewGeneration() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ctx_ = base::Context();
  heartbeat_ = false;
}

Handoffs::Event Handoffs::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stop_.has_value() || heartbeat_; });
  if (stop_) {
    Event e{Event::kStop, *stop_};
    stop_.reset();
    stop_taken_ = true;
    lock.unlock();
    cv_.notify_all();
    return e;
  }
  heartbeat_ = false;
  return Event{Event::kHeartbeat, SIGUSR2};
}

base::Context Handoffs::StopPending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_ctx_;
}

namespace {

// Standard output as the plain start logger's writer.
class OutWriter : public log::Writer {
 public:
  explicit OutWriter(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  base::Error Write(std::string_view line) override {
    out_(line);
    return {};
  }

 private:
  std::function<void(std::string_view)> out_;
};

// What a generation owns. Declared before its clean-ups so that the owners
// outlive them; each clean-up closes and releases its part.
struct Stack {
  std::unique_ptr<agent::Profiler> profiler;
  std::unique_ptr<CoreServicesImpl> container;
  std::unique_ptr<agent::Supervisor> supervisor;
  std::unique_ptr<agent::Agent> agent;
  std::unique_ptr<CloudClient> cloud;
};

}  // namespace

namespace {

class CloudAgentClient : public CloudClient {
 public:
  CloudAgentClient(std::unique_ptr<cloud::Agent> agent, services::CoreServices& core)
      : agent_(std::move(agent)),
        monitor_(std::make_unique<cloud::upload::ActivityMonitor>(core, agent_->client(), agent_->state(),
                                                                  agent_->logger())) {}
  base::Error Start(std::function<int()> supervisor_state) override {
    TAVRO_RETURN_IF_ERROR(agent_->Start(std::move(supervisor_state)));
    monitor_->Start();
    return {};
  }
  void Heartbeat(const base::Context& stop) override { agent_->Heartbeat(stop); }
  base::Error Close() override {
    // The monitor first: it cancels its own call in flight and drops what
    // is queued, rather than try each queued event on a closed client.
    monitor_->Close();
    return agent_->Close();
  }

 private:
  std::unique_ptr<cloud::Agent> agent_;
  std::unique_ptr<cloud::upload::ActivityMonitor> monitor_;  // after the agent: goes first
};

}  // namespace

base::Result<std::unique_ptr<CloudClient>> NewCloudClient(const cloud::Config& config, services::CoreServices& core,
                                                          const std::string& restart_program) {
  cloud::AgentOptions options;
  cloud::LifecycleOptions lifecycle;
  if (!restart_program.empty()) lifecycle.restart_program = restart_program;
  options.work = cloud::DefaultWorkTable(lifecycle, config.gateway && config.gateway->ssl);
  cloud::upload::UploadOptions uploads;
  // Tests and trials shorten the wait of reports of scans that were not
  // scheduled.
  uploads.report_hold = cloud::upload::ReportHoldFrom(std::getenv("TCLOUD_REPORT_HOLD_SECONDS"));
  cloud::upload::AddUploads(options, uploads);
  base::Result<std::unique_ptr<cloud::Agent>> agent = cloud::Agent::New(config, core, std::move(options));
  if (!agent.ok()) return agent.error();
  return std::unique_ptr<CloudClient>(new CloudAgentClient(std::move(*agent), core));
}

log::Logger LogStart(const CoreServicesImpl& container, const cloud::Config& cloud, const Options& opts,
                     const std::function<void(std::string_view)>& out) {
  base::Result<log::Logger> found = container.Log()->ServiceLogger("default");
  if (!found.ok()) {
    return log::Logger(std::make_shared<OutWriter>(out), log::LoggerOptions{})
        .With({{"pid", static_cast<int64_t>(getpid())}});
  }
  const log::Logger& logger = *found;
  logger.Info("tavro starting", {{"pid", static_cast<int64_t>(getpid())},
                                 {"ppid", static_cast<int64_t>(getppid())},
                                 {"version", version::BuildVersion()},
                                 {"build", version::BuildNumber()},
                                 {"built", version::BuildDate()},
                                 {"managed", cloud.HasSite()}});
  if (cloud.HasSite()) {
    logger.Info("gateway configuration", {{"gateway", cloud.gateway->url}, {"ssl", cloud.gateway->ssl}});
  }
  if (!opts.prof.empty()) logger.Info("started profiler", {{"addr", opts.prof}});
  return logger;
}

void RunGeneration(const GenerationEnv& env, Handoffs& handoffs, base::WaitGroup& generations) {
  Stack stack;
  Cleanups cleanups;
  cleanups.Add([&generations] { generations.Done(); });
  // Start failures end the process at once: nothing built is closed.
  auto fail = [&](const std::string& msg) {
    cleanups.Abandon();
    env.fail(msg);
  };
  const Options& o = *env.opts;

  // 1-2. Agent configuration with the command line applied.
  base::Result<std::shared_ptr<agent::Config>> loaded = env.load_config();
  if (!loaded.ok()) return fail("configuration load failed: " + loaded.error().Text());
  agent::Config& config = **loaded;
  config.SetLogLevel(o.level.value);
  config.SetInteractive(o.interactive);
  config.SetProduct(version::BuildProductName());
  config.SetProductInfo(o.code, o.vendor, o.sku);

  // 3-4. Cloud configuration with the command line applied.
  base::Result<cloud::Config> cloud_loaded = env.load_cloud ? env.load_cloud() : cloud::DefaultConfig();
  if (!cloud_loaded.ok()) return fail("cloud configuration load failed: " + cloud_loaded.error().Text());
  cloud::Config& cloud = *cloud_loaded;
  cloud.SetSite(o.site, o.tenant, o.policy);
  cloud.SetGateway(o.gateway, o.ssl_gateway);

  // 5. Debug endpoint. Its listener is process-wide and outlives the
  //    generation; the handle's close does nothing.
  if (!o.prof.empty() && env.make_profiler) {
    stack.profiler = env.make_profiler(o.prof);
    cleanups.Add([&stack] {
      stack.profiler->Close();
      stack.profiler.reset();
    });
  }

  // 6. Core services.
  base::Result<std::unique_ptr<CoreServicesImpl>> built = NewCoreServices(config, cloud, env.log_env);
  if (!built.ok()) return fail("failed to initialize services: " + built.error().Text());
  stack.container = std::move(*built);
  cleanups.Add([&stack] {
    stack.container->Close();
    stack.container.reset();
  });

  // 7. Start lines.
  log::Logger logger = LogStart(*stack.container, cloud, o, env.out);
  logger.Info("product identity", {{"name", config.core.app_update.product_name},
                                   {"sku", config.product_sku},
                                   {"prod_code", config.product_code},
                                   {"prod_code_upd", config.core.app_update.code}});
  // From here on a failure is logged on `logger` at error with the error
  // and ends the process.
  auto fail_logged = [&](std::string_view msg, const base::Error& err) {
    logger.Error(msg, {err});
    fail("");
  };

  // The service object is released only after the supervisor has closed:
  // the scheduler's runs call it in process until then.
  cleanups.Add([&stack] {
    if (stack.agent) stack.container->SetAgent(nullptr);
    stack.agent.reset();
  });

  // 8. Supervisor.
  base::Result<std::unique_ptr<agent::Supervisor>> sup = agent::Supervisor::New(config.supervisor, stack.container.get());
  if (!sup.ok()) return fail_logged("supervisor create failed", sup.error());
  stack.supervisor = std::move(*sup);
  cleanups.Add([&stack] { stack.supervisor.reset(); });

  // 9-10. Local RPC service, published in the container for in-process
  //       callers before anything can call it.
  base::Result<std::unique_ptr<agent::Agent>> svc =
      agent::NewTavroAgent(stack.container.get(), stack.supervisor.get(), &config.agent, env.agent_home);
  if (!svc.ok()) return fail_logged("agent create failed", svc.error());
  stack.agent = std::move(*svc);
  cleanups.Add([&stack] { (void)stack.agent->Close(); });
  // The supervisor closes first: its scheduler joins the runs still going,
  // and a definitions update among them may restart real-time protection
  // through the service object, whose close ends protection and its
  // manager.
  cleanups.Add([&stack] { (void)stack.supervisor->Close(); });
  stack.container->SetAgent(&stack.agent->Service());

  // 11. Supervisor start.
  if (base::Error err = stack.supervisor->Start()) return fail_logged("supervisor start failed", err);
  cleanups.Add([&stack] { stack.supervisor->Stop(); });

  // 12. Serving.
  if (base::Error err = stack.agent->Start()) return fail_logged("agent start failed", err);
  cleanups.Add([&stack] { stack.agent->Stop(); });

  // 13. Cloud client, only on a managed machine, started with the
  //     supervisor's readiness; its Close is the first of the stop road.
  if (cloud.IsManaged() && env.make_cloud) {
    base::Result<std::unique_ptr<CloudClient>> made = env.make_cloud(cloud, *stack.container);
    if (!made.ok()) return fail_logged("cloud agent create failed", made.error());
    stack.cloud = std::move(*made);
    cleanups.Add([&stack] {
      (void)stack.cloud->Close();
      stack.cloud.reset();
    });
    agent::Supervisor* sup = stack.supervisor.get();
    if (base::Error err = stack.cloud->Start([sup] { return static_cast<int>(sup->State()); })) {
      return fail_logged("cloud agent start failed", err);
    }
  }

  // 14. Wait loop.
  for (;;) {
    Handoffs::Event e = handoffs.Wait();
    if (e.kind == Handoffs::Event::kStop) break;
    if (stack.cloud) stack.cloud->Heartbeat(handoffs.StopPending());
  }
  // 15. Orderly stop, in reverse order of registration; the generation
  //     mark comes last.
  cleanups.Run();
}

Lifecycle::~Lifecycle() { JoinGeneration(); }

void Lifecycle::StartGeneration() {
  handoffs_.NewGeneration();
  generations_.Add(1);
  ++started_;
  worker_ = std::thread([this] { run_(handoffs_, generations_); });
}

void Lifecycle::JoinGeneration() {
  if (worker_.joinable()) worker_.join();
}

int Lifecycle::Run() {
  StartGeneration();
  for (;;) {
    std::optional<int> sig = signals_.Next();
    int s = sig.value_or(SIGINT);  // a closed source ends the process like interrupt
    if (s == SIGUSR1) {
      handoffs_.RequestStop(s);
      generations_.Wait();
      JoinGeneration();
      StartGeneration();
    } else if (s == SIGUSR2) {
      handoffs_.RequestHeartbeat();
    } else if (s == SIGINT) {
      handoffs_.RequestStop(s);
      generations_.Wait();
      JoinGeneration();
      return 0;
    }
  }
}

}  // namespace tavro::main
