#include "tavro/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "tavro/agent/profiler.h"
#include "tavro/services/build_info.h"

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

// The plain logger that stands in while no logging service exists: one
// JSON line per message on standard output.
class PlainLogger {
 public:
  explicit PlainLogger(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void Info(const std::string& msg, nlohmann::ordered_json fields) {
    nlohmann::ordered_json line;
    line["lvl"] = "info";
    line["ts"] = base::SystemClock().Now().Rfc3339(true);
    line["msg"] = msg;
    line["pid"] = static_cast<int64_t>(getpid());
    for (auto& [k, v] : fields.items()) line[k] = v;
    out_(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

 private:
  std::function<void(std::string_view)> out_;
};

// Steps of a generation after the configuration. Services that are not
// part of the agent yet are marked as seams; each adds its construction
// here, in this order, and registers its clean-up on `cleanups`.
// Returns the cloud client when one was made.
std::unique_ptr<CloudClient> BuildStack(const GenerationEnv& env, const agent::Config& config,
                                        Cleanups& cleanups, bool* failed) {
  const Options& o = *env.opts;
  // Seam: cloud.LoadDefaultConfig ("cloud configuration load failed: %v"),
  // then SetSite(o.site, o.tenant, o.policy) and SetGateway(o.gateway,
  // o.ssl_gateway). Until then the machine is unmanaged.
  bool managed = false;
  if (!o.prof.empty()) {
    std::shared_ptr<agent::Profiler> prof = agent::NewProfiler(o.prof);
    cleanups.Add([prof] { prof->Close(); });
  }
  // Seam: main.NewCoreServices(config, cloud config) ("failed to initialize
  // services: %v"); its Close is registered here.
  // main.logStart: without a logging service there is no "default" logger,
  // so the first start lines are not written and a plain logger on
  // standard output is used.
  PlainLogger logger(env.out);
  logger.Info("product identity", {{"name", config.core.app_update.product_name},
                                   {"sku", config.product_sku},
                                   {"prod_code", config.product_code},
                                   {"prod_code_upd", config.core.app_update.code}});
  // Seam: agent.NewSupervisor ("supervisor create failed", Close
  // registered), agent.NewTavroAgent with config.agent ("agent create
  // failed", Close registered), coreServices.SetAgent, Supervisor.Start
  // ("supervisor start failed", Stop registered), agent.Start ("agent start
  // failed", Stop registered).
  (void)o;
  std::unique_ptr<CloudClient> cloud;
  if (env.make_cloud) {
    // cloud.NewAgent ("cloud agent create failed") and cloud.Agent.Start
    // ("cloud agent start failed") when cloud.Config.IsManaged.
    managed = true;
    cloud = env.make_cloud();
    CloudClient* c = cloud.get();
    cleanups.Add([c] { (void)c->Close(); });
  }
  (void)managed;
  (void)failed;
  return cloud;
}

}  // namespace

void RunGeneration(const GenerationEnv& env, Handoffs& handoffs, base::WaitGroup& generations) {
  Cleanups cleanups;
  cleanups.Add([&generations] { generations.Done(); });
  auto fail = [&](const std::string& msg) {
    cleanups.Abandon();
    env.fail(msg);
  };

  base::Result<std::shared_ptr<agent::Config>> loaded = env.load_config();
  if (!loaded.ok()) {
    fail("configuration load failed: " + loaded.error().Text());
    return;
  }
  agent::Config& config = **loaded;
  const Options& o = *env.opts;
  config.SetLogLevel(o.level.value);
  config.SetInteractive(o.interactive);
  config.SetProduct(services::BuildProductName());
  config.SetProductInfo(o.code, o.vendor, o.sku);

  bool failed = false;
  std::unique_ptr<CloudClient> cloud = BuildStack(env, config, cleanups, &failed);
  if (failed) return;

  for (;;) {
    Handoffs::Event e = handoffs.Wait();
    if (e.kind == Handoffs::Event::kStop) break;
    if (cloud) cloud->Heartbeat(handoffs.StopPending());
  }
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
