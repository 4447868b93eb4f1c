// The definitions-update plugin over the definitions updater: each sync runs
// on a worker of its own and reports through a channel of capacity 3 that
// its reader may abandon by cancelling its context; the first sync after
// start reports definitions already in place instead of downloading.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "core/update/config.h"
#include "core/update/service.h"
#include "core/update/sync_command.h"
#include "tavro/services/update_plugin.h"

namespace tavro::services {

// Room for the events a sync's worker may send ahead of its reader.
inline constexpr size_t kSyncEventCapacity = 3;

// Turns the sync command's calls into events on `sink`. A send gives up
// when `ctx` is cancelled first; whether an event was delivered is not the
// sync command's concern.
class UpdateVisitor : public update::SyncVisitor {
 public:
  UpdateVisitor(base::Channel<SyncEvent>* sink, const base::Context* ctx, base::Clock* clock)
      : sink_(sink), ctx_(ctx), clock_(clock) {}

  bool OnCompact() override;
  void OnEnd(const base::Error& err) override;
  void OnProgress(int percent) override;
  void OnStart() override;
  base::Error OnUpdates(const update::DefState& state, const std::string& path,
                        const std::string& folder) override;

 private:
  void Send(SyncEvent ev);

  base::Channel<SyncEvent>* sink_;
  const base::Context* ctx_;
  base::Clock* clock_;
};

class UpdatePluginImpl : public UpdatePlugin {
 public:
  // `clock` stamps the events; nullptr: the system clock.
  UpdatePluginImpl(std::unique_ptr<update::Service> upd, log::Logger logger, base::Clock* clock = nullptr);
  ~UpdatePluginImpl() override;

  void Close() override;
  base::Error Compact(const std::string& location) override;
  base::Error SetProxy(const ::services::ProxyConfiguration* proxy) override;
  base::Error SwitchDb(const std::string& location, const std::string& folder) override;
  // After Close: "update plugin closed", and no worker starts.
  base::Result<SyncEvents> Sync(const base::Context& ctx, const std::string& location, SyncType type) override;

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::thread thread;
  };

  base::Result<std::unique_ptr<update::SyncCommand>> Command(const std::string& location);
  // Joins the workers that have ended; mu_ held.
  void ReapLocked();

  std::unique_ptr<update::Service> upd_;
  log::Logger logger_;
  base::Clock* clock_;
  // Cancelled by Close: every worker drops what it still has to send.
  base::Context closing_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Declared last: joined before anything they use goes.
  std::list<Worker> workers_;  // guarded by mu_
};

struct UpdatePluginOptions {
  // Passed to the updater: the library loader.
  update::ServiceOptions service;
  // Stamps the events; nullptr: the system clock.
  base::Clock* clock = nullptr;
};

// Builds the updater from `config` with the "updsvc" logger and the plugin
// with the "updplugin" logger; the first error is returned.
base::Result<std::unique_ptr<UpdatePlugin>> NewUpdatePlugin(const update::Config& config,
                                                            const log::Service& logs,
                                                            UpdatePluginOptions options = {});

}  // namespace tavro::services
