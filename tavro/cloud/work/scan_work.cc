/*
 * Starts and controls scans on the gateway's order through the local service. Starting submits a
 * scheduled scan under a fixed name. Pausing, resuming and stopping first ask the service for its
 * current scheduled scan and pass that scan on, so they keep no scan id between orders. Having no
 * current scan counts as success, while a missing service or a failed call is returned as an
 * error.
 */
#include "tavro/cloud/work/scan_work.h"

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::cloud {
namespace {

const base::Error& ErrNoLocalService() {
  static const base::Error err = base::Error::New("local service not available");
  return err;
}

class StartScanWork : public Work {
 public:
  StartScanWork(bool full, log::Logger logger) : full_(full), logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    logger_.Info(full_ ? "starting full scan" : "starting quick scan");
    services::ScheduledScan scan;
    scan.mutable_id()->set_type(full_ ? services::Full : services::Quick);
    // The name depends on the kind of scan alone, so a repeated order carries the same type and
    // name as the one before.
    scan.mutable_id()->set_name(GatewayScanName(full_ ? "Full Scan" : "Quick Scan"));
    scan.mutable_opts()->set_triggerfull(false);
    scan.mutable_opts()->set_scanarchives(true);
    scan.mutable_opts()->set_scanemails(true);
    // Neither a schedule nor a location is set on the scan; it is only marked as enabled.
    scan.set_enabled(true);
    if (core.Agent() == nullptr) return ErrNoLocalService();
    services::Empty empty;
    return core.Agent()->ScheduleScan(services::RequestContext::Local(), scan, &empty);
  }

 private:
  bool full_;
  log::Logger logger_;
};

// The values index kStart and kNone in Execute, so a new or moved entry needs the same change in
// both arrays.
enum class Act { kPause, kResume, kStop };

class CurrentScanWork : public Work {
 public:
  CurrentScanWork(Act act, log::Logger logger) : act_(act), logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    static constexpr const char* kStart[] = {"pausing scan", "resuming scan", "stopping scan"};
    static constexpr const char* kNone[] = {"pause: no current scheduled scan", "resume: no current scheduled scan",
                                            "stop: no current scheduled scan"};
    const int i = static_cast<int>(act_);
    logger_.Info(kStart[i]);
    services::TavroAgentServer* agent = core.Agent();
    if (agent == nullptr) return ErrNoLocalService();
    const services::RequestContext local = services::RequestContext::Local();
    services::Empty empty;
    services::ScheduledScanInfo info;
    // A failed lookup returns here, so that an unfilled info is not taken for "no current scan".
    TAVRO_RETURN_IF_ERROR(agent->GetScheduledScanInfo(local, empty, &info));
    // Both levels are tested because a current instance can exist without a scan; reading it would
    // give a default scan with an empty id.
    if (!info.has_current() || !info.current().has_scan()) {
      logger_.Info(kNone[i]);
      return {};
    }
    // Refers into info, which therefore has to live until the chosen call returns.
    const services::Scan& scan = info.current().scan();
    switch (act_) {
      case Act::kPause:
        return agent->ScanPause(local, scan, &empty);
      case Act::kStop:
        return agent->ScanStop(local, scan, &empty);
      case Act::kResume: {
        // A scheduled scan's resume returns at once; any event it did send
        // has no reader here.
        services::FuncStream<services::TavroAgent_ScanResumeServer> drop(
            local, [](const services::ScanEvent&) { return base::Error(); });
        return agent->ScanResume(scan, drop);
      }
    }
    // Each Act value returns inside the switch; this line gives the function a result for a value
    // outside the enum.
    return {};
  }

 private:
  Act act_;
  log::Logger logger_;
};

// A template because each lambda passed in has its own type. The lambda returns a raw pointer from
// new, and ownership moves to the unique_ptr at once. The work item is ignored, so building this
// work cannot fail on its parameters.
template <typename Make>
WorkFactory Factory(Make make) {
  return [make](const gw::AgentWork*, const log::Logger& logger) -> base::Result<std::unique_ptr<Work>> {
    return std::unique_ptr<Work>(make(logger));
  };
}

}  // namespace

std::string GatewayScanName(const char* base) { return std::string(base) + " (D)"; }

void RegisterScanWork(WorkTable& table) {
  table.Register(gw::QUICK_SCAN, Factory([](const log::Logger& l) { return new StartScanWork(false, l); }));
  table.Register(gw::FULL_SCAN, Factory([](const log::Logger& l) { return new StartScanWork(true, l); }));
  table.Register(gw::PAUSE_SCAN, Factory([](const log::Logger& l) { return new CurrentScanWork(Act::kPause, l); }));
  table.Register(gw::RESUME_SCAN, Factory([](const log::Logger& l) { return new CurrentScanWork(Act::kResume, l); }));
  table.Register(gw::CANCEL_SCAN, Factory([](const log::Logger& l) { return new CurrentScanWork(Act::kStop, l); }));
}

}  // namespace tavro::cloud
