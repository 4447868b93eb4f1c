// Test helper: an implementation of the local service with a few scripted
// operations; every other operation is the placeholder's.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/context.h"
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::services::testing {

// An error text with characters that a careless status conversion would
// mangle.
inline constexpr const char* kFakeErrorText = "scan \"x\" failed: caf\xC3\xA9 100%";

class FakeAgent : public UnimplementedTavroAgentServer {
 public:
  // The context of the last unary call.
  std::string identity() const {
    std::lock_guard<std::mutex> lock(mu_);
    return identity_;
  }
  bool internal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return internal_;
  }
  // Whether any unary call reached the implementation.
  bool reached() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reached_;
  }
  FeatureState last_toggle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return toggle_;
  }
  int toggles() const { return toggles_.load(); }
  int sends() const { return sends_.load(); }
  std::string last_scan_id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scan_id_;
  }

  // MonitorActivity: `monitor_started` is cancelled when a call begins,
  // `monitor_ended` when that call's context ended.
  base::Context monitor_started;
  base::Context monitor_ended;

  // Records the caller; answers one feature status.
  base::Error GetFeatures(const RequestContext& ctx, const Empty&, Features* resp) override {
    Record(ctx);
    resp->add_status();
    return {};
  }
  // Records the request as it arrived.
  base::Error ToggleFeature(const RequestContext& ctx, const FeatureState& req, Empty*) override {
    Record(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    toggle_ = req;
    toggles_++;
    return {};
  }
  // Always fails with kFakeErrorText.
  base::Error SetGeneralOptions(const RequestContext& ctx, const GeneralOptions&,
                                Empty*) override {
    Record(ctx);
    return base::Error::New(kFakeErrorText);
  }
  // Three events with progress 1, 2, 3 and the request's id, then success.
  base::Error ScanStart(const Scan& req, TavroAgent_ScanStartServer& stream) override {
    Record(stream.Context());
    {
      std::lock_guard<std::mutex> lock(mu_);
      scan_id_ = req.id();
    }
    for (int i = 1; i <= 3; i++) {
      ScanEvent ev;
      ev.set_id(req.id());
      ev.set_progress(i);
      TAVRO_RETURN_IF_ERROR(stream.Send(ev));
    }
    return {};
  }
  // One event, then kFakeErrorText.
  base::Error ScanResume(const Scan& req, TavroAgent_ScanResumeServer& stream) override {
    ScanEvent ev;
    ev.set_id(req.id());
    TAVRO_RETURN_IF_ERROR(stream.Send(ev));
    return base::Error::New(kFakeErrorText);
  }
  // Nothing to send.
  base::Error ScanHistory(const Empty&, TavroAgent_ScanHistoryServer&) override { return {}; }
  // Up to ten scheduled scans, stopping at the first failing Send.
  base::Error ListScheduledScans(const Empty&, TavroAgent_ListScheduledScansServer& stream) override {
    for (int i = 0; i < 10; i++) {
      ScheduledScan s;
      s.add_location("/loc/" + std::to_string(i));
      sends_++;
      TAVRO_RETURN_IF_ERROR(stream.Send(s));
    }
    return {};
  }
  // Waits for the end of the call without sending anything.
  base::Error MonitorActivity(const Empty&, TavroAgent_MonitorActivityServer& stream) override {
    monitor_started.Cancel();
    stream.Context().Done().Wait();
    monitor_ended.Cancel();
    return stream.Context().Err();
  }

 private:
  void Record(const RequestContext& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    identity_ = ctx.Identity();
    internal_ = ctx.Internal();
    reached_ = true;
  }

  mutable std::mutex mu_;
  std::string identity_;
  bool internal_ = false;
  bool reached_ = false;
  FeatureState toggle_;
  std::string scan_id_;
  std::atomic<int> toggles_{0};
  std::atomic<int> sends_{0};
};

}  // namespace tavro::services::testing
