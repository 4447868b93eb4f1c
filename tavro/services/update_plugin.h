// services::UpdatePlugin: the definitions updater as the definitions-update
// task and the general-options operation reach it through the container.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

// The kind of one sync event.
using UpdateEventKind = int32_t;
inline constexpr UpdateEventKind UpdateEventStart = 0;
inline constexpr UpdateEventKind UpdateEventCompact = 1;
// Definitions are ready in a folder: Arg1 their version, Arg2 the folder's
// full path, Arg3 its name ("dba" or "dbb"; empty for the folder already in
// place at start-up); At their time stamp.
inline constexpr UpdateEventKind UpdateEventUpdates = 2;
// Arg1 "true" or "false"; Arg2 the error text of a failed sync.
inline constexpr UpdateEventKind UpdateEventEnd = 3;
// Arg1 the download percentage in decimal.
inline constexpr UpdateEventKind UpdateEventProgress = 4;

struct SyncEvent {
  UpdateEventKind Type = UpdateEventStart;
  base::Time At;
  std::string Arg1;
  std::string Arg2;
  std::string Arg3;
  bool operator==(const SyncEvent&) const = default;
};

// Why a sync runs. Only the first sync after start (SyncInitial) may take
// the definitions already in place instead of downloading.
using SyncType = int32_t;
inline constexpr SyncType SyncInitial = 0;
inline constexpr SyncType SyncScheduled = 1;
inline constexpr SyncType SyncOnDemand = 2;

// The receiving end of one sync's events. The sync's worker alone sends and
// closes; a reader sees every event it was sent, then the end (nullopt).
class SyncEvents {
 public:
  explicit SyncEvents(std::shared_ptr<base::Channel<SyncEvent>> ch) : ch_(std::move(ch)) {}

  // The next event; nullopt once the sync is over and everything was read,
  // or when `ctx` is cancelled first.
  std::optional<SyncEvent> Receive(const base::Context* ctx = nullptr) { return ch_->Receive(ctx); }
  std::optional<SyncEvent> ReceiveFor(std::chrono::nanoseconds d, const base::Context* ctx = nullptr) {
    return ch_->ReceiveFor(d, ctx);
  }
  std::optional<SyncEvent> TryReceive() { return ch_->TryReceive(); }
  // The worker has closed the channel (events may still be waiting).
  bool Closed() const { return ch_->Closed(); }

 private:
  std::shared_ptr<base::Channel<SyncEvent>> ch_;
};

class UpdatePlugin {
 public:
  virtual ~UpdatePlugin() = default;

  // Waits for the syncs still running and unloads the updater.
  virtual void Close() = 0;
  // Removes the definitions folder of `location` that is not current.
  virtual base::Error Compact(const std::string& location) = 0;
  // The proxy of every later sync; nullptr or an empty server: none.
  virtual base::Error SetProxy(const ::services::ProxyConfiguration* proxy) = 0;
  // Makes `folder` ("dba" or "dbb") the current definitions of `location`.
  virtual base::Error SwitchDb(const std::string& location, const std::string& folder) = 0;
  // Starts a sync of `location` on a worker of its own and returns its
  // events at once. A reader that stops reading must cancel `ctx`: the
  // worker then drops what it still has to send and ends. An error means
  // that no sync was started.
  virtual base::Result<SyncEvents> Sync(const base::Context& ctx, const std::string& location,
                                        SyncType type) = 0;
};

}  // namespace tavro::services
