#include "core/ap/sdk_notification_source.h"

#include "core/ap/hastrel_bridge.h"
#include "core/ap/registry.h"
#include "core/ap/sdk.h"
#include "base/json_writer.h"

namespace tavro::ap {
namespace {

base::Error StatusError(const char* what, FLSTATUS status) {
  return base::Errorf("%s (%s)", what, StatusText(status).c_str());
}

}  // namespace

std::string SdkState::ToJson() const {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "{\"success\":";
  out += b(success);
  out += ",\"ret\":";
  base::AppendJsonString(&out, ret);
  out += ",\"registered\":";
  out += b(registered);
  out += ",\"running\":";
  out += b(running);
  out += ",\"hasCbk\":";
  out += b(has_cbk);
  out += "}";
  return out;
}

SdkNotificationSource::SdkNotificationSource(int32_t id, Sdk* sdk, log::Logger log)
    : id_(id), sdk_(sdk), log_(std::move(log)) {}

void SdkNotificationSource::SetCallback(OnAccessCallback callback) {
  std::shared_ptr<const OnAccessCallback> next;
  if (callback) next = std::make_shared<const OnAccessCallback>(std::move(callback));
  std::unique_lock<std::shared_mutex> lock(cbk_mu_);  // waits for calls in flight
  cbk_.swap(next);
  lock.unlock();
  // `next` now holds the old callback and is released outside the lock.
}

uint32_t SdkNotificationSource::Deliver(int32_t pid, std::string_view path, uint32_t flags,
                                        uint64_t size, uint64_t seq) {
  std::shared_lock<std::shared_mutex> lock(cbk_mu_);
  if (!cbk_) return FL_VERDICT_ALLOW_UNCACHED;
  const int64_t code = (*cbk_)(pid, path, static_cast<int64_t>(flags), size, static_cast<int64_t>(seq));
  return static_cast<uint32_t>(static_cast<uint64_t>(code));
}

bool SdkNotificationSource::IsActive() {
  std::lock_guard<std::mutex> lock(mtx_);
  std::shared_lock<std::shared_mutex> cl(cbk_mu_);
  return cbk_ != nullptr;
}

base::Error SdkNotificationSource::Start(OnAccessCallback callback) {
  if (!callback) return base::Error::New("invalid callback");
  std::lock_guard<std::mutex> lock(mtx_);
  // Recorded first: requests arrive as soon as the scanner runs.
  SetCallback(std::move(callback));
  log_.Debug("starting notification source");
  FLSTATUS status = GoHastrelStart(sdk_ ? sdk_->lib() : nullptr, sdk_ ? sdk_->threads() : 0, id_);
  if (status != FL_STATUS_SUCCESS) {
    // Not active after a failed start: stop whatever part of the scanner
    // came up, then drop the callback once its workers are gone.
    GoHastrelStop(sdk_ ? sdk_->lib() : nullptr);
    SetCallback(nullptr);
    return StatusError("start failed", status);
  }
  return {};
}

base::Error SdkNotificationSource::Stop() {
  std::lock_guard<std::mutex> lock(mtx_);
  log_.Debug("stopping notification source");
  // The library waits for its workers, which may be inside Deliver; the
  // callback is dropped only after that.
  FLSTATUS status = GoHastrelStop(sdk_ ? sdk_->lib() : nullptr);
  SetCallback(nullptr);
  if (status != FL_STATUS_SUCCESS) return StatusError("stop failed", status);
  return {};
}

base::Error SdkNotificationSource::Close() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (!closed_) {
    closed_ = true;
    // Late callbacks find no source (13) and the ones in flight finish
    // before the callback and what it refers to can go away.
    ShimUnregisterInstance(id_);
    SetCallback(nullptr);
  }
  if (!sdk_) return {};
  FLSTATUS status = GoHastrelClose(sdk_->lib());
  if (status != FL_STATUS_SUCCESS) return StatusError("close failed", status);
  return {};
}

base::Result<bool> SdkNotificationSource::ExcludePid(int64_t pid) {
  if (!sdk_) return false;
  return sdk_->ExcludePid(pid);
}

base::Result<bool> SdkNotificationSource::RemoveExcludedPid(int64_t pid) {
  if (!sdk_) return false;
  return sdk_->RemoveExcludePid(pid);
}

SdkState SdkNotificationSource::State() {
  std::lock_guard<std::mutex> lock(mtx_);
  SdkState st;
  uint8_t registered = 0, running = 0;
  FLSTATUS status = GoCheckDriverStatus(sdk_ ? sdk_->lib() : nullptr, &registered, &running);
  st.success = status == FL_STATUS_SUCCESS;
  st.ret = StatusText(status);
  st.registered = registered != 0;
  st.running = running != 0;
  {
    std::shared_lock<std::shared_mutex> cl(cbk_mu_);
    st.has_cbk = cbk_ != nullptr;
  }
  return st;
}

bool SdkNotificationSource::Verify() {
  if (!IsActive()) return true;
  const SdkState st = State();
  if (st.success && st.registered && st.running && st.has_cbk) {
    log_.Debug("ap sdk healthy", {log::Field::Json("state", st.ToJson())});
    return true;
  }
  log_.Warn("ap sdk unhealthy", {log::Field::Json("state", st.ToJson())});
  if (!st.registered) {
    log_.Debug("ap driver not registered");
    return false;
  }
  if (st.running) return false;
  log_.Debug("ap driver not running, starting");
  base::Error err = sdk_ ? sdk_->Reinit() : base::Errorf("reinit failed (%s)", StatusText(FL_STATUS_INVALID_PARAMETER).c_str());
  if (err) {
    log_.Error("failed to start ap driver", {err});
  } else {
    log_.Info("started ap driver");
  }
  return false;
}

}  // namespace tavro::ap
